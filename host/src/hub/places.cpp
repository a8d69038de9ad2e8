// Where projects live: each project's folder, read under the host lock, and the
// git repository of a folder, looked up on the blocking pool and kept once
// git has answered.
#include <utility>

#include "corvane/file/unicode_text.hpp"
#include "corvane/folder/git.hpp"
#include "corvane/host/hub.hpp"

namespace corvane::host {

boost::asio::awaitable<std::vector<host_core::ProjectPlace>> Hub::places() {
  std::vector<std::pair<protocol::ProjectId, std::optional<std::string>>> folders;
  {
    auto locked = co_await host.lock();
    folders = locked->folders();
  }
  std::vector<host_core::ProjectPlace> places;
  places.reserve(folders.size());
  for (auto& [project, folder] : folders) {
    host_core::ProjectPlace place{.project = std::move(project)};
    if (folder) {
      const auto repository = co_await repository_of(*folder);
      if (repository) place.repository = file::unicode_text::lossy_utf8(repository->string());
      place.folder = std::move(folder);
    }
    places.push_back(std::move(place));
  }
  co_return places;
}

boost::asio::awaitable<std::optional<std::filesystem::path>> Hub::repository_of(std::string folder) {
  auto known = repositories.with([&](const auto& cache) -> std::optional<std::optional<std::filesystem::path>> {
    if (auto found = cache.find(folder); found != cache.end()) return found->second;
    return std::nullopt;
  });
  if (known) co_return std::move(*known);
  auto look = [folder, runner = git] { return folder::git::repository(folder, runner); };
  auto found = co_await async::run_blocking(blocking, "the repository lookup did not finish", std::move(look));
  // Only an answer is kept: a look-up git could not finish (killed at its
  // limit, say) is tried again next time, not taken as "no repository".
  if (!found || !*found) co_return std::nullopt;
  std::optional<std::filesystem::path> root = std::move(**found);
  repositories.with([&](auto& cache) { cache.insert_or_assign(folder, root); });
  co_return root;
}

}  // namespace corvane::host
