// The start of a program by the process kit, from a process that holds 16 MiB,
// 1 GiB and 4 GiB of touched memory: `run` of `true` to its end, and
// `Child::start` of `true` waited to its end, beside a bare `posix_spawn` of
// the same program waited with `waitpid` (the floor), taken in turns in one
// run. A start that copies the process (a fork) grows with its memory; one
// that shares it until the program runs stays flat.
//
// Counters: the medians in microseconds (`spawn_us`, `run_us`, `child_us`),
// each start's multiple of the floor (`run_x`, `child_x`), and at the larger
// sizes each start's median beside its median at 16 MiB (`run_flat`,
// `child_flat`).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <vector>

#include "corvane/process/process.hpp"

extern char** environ;

namespace {

namespace process = corvane::process;
using Clock = std::chrono::steady_clock;

constexpr const char* kTrue = "/bin/true";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Memory of this process, every page written, for as long as it lives.
struct Held {
  explicit Held(std::size_t bytes) : size(bytes) {
    base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) std::abort();
    auto* bytes_at = static_cast<volatile char*>(base);
    for (std::size_t at = 0; at < size; at += 4096) bytes_at[at] = static_cast<char>(at >> 12);
  }
  ~Held() { ::munmap(base, size); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  void* base = nullptr;
  std::size_t size = 0;
};

double bare_spawn() {
  const auto started = Clock::now();
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(kTrue), nullptr};
  if (::posix_spawn(&pid, kTrue, nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  return micros(Clock::now() - started);
}

double kit_run() {
  const auto started = Clock::now();
  auto ran = process::run(process::Command{.program = kTrue}, {});
  if (!ran || !ran->exit.success()) std::abort();
  return micros(Clock::now() - started);
}

double kit_child() {
  const auto started = Clock::now();
  auto child = process::Child::start(process::Command{.program = kTrue, .output = process::Stream::null});
  if (!child) std::abort();
  const auto exit = child->wait_until(Clock::now() + std::chrono::seconds(10));
  if (!exit || !exit->success()) std::abort();
  return micros(Clock::now() - started);
}

// The medians at 16 MiB, which the larger sizes are read beside.
std::map<const char*, double>& at_smallest() {
  static std::map<const char*, double> medians;
  return medians;
}

void BM_StartFromHeldMemory(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  Held held(mib << 20);
  constexpr int kRounds = 300;
  std::vector<double> spawn, run, child;
  for (auto _ : state) {
    // A few starts before the clock: the kit makes its guard ready once.
    for (int i = 0; i < 5; ++i) {
      bare_spawn();
      kit_run();
      kit_child();
    }
    for (int round = 0; round < kRounds; ++round) {
      // Turns in a rotating order, so that none always follows another.
      for (int turn = 0; turn < 3; ++turn) {
        switch ((round + turn) % 3) {
          case 0: spawn.push_back(bare_spawn()); break;
          case 1: run.push_back(kit_run()); break;
          case 2: child.push_back(kit_child()); break;
        }
      }
    }
  }
  const double floor = median(spawn);
  const double run_median = median(run);
  const double child_median = median(child);
  state.counters["spawn_us"] = floor;
  state.counters["run_us"] = run_median;
  state.counters["child_us"] = child_median;
  state.counters["run_x"] = run_median / floor;
  state.counters["child_x"] = child_median / floor;
  auto& smallest = at_smallest();
  if (mib == 16) {
    smallest["run"] = run_median;
    smallest["child"] = child_median;
  } else if (smallest.contains("run")) {
    state.counters["run_flat"] = run_median / smallest["run"];
    state.counters["child_flat"] = child_median / smallest["child"];
  }
}
BENCHMARK(BM_StartFromHeldMemory)->Arg(16)->Arg(1024)->Arg(4096)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
