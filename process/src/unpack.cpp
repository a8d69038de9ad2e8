#include "corvane/process/unpack.hpp"

namespace corvane::process {

namespace fs = std::filesystem;

namespace {

// Whether `path` (normal, absolute) lies inside `base` (normal, absolute)
// or is it.
bool lies_within(const fs::path& path, const fs::path& base) {
  const fs::path inside = path.lexically_relative(base);
  return !inside.empty() && *inside.begin() != "..";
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
  // Where the tree really lies, for links followed through other links.
  const fs::path real_base = fs::canonical(top, error);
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
      // The target's every part that exists is followed; what does not
      // exist leads nowhere.
      const fs::path folder = fs::canonical(entry.parent_path(), error);
      if (error) break;
      const fs::path followed = fs::weakly_canonical(folder / target, error);
      if (error) break;
      if (!lies_within(followed, real_base)) return name + " links outside the release";
    } else if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
      return name + " is not a file, a folder or a link";
    }
  }
  if (error) return "it could not be looked over: " + error.message();
  return std::nullopt;
}

}  // namespace corvane::process
