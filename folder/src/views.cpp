#include "corvane/folder/views.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>
#include <utility>

#include "corvane/file/descriptor.hpp"
#include "corvane/file/media.hpp"
#include "corvane/file/read.hpp"
#include "corvane/file/section.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace corvane::folder {
namespace fs = std::filesystem;
namespace {

constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr auto kStill = std::chrono::milliseconds(200);
constexpr auto kGiveUp = std::chrono::seconds(1);

class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }
};

// Closes a directory stream once.
class DirStream {
 public:
  explicit DirStream(DIR* stream) : stream_(stream) {}
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() {
    if (stream_ != nullptr) ::closedir(stream_);
  }
  explicit operator bool() const { return stream_ != nullptr; }

  // The device and inode of the directory opened, whatever path led to it;
  // none when they cannot be read.
  std::optional<std::pair<dev_t, ino_t>> identity() const {
    struct stat info {};
    if (::fstat(::dirfd(stream_), &info) != 0) return std::nullopt;
    return std::pair{info.st_dev, info.st_ino};
  }

  struct Entry {
    std::string_view name;
    unsigned char type;  // DT_* as the directory gave it; DT_UNKNOWN when it gave none
  };

  // The next entry other than "." and "..", absent at the end. An entry that
  // cannot be read ends the stream.
  std::optional<Entry> next() {
    for (;;) {
      const dirent* entry = ::readdir(stream_);
      if (entry == nullptr) return std::nullopt;
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") return Entry{name, entry->d_type};
    }
  }

 private:
  DIR* stream_;
};

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Whether the entry is a directory, following symbolic links. The type the
// directory gives is taken when it names anything but a link, which spares a
// metadata read per entry.
bool is_directory(const std::string& path, unsigned char type) {
  if (type == DT_DIR) return true;
  if (type != DT_LNK && type != DT_UNKNOWN) return false;
  return is_directory(path);
}

protocol::FileMedia media_kind(const file::Media& media) {
  return media.type == file::MediaType::markdown ? protocol::FileMedia::markdown : protocol::FileMedia::code;
}

// Lower case of names for ordering and matching. Names that are not valid
// UTF-8 were already made so by replacement.
std::string lowered(std::string_view name) { return text::to_lower(name); }

using paths::canonical_or_same;
using paths::components;

enum class ReadFailure { not_found, unreadable };

// Opens the absolute `path` one component at a time, failing with ELOOP at
// the first that is a symbolic link, so that what is opened lies where the
// path says at the moment it is opened.
int open_without_links(const std::string& path, int flags) {
  if (path.empty() || path.front() != '/') {
    errno = ENOENT;
    return -1;
  }
  file::Descriptor at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return -1;
  std::vector<fs::path> parts = components(fs::path(path).relative_path());
  if (parts.empty()) return ::openat(at.get(), ".", flags | O_CLOEXEC);
  // A link met on the way fails as ELOOP, whatever the open made of it.
  auto opened = [&](const fs::path& part, int how) {
    const int fd = ::openat(at.get(), part.c_str(), how | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 && (errno == ENOTDIR || errno == ELOOP) &&
        ::fstatat(at.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      errno = ELOOP;
    }
    return fd;
  };
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = opened(parts[i], O_PATH | O_DIRECTORY);
    if (next < 0) return -1;
    at.reset(next);
  }
  return opened(parts.back(), flags);
}

int open_as_asked(const std::string& path, int flags, Links links) {
  return links == Links::refuse ? open_without_links(path, flags) : ::open(path.c_str(), flags | O_CLOEXEC);
}

// The bytes of the regular file at `path`, at most `kMaxViewBytes` of them,
// none of the kernel's own files.
std::expected<std::string, ReadFailure> viewed_bytes(const std::string& path, Links links) {
  // Non-blocking, so that opening a pipe never waits for a writer.
  const file::Descriptor file(open_as_asked(path, O_RDONLY | O_NOCTTY | O_NONBLOCK, links));
  if (!file) {
    const bool gone = errno == ENOENT || (links == Links::refuse && errno == ELOOP);
    return std::unexpected(gone ? ReadFailure::not_found : ReadFailure::unreadable);
  }
  if (kernel_file(file.get())) return std::unexpected(ReadFailure::unreadable);
  std::expected<std::string, std::error_code> bytes = file::read_regular_file(file, kMaxViewBytes);
  if (!bytes) return std::unexpected(ReadFailure::unreadable);
  return std::move(*bytes);
}

std::optional<Stamp> stamp_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return Stamp{static_cast<std::uint64_t>(info.st_size),
               std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// Candidates for a search outside git: a depth-first walk that reads at most
// `kMaxWalkEntries` entries and skips folders named with a leading dot. A
// directory is known by what was opened rather than by its path, and one that
// is already open on the way down to it is not read again, so that no path
// leads the walk round in a loop: not a link to a folder above, nor a path
// the system reads shorter than it is written. A link to a folder beside it
// is followed, and what lies there is found under both paths.
std::vector<std::string> walk(const fs::path& folder) {
  struct Opened {
    std::pair<dev_t, ino_t> identity;
    std::size_t parent;  // in `opened`; kTop for the folder itself
  };
  constexpr std::size_t kTop = std::numeric_limits<std::size_t>::max();
  struct Waiting {
    std::string path;
    std::string relative;  // to the folder
    std::size_t parent;
  };
  std::vector<std::string> found;
  std::vector<Opened> opened;
  std::vector<Waiting> stack;
  stack.push_back(Waiting{folder.string(), "", kTop});
  const auto on_the_way = [&](std::pair<dev_t, ino_t> identity, std::size_t at) {
    for (; at != kTop; at = opened[at].parent) {
      if (opened[at].identity == identity) return true;
    }
    return false;
  };
  std::size_t read = 0;
  while (!stack.empty()) {
    Waiting next = std::move(stack.back());
    stack.pop_back();
    DirStream stream(::opendir(next.path.c_str()));
    if (!stream) continue;
    const auto identity = stream.identity();
    if (!identity || on_the_way(*identity, next.parent)) continue;
    opened.push_back(Opened{*identity, next.parent});
    const std::size_t here = opened.size() - 1;
    while (std::optional<DirStream::Entry> entry = stream.next()) {
      if (++read > kMaxWalkEntries) return found;
      const std::string_view name = entry->name;
      std::string path = next.path + "/" + std::string(name);
      std::string inside = next.relative.empty() ? std::string(name) : next.relative + "/" + std::string(name);
      if (is_directory(path, entry->type)) {
        if (!name.starts_with('.')) stack.push_back(Waiting{std::move(path), std::move(inside), here});
      } else {
        found.push_back(text::lossy_utf8(inside));
      }
    }
  }
  return found;
}

}  // namespace

std::expected<protocol::DirectoryListing, ListError> list_directory(std::string_view given, Links links) {
  const std::string path(given);
  DIR* opened = nullptr;
  if (links == Links::follow) {
    opened = ::opendir(path.c_str());
  } else if (file::Descriptor fd(open_without_links(path, O_RDONLY | O_DIRECTORY)); fd) {
    opened = ::fdopendir(fd.get());
    if (opened != nullptr) (void)fd.release();  // the stream owns it now
  } else if (errno == ELOOP) {
    errno = EACCES;  // refused, as a path beyond the lent folder is
  }
  DirStream stream(opened);
  if (!stream) {
    const int error = errno;
    ListError failure{ListError::Kind::unreadable, path, std::error_code(error, std::generic_category())};
    struct stat info {};
    if (error == ENOENT) {
      failure = ListError{ListError::Kind::missing, path, {}};
    } else if (error == ENOTDIR || (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))) {
      failure = ListError{ListError::Kind::not_a_folder, path, {}};
    }
    return std::unexpected(std::move(failure));
  }

  struct Sorted {
    protocol::DirectoryEntry entry;
    std::string lower;
  };
  std::vector<Sorted> entries;
  while (std::optional<DirStream::Entry> raw = stream.next()) {
    if (raw->name == ".git") continue;
    std::string name = text::lossy_utf8(raw->name);
    protocol::DirectoryEntry entry;
    entry.directory = is_directory(path + "/" + std::string(raw->name), raw->type);
    if (!entry.directory) entry.media = media_kind(file::media_for(name));
    std::string lower = lowered(name);
    entry.name = std::move(name);
    entries.push_back(Sorted{std::move(entry), std::move(lower)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Sorted& a, const Sorted& b) {
    if (a.entry.directory != b.entry.directory) return a.entry.directory;
    if (a.lower != b.lower) return a.lower < b.lower;
    return a.entry.name < b.entry.name;
  });

  protocol::DirectoryListing listing;
  listing.path = path;
  listing.entries.reserve(entries.size());
  for (Sorted& sorted : entries) listing.entries.push_back(std::move(sorted.entry));
  return listing;
}

std::vector<std::string> find_files(const fs::path& folder, std::string_view query, std::size_t limit,
                                    const git::Runner& runner) {
  // A path holding a NUL names no folder: the system would read it short.
  if (limit == 0 || folder.native().find('\0') != std::string::npos) return {};
  std::optional<std::vector<std::string>> listed = git::files(folder, runner);
  std::vector<std::string> candidates = listed ? std::move(*listed) : walk(folder);

  const std::string wanted = lowered(text::trim_ascii_white_space(query));
  struct Scored {
    int rank;
    std::size_t depth;
    std::string* path;
  };
  std::vector<Scored> scored;
  for (std::string& candidate : candidates) {
    const std::string lower = lowered(candidate);
    const std::size_t slash = lower.rfind('/');
    const std::string_view base = slash == std::string::npos ? std::string_view(lower)
                                                             : std::string_view(lower).substr(slash + 1);
    int rank = 0;
    if (wanted.empty() || base.starts_with(wanted)) {
      rank = 3;
    } else if (base.find(wanted) != std::string_view::npos) {
      rank = 2;
    } else if (lower.find(wanted) != std::string::npos) {
      rank = 1;
    } else {
      continue;
    }
    scored.push_back(Scored{rank, static_cast<std::size_t>(std::count(candidate.begin(), candidate.end(), '/')),
                            &candidate});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    if (a.depth != b.depth) return a.depth < b.depth;
    if (a.path->size() != b.path->size()) return a.path->size() < b.path->size();
    return *a.path < *b.path;
  });

  std::vector<std::string> out;
  out.reserve(std::min(limit, scored.size()));
  for (const Scored& s : scored) {
    if (out.size() == limit) break;
    out.push_back(std::move(*s.path));
  }
  return out;
}

protocol::FileView view(const protocol::FileContent& record, Links links) {
  const file::Media media = file::media_for(record.path);
  protocol::FileView out;
  out.media_type = media_kind(media);
  out.language = media.language;

  std::expected<std::string, ReadFailure> bytes = viewed_bytes(record.path, links);
  if (!bytes) {
    out.status = bytes.error() == ReadFailure::not_found ? protocol::FileStatus::not_found
                                                         : protocol::FileStatus::unreadable;
    return out;
  }
  std::optional<std::string_view> anchor;
  if (record.anchor) anchor = *record.anchor;
  // The bytes become the view's text: a large file is held once, not twice.
  std::expected<file::Slice, file::AnchorNotFound> slice = file::resolve(std::move(*bytes), anchor);
  if (!slice) {
    out.status = protocol::FileStatus::anchor_not_found;
    return out;
  }
  out.status = protocol::FileStatus::ok;
  out.hash = std::move(slice->hash);
  if (slice->text) {
    out.text = std::move(*slice->text);
  } else {
    out.media_type = protocol::FileMedia::unrendered;
  }
  return out;
}

protocol::FileView view_at(std::string_view path, Links links) {
  protocol::FileContent record;
  record.path = std::string(path);
  return view(record, links);
}

std::vector<std::optional<Stamp>> stamps(const std::vector<protocol::FileContent>& records) {
  std::vector<std::optional<Stamp>> out;
  out.reserve(records.size());
  for (const protocol::FileContent& record : records) out.push_back(stamp_of(record.path));
  return out;
}

Clock& system_clock() {
  static SteadyClock clock;
  return clock;
}

namespace {

// The views of `records` within `budget` bytes of text and hash, the files
// taken from the smallest as `sizes` gives them; the views that do not fit
// are unreadable and their files not read.
std::vector<protocol::FileView> views_within(const std::vector<protocol::FileContent>& records,
                                             const std::vector<std::optional<Stamp>>& sizes, Links links,
                                             std::uint64_t budget) {
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto size_of = [&](std::size_t i) { return sizes[i] ? sizes[i]->size : 0; };
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return size_of(a) < size_of(b); });
  std::vector<protocol::FileView> views(records.size());
  std::uint64_t held = 0;
  bool full = false;
  for (std::size_t i : order) {
    if (!full) {
      views[i] = view(records[i], links);
      const std::uint64_t bytes = views[i].text.size() + views[i].hash.size();
      if (bytes <= budget - held) {
        held += bytes;
        continue;
      }
      full = true;
    }
    const file::Media media = file::media_for(records[i].path);
    views[i] = protocol::FileView{};
    views[i].status = protocol::FileStatus::unreadable;
    views[i].media_type = media_kind(media);
    views[i].language = media.language;
  }
  return views;
}

}  // namespace

std::vector<protocol::FileView> settled_views(const std::vector<protocol::FileContent>& records, Clock& clock,
                                              Links links, std::uint64_t budget) {
  if (records.empty()) return {};
  const auto start = clock.now();
  auto last = stamps(records);
  auto still_since = clock.now();
  for (;;) {
    clock.sleep(kPoll);
    auto now_stamps = stamps(records);
    if (now_stamps != last) {
      last = std::move(now_stamps);
      still_since = clock.now();
    }
    const auto now = clock.now();
    if (now - still_since < kStill && now - start < kGiveUp) continue;

    std::vector<protocol::FileView> views = views_within(records, last, links, budget);
    auto after = stamps(records);
    if (clock.now() - start >= kGiveUp || after == last) return views;
    last = std::move(after);
    still_since = clock.now();
  }
}

bool same_directory(const fs::path& path, const fs::path& directory) {
  const std::vector<fs::path> file = components(canonical_or_same(path));
  const std::vector<fs::path> folder = components(canonical_or_same(directory));
  if (file == folder) return true;
  if (file.empty()) return false;
  if (file.size() == 1 && file.front().has_root_directory()) return false;  // the root has no parent
  return std::equal(file.begin(), file.end() - 1, folder.begin(), folder.end());
}

bool under(const fs::path& path, const fs::path& root) {
  const std::vector<fs::path> inner = components(canonical_or_same(path));
  const std::vector<fs::path> outer = components(canonical_or_same(root));
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

}  // namespace corvane::folder
