#include "corvane/process/unpack.hpp"

#include <sys/stat.h>

#include <deque>
#include <vector>

namespace corvane::process {

namespace fs = std::filesystem;

namespace {

// Whether `path` (normal, absolute) lies inside `base` (normal, absolute)
// or is it.
bool lies_within(const fs::path& path, const fs::path& base) {
  const fs::path inside = path.lexically_relative(base);
  return !inside.empty() && *inside.begin() != "..";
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

// Whether the link at `link`, below `top`, steps above `top` (or to an
// absolute place) at any part once followed as the system follows it, the
// links it passes through followed too: a link that leaves and comes back
// by the top's own name leads elsewhere once the top is moved. From a part
// that does not exist, or a file with parts after it, the rest is read as
// text. More than 40 links on the way is an error, as for the system.
std::expected<bool, std::error_code> steps_outside(const fs::path& top, const fs::path& link) {
  std::vector<std::string> at;
  for (const fs::path& part : link.lexically_relative(top).parent_path()) at.push_back(part.string());
  std::error_code error;
  std::deque<std::string> pending;
  follow_next(pending, fs::read_symlink(link, error).string());
  if (error) return std::unexpected(error);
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
    fs::path here = top;
    for (const std::string& name : at) here /= name;
    struct stat seen {};
    if (::lstat(here.c_str(), &seen) != 0) {
      following = false;
    } else if (S_ISLNK(seen.st_mode)) {
      if (++links > 40) return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
      const fs::path target = fs::read_symlink(here, error);
      if (error) return std::unexpected(error);
      if (target.is_absolute()) return true;
      at.pop_back();
      follow_next(pending, target.string());
    } else if (!S_ISDIR(seen.st_mode)) {
      following = false;
    }
  }
  return false;
}

}  // namespace

std::expected<fs::path, std::error_code> on_system_path(std::string_view program) {
  std::string_view rest = kSystemPath;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / program;
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

std::expected<Command, std::error_code> unpack_tar_gz(const fs::path& archive, const fs::path& into) {
  auto tar = on_system_path("tar");
  if (!tar) return std::unexpected(tar.error());
  Command unpack;
  unpack.program = tar->string();
  unpack.args = {"--no-same-owner", "--no-same-permissions", "-xzf", archive.string(), "-C", into.string()};
  unpack.set = {{"PATH", std::string(kSystemPath)}};
  return unpack;
}

std::optional<std::string> stray_entry(const fs::path& top) {
  std::error_code error;
  const fs::path base = fs::absolute(top, error).lexically_normal();
  if (error) return "it could not be looked over: " + error.message();
  for (auto it = fs::recursive_directory_iterator(top, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const fs::path& entry = it->path();
    const fs::file_status status = it->symlink_status(error);
    if (error) break;
    const std::string name = entry.lexically_relative(top).string();
    if (fs::is_symlink(status)) {
      const fs::path target = fs::read_symlink(entry, error);
      if (error) break;
      const fs::path reached = (fs::absolute(entry).parent_path() / target).lexically_normal();
      if (target.is_absolute() || !lies_within(reached, base)) return name + " links outside the release";
      // Read as text the target stays inside, but a link it passes through
      // may lead it elsewhere ("a/b" -> "..", then "a/c" -> "b/../x").
      const auto outside = steps_outside(top, entry);
      if (!outside) {
        error = outside.error();
        break;
      }
      if (*outside) return name + " links outside the release";
    } else if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
      return name + " is not a file, a folder or a link";
    }
  }
  if (error) return "it could not be looked over: " + error.message();
  return std::nullopt;
}

}  // namespace corvane::process
