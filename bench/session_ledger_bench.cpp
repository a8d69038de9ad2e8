// The session ledger's text after one agent event, at 2,000 and 10,000
// sessions (every MCP client's initialize adds one for good, so a host that
// lives long gathers thousands). The hub takes the text under the host
// core's lock after every call that changed the ledger:
//
// - `BM_ledger_whole`: the event and the text written whole by the JSON
//   kit, every record anew, as the lock's share was before;
// - `BM_ledger_pieces`: the event and the text in pieces, only the changed
//   record made again, the lock's share now;
// - `BM_ledger_join`: the event, the pieces and their join, which the
//   ledger's writer does on its own thread;
// - `BM_ledger_file`: one write of the file (temporary file, flush, rename),
//   the disk's share, on the writer's thread as well.
//
// Each prints the file's size as `bytes`.
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "corvane/host_core/sessions.hpp"

namespace {

using namespace corvane;
using namespace corvane::protocol;
using host_core::SessionLedger;

// A ledger of `sessions` sessions such as MCP clients leave: started, one
// turn taken, ended.
SessionLedger ledger_of(std::int64_t sessions) {
  SessionLedger ledger;
  std::mt19937_64 random(7);
  for (std::int64_t n = 0; n < sessions; ++n) {
    char id[64];
    std::snprintf(id, sizeof id, "ses_mcp_%016llx-%08llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(n));
    const SessionId session(id);
    ledger.note(session, RuntimeId("mcp"),
                AgentEventKind::SessionStarted{RuntimeId("probe"), "probe 1.0", std::nullopt, Capabilities::none()});
    ledger.note(session, RuntimeId("probe"), AgentEventKind::TurnStarted{});
    ledger.note(session, RuntimeId("probe"), AgentEventKind::SessionEnded{"the client ended the session"});
  }
  return ledger;
}

// One agent event of a session in the middle of the ledger.
void event(SessionLedger& ledger, const SessionId& session, bool& in_turn) {
  in_turn = !in_turn;
  if (in_turn) {
    ledger.note(session, RuntimeId("probe"), AgentEventKind::TurnStarted{});
  } else {
    ledger.note(session, RuntimeId("probe"), AgentEventKind::TurnEnded{});
  }
}

SessionId middle(const SessionLedger& ledger) {
  const auto all = ledger.all();
  return all[all.size() / 2].id;
}

void BM_ledger_whole(benchmark::State& state) {
  SessionLedger ledger = ledger_of(state.range(0));
  const SessionId session = middle(ledger);
  bool in_turn = false;
  std::size_t bytes = 0;
  for (auto _ : state) {
    event(ledger, session, in_turn);
    std::string text = ledger.written_whole();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ledger_pieces(benchmark::State& state) {
  SessionLedger ledger = ledger_of(state.range(0));
  const SessionId session = middle(ledger);
  (void)ledger.text();
  bool in_turn = false;
  for (auto _ : state) {
    event(ledger, session, in_turn);
    auto text = ledger.text();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(ledger.to_text().size());
}

void BM_ledger_join(benchmark::State& state) {
  SessionLedger ledger = ledger_of(state.range(0));
  const SessionId session = middle(ledger);
  (void)ledger.text();
  bool in_turn = false;
  std::size_t bytes = 0;
  for (auto _ : state) {
    event(ledger, session, in_turn);
    std::string text = ledger.text().joined();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ledger_file(benchmark::State& state) {
  const SessionLedger ledger = ledger_of(state.range(0));
  const std::string text = ledger.to_text();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("corvane-ledger-bench-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    if (!SessionLedger::write_text(dir, text)) state.SkipWithError("the ledger was not written");
  }
  std::filesystem::remove_all(dir);
  state.counters["bytes"] = static_cast<double>(text.size());
}

}  // namespace

BENCHMARK(BM_ledger_whole)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ledger_pieces)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ledger_join)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ledger_file)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);
