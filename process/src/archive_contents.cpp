#include "corvane/process/archive_contents.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace corvane::process {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 512;
// An extended header or a long name holds a few names and times; far more
// is no archive a maker packs.
constexpr std::uint64_t kLongestMeta = 1 << 20;

const std::string kUnread = "its headers do not read";

// The decompressed bytes of a gzip file, its members one after another as
// gzip reads them.
class Gunzip {
 public:
  enum class Read { full, end, failed };

  explicit Gunzip(const fs::path& file) : in_(std::fopen(file.c_str(), "rbe"), &std::fclose) {
    ready_ = in_ != nullptr && inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
  }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;
  ~Gunzip() {
    if (ready_) inflateEnd(&stream_);
  }

  bool ready() const { return ready_; }

  // Exactly `size` bytes into `into`: `end` when the data ended before the
  // first of them, `failed` when it ended inside them or does not inflate.
  Read read(char* into, std::size_t size) {
    stream_.next_out = reinterpret_cast<Bytef*>(into);
    stream_.avail_out = static_cast<uInt>(size);
    while (stream_.avail_out > 0) {
      if (stream_.avail_in == 0) {
        const std::size_t got = std::fread(input_.data(), 1, input_.size(), in_.get());
        if (got == 0) {
          if (std::ferror(in_.get()) || !member_ended_) return Read::failed;
          return stream_.avail_out == size ? Read::end : Read::failed;
        }
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<uInt>(got);
      }
      if (member_ended_) {
        if (inflateReset(&stream_) != Z_OK) return Read::failed;
        member_ended_ = false;
      }
      const int inflated = inflate(&stream_, Z_NO_FLUSH);
      if (inflated == Z_STREAM_END) {
        member_ended_ = true;
      } else if (inflated != Z_OK && !(inflated == Z_BUF_ERROR && stream_.avail_in == 0)) {
        return Read::failed;
      }
    }
    return Read::full;
  }

 private:
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in_;
  z_stream stream_{};
  std::array<unsigned char, 64 * 1024> input_{};
  bool ready_ = false;
  bool member_ended_ = false;
};

// A number field of a header as tar reads it: octal digits after optional
// blanks, ended by a blank or NUL, or a positive base-256 number.
std::optional<std::uint64_t> header_number(std::string_view field) {
  const auto first = static_cast<unsigned char>(field.front());
  std::uint64_t value = 0;
  if (first & 0x80) {
    if (first == 0xff) return std::nullopt;
    value = first & 0x7f;
    for (const char c : field.substr(1)) {
      if (value > (std::numeric_limits<std::uint64_t>::max() >> 8)) return std::nullopt;
      value = value << 8 | static_cast<unsigned char>(c);
    }
    return value;
  }
  std::size_t at = 0;
  while (at < field.size() && field[at] == ' ') ++at;
  const std::size_t digits = at;
  for (; at < field.size() && field[at] >= '0' && field[at] <= '7'; ++at) {
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::nullopt;
    value = value << 3 | static_cast<std::uint64_t>(field[at] - '0');
  }
  if (at == digits) return std::nullopt;
  for (; at < field.size(); ++at) {
    if (field[at] != ' ' && field[at] != '\0') return std::nullopt;
  }
  return value;
}

// Whether the header's checksum is its bytes' sum, the checksum's own
// eight counted as blanks, in either of the two ways tar adds them.
bool checks(const std::array<char, kBlock>& header) {
  const auto recorded = header_number(std::string_view(header.data() + 148, 8));
  if (!recorded) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const char c = i >= 148 && i < 156 ? ' ' : header[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *recorded == unsigned_sum || static_cast<std::int64_t>(*recorded) == signed_sum;
}

std::uint64_t blocks_of(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

// Reads `size` bytes of member data and its padding; the data itself when
// `keep`.
bool take(Gunzip& in, std::uint64_t size, std::string* keep) {
  std::array<char, 64 * 1024> piece{};
  std::uint64_t left = blocks_of(size);
  while (left > 0) {
    const std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    if (in.read(piece.data(), now) != Gunzip::Read::full) return false;
    if (keep != nullptr) {
      const std::uint64_t taken = blocks_of(size) - left;
      if (taken < size) {
        keep->append(piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(now, size - taken)));
      }
    }
    left -= now;
  }
  return true;
}

// What an extended header says of the entry after it.
struct Extension {
  std::optional<std::uint64_t> size;
  std::optional<std::string> path;
  bool sparse = false;
};

// The records "LENGTH KEY=VALUE\n" of an extended header.
std::optional<Extension> read_extension(std::string_view records) {
  Extension said;
  while (!records.empty()) {
    const std::size_t space = records.find(' ');
    if (space == 0 || space == std::string_view::npos || space > 20) return std::nullopt;
    std::uint64_t length = 0;
    for (const char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (length <= space + 1 || length > records.size() || records[length - 1] != '\n') return std::nullopt;
    const std::string_view record = records.substr(space + 1, length - space - 2);
    records.remove_prefix(length);
    const std::size_t equals = record.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    if (key.starts_with("GNU.sparse.")) said.sparse = true;
    if (key == "path") said.path = std::string(value);
    if (key == "size") {
      if (value.empty() || value.size() > 19) return std::nullopt;
      std::uint64_t size = 0;
      for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
      }
      said.size = size;
    }
  }
  return said;
}

}  // namespace

std::expected<ArchiveContents, std::string> tar_gz_contents(const fs::path& archive, const ArchiveContents& at_most) {
  Gunzip in(archive);
  if (!in.ready()) return std::unexpected("it could not be read");
  ArchiveContents found;
  // The size and name that an extended header or a long name gave the
  // next entry.
  std::optional<std::uint64_t> next_size;
  std::optional<std::string> next_name;
  std::array<char, kBlock> header{};
  while (true) {
    const auto read = in.read(header.data(), header.size());
    if (read == Gunzip::Read::failed) return std::unexpected(kUnread);
    // Tar ends at the first block of zeros, or where the data ends.
    if (read == Gunzip::Read::end) return found;
    if (std::ranges::all_of(header, [](char c) { return c == '\0'; })) return found;
    if (!checks(header)) return std::unexpected(kUnread);
    auto size = header_number(std::string_view(header.data() + 124, 12));
    if (!size) return std::unexpected(kUnread);
    const char type = header[156];
    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      if (*size > kLongestMeta) return std::unexpected(kUnread);
      std::string data;
      if (!take(in, *size, &data)) return std::unexpected(kUnread);
      if (type == 'K') continue;
      if (type == 'L') {
        next_name = data.substr(0, data.find('\0'));
        continue;
      }
      const auto said = read_extension(data);
      if (!said) return std::unexpected(kUnread);
      if (said->sparse) return std::unexpected("it holds a sparse file");
      // A size for every entry after it is no header a maker writes.
      if (type == 'g' && said->size) return std::unexpected(kUnread);
      if (said->size) next_size = said->size;
      if (said->path && type == 'x') next_name = said->path;
      continue;
    }
    if (next_size) size = std::exchange(next_size, std::nullopt);
    const std::string name = next_name ? *std::exchange(next_name, std::nullopt)
                                       : std::string(header.data(), ::strnlen(header.data(), 100));
    if (type == 'S') return std::unexpected("it holds a sparse file");
    // A file whose name ends in "/" is a folder to tar, as old archives
    // wrote folders.
    const bool regular = type == '0' || type == '\0' || type == '7';
    const bool folder = regular && name.ends_with('/');
    const bool file = regular && !folder;
    // Links, folders and the rest carry no data; tar reads what follows
    // such an entry otherwise than as its data.
    const bool other = (type >= '1' && type <= '6') || folder;
    if (!file && !other) return std::unexpected("it holds an entry of a kind tar would unpack as something else");
    if (other && *size != 0) return std::unexpected(kUnread);
    ++found.entries;
    if (found.entries > at_most.entries) {
      return std::unexpected("it unpacks to more than " + std::to_string(at_most.entries) +
                             " files, folders and links");
    }
    if (*size > at_most.bytes - found.bytes) {
      return std::unexpected("it unpacks to more than " + std::to_string(at_most.bytes) + " bytes");
    }
    found.bytes += *size;
    if (!take(in, *size, nullptr)) return std::unexpected(kUnread);
  }
}

}  // namespace corvane::process
