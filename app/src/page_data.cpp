#include "corvane/app/page_data.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <string_view>
#include <system_error>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "corvane/file/read.hpp"

namespace corvane::app::page_data {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kCompanions = {"-wal", "-shm", "-journal"};
constexpr std::size_t kChunk = 1 << 20;

// UTF-16, little-endian, of ASCII text, as WebKit keeps a page's storage.
std::string utf16(std::string_view ascii) {
  std::string wide;
  for (const char c : ascii) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  return wide;
}

bool ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Every byte form a secret may take in a file.
std::vector<std::string> forms_of(const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    const auto encoded = boost::urls::encode(secret, boost::urls::unreserved_chars);
    for (const auto& text : {secret, encoded}) {
      forms.push_back(text);
      if (ascii(text)) forms.push_back(utf16(text));
    }
  }
  std::ranges::sort(forms);
  forms.erase(std::ranges::unique(forms).begin(), forms.end());
  return forms;
}

// Whether the regular file at `path` (not a link) holds one of `forms`:
// read a chunk at a time, each overlapping the last by a form's length.
bool holds(const fs::path& path, const std::vector<std::string>& forms, std::size_t longest) {
  auto file = file::ReadOnlyFile::open(path, false);
  if (!file) return false;
  std::string window;
  std::string chunk(kChunk, '\0');
  for (std::uint64_t offset = 0; offset < file->length();) {
    std::size_t got = 0;
    if (!file->read_at(offset, chunk.data(), chunk.size(), got) || got == 0) return false;
    offset += got;
    window.append(chunk.data(), got);
    for (const auto& form : forms) {
      if (window.find(form) != std::string::npos) return true;
    }
    if (window.size() > longest) window.erase(0, window.size() - longest);
  }
  return false;
}

// The file and its database's companions; for a companion, its database too.
std::vector<fs::path> with_companions(const fs::path& path) {
  fs::path database = path;
  const std::string name = path.filename().string();
  for (const auto suffix : kCompanions) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      database = path.parent_path() / name.substr(0, name.size() - suffix.size());
    }
  }
  std::vector<fs::path> all{database};
  for (const auto suffix : kCompanions) all.push_back(database.string() + std::string(suffix));
  return all;
}

// The HTTP cache, under the cache folder.
constexpr std::string_view kHttpCache = "WebKitCache";
// What names whose a folder of a store is: the top page's origin, then the
// origin of the page that kept it (the same one unless it was framed).
constexpr std::string_view kOriginFile = "origin";
constexpr std::size_t kLongestOriginFile = 64 << 10;

std::string lower(std::string_view text) {
  std::string low(text);
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return low;
}

// The name the older stores give an origin's files and folders
// ("https_cloud.example_0", the port 0 where it is the scheme's own).
std::string identifier(const Origin& origin) {
  return origin.scheme + "_" + origin.host + "_" + std::to_string(origin.port.value_or(0));
}

// As a page's script reads it ("https://cloud.example", "http://127.0.0.1:4517").
std::string serialized(const Origin& origin) {
  return origin.scheme + "://" + origin.host + (origin.port ? ":" + std::to_string(*origin.port) : "");
}

// An origin file's reader: text as a 32-bit length, a byte that says whether
// the characters are of one byte or two, and the characters; a port as a
// byte that says whether there is one and its 16 bits; all little-endian.
class OriginReader {
 public:
  explicit OriginReader(std::string_view bytes) : bytes_(bytes) {}

  std::optional<Origin> origin() {
    auto scheme = text();
    auto host = text();
    auto has_port = byte();
    if (!scheme || !host || !has_port) return std::nullopt;
    Origin origin{lower(*scheme), lower(*host), std::nullopt};
    if (*has_port != 0) {
      auto low = byte(), high = byte();
      if (!low || !high) return std::nullopt;
      origin.port = static_cast<std::uint16_t>(*low | (*high << 8));
    }
    return origin;
  }

 private:
  std::optional<unsigned> byte() {
    if (at_ >= bytes_.size()) return std::nullopt;
    return static_cast<unsigned char>(bytes_[at_++]);
  }

  std::optional<std::string> text() {
    std::uint32_t length = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      auto b = byte();
      if (!b) return std::nullopt;
      length |= static_cast<std::uint32_t>(*b) << shift;
    }
    auto narrow = byte();
    if (!narrow) return std::nullopt;
    const std::size_t width = *narrow != 0 ? 1 : 2;
    if (length > (bytes_.size() - at_) / width) return std::nullopt;
    std::string characters;
    for (std::uint32_t i = 0; i < length; ++i) {
      unsigned c = *byte();
      if (width == 2) c |= *byte() << 8;
      // No origin's scheme or host needs more than ASCII (hosts come punycoded).
      characters.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return characters;
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Whether the store folder whose origin file this is belongs to `origin`,
// as the top page's or the framed one's.
bool names(const fs::path& origin_file, const Origin& origin) {
  const auto bytes = file::read_regular_file(origin_file, kLongestOriginFile, /*follow_link=*/false);
  if (!bytes || !*bytes) return false;
  OriginReader reader(**bytes);
  for (int i = 0; i < 2; ++i) {
    const auto read = reader.origin();
    if (!read) return false;
    if (*read == origin) return true;
  }
  return false;
}

void remove_all(const fs::path& path, std::vector<fs::path>& removed, Cleaned& cleaned) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    cleaned.failures.push_back(path.string() + ": " + ec.message());
  } else {
    removed.push_back(path);
  }
}

// The service workers' registrations of `origin`, whose records sit in one
// database of every origin's, beside the scripts they ran.
void forget_registrations(const fs::path& data, const Origin& origin, Cleaned& cleaned) {
  std::error_code ec;
  for (fs::directory_iterator walk(data / "serviceworkers", ec), end; !ec && walk != end; walk.increment(ec)) {
    const auto name = walk->path().filename().string();
    std::error_code kind;
    if (!name.starts_with("ServiceWorkerRegistrations-") || !name.ends_with(".sqlite3") ||
        !walk->is_regular_file(kind) || walk->is_symlink(kind)) {
      continue;
    }
    try {
      SQLite::Database database(walk->path().string(), SQLite::OPEN_READWRITE);
      SQLite::Statement forget(database, "DELETE FROM Records WHERE origin = ? OR topOrigin = ?");
      forget.bind(1, serialized(origin));
      forget.bind(2, identifier(origin));
      if (forget.exec() > 0) cleaned.of_origin.push_back(walk->path());
    } catch (const std::exception& e) {
      cleaned.failures.push_back(walk->path().string() + ": " + e.what());
    }
  }
}

}  // namespace

std::optional<Origin> origin_of(std::string_view address) {
  const auto url = boost::urls::parse_uri(address);
  if (!url || !url->has_authority()) return std::nullopt;
  Origin origin{lower(url->scheme()), lower(url->encoded_host()), std::nullopt};
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  if (origin.host.empty()) return std::nullopt;
  if (url->has_port()) {
    if (url->port().empty()) {
      // "host:" names the scheme's own port.
    } else if (url->port_number() == 0 && url->port() != "0") {
      return std::nullopt;
    } else if (url->port_number() != (origin.scheme == "https" ? 443 : 80)) {
      origin.port = url->port_number();
    }
  }
  return origin;
}

Cleaned clean(const Folders& folders, const std::optional<Origin>& origin, const std::vector<std::string>& secrets) {
  Cleaned cleaned;
  std::error_code ec;
  const auto http_cache = folders.cache / kHttpCache;
  if (fs::symlink_status(http_cache, ec).type() != fs::file_type::not_found && !ec) {
    std::vector<fs::path> removed;
    remove_all(http_cache, removed, cleaned);
    cleaned.http_cache = !removed.empty();
  }
  if (origin) {
    const auto named = identifier(*origin);
    std::vector<fs::path> marked;
    for (const auto& dir : {folders.data, folders.cache}) {
      fs::recursive_directory_iterator walk(dir, fs::directory_options::skip_permission_denied, ec);
      for (const fs::recursive_directory_iterator end; !ec && walk != end; walk.increment(ec)) {
        const auto name = walk->path().filename().string();
        std::error_code kind;
        if (name == kOriginFile && walk.depth() > 0 && walk->is_regular_file(kind) && !walk->is_symlink(kind) &&
            names(walk->path(), *origin)) {
          // A store of the origin's (its Cache API, its partitioned storage): the folder goes whole.
          marked.push_back(walk->path().parent_path());
          continue;
        }
        if (name == named || name.starts_with(named + ".")) {
          // An older store's, named by the origin: its local storage, its IndexedDB folder.
          marked.push_back(walk->path());
          if (walk->is_directory(kind) && !walk->is_symlink(kind)) walk.disable_recursion_pending();
        }
      }
      ec.clear();
    }
    // Removed once the walks are over, so that neither walks what it
    // changes; what lies in a folder that goes goes with it.
    std::ranges::sort(marked);
    const fs::path* last = nullptr;
    for (const auto& path : marked) {
      const bool inside_last =
          last != nullptr && std::mismatch(last->begin(), last->end(), path.begin(), path.end()).first == last->end();
      if (inside_last) continue;
      remove_all(path, cleaned.of_origin, cleaned);
      last = &path;
    }
    forget_registrations(folders.data, *origin, cleaned);
  }
  cleaned.holding = forget_holding({folders.data, folders.cache}, secrets);
  return cleaned;
}

std::vector<fs::path> forget_holding(const std::vector<fs::path>& dirs, const std::vector<std::string>& secrets) {
  const auto forms = forms_of(secrets);
  if (forms.empty()) return {};
  std::size_t longest = 0;
  for (const auto& form : forms) longest = std::max(longest, form.size());
  std::vector<fs::path> holding;
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::recursive_directory_iterator walk(dir, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && walk != end; walk.increment(ec)) {
      std::error_code kind;
      if (walk->is_regular_file(kind) && !walk->is_symlink(kind) && holds(walk->path(), forms, longest)) {
        holding.push_back(walk->path());
      }
    }
  }
  // Removed once the walk is over, so that it never walks what it changes.
  std::vector<fs::path> removed;
  for (const auto& file : holding) {
    for (const auto& each : with_companions(file)) {
      std::error_code ec;
      if (fs::remove(each, ec) && std::ranges::find(removed, each) == removed.end()) removed.push_back(each);
    }
  }
  return removed;
}

}  // namespace corvane::app::page_data
