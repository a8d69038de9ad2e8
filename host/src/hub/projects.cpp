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

boost::asio::awaitable<std::expected<protocol::WorkspaceSnapshot, CreateProjectError>> Hub::create_project(
    std::string name, std::string path, std::optional<std::string> repository) {
  co_return co_await create_project_as(Actor::human("web"), std::move(name), std::move(path), std::move(repository));
}

boost::asio::awaitable<std::expected<protocol::WorkspaceSnapshot, CreateProjectError>> Hub::create_project_as(
    Actor actor, std::string name, std::string path, std::optional<std::string> repository) {
  const std::string folder = trimmed(path);
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) {
    co_return std::unexpected(CreateProjectError{folder});
  }
  // Opened in this task, before the host lock: only the adoption waits for it.
  auto store = core::Store::open(config.data_dir, protocol::ProjectId::mint(), std::nullopt);
  if (!store) co_return std::unexpected(CreateProjectError{std::move(store.error())});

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
