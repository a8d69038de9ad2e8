// Path helpers shared by the git facts and the folder views.
#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

namespace corvane::folder::paths {

// The path with links and dots resolved, or the path itself when that fails.
inline std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canon = std::filesystem::canonical(path, ec);
  return ec ? path : canon;
}

// The path's components, without the empty one a trailing "/" leaves.
inline std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const std::filesystem::path& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace corvane::folder::paths
