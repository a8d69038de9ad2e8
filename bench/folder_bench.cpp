// Folder search and the folder watcher on real files in a temporary tree.
// find_files over a 20,000-file tree is shown beside a bare walk of the same
// tree (its floor) and beside git's listing of it; the watcher's change-to-
// batch latency is shown beside its quiet time (its floor) and quiet time plus
// one check (its ceiling).
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "corvane/folder/views.hpp"
#include "corvane/folder/watcher.hpp"

namespace {

namespace fs = std::filesystem;
namespace folder = corvane::folder;

constexpr int kFiles = 20'000;

// A tree of 200 folders of 100 files each, made once per program run.
struct Tree {
  fs::path root;
  fs::path walked;  // outside git
  fs::path tracked;  // the same files in a git repository

  Tree() {
    std::string pattern = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    walked = root / "walked";
    tracked = root / "tracked";
    for (const fs::path& top : {walked, tracked}) {
      for (int i = 0; i < kFiles; ++i) {
        const fs::path folder = top / ("dir" + std::to_string(i / 100));
        if (i % 100 == 0) fs::create_directories(folder);
        std::ofstream(folder / ("file_" + std::to_string(i) + (i % 7 == 0 ? ".md" : ".cpp"))) << i;
      }
    }
    const std::string git = "cd '" + tracked.string() + "' && git init -q && git add -A >/dev/null 2>&1";
    if (std::system(git.c_str()) != 0) std::abort();
  }
  ~Tree() { fs::remove_all(root); }
};

Tree& tree() {
  static Tree made;
  return made;
}

void BM_FindFilesWalk(benchmark::State& state) {
  tree();  // made before the clock runs
  for (auto _ : state) {
    benchmark::DoNotOptimize(folder::find_files(tree().walked, "file_1999", 50));
  }
}
BENCHMARK(BM_FindFilesWalk)->Unit(benchmark::kMillisecond);

void BM_FindFilesGit(benchmark::State& state) {
  tree();  // made before the clock runs
  for (auto _ : state) {
    benchmark::DoNotOptimize(folder::find_files(tree().tracked, "file_1999", 50));
  }
}
BENCHMARK(BM_FindFilesGit)->Unit(benchmark::kMillisecond);

// The floor: only reading the same tree's entries.
void BM_BareWalkPeer(benchmark::State& state) {
  tree();  // made before the clock runs
  for (auto _ : state) {
    std::size_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(tree().walked); it != fs::recursive_directory_iterator(); ++it) {
      ++entries;
    }
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_BareWalkPeer)->Unit(benchmark::kMillisecond);

// From one write to the batch that reports it.
void BM_WatcherChangeToBatch(benchmark::State& state) {
  const fs::path dir = tree().root / "watched";
  fs::create_directories(dir);
  std::mutex mutex;
  std::condition_variable arrived;
  bool got = false;
  auto watching = folder::watcher([&](std::vector<fs::path>) {
    std::lock_guard lock(mutex);
    got = true;
    arrived.notify_all();
  });
  if (!watching) {
    state.SkipWithError("the watcher did not start");
    return;
  }
  std::set<fs::path> watched;
  folder::sync_watched(**watching, watched, {dir});
  int n = 0;
  for (auto _ : state) {
    std::unique_lock lock(mutex);
    got = false;
    const auto start = std::chrono::steady_clock::now();
    std::ofstream(dir / std::to_string(n++)) << "x";
    if (!arrived.wait_for(lock, std::chrono::seconds(5), [&] { return got; })) {
      state.SkipWithError("no batch within 5 s");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["floor_ms"] = static_cast<double>(folder::kQuietTime.count());
  state.counters["ceiling_ms"] = static_cast<double>(folder::kQuietTime.count() * 5 / 4);
}
BENCHMARK(BM_WatcherChangeToBatch)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
