// The hub's folder side on real files: the time from a file's change to the
// `file_changed` its card gets, with 1, 100 and 1,000 file cards (every change
// reads every card of the machine again), shown beside the watcher's quiet
// time and the settled read's own stillness wait, which together are its
// floor; and a sweep over 100,000 blobs beside a bare listing of the same
// directory (its floor).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <stdlib.h>

#include "corvane/async/detach.hpp"
#include "corvane/core/blobs.hpp"
#include "corvane/core/store.hpp"
#include "corvane/host/blob_sweep.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/plug/watcher.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;

fs::path scratch() {
  std::string pattern = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

protocol::WorkspaceOp canvas() {
  return protocol::WorkspaceOp::CreateObject{.id = protocol::ObjectId("obj_canvas"),
                                             .label = "Canvas",
                                             .content = protocol::CanvasContent{},
                                             .placement = protocol::PlacementRequest{.id = protocol::PlacementId("plc_canvas")}};
}

protocol::WorkspaceOp placed(std::string id, protocol::ObjectContent content) {
  return protocol::WorkspaceOp::CreateObject{
      .id = protocol::ObjectId(id),
      .label = id,
      .content = std::move(content),
      .placement = protocol::PlacementRequest{.id = protocol::PlacementId("plc_" + id),
                                              .container = protocol::ObjectId("obj_canvas")}};
}

// A running hub over one project whose canvas holds `cards` file cards, one
// per file, 100 files to a folder, with its file watch started.
class WatchedHub {
 public:
  explicit WatchedHub(int cards) : root_(scratch()), work_(asio::make_work_guard(io_)) {
    host::HostConfig config;
    config.data_dir = root_ / "data";
    config.home = root_;
    config.host_url = "http://127.0.0.1:4517";
    std::vector<core::Store> stores;
    stores.push_back(*core::Store::open(config.data_dir, protocol::ProjectId("prj_bench"), std::nullopt));
    hub_ = host::Hub::with_bridges(config, std::move(stores), {});
    std::vector<protocol::WorkspaceOp> ops{canvas()};
    for (int i = 0; i < cards; ++i) {
      const auto folder = root_ / "files" / ("dir" + std::to_string(i / 100));
      if (i % 100 == 0) fs::create_directories(folder);
      files_.push_back(folder / ("file_" + std::to_string(i) + ".md"));
      std::ofstream(files_.back()) << "# File " << i << "\n";
      ops.push_back(placed("obj_file_" + std::to_string(i), protocol::FileContent{.path = files_.back().string()}));
    }
    thread_ = std::thread([this] { io_.run(); });
    auto apply = [](std::shared_ptr<host::Hub> hub, std::vector<protocol::WorkspaceOp> ops) -> asio::awaitable<bool> {
      auto applied = co_await hub->apply_ops(protocol::ProjectId("prj_bench"), protocol::Actor::system(), ops,
                                             std::nullopt);
      co_return applied.has_value();
    };
    if (!asio::co_spawn(io_, apply(hub_, std::move(ops)), asio::use_future).get()) std::abort();
    subscription_.emplace(hub_->messages.subscribe());
    async::detach(io_.get_executor(), hub_->run_file_watch());
    // Seeded: the last card's hash is known.
    const protocol::ObjectId last("obj_file_" + std::to_string(cards - 1));
    while (!hub_->files.has_served(last)) std::this_thread::sleep_for(1ms);
  }
  ~WatchedHub() {
    io_.stop();
    thread_.join();
    subscription_.reset();
    hub_.reset();
    fs::remove_all(root_);
  }

  // Writes new bytes into the middle card's file and waits for its
  // `file_changed`; the time it took.
  std::chrono::duration<double> change_once() {
    const auto index = files_.size() / 2;
    const protocol::ObjectId object("obj_file_" + std::to_string(index));
    const auto start = std::chrono::steady_clock::now();
    std::ofstream(files_[index], std::ios::trunc) << "# Change " << ++changes_ << "\n";
    for (;;) {
      while (auto received = subscription_->try_receive()) {
        if (!*received) continue;
        const auto* changed = std::get_if<protocol::server::FileChanged>(&(**received)->message());
        if (changed && changed->object == object) return std::chrono::steady_clock::now() - start;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

 private:
  fs::path root_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<host::Hub> hub_;
  std::optional<async::Subscription<host::Published>> subscription_;
  std::vector<fs::path> files_;
  std::thread thread_;
  int changes_ = 0;
};

void BM_FileChangedLatency(benchmark::State& state) {
  WatchedHub hub(static_cast<int>(state.range(0)));
  for (auto _ : state) state.SetIterationTime(hub.change_once().count());
  state.counters["cards"] = static_cast<double>(state.range(0));
  state.counters["floor_ms"] = static_cast<double>((plug::folder::kQuietTime + 200ms).count());
}
BENCHMARK(BM_FileChangedLatency)->Arg(1)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(8);

// 100,000 blobs of which the log names 1,000, all past the grace.
struct Blobs {
  static constexpr int kBlobs = 100'000;
  static constexpr int kNamed = 1'000;
  fs::path root = scratch();

  Blobs() {
    core::DirectoryBlobs blobs(root / "blobs");
    std::vector<protocol::WorkspaceOp> ops{canvas()};
    for (int i = 0; i < kBlobs; ++i) {
      auto stored = blobs.put("blob " + std::to_string(i), "text/plain");
      if (!stored) std::abort();
      if (i % (kBlobs / kNamed) == 0) ops.push_back(placed("obj_image_" + std::to_string(i), protocol::ImageContent{.blob = *stored}));
    }
    auto store = core::Store::open(root, protocol::ProjectId("prj_bench"), std::nullopt);
    if (!store || !store->apply_ops(protocol::Actor::system(), ops)) std::abort();
  }
  ~Blobs() { fs::remove_all(root); }
};

Blobs& blobs() {
  static Blobs made;
  return made;
}

// "Now" two hours on: every blob is past the grace.
fs::file_time_type later() { return fs::file_time_type::clock::now() + 2h; }

void BM_SweepListingFloor(benchmark::State& state) {
  const core::DirectoryBlobs directory(blobs().root / "blobs");
  for (auto _ : state) {
    auto listed = directory.list();
    if (!listed || listed->size() != Blobs::kBlobs) std::abort();
  }
  state.counters["blobs"] = Blobs::kBlobs;
}
BENCHMARK(BM_SweepListingFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SweepDryRun(benchmark::State& state) {
  for (auto _ : state) {
    auto swept = host::sweep_blobs_at(blobs().root, host::kSweepGrace, false, later());
    if (!swept || swept->removed.size() != Blobs::kBlobs - Blobs::kNamed) std::abort();
  }
  state.counters["blobs"] = Blobs::kBlobs;
}
BENCHMARK(BM_SweepDryRun)->Unit(benchmark::kMillisecond)->Iterations(5);

// Removes 99,000 blobs once.
void BM_SweepRemoving(benchmark::State& state) {
  for (auto _ : state) {
    auto swept = host::sweep_blobs_at(blobs().root, host::kSweepGrace, true, later());
    if (!swept || swept->removed.size() != Blobs::kBlobs - Blobs::kNamed) std::abort();
  }
  state.counters["blobs"] = Blobs::kBlobs;
}
BENCHMARK(BM_SweepRemoving)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
