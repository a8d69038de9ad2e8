// Greeting a canvas client against the length of the log (1k, 10k, 100k
// events): with fresh snapshots, and with the changes it missed since a
// sequence number 10, 100 or 900 positions back. Each delta run prints,
// beside its own time, the time of a snapshot greeting of the same host
// measured in the same run (`snapshot_ms`), the ratio of the two
// (`delta_over_snapshot`: delta mode is the cheaper one below 1), and the
// size of each welcome as JSON text (`bytes`, `snapshot_bytes`).
//
// Logs are grown by the store tests' generator, with checkpoints and
// keyframes written as the store writes them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "corvane/core/sqlite.hpp"
#include "corvane/core/store.hpp"
#include "corvane/host_core/host.hpp"
#include "scribe.hpp"

namespace {

using namespace corvane;
using namespace corvane::core;
using host_core::Host;
namespace fs = std::filesystem;

const protocol::ProjectId kProject("prj_bench");

class Here final : public host_core::Machine {
 public:
  std::string debug() const override { return "bench"; }
  protocol::MachineId id() const override { return protocol::host_machine(); }
  std::string name() const override { return "bench"; }
  bool lends_folder() const override { return true; }
  std::optional<std::string> workspace_dir() const override { return std::nullopt; }
  std::expected<protocol::DirectoryListing, protocol::ListError> list_directory(
      const std::optional<std::string>&) override {
    return std::unexpected(protocol::ListError{});
  }
  std::vector<std::string> find_files(const std::string&, const std::string&, std::size_t) override { return {}; }
  protocol::FileView view_at(const std::string&) override { return {}; }
  protocol::FileView view(const protocol::FileContent&) override { return {}; }
  std::optional<std::vector<protocol::FileView>> settled_views(const std::vector<protocol::FileContent>&) override {
    return std::nullopt;
  }
  std::optional<protocol::GitWord> git_word(const std::string&) override { return std::nullopt; }
  void watch_directories(std::set<std::string>) override {}
  std::vector<std::shared_ptr<protocol::Bridge>> bridges() const override { return {}; }
};

struct Cleanup {
  ~Cleanup() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ignored)) {
      if (entry.path().filename().string().starts_with("corvane-bench-welcome-")) fs::remove_all(entry.path(), ignored);
    }
  }
} cleanup;

// A host of one project whose log holds `events` generated events.
Host& host_of(std::size_t events) {
  static std::map<std::size_t, std::unique_ptr<Host>> made;
  auto& host = made[events];
  if (host) return *host;
  const fs::path dir =
      fs::temp_directory_path() / ("corvane-bench-welcome-" + std::to_string(events) + "-" + protocol::random_suffix());
  fs::create_directories(dir);
  { (void)Store::open(dir, kProject, std::nullopt); }
  {
    auto log = SqliteLog::open(dir / "workspace.db");
    scribe::Scribe scribe(*log, kProject, std::nullopt, 11);
    for (std::size_t done = 0; done < events; done += 10'000) {
      scribe.grow(std::min<std::size_t>(10'000, events - done));
      auto writer = Store::open(dir, kProject, std::nullopt);
      writer->folded_through(*log->last_seq());
    }
  }
  std::vector<Store> stores;
  stores.push_back(std::move(*Store::open(dir, kProject, std::nullopt)));
  host = std::make_unique<Host>(std::move(stores), host_core::SessionLedger{}, *Store::identity_of(dir),
                                std::make_shared<Here>());
  return *host;
}

protocol::ServerMessage greet(Host& host, std::optional<std::int64_t> after) {
  return host.greeting(after, after ? std::optional(host.log()) : std::nullopt, host_core::ShellFacts{},
                       [] { return std::vector<std::string>{}; });
}

void BM_GreetWithSnapshots(benchmark::State& state) {
  Host& host = host_of(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    protocol::ServerMessage welcome = greet(host, std::nullopt);
    benchmark::DoNotOptimize(welcome);
    state.PauseTiming();
    bytes = json::to_text(welcome).size();
    state.ResumeTiming();
  }
  state.counters["log_events"] = static_cast<double>(host_core::host::last_seq_of(host.stores()));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GreetWithSnapshots)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_GreetWithDeltas(benchmark::State& state) {
  Host& host = host_of(static_cast<std::size_t>(state.range(0)));
  const std::int64_t last = host_core::host::last_seq_of(host.stores());
  const std::int64_t after = last - state.range(1);

  // The peer: a snapshot greeting of the same host, in the same run.
  constexpr int kPeerRuns = 5;
  const auto start = std::chrono::steady_clock::now();
  std::size_t snapshot_bytes = 0;
  for (int i = 0; i < kPeerRuns; ++i) {
    protocol::ServerMessage welcome = greet(host, std::nullopt);
    benchmark::DoNotOptimize(welcome);
    if (i == 0) snapshot_bytes = json::to_text(welcome).size();
  }
  const double snapshot_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kPeerRuns;

  std::size_t bytes = 0;
  double greeting_ms = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    protocol::ServerMessage welcome = greet(host, after);
    greeting_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
    ++runs;
    if (std::get<protocol::server::Welcome>(welcome).deltas.empty()) {
      state.SkipWithError("greeted with snapshots");
      break;
    }
    benchmark::DoNotOptimize(welcome);
    state.PauseTiming();
    bytes = json::to_text(welcome).size();
    state.ResumeTiming();
  }
  const double delta_ms = greeting_ms / static_cast<double>(std::max<std::int64_t>(runs, 1));
  state.counters["log_events"] = static_cast<double>(last);
  state.counters["behind"] = static_cast<double>(state.range(1));
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["snapshot_bytes"] = static_cast<double>(snapshot_bytes);
  state.counters["snapshot_ms"] = snapshot_ms;
  state.counters["delta_over_snapshot"] = snapshot_ms > 0 ? delta_ms / snapshot_ms : 0;
}
BENCHMARK(BM_GreetWithDeltas)
    ->ArgNames({"events", "behind"})
    ->ArgsProduct({{1'000, 10'000, 100'000}, {10, 100, 900}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
