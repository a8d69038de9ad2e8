// Following the host: the tray menu is rebuilt after the hub's broadcast,
// and only when what it shows has changed.
#include <exception>
#include <utility>

#include "corvane/app/shell.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/log/log.hpp"
#include "shell_log.hpp"

namespace corvane::app::shell {

namespace {

using Subscription = async::Subscription<corvane::host::Published>;

// Takes what is queued without waiting: false once the channel has closed.
bool drain(Subscription& receiver) {
  try {
    while (true) {
      auto taken = receiver.try_receive();
      if (!taken || !*taken) return true;  // empty, or fell behind
    }
  } catch (const std::exception&) {
    return false;
  }
}

boost::asio::awaitable<void> follower(std::shared_ptr<App> app, Subscription receiver) {
  while (true) {
    try {
      // A message, or the notice that messages were lost: a change either way.
      (void)co_await receiver.receive();
    } catch (const std::exception&) {
      co_return;  // the hub is gone
    }
    co_await app->clock->sleep(kQuiet);
    (void)drain(receiver);
    app->platform.on_main([app] { refresh(*app); });
  }
}

}  // namespace

void follow(App& app) {
  auto receiver = app.running.hub->messages.subscribe();
  app.tasks.start(follower(app.shared_from_this(), std::move(receiver)));
}

void refresh(App& app) {
  auto snapshot = app.read();
  if (!snapshot) {
    logger().warn("the menu could not be read: the host did not answer in time");
    return;
  }
  std::lock_guard lock(app.menu_lock);
  if (*snapshot == app.menu) return;
  auto menu = build(app, *snapshot);
  const auto folders = snapshot->folders.size();
  app.menu = std::move(*snapshot);
  // The tray is the main thread's: a refresh elsewhere hands the menu over,
  // in the order the refreshes took the lock.
  app.platform.on_main([&platform = app.platform, menu = std::move(menu), folders] {
    if (!platform.has_tray(std::string(kTray))) return;
    if (auto given = platform.set_tray_menu(std::string(kTray), menu); !given) {
      logger().warn("the menu could not be redrawn err={}", given.error().message);
    } else {
      logger().debug("the menu was redrawn folders={}", folders);
    }
  });
}

}  // namespace corvane::app::shell
