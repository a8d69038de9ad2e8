// Host calls made under the hub's one lock.
//
// Ledger save: `SessionLedger::save` of 1,000 sessions, beside its two parts
// measured in the same run — serialising the ledger to its text
// (`serialise`), and writing those same bytes to the disk through the
// flushed temporary file and rename (`io_floor`). The save should cost about
// the sum of the two; the disk flush dominates.
#include <cstdint>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "corvane/file/replace.hpp"
#include "corvane/host_core/sessions.hpp"
#include "corvane/protocol/ids.hpp"

namespace {

using namespace corvane;
using namespace corvane::protocol;
using host_core::SessionLedger;

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() : path_(fs::temp_directory_path() / ("corvane-bench-" + random_suffix())) { fs::create_directories(path_); }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

SessionLedger ledger_of(int sessions) {
  SessionLedger ledger;
  for (int i = 0; i < sessions; ++i) {
    const SessionId id("ses_" + std::to_string(100000 + i));
    ledger.note(id, RuntimeId(i % 2 ? "claude" : "codex"),
                AgentEventKind::SessionStarted{RuntimeId(i % 2 ? "claude" : "codex"), "terminal", "Session " +
                                               std::to_string(i), Capabilities::full()});
    ledger.set_commands(id, RuntimeId("claude"),
                        {RuntimeCommand{"review", "Review the changes", std::nullopt, "project"},
                         RuntimeCommand{"plan", "Plan the work", "[goal]", "user"}});
    ledger.set_membership(id, "/work/repo", {ProjectId("prj_alpha"), ProjectId("prj_beta")});
  }
  return ledger;
}

void BM_LedgerSave(benchmark::State& state) {
  const SessionLedger ledger = ledger_of(static_cast<int>(state.range(0)));
  Scratch dir;
  for (auto _ : state) {
    auto saved = ledger.save(dir.path());
    if (!saved) state.SkipWithError(saved.error().message.c_str());
  }
  state.counters["bytes"] = static_cast<double>(ledger.to_text().size());
}
BENCHMARK(BM_LedgerSave)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_LedgerSave_serialise(benchmark::State& state) {
  const SessionLedger ledger = ledger_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ledger.to_text());
}
BENCHMARK(BM_LedgerSave_serialise)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_LedgerSave_io_floor(benchmark::State& state) {
  const std::string text = ledger_of(static_cast<int>(state.range(0))).to_text();
  Scratch dir;
  for (auto _ : state) {
    if (!file::replace_whole(dir.path() / "sessions.json", text)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_LedgerSave_io_floor)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
