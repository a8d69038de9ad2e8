// What the shell's tests share: a desk of their own (a scratch home with its
// XDG folders, a real hub over a scratch data directory served by a runtime
// thread, the fake platform, the shell's own runtime and a driven clock) and
// the app state made over it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "../../host-core/tests/host_support.hpp"
#include "corvane/app/account.hpp"
#include "corvane/app/folders.hpp"
#include "corvane/app/host.hpp"
#include "corvane/app/platform/fake.hpp"
#include "corvane/app/shell.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/hub/projects.hpp"

namespace corvane::app::testing {

using host_core::testing::CapturedLog;
using host_core::testing::ScratchDir;

// Polls `done` until it holds, for at most `bound` of real time.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::milliseconds(10'000)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// An event loop on a thread of its own, run until it is dropped.
class LoopThread {
 public:
  LoopThread() : busy_(boost::asio::make_work_guard(loop_)), thread_([this] { loop_.run(); }) {}
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  ~LoopThread() {
    busy_.reset();
    loop_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return loop_.get_executor(); }

 private:
  boost::asio::io_context loop_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy_;
  std::thread thread_;
};

// Sets an environment variable for the life of the value, and puts back what was there.
class Setting {
 public:
  Setting(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* before = std::getenv(name_.c_str())) before_ = before;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;
  ~Setting() {
    if (before_) {
      ::setenv(name_.c_str(), before_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> before_;
};

struct Desk {
  // With `session`, the app holds an account session over it.
  explicit Desk(std::shared_ptr<account::Session> session = nullptr)
      : home("HOME", (dir.path() / "home").string()),
        config_home("XDG_CONFIG_HOME", (dir.path() / "config").string()),
        cloud_url("CORVANE_CLOUD_URL", std::nullopt) {
    corvane::host::HostConfig config;
    config.bind = {.address = "127.0.0.1", .port = 4517, .v6 = false};
    config.host_url = "http://127.0.0.1:4517";
    config.data_dir = dir.path() / "data";
    config.home = dir.path() / "home";
    config.spawn_root = dir.path() / "canvases";
    config.module_registry = "https://modules.invalid";
    std::filesystem::create_directories(config.data_dir);
    log::configure("info,corvane_app=debug");
    hub = corvane::host::Hub::with_bridges(config, {}, {});
    app = std::make_shared<shell::App>(shell::App::Parts{
        .platform = platform,
        .running = host::Running{.hub = hub,
                                 .runtime = std::make_shared<host::Runtime>(host_loop.executor()),
                                 .address = config.bind},
        .session = std::move(session),
        .tasks = tasks,
        .clock = clock});
    platform.login = false;
    (void)platform.create_tray(std::string(shell::kTray), "tray.png", {}, [](const std::string&) {});
  }
  ~Desk() {
    // A sign-in still under way ends before the platform it posts to goes.
    if (app) app->jobs.stop(shell::kEndBound);
    tasks.stop();
    app.reset();
  }

  // A folder under the scratch directory, made now.
  std::filesystem::path folder(const std::string& name) const {
    auto path = dir.path() / "folders" / name;
    std::filesystem::create_directories(path);
    return path;
  }

  // The host's project records, read on its runtime.
  std::vector<protocol::Project> records() {
    return app->running.runtime
        ->run<std::vector<protocol::Project>>([hub = hub] { return hub->projects().records(); },
                                              std::chrono::milliseconds(10'000))
        .value();
  }

  // The tray's menu as the platform was last given it.
  platform::Menu tray_menu() const { return platform.tray(std::string(shell::kTray))->menu; }
  int menus_given() const { return platform.tray(std::string(shell::kTray))->menus_given; }

  ScratchDir dir;
  Setting home;
  Setting config_home;
  Setting cloud_url;
  std::shared_ptr<corvane::host::Hub> hub;
  // Stopped before the hub goes: what is left on it goes first.
  LoopThread host_loop;
  platform::FakePlatform platform;
  shell::Tasks tasks;
  std::shared_ptr<async::TestClock> clock = std::make_shared<async::TestClock>();
  std::shared_ptr<shell::App> app;
};

// The entry of `menu` with `id`, looking into submenus; none when there is none.
inline std::optional<platform::MenuEntry> entry(const platform::Menu& menu, const std::string& id) {
  for (const auto& item : menu) {
    if (!item.id.empty() && item.id == id) return item;
    if (auto inner = entry(item.entries, id)) return inner;
  }
  return std::nullopt;
}

}  // namespace corvane::app::testing
