// Folders picked in the menu or dropped on a window become projects of the host.
#include <system_error>

#include "corvane/app/folders.hpp"
#include "corvane/app/shell.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/json/utf8.hpp"
#include "corvane/log/log.hpp"
#include "shell_log.hpp"

namespace corvane::app::shell {

namespace {

using Added = std::expected<app::menu::Folder, folders::AddFolderError>;

boost::asio::awaitable<Added> add_in_turn(std::shared_ptr<App> app, std::filesystem::path path) {
  // One addition at a time: two adds of one new folder make it once.
  auto turn = co_await app->adding.lock();
  // `turn` stays in scope until the awaited add has finished, so the lock covers the whole
  // addition and not only its start.
  co_return co_await folders::add_folder(app->running.hub, std::move(path));
}

}  // namespace

void add(App& app, const std::filesystem::path& path) {
  const auto shown = json::lossy_utf8(path.native());
  // Blocks the calling thread for at most kAddBound. The result has two layers: the outer one is
  // empty when the time ran out, the inner one holds the folder or the host's refusal. The lambda
  // owns `app` and a copy of `path`, so the work doesn't lean on this call's references.
  auto added = app.running.runtime->run<Added>(
      [app = app.shared_from_this(), path] { return add_in_turn(app, path); },
      kAddBound);
  if (!added) {
    logger().warn("the host did not add the folder in time folder={}", shown);
    return;
  }
  if (!*added) {
    logger().warn("the folder was refused err={} folder={}", added->error().message(), shown);
    return;
  }
  logger().info("a folder was added folder={}", json::lossy_utf8((*added)->path.native()));
  refresh(app);
}

void dropped(App& app, const std::vector<std::filesystem::path>& paths) {
  std::size_t others = 0;
  std::vector<std::filesystem::path> directories;
  for (const auto& path : paths) {
    std::error_code ec;
    // With `ec` a path that can't be examined gives false and no exception, so it counts among the
    // others.
    if (std::filesystem::is_directory(path, ec)) {
      directories.push_back(path);
    } else {
      ++others;
    }
  }
  // Each add waits for its own result, so several folders are added in the order they were
  // dropped.
  for (const auto& directory : directories) add(app, directory);
  if (others > 0) logger().debug("dropped, and not folders count={}", others);
}

}  // namespace corvane::app::shell
