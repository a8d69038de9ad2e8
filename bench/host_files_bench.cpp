// The hub's folder side on real files.
//
// The time from a file's change to the `file_changed` its card gets, with 1,
// 100 and 1,000 file cards (every change reads every card of the machine
// again), beside what it is made of, measured in the same run: the watcher's
// batch after a write (its 200 ms quiet time) and the settled read of the same
// cards (its 200 ms stillness wait, then one view per card). Their sum is the
// floor of the latency; the CPU the hub's threads spend per change shows how
// the work grows with the cards, whatever the load on the machine.
//
// A sweep over 100,000 blobs, of which the log names 1,000, beside a plain
// directory walk with one stat of each file (the floor of its listing), and
// the removing sweep beside plain unlinks of as many files.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane/core/blobs.hpp"
#include "corvane/core/store.hpp"
#include "corvane/folder/views.hpp"
#include "corvane/folder/watcher.hpp"
#include "corvane/host/blob_sweep.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/hub/file_watch.hpp"
#include "wait_support.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long any one wait of a benchmark may take before it gives up loudly.
constexpr auto kWaitLimit = 60s;

[[noreturn]] void fail(const char* what) { corvane::bench::fail("host_files_bench", what); }

// Polls `ready` every millisecond until it holds; aborts past the limit.
template <class Ready>
void wait_for(Ready ready, const char* what) {
  if (!corvane::bench::wait_until(ready, kWaitLimit, 1ms)) fail(what);
}

double seconds_of(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU time of every thread but the calling one (which only waits and
// polls), in seconds.
double others_cpu() { return seconds_of(CLOCK_PROCESS_CPUTIME_ID) - seconds_of(CLOCK_THREAD_CPUTIME_ID); }

fs::path scratch() {
  std::string pattern = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) fail("no scratch directory");
  return pattern;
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
                                              .container = protocol::ObjectId("obj_canvas"),
                                              .geometry = protocol::Geometry{.width = 200, .height = 100}}};
}

// `count` markdown files, 100 to a folder, under `root`; their card contents.
std::vector<protocol::FileContent> card_files(const fs::path& root, int count) {
  std::vector<protocol::FileContent> cards;
  for (int i = 0; i < count; ++i) {
    const auto folder = root / ("dir" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(folder);
    const auto path = folder / ("file_" + std::to_string(i) + ".md");
    std::ofstream(path) << "# File " << i << "\n\nSome text of the file, a line or two long.\n";
    cards.push_back(protocol::FileContent{.path = path.string()});
  }
  return cards;
}

// A running hub over one project whose canvas holds `cards` file cards, one
// per file, with its file watch started and every card seeded.
class WatchedHub {
 public:
  explicit WatchedHub(int count) : root_(scratch()), work_(asio::make_work_guard(io_)) {
    host::HostConfig config;
    config.data_dir = root_ / "data";
    config.home = root_;
    config.host_url = "http://127.0.0.1:4517";
    std::vector<core::Store> stores;
    auto store = core::Store::open(config.data_dir, protocol::ProjectId("prj_bench"), std::nullopt);
    if (!store) fail("the project's store did not open");
    stores.push_back(std::move(*store));
    hub_ = host::Hub::with_bridges(config, std::move(stores), {});
    cards_ = card_files(root_ / "files", count);
    std::vector<protocol::WorkspaceOp> ops{canvas()};
    for (int i = 0; i < count; ++i) ops.push_back(placed("obj_file_" + std::to_string(i), cards_[i]));
    thread_ = std::thread([this] { io_.run(); });
    auto apply = [](std::shared_ptr<host::Hub> hub, std::vector<protocol::WorkspaceOp> ops) -> asio::awaitable<bool> {
      auto applied = co_await hub->apply_ops(protocol::ProjectId("prj_bench"), protocol::Actor::system(), ops,
                                             std::nullopt);
      co_return applied.has_value();
    };
    if (!asio::co_spawn(io_, apply(hub_, std::move(ops)), asio::use_future).get()) fail("the cards were not made");
    subscription_.emplace(hub_->messages.subscribe());
    asio::co_spawn(io_, hub_->file_watch().run(),
                   asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr) { watch_ended_ = true; }));
    const protocol::ObjectId last("obj_file_" + std::to_string(count - 1));
    wait_for([&] { return hub_->file_watch().files.has_served(last); }, "the cards were not seeded in time");
  }
  // The watch is cancelled and has ended before the runtime stops, so no
  // task of the hub outlives it.
  ~WatchedHub() {
    asio::post(io_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    wait_for([&] { return watch_ended_.load(); }, "the file watch did not end");
    io_.stop();
    thread_.join();
    subscription_.reset();
    hub_.reset();
    fs::remove_all(root_);
  }

  const std::vector<protocol::FileContent>& cards() const { return cards_; }

  // Writes new bytes into the middle card's file and waits for its
  // `file_changed`; the time it took.
  Clock::duration change_once() {
    const auto index = cards_.size() / 2;
    const protocol::ObjectId object("obj_file_" + std::to_string(index));
    const auto start = Clock::now();
    std::ofstream(cards_[index].path, std::ios::trunc) << "# Change " << ++changes_ << "\n";
    Clock::time_point heard;
    wait_for(
        [&] {
          while (auto received = subscription_->try_receive()) {
            if (!*received) continue;
            const auto* changed = std::get_if<protocol::server::FileChanged>(&(**received)->message());
            if (changed && changed->object == object) {
              heard = Clock::now();
              return true;
            }
          }
          return false;
        },
        "no file_changed came for the changed card");
    return heard - start;
  }

 private:
  fs::path root_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<host::Hub> hub_;
  std::optional<async::Subscription<host::Published>> subscription_;
  std::vector<protocol::FileContent> cards_;
  asio::cancellation_signal stop_;
  std::atomic<bool> watch_ended_ = false;
  std::thread thread_;
  int changes_ = 0;
};

void BM_FileChangedLatency(benchmark::State& state) {
  WatchedHub hub(static_cast<int>(state.range(0)));
  double cpu = 0;
  for (auto _ : state) {
    const double before = others_cpu();
    state.SetIterationTime(std::chrono::duration<double>(hub.change_once()).count());
    cpu += others_cpu() - before;
  }
  state.counters["cards"] = static_cast<double>(state.range(0));
  state.counters["cpu_ms_per_change"] = cpu * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FileChangedLatency)->Arg(1)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(8);

// The first part of the floor: a write to the watcher's batch.
void BM_FloorWatcherBatch(benchmark::State& state) {
  const fs::path root = scratch();
  const fs::path file = root / "watched.md";
  std::atomic<Clock::rep> reported{0};
  auto watcher = folder::watcher([&](std::vector<fs::path>) { reported = Clock::now().time_since_epoch().count(); });
  if (!watcher || (*watcher)->watch(root)) fail("the watcher did not start");
  int changes = 0;
  for (auto _ : state) {
    reported = 0;
    const auto start = Clock::now();
    std::ofstream(file, std::ios::trunc) << "# Change " << ++changes << "\n";
    // A late batch of the previous write is stamped before this one started.
    wait_for([&] { return reported.load() > start.time_since_epoch().count(); }, "the watcher reported nothing");
    const auto heard = Clock::time_point(Clock::duration(reported.load()));
    state.SetIterationTime(std::chrono::duration<double>(heard - start).count());
  }
  watcher->reset();
  fs::remove_all(root);
}
BENCHMARK(BM_FloorWatcherBatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// The second part: the settled read of every card, as a change makes it (its
// stillness wait, then one view per card).
void BM_FloorSettledRead(benchmark::State& state) {
  const fs::path root = scratch();
  const auto cards = card_files(root, static_cast<int>(state.range(0)));
  double cpu = 0;
  for (auto _ : state) {
    const double before = seconds_of(CLOCK_THREAD_CPUTIME_ID);
    auto views = folder::settled_views(cards);
    cpu += seconds_of(CLOCK_THREAD_CPUTIME_ID) - before;
    if (views.size() != cards.size()) fail("the settled read lost a card");
  }
  state.counters["cards"] = static_cast<double>(state.range(0));
  state.counters["cpu_ms_per_change"] = cpu * 1e3 / static_cast<double>(state.iterations());
  fs::remove_all(root);
}
BENCHMARK(BM_FloorSettledRead)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Iterations(8);

// 100,000 blobs of which the log names 1,000, all past the grace. The files
// are written plainly: the host's own put flushes each to the disk, which
// would make the set-up the longest part of the run.
struct Blobs {
  static constexpr int kBlobs = 100'000;
  static constexpr int kNamed = 1'000;
  fs::path root = scratch();

  Blobs() {
    const core::DirectoryBlobs blobs(root / "blobs");
    std::vector<protocol::WorkspaceOp> ops{canvas()};
    for (int i = 0; i < kBlobs; ++i) {
      const std::string bytes = "blob " + std::to_string(i);
      const std::string name = core::hash_of(bytes);
      const fs::path path = *blobs.path_for(name);
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << bytes;
      if (i % (kBlobs / kNamed) == 0) {
        const protocol::BlobRef ref{.hash = name, .media_type = "text/plain", .size = bytes.size()};
        ops.push_back(placed("obj_image_" + std::to_string(i), protocol::ImageContent{.blob = ref}));
      }
    }
    auto store = core::Store::open(root, protocol::ProjectId("prj_bench"), std::nullopt);
    if (!store) fail(store.error().message().c_str());
    if (auto applied = store->apply_ops(protocol::Actor::system(), ops); !applied) {
      fail(applied.error().message().c_str());
    }
  }
  ~Blobs() { fs::remove_all(root); }
};

Blobs& blobs() {
  static Blobs made;
  return made;
}

// "Now" two hours on: every blob is past the grace.
fs::file_time_type later() { return fs::file_time_type::clock::now() + 2h; }

// The floor of a listing: readdir of both levels and one stat of each file.
std::size_t plain_walk(const fs::path& root) {
  std::size_t files = 0;
  DIR* top = ::opendir(root.c_str());
  if (!top) fail("the blob directory did not open");
  while (const dirent* shard = ::readdir(top)) {
    if (shard->d_name[0] == '.') continue;
    const int fd = ::openat(::dirfd(top), shard->d_name, O_RDONLY | O_DIRECTORY);
    DIR* inner = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!inner) fail("a shard did not open");
    while (const dirent* entry = ::readdir(inner)) {
      if (entry->d_name[0] == '.') continue;
      struct stat info {};
      if (::fstatat(::dirfd(inner), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) ++files;
    }
    ::closedir(inner);
  }
  ::closedir(top);
  return files;
}

void BM_SweepFloorPlainWalk(benchmark::State& state) {
  const fs::path root = blobs().root / "blobs";
  for (auto _ : state) {
    if (plain_walk(root) != Blobs::kBlobs) fail("the walk miscounted");
  }
  state.counters["blobs"] = Blobs::kBlobs;
}
BENCHMARK(BM_SweepFloorPlainWalk)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SweepListing(benchmark::State& state) {
  const core::DirectoryBlobs directory(blobs().root / "blobs");
  for (auto _ : state) {
    auto listed = directory.list();
    if (!listed || listed->size() != Blobs::kBlobs) fail("the listing miscounted");
  }
  state.counters["blobs"] = Blobs::kBlobs;
}
BENCHMARK(BM_SweepListing)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SweepDryRun(benchmark::State& state) {
  for (auto _ : state) {
    auto swept = host::sweep_blobs_at(blobs().root, host::kSweepGrace, false, later());
    if (!swept || swept->removed.size() != Blobs::kBlobs - Blobs::kNamed) fail("the dry run miscounted");
  }
  state.counters["blobs"] = Blobs::kBlobs;
}
BENCHMARK(BM_SweepDryRun)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor of the removal: as many files unlinked one by one, nothing else.
void BM_SweepFloorPlainUnlink(benchmark::State& state) {
  constexpr int kFiles = Blobs::kBlobs - Blobs::kNamed;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = scratch();
    std::vector<fs::path> files;
    files.reserve(kFiles);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = core::hash_of(std::to_string(i));
      const fs::path folder = root / name.substr(0, 2);
      if (!fs::exists(folder)) fs::create_directory(folder);
      files.push_back(folder / name);
      std::ofstream(files.back()) << i;
    }
    state.ResumeTiming();
    for (const auto& file : files) {
      if (::unlink(file.c_str()) != 0) fail("an unlink failed");
    }
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.counters["blobs"] = kFiles;
}
BENCHMARK(BM_SweepFloorPlainUnlink)->Unit(benchmark::kMillisecond)->Iterations(1);

// Removes 99,000 blobs once.
void BM_SweepRemoving(benchmark::State& state) {
  for (auto _ : state) {
    auto swept = host::sweep_blobs_at(blobs().root, host::kSweepGrace, true, later());
    if (!swept || swept->removed.size() != Blobs::kBlobs - Blobs::kNamed) fail("the sweep miscounted");
  }
  state.counters["blobs"] = Blobs::kBlobs - Blobs::kNamed;
}
BENCHMARK(BM_SweepRemoving)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
