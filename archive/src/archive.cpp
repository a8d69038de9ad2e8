#include "corvane/archive/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "corvane/file/descriptor.hpp"
#include "corvane/file/tree.hpp"

namespace corvane::archive {

namespace {

namespace fs = std::filesystem;

// libarchive reads; the writing is this file's own, by descriptors below the
// folder's: its disk writer resolves names against the process's working
// directory and clears the process's umask for a moment at every entry, either
// of which another thread of this process may be relying on.

std::string errno_text(int error) { return std::generic_category().message(error); }

using file::Descriptor;

// The parts of an entry's name, "." and empty parts left out; none when the
// name is absolute or has a ".." part.
std::optional<std::vector<std::string>> parts_of(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string name;
  for (std::size_t i = 0; i < count; ++i) name += (i == 0 ? "" : "/") + parts[i];
  return name;
}

// Writes all of `size` bytes.
bool write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, bytes, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

using Reading = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using Clock = std::chrono::steady_clock;

// The archive's bytes, a block at a time as the reader asks for them, each
// block weighed first. Inside a single call the reader inflates and passes
// over what it is not asked for (an entry's data it skips, any number of
// extension blocks of a sparse file's map, kept in memory), which no check
// between its calls sees: a block refused here stops that, once the time has
// run out, or once the headers before one entry run past their bound. A
// block of 16 KiB inflates to 16 MiB at most, some milliseconds of work.
class Source {
 public:
  Source(Descriptor fd, const ArchiveBounds& at_most, Clock::time_point deadline)
      : fd_(std::move(fd)), at_most_(at_most), deadline_(deadline) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The reader reads the headers of the next entry from `at`, a position in
  // the inflated archive; until `headers_read`.
  void headers_from(la_int64_t at) { headers_from_ = at; }
  void headers_read() { headers_from_.reset(); }

  // Why the source stopped the reader, if it did or would now; else empty.
  std::string stopped() const {
    if (crowded_) return "its headers run to more than " + std::to_string(at_most_.headers) + " bytes before an entry";
    if (late_ || Clock::now() > deadline_) return too_long(at_most_);
    return {};
  }

  // libarchive's read callback.
  static la_ssize_t read(struct archive* in, void* self, const void** block) {
    auto& source = *static_cast<Source*>(self);
    if (Clock::now() > source.deadline_) {
      source.late_ = true;
      archive_set_error(in, ETIMEDOUT, "the time to unpack ran out");
      return -1;
    }
    // Filter 0 is the inflated archive, as the tar reader takes it in.
    if (source.headers_from_ && archive_filter_bytes(in, 0) - *source.headers_from_ >
                                    static_cast<la_int64_t>(std::min<std::uint64_t>(source.at_most_.headers, INT64_MAX))) {
      source.crowded_ = true;
      archive_set_error(in, EFBIG, "an entry's headers run too long");
      return -1;
    }
    while (true) {
      const ssize_t got = ::read(source.fd_.get(), source.block_.data(), source.block_.size());
      if (got >= 0) {
        *block = source.block_.data();
        return got;
      }
      if (const int error = errno; error != EINTR) {
        archive_set_error(in, error, "%s", errno_text(error).c_str());
        return -1;
      }
    }
  }

 private:
  static std::string too_long(const ArchiveBounds& at_most) {
    return "it took longer than " + std::to_string(at_most.time.count()) + " ms to unpack";
  }

  Descriptor fd_;
  const ArchiveBounds& at_most_;
  const Clock::time_point deadline_;
  std::optional<la_int64_t> headers_from_;
  bool late_ = false;
  bool crowded_ = false;
  std::vector<char> block_ = std::vector<char>(16 * 1024);
};

// libarchive's words for its last failure, begun in lower case.
std::string reason(struct archive* in) {
  const char* said = archive_error_string(in);
  std::string text = said != nullptr ? said : "no reason given";
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// One unpacking: the archive read entry by entry, each weighed and written
// before the next is read.
class Unpacking {
 public:
  Unpacking(struct archive* in, Source& source, Descriptor top, const ArchiveBounds& at_most)
      : in_(in), source_(source), top_(std::move(top)), at_most_(at_most) {}

  std::expected<Unpacked, std::string> all() {
    while (true) {
      struct archive_entry* entry = nullptr;
      source_.headers_from(archive_filter_bytes(in_, 0));
      const int read = archive_read_next_header(in_, &entry);
      source_.headers_read();
      if (read == ARCHIVE_EOF) return found_;
      // A warning leaves the entry whole (a name kept as its bytes, where
      // they do not read in this process's locale).
      if (read != ARCHIVE_OK && read != ARCHIVE_WARN) return std::unexpected(failure("its headers do not read: "));
      if (auto written = one(entry); !written) return std::unexpected(written.error());
      if (auto in_time = on_time(); !in_time) return std::unexpected(in_time.error());
    }
  }

 private:
  std::expected<void, std::string> one(struct archive_entry* entry) {
    const char* named = archive_entry_pathname(entry);
    if (named == nullptr) return std::unexpected("an entry's name does not read");
    const std::string name = named;
    const auto parts = parts_of(name);
    if (!parts) return std::unexpected(name + " lies outside the release");
    const char* hard_target = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    const bool file = hard_target == nullptr && type == AE_IFREG;
    const std::uint64_t declared = archive_entry_size_is_set(entry) != 0
                                       ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0))
                                       : 0;
    // Only a file's data is read here: the reader would pass over any other
    // entry's, inflating all of it before the next header, however long.
    if (!file && declared > 0) {
      return std::unexpected(name + (hard_target == nullptr && type == AE_IFDIR ? " is a folder with data"
                                     : hard_target != nullptr || type == AE_IFLNK ? " is a link with data"
                                                                                  : " is not a file, a folder or a link"));
    }
    if (parts->empty()) {
      // The top itself ("./"), which exists.
      if (hard_target == nullptr && type == AE_IFDIR) return {};
      return std::unexpected("an entry has no name");
    }
    if (hard_target == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return std::unexpected(name + " is not a file, a folder or a link");
    }
    // What a name far deeper makes, some walks of the system and of other
    // tools cannot get through, to remove it or look it over.
    if (parts->size() - 1 > at_most_.depth) {
      return std::unexpected(name + " lies more than " + std::to_string(at_most_.depth) + " folders deep");
    }
    if (file && archive_entry_sparse_count(entry) > 0) return std::unexpected(name + " is a sparse file");
    if (auto counted = count(); !counted) return counted;
    const std::uint64_t whole = file ? declared : 0;
    if (whole > at_most_.bytes - found_.bytes) {
      return std::unexpected("it unpacks to more than " + std::to_string(at_most_.bytes) + " bytes");
    }
    found_.bytes += whole;

    auto folder = folder_of(*parts, name);
    if (!folder) return std::unexpected(folder.error());
    const std::string& last = parts->back();
    const mode_t mode = archive_entry_perm(entry) & 0777;

    if (hard_target != nullptr) return hard_link(*folder, last, name, hard_target);
    if (type == AE_IFDIR) {
      if (::mkdirat(folder->get(), last.c_str(), mode | 0700) == 0) return {};
      struct stat there {};
      if (errno != EEXIST || ::fstatat(folder->get(), last.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(name + " could not be written: " + errno_text(errno));
      }
      if (S_ISDIR(there.st_mode)) return {};
      if (auto cleared = clear(*folder, last, name); !cleared) return cleared;
      if (::mkdirat(folder->get(), last.c_str(), mode | 0700) != 0) {
        return std::unexpected(name + " could not be written: " + errno_text(errno));
      }
      return {};
    }
    if (auto cleared = clear(*folder, last, name); !cleared) return cleared;
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !file::stays_below(parts->size() - 1, target)) {
        return std::unexpected(name + " links outside the release");
      }
      if (::symlinkat(target, folder->get(), last.c_str()) != 0) {
        return std::unexpected(name + " could not be written: " + errno_text(errno));
      }
      return {};
    }
    return write_file(*folder, last, mode, whole, name);
  }

  std::expected<void, std::string> count() {
    if (++found_.entries > at_most_.entries) {
      return std::unexpected("it unpacks to more than " + std::to_string(at_most_.entries) +
                             " files, folders and links");
    }
    return {};
  }

  std::expected<void, std::string> on_time() const {
    if (auto stopped = source_.stopped(); !stopped.empty()) return std::unexpected(stopped);
    return {};
  }

  // Why the reader failed: a bound, where the source stopped it for one,
  // else `what` and the reader's words.
  std::string failure(const std::string& what) const {
    auto stopped = source_.stopped();
    return stopped.empty() ? what + reason(in_) : stopped;
  }

  // The folder that holds the entry `parts`, reached from the top one part at
  // a time without following a link, the missing ones made (and counted) as
  // the name implies them.
  std::expected<Descriptor, std::string> folder_of(const std::vector<std::string>& parts, const std::string& name,
                                                   bool make = true) {
    Descriptor at(::openat(top_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; at && i + 1 < parts.size(); ++i) {
      if (make && ::mkdirat(at.get(), parts[i].c_str(), 0755) == 0) {
        if (auto counted = count(); !counted) return std::unexpected(counted.error());
      } else if (make && errno != EEXIST) {
        return std::unexpected(name + " could not be written: " + errno_text(errno));
      }
      Descriptor next(::openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        const int error = errno;
        struct stat there {};
        if (::fstatat(at.get(), parts[i].c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(there.st_mode)) {
          return std::unexpected(name + " lies through the link " + joined(parts, i + 1));
        }
        errno = error;
      }
      at = std::move(next);
    }
    if (!at) return std::unexpected(name + " could not be written: " + errno_text(errno));
    return at;
  }

  // Removes what stands at `last` (a file, a link, an empty folder), as the
  // entry replaces it.
  static std::expected<void, std::string> clear(const Descriptor& folder, const std::string& last,
                                                const std::string& name) {
    if (::unlinkat(folder.get(), last.c_str(), 0) == 0 || errno == ENOENT) return {};
    if ((errno == EISDIR || errno == EPERM) && ::unlinkat(folder.get(), last.c_str(), AT_REMOVEDIR) == 0) return {};
    return std::unexpected(name + " could not be written: " + errno_text(errno));
  }

  std::expected<void, std::string> hard_link(const Descriptor& folder, const std::string& last,
                                             const std::string& name, std::string_view to) {
    const auto target = parts_of(to);
    if (!target || target->empty()) return std::unexpected(name + " links outside the release");
    auto target_folder = folder_of(*target, name, false);
    if (!target_folder) return std::unexpected(target_folder.error());
    if (auto cleared = clear(folder, last, name); !cleared) return cleared;
    if (::linkat(target_folder->get(), target->back().c_str(), folder.get(), last.c_str(), 0) != 0) {
      return std::unexpected(name + " could not be written: " + errno_text(errno));
    }
    return {};
  }

  std::expected<void, std::string> write_file(const Descriptor& folder, const std::string& last, mode_t mode,
                                              std::uint64_t whole, const std::string& name) {
    Descriptor out(::openat(folder.get(), last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) return std::unexpected(name + " could not be written: " + errno_text(errno));
    std::uint64_t at = 0;
    while (true) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int read = archive_read_data_block(in_, &block, &size, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read != ARCHIVE_OK) return std::unexpected(failure(name + " does not read: "));
      // Data that skips ahead leaves a hole behind it.
      if (offset < 0 || static_cast<std::uint64_t>(offset) != at || size > whole - at) {
        return std::unexpected(name + " is a sparse file");
      }
      if (!write_all(out.get(), static_cast<const char*>(block), size)) {
        return std::unexpected(name + " could not be written: " + errno_text(errno != 0 ? errno : EIO));
      }
      at += size;
      if (auto in_time = on_time(); !in_time) return in_time;
    }
    if (at != whole) return std::unexpected(name + " is a sparse file");
    if (::close(out.release()) != 0) return std::unexpected(name + " could not be written: " + errno_text(errno));
    return {};
  }

  struct archive* in_;
  Source& source_;
  Descriptor top_;
  const ArchiveBounds at_most_;
  Unpacked found_;
};

}  // namespace

std::expected<Unpacked, std::string> unpack_archive(const fs::path& archive, const fs::path& into,
                                                    const ArchiveBounds& at_most) {
  const auto deadline = Clock::now() + at_most.time;
  Descriptor bytes(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!bytes) return std::unexpected("it could not be read: " + errno_text(errno));
  Descriptor top(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return std::unexpected("the folder it unpacks into could not be opened: " + errno_text(errno));
  Source source(std::move(bytes), at_most, deadline);

  const Reading in(archive_read_new(), archive_read_free);
  if (!in) return std::unexpected("it could not be read: " + errno_text(ENOMEM));
  // Gzip through zlib alone: the reader would otherwise run a gzip program.
  if (archive_read_support_filter_gzip(in.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(in.get()) != ARCHIVE_OK) {
    return std::unexpected("it could not be read: " + reason(in.get()));
  }
  // Opening reads the first header.
  if (archive_read_open(in.get(), &source, nullptr, &Source::read, nullptr) != ARCHIVE_OK) {
    auto stopped = source.stopped();
    return std::unexpected(stopped.empty() ? "its headers do not read: " + reason(in.get()) : stopped);
  }
  if (archive_filter_count(in.get()) != 2 || archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return std::unexpected("it is not gzip-compressed");
  }
  auto unpacked = Unpacking(in.get(), source, std::move(top), at_most).all();
  if (!unpacked) return unpacked;
  // A link that reads as staying inside may still leave once a link it
  // passes through is followed ("a/b" -> "..", then "a/c" -> "b/../x").
  if (auto stray = file::stray_entry(into)) return std::unexpected(*stray);
  return unpacked;
}

}  // namespace corvane::archive
