// The workspace tools in-process against the stub host on loopback, each
// call's p50 and p99 beside its floor from the same run: the same host
// requests made straight through the tools' reach, which no tool call can go
// below.
//
// - Show: workspace_show of a text related to three objects, on the default
//   canvas (a read for the canvas, a read for the relations, one batch),
//   beside the two reads and the batch sent straight.
// - Read: workspace_read of a 200-object project with one object in detail,
//   handed back as indented text, beside the read made straight.
// - Ask: workspace_ask with a wait, answered as soon as it is asked (the ask,
//   then the long poll), beside the same two requests made straight.
//
// The stub host is mcp-tools/tests/stub_host/stub_host.py under the source
// tree this program was built from (CORVANE_SOURCE_DIR names another).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../mcp-tools/tests/stub_host/stub_host.hpp"
#include "corvane/mcp_tools/http_reach.hpp"
#include "corvane/mcp_tools/workspace_tools.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr int kObjects = 200;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "workspace_tools_bench: %s\n", what.c_str());
  std::abort();
}

class Caller final : public mcp_tools::Authoring {
 public:
  std::string session() override { return "ses_bench"; }
  std::string runtime() override { return "mcp"; }
};

// One stub host for the whole run, serving a project of `kObjects` cards.
mcp_tools::testing::StubHost& stub() {
  // A static object, so that the stub is ended when the program exits.
  static mcp_tools::testing::StubHost host = [] {
    ::setenv("CORVANE_SOURCE_DIR", CORVANE_SOURCE_DIR, 0);
    return mcp_tools::testing::StubHost({"--lifetime", "600"});
  }();
  static const bool served = [] {
    if (!host.ok()) fail("the stub host did not start");
    protocol::AgentReadView view{.project = protocol::ProjectId("prj_bench"), .root = protocol::ObjectId("obj_root")};
    for (int i = 0; i < kObjects; ++i) {
      const std::string n = std::to_string(i);
      view.objects.push_back(protocol::ObjectSummary{
          .version = 3,
          .id = protocol::ObjectId("obj_card" + n),
          .kind = protocol::ObjectKind("code"),
          .label = "card " + n,
          .placements = {protocol::PlacedAt{.id = protocol::PlacementId("plc_card" + n),
                                            .canvas = protocol::ObjectId("obj_root"),
                                            .x = 10.0 * i, .y = 0, .width = 260, .height = 120}},
          .created_by = "codex:ses_bench",
          .updated_at = protocol::Timestamp("2026-01-02T03:04:05.678Z"),
          .content = i == 0 ? std::optional<json::Value>(json::parse(R"({"type":"code","text":"0 + 0"})").value())
                            : std::nullopt});
    }
    return host.read_view(json::to_text(view)) &&
           host.config(R"({"answer_asks":{"option":"SQLite","chose":null,"text":null,"after_ms":0}})");
  }();
  if (!served) fail("the stub host took no view");
  return host;
}

// Runs `once` per iteration and reports its median and 99th percentile.
template <class Once>
void timed(benchmark::State& state, Once once) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    once();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

mcp_tools::WorkspaceTools workspace() {
  return mcp_tools::WorkspaceTools(mcp_tools::tools::Host{stub().base(), std::nullopt}, std::make_shared<Caller>());
}

const json::Value& show_arguments() {
  static const json::Value arguments = json::parse(R"({"kind":"text","label":"Decision","text":"# We chose\n\n- the log",
      "relates_to":[{"object":"obj_card1","kind":"supports"},{"object":"obj_card2","kind":"answers","run":"elbowed"},
                    {"object":"obj_card3","kind":"blocks","dash":"dashed","end":"dot"}]})").value();
  return arguments;
}

void BM_ShowWithRelations(benchmark::State& state) {
  const auto tools = workspace();
  timed(state, [&] {
    auto shown = tools.call("workspace_show", &show_arguments());
    if (!shown) fail(shown.error().message);
  });
}
BENCHMARK(BM_ShowWithRelations)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

void BM_ShowFloorStraight(benchmark::State& state) {
  const mcp_tools::HttpReach reach(mcp_tools::tools::Host{stub().base(), std::nullopt});
  const mcp_tools::Speaking speaking{"ses_bench", "mcp"};
  timed(state, [&] {
    auto canvas = reach.read(speaking, {});
    auto view = reach.read(speaking, {});
    if (!canvas || !view) fail("a straight read failed");
    const protocol::ObjectId id = protocol::ObjectId::mint();
    std::vector<protocol::WorkspaceOp> ops{protocol::WorkspaceOp::CreateObject{
        .id = id, .label = "Decision", .content = protocol::CodeContent{"x", std::nullopt},
        .placement = protocol::PlacementRequest{.id = protocol::PlacementId::mint(), .container = canvas->root}}};
    for (int i = 1; i <= 3; ++i) {
      ops.push_back(protocol::WorkspaceOp::CreateRelation{.id = protocol::ObjectId::mint(), .from = id,
                                                          .to = protocol::ObjectId("obj_card" + std::to_string(i)),
                                                          .kind = protocol::RelationKind("supports")});
    }
    if (!reach.apply_ops(speaking, ops)) fail("a straight batch failed");
  });
}
BENCHMARK(BM_ShowFloorStraight)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

void BM_ReadRoundTrip(benchmark::State& state) {
  const auto tools = workspace();
  const json::Value arguments = json::parse(R"({"object_ids":["obj_card0"]})").value();
  timed(state, [&] {
    auto read = tools.call("workspace_read", &arguments);
    if (!read) fail(read.error().message);
    benchmark::DoNotOptimize(read->content[0].text.data());
  });
}
BENCHMARK(BM_ReadRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

void BM_ReadFloorStraight(benchmark::State& state) {
  const mcp_tools::HttpReach reach(mcp_tools::tools::Host{stub().base(), std::nullopt});
  const mcp_tools::Speaking speaking{"ses_bench", "mcp"};
  timed(state, [&] {
    auto view = reach.read(speaking, {protocol::ObjectId("obj_card0")});
    if (!view) fail("a straight read failed");
    benchmark::DoNotOptimize(view->objects.data());
  });
}
BENCHMARK(BM_ReadFloorStraight)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

void BM_AskAnsweredAtOnce(benchmark::State& state) {
  const auto tools = workspace();
  const json::Value arguments =
      json::parse(R"({"prompt":"Which store?","options":["SQLite",{"label":"Passkeys","object_id":"obj_card1"}],
                      "wait_seconds":30})").value();
  timed(state, [&] {
    auto asked = tools.call("workspace_ask", &arguments);
    if (!asked) fail(asked.error().message);
    if (!asked->content[0].text.contains("\"answered\":true")) fail("the question was not answered");
  });
}
BENCHMARK(BM_AskAnsweredAtOnce)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

void BM_AskFloorStraight(benchmark::State& state) {
  const mcp_tools::HttpReach reach(mcp_tools::tools::Host{stub().base(), std::nullopt});
  const mcp_tools::Speaking speaking{"ses_bench", "mcp"};
  const protocol::AgentAsk ask{.prompt = "Which store?",
                               .options = {"SQLite", protocol::QuestionCandidate{"Passkeys", protocol::ObjectId("obj_card1")}},
                               .allow_free_text = true,
                               .label = "Which store?"};
  timed(state, [&] {
    const protocol::ObjectId question = protocol::ObjectId::mint();
    if (!reach.ask(speaking, ask, question, std::nullopt)) fail("a straight ask failed");
    auto answer = reach.await_answer(speaking, question, std::chrono::seconds(30));
    if (!answer || !answer->answered) fail("a straight wait failed");
  });
}
BENCHMARK(BM_AskFloorStraight)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

}  // namespace
