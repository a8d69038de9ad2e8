// The tray menu's refresh with 100 folders: the snapshot (`App::read`: the
// host's project records on its runtime, waited for from another thread, and
// launch at login) and the menu built from it (`shell::build`), then the build
// alone, beside the project records alone awaited the same way (the floor) and
// beside the follower's quiet wait of 250 ms (the ceiling a refresh must stay
// far under).
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "corvane/app/folders.hpp"
#include "corvane/app/platform/fake.hpp"
#include "corvane/app/shell.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/hub/projects.hpp"
#include "corvane/log/log.hpp"

namespace {

using namespace corvane;

// A hub and an app on an event loop with its own thread, as the benchmarks need to wait for the
// loop from outside it. The work guard keeps loop.run from returning while nothing is queued.
struct Desk {
  Desk() : busy(boost::asio::make_work_guard(loop)), thread([this] { loop.run(); }) {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/corvane-app-menu-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    host::HostConfig config;
    config.bind = {.address = "127.0.0.1", .port = 4517, .v6 = false};
    config.host_url = "http://127.0.0.1:4517";
    config.data_dir = root / "data";
    config.home = root / "home";
    config.spawn_root = root / "canvases";
    // The .invalid ending is reserved and does not resolve, so no module request can reach a real
    // registry.
    config.module_registry = "https://modules.invalid";
    std::filesystem::create_directories(config.data_dir);
    hub = host::Hub::with_bridges(config, {}, {});
    app = std::make_shared<app::shell::App>(app::shell::App::Parts{
        .platform = platform,
        .running = app::host::Running{.hub = hub,
                                      .runtime = std::make_shared<app::host::Runtime>(loop.get_executor()),
                                      .address = config.bind},
        .session = nullptr,
        .tasks = tasks,
        .clock = std::make_shared<async::SteadyClock>()});
    // Each folder is created on the disk and then added on the loop's thread, with up to 30
    // seconds to wait. The result is dropped here; the two menu benchmarks check that the snapshot
    // holds 100 folders.
    for (int i = 0; i < 100; ++i) {
      const auto folder = root / "folders" / ("folder-" + std::to_string(i));
      std::filesystem::create_directories(folder);
      (void)app->running.runtime->run<std::expected<app::menu::Folder, app::folders::AddFolderError>>(
          [hub = hub, folder] { return app::folders::add_folder(hub, folder); }, std::chrono::seconds(30));
    }
  }
  // The order matters. The app goes while the loop still runs, then the guard is released and the
  // loop stopped so that join can return. Only after that are the hub and the folder removed, when
  // no handler on that thread can still use them.
  ~Desk() {
    tasks.stop();
    app.reset();
    busy.reset();
    loop.stop();
    thread.join();
    hub.reset();
    std::filesystem::remove_all(root);
  }

  std::filesystem::path root;
  // Declared before the guard and the thread, which both use it as soon as they are constructed.
  boost::asio::io_context loop{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy;
  std::thread thread;
  std::shared_ptr<host::Hub> hub;
  app::platform::FakePlatform platform;
  app::shell::Tasks tasks;
  std::shared_ptr<app::shell::App> app;
};

Desk& desk() {
  static Desk made;
  return made;
}

void BM_ReadAndBuild100Folders(benchmark::State& state) {
  auto& d = desk();
  for (auto _ : state) {
    auto snapshot = d.app->read();
    if (!snapshot || snapshot->folders.size() != 100) state.SkipWithError("the snapshot lacks folders");
    auto menu = app::shell::build(*d.app, *snapshot);
    benchmark::DoNotOptimize(menu);
  }
  // Given in microseconds like the benchmark's own time, so the two can be compared directly.
  state.counters["ceiling_us"] = std::chrono::microseconds(app::shell::kQuiet).count();
}
BENCHMARK(BM_ReadAndBuild100Folders)->Unit(benchmark::kMicrosecond);

void BM_BuildAlone100Folders(benchmark::State& state) {
  auto& d = desk();
  // Taken once before the loop, which leaves only the build in the time.
  const auto snapshot = d.app->read();
  if (!snapshot || snapshot->folders.size() != 100) state.SkipWithError("the snapshot lacks folders");
  for (auto _ : state) {
    auto menu = app::shell::build(*d.app, *snapshot);
    benchmark::DoNotOptimize(menu);
  }
}
BENCHMARK(BM_BuildAlone100Folders)->Unit(benchmark::kMicrosecond);

void BM_ProjectRecordsAlone100(benchmark::State& state) {
  auto& d = desk();
  for (auto _ : state) {
    // Goes through the same runtime and the same kind of wait as a snapshot, so the cost of
    // changing threads is part of the floor. The lambda holds its own share of the hub.
    auto records = d.app->running.runtime->run<std::vector<protocol::Project>>(
        [hub = d.hub] { return hub->projects().records(); }, std::chrono::seconds(3));
    benchmark::DoNotOptimize(records);
  }
}
BENCHMARK(BM_ProjectRecordsAlone100)->Unit(benchmark::kMicrosecond);

}  // namespace
