// The projects the hub serves: their records, a new, empty project for a
// folder of this computer, and where projects live: each project's folder,
// read under the host lock, and the git repository of a folder, looked up on
// the blocking pool and kept once git has answered.
#include "corvane/host/hub/projects.hpp"

#include <system_error>
#include <utility>

#include "corvane/file/unicode_text.hpp"
#include "corvane/folder/git.hpp"
#include "corvane/host/hub.hpp"

namespace corvane::host {

namespace {

std::string trimmed(const std::string& text) {
  constexpr std::string_view blank = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blank);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

}  // namespace

std::string CreateProjectError::message() const {
  if (const auto* store = std::get_if<core::StoreError>(&reason)) return store->message();
  return std::get<std::string>(reason) + " is not a folder on this machine";
}

boost::asio::awaitable<std::vector<protocol::Project>> Projects::records() {
  auto locked = co_await hub_.host.lock();
  co_return locked->project_records();
}

boost::asio::awaitable<std::expected<protocol::WorkspaceSnapshot, CreateProjectError>> Projects::create(
    std::string name, std::string path, std::optional<std::string> repository) {
  co_return co_await create_as(Actor::human("web"), std::move(name), std::move(path), std::move(repository));
}

boost::asio::awaitable<std::expected<protocol::WorkspaceSnapshot, CreateProjectError>> Projects::create_as(
    Actor actor, std::string name, std::string path, std::optional<std::string> repository) {
  const std::string folder = trimmed(path);
  // The folder's look-up and the store's opening, on the blocking pool and
  // before the host lock: only the adoption waits for the lock.
  auto open = [folder, data_dir = hub_.config.data_dir]() -> std::expected<core::Store, CreateProjectError> {
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return std::unexpected(CreateProjectError{folder});
    auto store = core::Store::open(data_dir, protocol::ProjectId::mint(), std::nullopt);
    if (!store) return std::unexpected(CreateProjectError{std::move(store.error())});
    return std::move(*store);
  };
  auto opened = co_await async::run_blocking(hub_.blocking, "the project's store was not opened", std::move(open));
  if (!opened) {
    const core::IoError cut_short{std::make_error_code(std::errc::operation_canceled), opened.error().message};
    co_return std::unexpected(CreateProjectError{core::StoreError{core::StoreError::Io{cut_short}}});
  }
  auto& store = *opened;
  if (!store) co_return std::unexpected(std::move(store.error()));

  host_core::Effects effects;
  core::StoreResult<protocol::WorkspaceSnapshot> adopted;
  {
    auto locked = co_await hub_.host.lock();
    adopted = locked->adopt_project(std::move(*store), actor, name, folder, repository, effects);
    hub_.settle(*locked, effects);
  }
  if (!adopted) co_return std::unexpected(CreateProjectError{std::move(adopted.error())});
  co_await hub_.follow_through(std::move(effects));
  co_return std::move(*adopted);
}

boost::asio::awaitable<std::vector<host_core::ProjectPlace>> Projects::places() {
  std::vector<std::pair<protocol::ProjectId, std::optional<std::string>>> folders;
  {
    auto locked = co_await hub_.host.lock();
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

boost::asio::awaitable<std::optional<std::filesystem::path>> Projects::repository_of(std::string folder) {
  auto known = repositories.with([&](const auto& cache) -> std::optional<std::optional<std::filesystem::path>> {
    if (auto found = cache.find(folder); found != cache.end()) return found->second;
    return std::nullopt;
  });
  if (known) co_return std::move(*known);
  auto look = [folder, runner = git] { return folder::git::repository(folder, runner); };
  auto found = co_await async::run_blocking(hub_.blocking, "the repository lookup did not finish", std::move(look));
  // Only an answer is kept: a look-up git could not finish (killed at its
  // limit, say) is tried again next time, not taken as "no repository".
  if (!found || !*found) co_return std::nullopt;
  std::optional<std::filesystem::path> root = std::move(**found);
  repositories.with([&](auto& cache) { cache.insert_or_assign(folder, root); });
  co_return root;
}

}  // namespace corvane::host
