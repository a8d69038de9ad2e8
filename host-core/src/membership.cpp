/*
 * Decides which projects a working folder belongs to, by folder containment or by an equal
 * repository path. projects_of goes over the places twice: first for those whose folder holds the
 * working folder, sorted deepest first, then through belongs for the rest. The comparisons work on
 * path text alone, so links and ".." are not resolved.
 */
#include "corvane/host_core/membership.hpp"

#include <algorithm>
#include <filesystem>

namespace corvane::host_core::membership {

bool under(std::string_view path, std::string_view root) {
  if (path.empty() || root.empty()) return false;
  // A root of "/" becomes empty here; every path that begins with "/" is then under it, since
  // path[0] is the separator.
  if (root.ends_with('/')) root.remove_suffix(1);
  if (path == root) return true;
  // The separator check keeps "/a/bc" out of "/a/b": the prefix matches, but the next character is
  // "c".
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

namespace {

// Equal as file-system paths: component by component, so a trailing or
// doubled "/" makes no difference.
bool same_repository(const std::string& a, const std::string& b) {
  std::filesystem::path pa(a);
  std::filesystem::path pb(b);
  auto ia = pa.begin();
  auto ib = pb.begin();
  const auto skip_empty = [](std::filesystem::path::iterator& it, const std::filesystem::path::iterator& end) {
    while (it != end && it->empty()) ++it;
  };
  for (;;) {
    skip_empty(ia, pa.end());
    skip_empty(ib, pb.end());
    if (ia == pa.end() || ib == pb.end()) return ia == pa.end() && ib == pb.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

}  // namespace

bool belongs(const ProjectPlace& place, std::string_view folder, const std::optional<std::string>& repository) {
  if (place.folder && under(folder, *place.folder)) return true;
  if (!repository || !place.repository) return false;
  return same_repository(*repository, *place.repository);
}

std::vector<protocol::ProjectId> projects_of(const std::vector<ProjectPlace>& places, std::string_view folder,
                                             const std::optional<std::string>& repository) {
  struct Candidate {
    const ProjectPlace* place;
    std::size_t depth;
  };
  std::vector<Candidate> candidates;
  for (const ProjectPlace& place : places) {
    if (place.folder && under(folder, *place.folder)) candidates.push_back({&place, place.folder->size()});
  }
  // Depth is the length of the root's text. All candidates hold the same folder, so a longer root
  // is a deeper one; equal lengths keep the order of places.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.depth > b.depth; });
  std::vector<protocol::ProjectId> result;
  result.reserve(candidates.size());
  for (const Candidate& c : candidates) result.push_back(c.place->project);
  for (const ProjectPlace& place : places) {
    // Folder matches are already in the result, so this pass adds only projects that match by
    // repository, after all folder matches.
    if (std::find(result.begin(), result.end(), place.project) != result.end()) continue;
    if (belongs(place, folder, repository)) result.push_back(place.project);
  }
  return result;
}

}  // namespace corvane::host_core::membership
