// Host calls made under the hub's one lock.
//
// Ledger save: `SessionLedger::save` of 1,000 sessions, beside its two parts
// measured in the same run — serialising the ledger to its text
// (`serialise`), and writing those same bytes to the disk through the
// flushed temporary file and rename (`io_floor`). The save should cost about
// the sum of the two.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvane/file/replace.hpp"
#include "corvane/core/store.hpp"
#include "corvane/host_core/host.hpp"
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


// apply_ops through the host: a person's one-operation batch (a card moved)
// in the first project, with 1, 10 and 100 projects held. The goal is a flat
// line: nothing in the call walks the other stores unless the batch logged
// events of the global scope. Beside it, in the same run, the floor: the same
// batch handed straight to the store (`store_floor`).
struct HeldProjects {
  Scratch dir;
  std::unique_ptr<host_core::Host> host;
};

HeldProjects& held(int projects) {
  static std::map<int, std::unique_ptr<HeldProjects>> built;
  auto& slot = built[projects];
  if (slot) return *slot;
  slot = std::make_unique<HeldProjects>();
  std::vector<core::Store> stores;
  for (int i = 0; i < projects; ++i) {
    auto store = core::Store::open(slot->dir.path(), ProjectId("prj_" + std::to_string(1000 + i)), std::nullopt);
    if (!store) throw std::runtime_error(store.error().message());
    stores.push_back(std::move(*store));
  }
  slot->host = std::make_unique<host_core::Host>(std::move(stores), SessionLedger{}, LogId::mint(), nullptr);
  host_core::Effects effects;
  const ProjectId first("prj_1000");
  auto made = slot->host->apply_ops(
      first, Actor::system(),
      {WorkspaceOp::CreateObject{.id = ObjectId("obj_canvas"), .label = "Canvas", .content = CanvasContent{},
                                 .placement = PlacementRequest{.id = PlacementId("plc_canvas")}},
       WorkspaceOp::CreateObject{.id = ObjectId("obj_card"), .label = "card", .content = TextContent{},
                                 .placement = PlacementRequest{.id = PlacementId("plc_card"),
                                                               .container = ObjectId("obj_canvas"),
                                                               .geometry = Geometry{.width = 200, .height = 100}}}},
      std::nullopt, effects);
  if (!made) throw std::runtime_error(made.error().message());
  return *slot;
}

std::vector<WorkspaceOp> nudge(std::int64_t n) {
  return {WorkspaceOp::MovePlacement{.id = PlacementId("plc_card"),
                                     .geometry = Geometry{.x = static_cast<double>(n % 500), .width = 200,
                                                          .height = 100}}};
}

void BM_ApplyOps(benchmark::State& state) {
  HeldProjects& projects = held(static_cast<int>(state.range(0)));
  const ProjectId first("prj_1000");
  std::int64_t n = 0;
  for (auto _ : state) {
    host_core::Effects effects;
    auto outcome = projects.host->apply_ops(first, Actor::human("bench"), nudge(++n), std::nullopt, effects);
    if (!outcome) state.SkipWithError(outcome.error().message().c_str());
  }
}
BENCHMARK(BM_ApplyOps)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_ApplyOps_store_floor(benchmark::State& state) {
  HeldProjects& projects = held(1);
  core::Store& store = *projects.host->stores().find(ProjectId("prj_1000"));
  std::int64_t n = 0;
  for (auto _ : state) {
    auto applied = store.apply_batch(Actor::human("bench"), nudge(++n), std::nullopt, std::nullopt);
    if (!applied) state.SkipWithError(applied.error().message().c_str());
  }
}
BENCHMARK(BM_ApplyOps_store_floor)->Unit(benchmark::kMicrosecond);

}  // namespace
