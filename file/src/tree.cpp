#include "corvane/file/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include "corvane/file/descriptor.hpp"
#include "link_target.hpp"

namespace corvane::file {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

// The names in the open folder `folder`, but "." and "..", read through an
// opening of its own so that `folder` is left as it was.
std::expected<std::vector<std::string>, std::string> names_in(int folder) {
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return std::unexpected(errno_text(errno));
  DIR* listing = ::fdopendir(own);
  if (listing == nullptr) {
    const int error = errno;
    ::close(own);
    return std::unexpected(errno_text(error));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return std::unexpected(errno_text(error));
  return names;
}

// The target of the link `name` in the folder `folder`.
std::expected<std::string, std::string> read_link(int folder, const char* name) {
  auto target = detail::link_target(folder, name);
  if (!target) return std::unexpected(errno_text(target.error()));
  return std::move(*target);
}

// A folder on the walk's way down: its name in the folder above (none for
// the top), which folder it is, and its entries, read once when it was
// entered, with the next of them to visit.
struct Level {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<std::string> entries;
  std::size_t next = 0;
};

// An entry the walk has come to: `name` in the folder open at `folder`,
// which the walk holds while the call lasts, on the way `way` from the top.
class Place {
 public:
  Place(const std::vector<Level>& way, int folder, std::string_view name) : way_(way), folder_(folder), name_(name) {}

  int folder() const { return folder_; }
  // Its name in its folder, as a C string for the system's calls.
  const char* name() const { return name_.data(); }
  // The folders from the top down to its own, the top left out.
  std::vector<std::string> folders() const {
    std::vector<std::string> names;
    for (std::size_t i = 1; i < way_.size(); ++i) names.push_back(way_[i].name);
    return names;
  }
  // Its path relative to the top; empty for the top itself.
  std::string path() const {
    std::string joined;
    for (std::size_t i = 1; i < way_.size(); ++i) joined += way_[i].name + "/";
    joined += name_;
    if (!joined.empty() && joined.back() == '/') joined.pop_back();
    return joined;
  }

 private:
  const std::vector<Level>& way_;
  int folder_;
  std::string_view name_;  // a C string: it names a whole std::string
};

enum class Next { go_on, stop };

// Walks everything below the folder open at `top`, depth first:
// `entry(place, seen)` for each entry (`seen` its own status, a link not
// followed) before the entries of a folder, `left(place)` for each folder
// below the top once its entries are visited, and `failed(place, reason)`
// for an entry that could not be looked at or entered, which is then passed
// over (the top itself, with an empty path, when it does not read). Each may
// stop the walk.
//
// Each folder's names are read whole as it is entered, so that the walk
// holds the descriptor of the folder it is in alone while it goes deeper;
// it climbs back by "..", checked to be the folder it came down from. A
// tree moved beneath it fails at that folder and ends the walk.
template <typename Entry, typename Left, typename Failed>
void walk(Descriptor top, Entry&& entry, Left&& left, Failed&& failed) {
  Descriptor at = std::move(top);
  std::vector<Level> way(1);
  struct stat seen {};
  if (::fstat(at.get(), &seen) != 0) {
    failed(Place(way, at.get(), ""), errno_text(errno));
    return;
  }
  auto names = names_in(at.get());
  if (!names) {
    failed(Place(way, at.get(), ""), names.error());
    return;
  }
  way[0] = Level{.device = seen.st_dev, .inode = seen.st_ino, .entries = std::move(*names)};
  while (true) {
    Level& here = way.back();
    if (here.next == here.entries.size()) {
      if (way.size() == 1) return;
      const std::string done = std::move(here.name);
      way.pop_back();
      Descriptor up(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat above {};
      if (!up || ::fstat(up.get(), &above) != 0) {
        failed(Place(way, -1, done), errno_text(errno));
        return;
      }
      if (above.st_dev != way.back().device || above.st_ino != way.back().inode) {
        failed(Place(way, -1, done), "it was moved while it was walked");
        return;
      }
      at = std::move(up);
      if (left(Place(way, at.get(), done)) == Next::stop) return;
      continue;
    }
    const std::string name = here.entries[here.next++];
    const Place place(way, at.get(), name);
    if (::fstatat(at.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      if (failed(place, errno_text(errno)) == Next::stop) return;
      continue;
    }
    if (entry(place, seen) == Next::stop) return;
    if (!S_ISDIR(seen.st_mode)) continue;
    Descriptor down(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat entered {};
    std::expected<std::vector<std::string>, std::string> below = std::unexpected(std::string());
    if (!down || ::fstat(down.get(), &entered) != 0) {
      below = std::unexpected(errno_text(errno));
    } else if (entered.st_dev != seen.st_dev || entered.st_ino != seen.st_ino) {
      below = std::unexpected("it was moved while it was walked");
    } else {
      below = names_in(down.get());
    }
    if (!below) {
      if (failed(place, below.error()) == Next::stop) return;
      continue;
    }
    way.push_back(Level{.name = name, .device = entered.st_dev, .inode = entered.st_ino, .entries = std::move(*below)});
    at = std::move(down);
  }
}

// Puts the parts of `text` before those still to follow.
void follow_next(std::deque<std::string>& pending, std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    parts.emplace_back(text.substr(0, slash));
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::string joined(const std::vector<std::string>& parts) {
  std::string path = ".";
  for (const std::string& part : parts) path += "/" + part;
  return path;
}

// Whether the link in the folder `at` (its parts below the top open at
// `top`) with the target `target` steps above the top (or to an absolute
// place) at any part once followed as the system follows it, the links it
// passes through followed too: a link that leaves and comes back by the
// top's own name leads elsewhere once the top is moved. From a part that
// does not exist, or a file with parts after it, the rest is read as text.
// More than 40 links on the way is an error, as for the system.
std::expected<bool, std::string> steps_outside(int top, std::vector<std::string> at, std::string_view target) {
  std::deque<std::string> pending;
  follow_next(pending, target);
  bool following = true;
  for (int links = 0; !pending.empty();) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return true;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    if (!following) continue;
    const std::string here = joined(at);
    struct stat seen {};
    if (::fstatat(top, here.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(errno_text(errno));
      following = false;
    } else if (S_ISLNK(seen.st_mode)) {
      if (++links > 40) return std::unexpected(errno_text(ELOOP));
      const auto next = read_link(top, here.c_str());
      if (!next) return std::unexpected(next.error());
      if (next->starts_with('/')) return true;
      at.pop_back();
      follow_next(pending, *next);
    } else if (!S_ISDIR(seen.st_mode)) {
      following = false;
    }
  }
  return false;
}

}  // namespace

std::expected<void, std::string> remove_tree(const fs::path& path) {
  const auto could_not = [&](const std::string& below, const std::string& reason) {
    return (below.empty() ? path : path / below).string() + " could not be removed: " + reason;
  };
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(could_not("", errno_text(errno)));
  }
  if (!S_ISDIR(seen.st_mode)) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(could_not("", errno_text(errno)));
  }
  Descriptor top(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return std::unexpected(could_not("", errno_text(errno)));
  // What stays is passed over: the rest goes all the same.
  std::optional<std::string> first;
  const auto stayed = [&](const Place& place, const std::string& reason) {
    if (!first) first = could_not(place.path(), reason);
    return Next::go_on;
  };
  const auto removed = [&](const Place& place, int flags) {
    if (::unlinkat(place.folder(), place.name(), flags) != 0 && errno != ENOENT) stayed(place, errno_text(errno));
    return Next::go_on;
  };
  walk(
      std::move(top),
      [&](const Place& place, const struct stat& found) {
        return S_ISDIR(found.st_mode) ? Next::go_on : removed(place, 0);
      },
      [&](const Place& place) { return removed(place, AT_REMOVEDIR); }, stayed);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !first) first = could_not("", errno_text(errno));
  if (first) return std::unexpected(*first);
  return {};
}

bool stays_below(std::size_t depth, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  while (!target.empty()) {
    const std::size_t slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      ++depth;
    } else if (depth-- == 0) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> stray_entry(const fs::path& top) {
  // One opening to walk down from, one the links are followed from.
  Descriptor walked(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!walked) return "it could not be looked over: " + errno_text(errno);
  Descriptor base(::fcntl(walked.get(), F_DUPFD_CLOEXEC, 0));
  if (!base) return "it could not be looked over: " + errno_text(errno);
  std::optional<std::string> found;
  walk(
      std::move(walked),
      [&](const Place& place, const struct stat& seen) {
        if (S_ISLNK(seen.st_mode)) {
          const auto target = read_link(place.folder(), place.name());
          if (!target) {
            found = "it could not be looked over: " + target.error();
            return Next::stop;
          }
          const std::vector<std::string> folders = place.folders();
          if (!stays_below(folders.size(), *target)) {
            found = place.path() + " links outside the release";
            return Next::stop;
          }
          // Read as text the target stays inside, but a link it passes
          // through may lead it elsewhere ("a/b" -> "..", then "a/c" ->
          // "b/../x").
          const auto outside = steps_outside(base.get(), folders, *target);
          if (!outside || *outside) {
            found = outside ? place.path() + " links outside the release"
                            : "it could not be looked over: " + outside.error();
            return Next::stop;
          }
        } else if (!S_ISREG(seen.st_mode) && !S_ISDIR(seen.st_mode)) {
          found = place.path() + " is not a file, a folder or a link";
          return Next::stop;
        }
        return Next::go_on;
      },
      [](const Place&) { return Next::go_on; },
      [&](const Place&, const std::string& reason) {
        found = "it could not be looked over: " + reason;
        return Next::stop;
      });
  return found;
}

}  // namespace corvane::file
