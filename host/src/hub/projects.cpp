// Creating projects: a new, empty project for a folder of this computer.
#include <system_error>
#include <utility>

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

boost::asio::awaitable<std::vector<protocol::Project>> Hub::project_records() {
  auto locked = co_await host.lock();
  co_return locked->project_records();
}

boost::asio::awaitable<std::expected<protocol::WorkspaceSnapshot, CreateProjectError>> Hub::create_project(
    std::string name, std::string path, std::optional<std::string> repository) {
  co_return co_await create_project_as(Actor::human("web"), std::move(name), std::move(path), std::move(repository));
}

boost::asio::awaitable<std::expected<protocol::WorkspaceSnapshot, CreateProjectError>> Hub::create_project_as(
    Actor actor, std::string name, std::string path, std::optional<std::string> repository) {
  const std::string folder = trimmed(path);
  // The folder's look-up and the store's opening, on the blocking pool and
  // before the host lock: only the adoption waits for the lock.
  auto open = [folder, data_dir = config.data_dir]() -> std::expected<core::Store, CreateProjectError> {
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return std::unexpected(CreateProjectError{folder});
    auto store = core::Store::open(data_dir, protocol::ProjectId::mint(), std::nullopt);
    if (!store) return std::unexpected(CreateProjectError{std::move(store.error())});
    return std::move(*store);
  };
  auto opened = co_await async::run_blocking(blocking, "the project's store was not opened", std::move(open));
  if (!opened) {
    const core::IoError cut_short{std::make_error_code(std::errc::operation_canceled), opened.error().message};
    co_return std::unexpected(CreateProjectError{core::StoreError{core::StoreError::Io{cut_short}}});
  }
  auto& store = *opened;
  if (!store) co_return std::unexpected(std::move(store.error()));

  host_core::Effects effects;
  core::StoreResult<protocol::WorkspaceSnapshot> adopted;
  {
    auto locked = co_await host.lock();
    adopted = locked->adopt_project(std::move(*store), actor, name, folder, repository, effects);
    settle(*locked, effects);
  }
  if (!adopted) co_return std::unexpected(CreateProjectError{std::move(adopted.error())});
  co_await follow_through(std::move(effects));
  co_return std::move(*adopted);
}

}  // namespace corvane::host
