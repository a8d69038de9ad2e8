// ACP agent sessions with the fake agent of bridge-acp/tests/acp_peer (npm ci
// there first): the start of a session to its `Started` and a prompt to its
// `turn_ended` (p50 and p99 in milliseconds), each beside its floor measured
// in the same run (the same agent opened over bare pipes, and one line's
// round trip through a node process); and events per second through one sink from 8
// sessions at once, beside the sink fed ready-made events; the readiness of
// three agents, cold then warm, beside their programs run bare.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "../bridge-acp/tests/fake_peer.hpp"
#include "corvane/bridge_acp/bridge.hpp"
#include "corvane/jsonrpc/message.hpp"
#include "corvane/process/lines.hpp"
#include "corvane/process/process.hpp"

namespace {

using namespace corvane;
using namespace corvane::bridge_acp;
using Clock = std::chrono::steady_clock;

void use_source_tree() { ::setenv("CORVANE_SOURCE_DIR", CORVANE_SOURCE_DIR, 0); }

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void percentiles(benchmark::State& state, std::vector<double> samples, const std::string& prefix = "") {
  std::ranges::sort(samples);
  if (samples.empty()) return;
  state.counters[prefix + "p50_ms"] = samples[samples.size() / 2];
  state.counters[prefix + "p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// Counts turn ends, to be waited on.
struct Ends {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t count = 0;
  std::shared_ptr<Sink> sink() {
    auto sink = std::make_shared<Sink>();
    sink->set([this](protocol::BridgeEvent event) {
      if (testing::word(event).starts_with("idle")) {
        std::scoped_lock lock(mutex);
        ++count;
        changed.notify_all();
      }
    });
    return sink;
  }
  void wait(std::size_t at_least) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return count >= at_least; });
  }
};

void BM_StartToStarted(benchmark::State& state) {
  use_source_tree();
  const testing::fs::path folder = testing::fs::temp_directory_path();
  std::vector<double> starts, floors;
  for (auto _ : state) {
    for (int i = 0; i < 12; ++i) {
      // The floor: the same agent started and asked the same two questions
      // over bare pipes, its answers read as lines.
      const Launch same = testing::fake_launch("echo", folder);
      auto began = Clock::now();
      auto bare = process::Child::start(process::Command{.program = same.program,
                                                         .args = same.args,
                                                         .directory = folder,
                                                         .set = {same.env.begin(), same.env.end()},
                                                         .input = process::Stream::pipe,
                                                         .output = process::Stream::pipe});
      if (!bare) {
        state.SkipWithError("node did not run");
        return;
      }
      for (jsonrpc::Request question : {
               jsonrpc::Request{std::int64_t{0}, "initialize", json::to_value(acp::InitializeParams{})},
               jsonrpc::Request{std::int64_t{1}, "session/new", json::to_value(new_session(same))}}) {
        process::write_all(bare->input(), jsonrpc::write(jsonrpc::Message(std::move(question))) + "\n");
      }
      process::LineReader answers(bare->output(), 1 << 20);
      for (int answer = 0; answer < 2; ++answer) (void)answers.next(Clock::now() + std::chrono::seconds(30));
      floors.push_back(millis(Clock::now() - began));
      bare->kill();

      Ends ends;
      began = Clock::now();
      auto opened = launch(testing::fake_launch("echo", folder), ends.sink());
      starts.push_back(millis(Clock::now() - began));
      if (!opened) {
        state.SkipWithError(opened.error().message().c_str());
        return;
      }
      opened->first->stop();
      while (!opened->first->is_gone()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  percentiles(state, starts);
  percentiles(state, floors, "bare_pipes_floor_");
}
BENCHMARK(BM_StartToStarted)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PromptToTurnEnded(benchmark::State& state) {
  use_source_tree();
  Ends ends;
  auto opened = launch(testing::fake_launch("echo", testing::fs::temp_directory_path()), ends.sink());
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  auto& shared = opened->first;
  // The floor: one line's round trip through a node process.
  auto echo = process::Child::start(process::Command{.program = "node",
                                                     .args = {"-e", "process.stdin.pipe(process.stdout)"},
                                                     .input = process::Stream::pipe,
                                                     .output = process::Stream::pipe});
  process::LineReader lines(echo->output(), 1 << 20);
  std::vector<double> turns, floors;
  std::size_t idles = 1;
  for (auto _ : state) {
    for (int i = 0; i < 300; ++i) {
      auto began = Clock::now();
      if (!shared->deliver("prompt " + std::to_string(i))) {
        state.SkipWithError("the prompt was refused");
        return;
      }
      ends.wait(++idles);
      turns.push_back(millis(Clock::now() - began));

      began = Clock::now();
      process::write_all(echo->input(), R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})" "\n");
      (void)lines.next(Clock::now() + std::chrono::seconds(10));
      floors.push_back(millis(Clock::now() - began));
    }
  }
  percentiles(state, turns);
  percentiles(state, floors, "line_floor_");
  shared->stop();
}
BENCHMARK(BM_PromptToTurnEnded)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Eight sessions' state at once, each turn two events in, five chunks and
// two events out, all through one sink.
void BM_SinkEightSessions(benchmark::State& state) {
  constexpr int sessions = 8, turns = 20'000;
  auto sink = std::make_shared<Sink>();
  std::atomic<std::uint64_t> events = 0;
  sink->set([&events](protocol::BridgeEvent) { events.fetch_add(1, std::memory_order_relaxed); });
  const json::Value chunk = *json::parse(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"word "}})");
  const bool ready_made = state.range(0) == 1;
  for (auto _ : state) {
    std::vector<std::shared_ptr<Shared>> states;
    for (int s = 0; s < sessions; ++s) {
      Launch launch = testing::fake_launch("echo", "/tmp");
      launch.session = protocol::SessionId("ses_acp_bench0000000" + std::to_string(s));
      states.push_back(std::make_shared<Shared>(launch, sink, Waits{}));
      states.back()->started("sess-" + std::to_string(s));
    }
    events = 0;
    const auto began = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < sessions; ++s) {
      threads.emplace_back([&, s] {
        const protocol::BridgeEvent event = protocol::BridgeEvent::StateChanged{protocol::SessionHandle("sess"), {}};
        for (int t = 0; t < turns; ++t) {
          if (ready_made) {
            for (int e = 0; e < 4; ++e) sink->emit(event);
            continue;
          }
          states[s]->turn_started();
          for (int c = 0; c < 5; ++c) states[s]->update(chunk);
          states[s]->turn_ended({});
        }
      });
    }
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    state.counters["events_per_s"] = static_cast<double>(events.load()) / seconds;
  }
}
BENCHMARK(BM_SinkEightSessions)->Arg(0)->Arg(1)->ArgNames({"ready_made"})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The three agents on a PATH of the bench's own: claude a shell script that
// prints its engine and says it is signed in; codex and gemini the fake
// agent, probed for a session.
struct ThreeAgents {
  testing::fs::path bin = testing::fs::temp_directory_path() / ("corvane-bench-agents-" + std::to_string(::getpid()));
  std::string path_before = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";

  ThreeAgents() {
    testing::fs::create_directories(bin);
    const std::string fake = (testing::peer_dir() / "fake_agent.mjs").string();
    write("claude-agent-acp", "case \"$1 $2\" in\n  \"--cli --version\") echo 2.1.260;;\n  \"--cli auth\") exit 0;;\nesac");
    write("codex-acp", "FAKE_ACP_SCENE=echo exec node \"" + fake + "\" \"$@\"");
    write("gemini", "FAKE_ACP_SCENE=echo exec node \"" + fake + "\" \"$@\"");
    ::setenv("PATH", (bin.string() + ":" + path_before).c_str(), 1);
  }
  ~ThreeAgents() {
    ::setenv("PATH", path_before.c_str(), 1);
    std::error_code ec;
    testing::fs::remove_all(bin, ec);
  }
  void write(const std::string& name, const std::string& body) const {
    std::ofstream(bin / name) << "#!/bin/sh\n" << body << "\n";
    testing::fs::permissions(bin / name, testing::fs::perms::owner_all);
  }
};

// The floor of one runtime's readiness: its programs run bare, as the
// readiness runs them (claude's engine and status commands; an ACP agent
// asked `initialize` and `session/new` over pipes).
bool bare_readiness(const std::string& runtime, const testing::fs::path& bin) {
  if (runtime == "claude") {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--cli", "--version"},
                                                 std::vector<std::string>{"--cli", "auth", "status"}}) {
      auto ran = process::run(process::Command{.program = (bin / "claude-agent-acp").string(), .args = args},
                              process::Limits{});
      if (!ran) return false;
    }
    return true;
  }
  auto bare = process::Child::start(process::Command{.program = (bin / (runtime == "codex" ? "codex-acp" : "gemini")).string(),
                                                     .input = process::Stream::pipe,
                                                     .output = process::Stream::pipe});
  if (!bare) return false;
  for (jsonrpc::Request question :
       {jsonrpc::Request{std::int64_t{0}, "initialize", json::to_value(acp::InitializeParams{})},
        jsonrpc::Request{std::int64_t{1}, "session/new",
                         json::to_value(acp::NewSessionParams{.cwd = "/tmp", .mcp_servers = {}})}}) {
    process::write_all(bare->input(), jsonrpc::write(jsonrpc::Message(std::move(question))) + "\n");
  }
  process::LineReader answers(bare->output(), 1 << 20);
  for (int answer = 0; answer < 2; ++answer) (void)answers.next(Clock::now() + std::chrono::seconds(30));
  bare->kill();
  return true;
}

// Readiness of claude, codex and gemini: the first call of the run (cold)
// and the median of the next five (warm), each beside its bare floor.
void BM_ReadinessOfThree(benchmark::State& state) {
  use_source_tree();
  ThreeAgents agents;
  const AcpBridge bridge("http://127.0.0.1:9", std::nullopt, "corvane");
  for (auto _ : state) {
    for (const std::string runtime : {"claude", "codex", "gemini"}) {
      std::vector<double> warm, floors;
      for (int i = 0; i < 6; ++i) {
        auto began = Clock::now();
        auto ready = bridge.readiness(runtime);
        const double took = millis(Clock::now() - began);
        if (!ready || *ready != Readiness::Ready) {
          state.SkipWithError((runtime + " was not ready").c_str());
          return;
        }
        if (i == 0) {
          state.counters[runtime + "_cold_ms"] = took;
        } else {
          warm.push_back(took);
        }
        began = Clock::now();
        if (!bare_readiness(runtime, agents.bin)) {
          state.SkipWithError((runtime + " did not run bare").c_str());
          return;
        }
        floors.push_back(millis(Clock::now() - began));
      }
      std::ranges::sort(warm);
      std::ranges::sort(floors);
      state.counters[runtime + "_warm_p50_ms"] = warm[warm.size() / 2];
      state.counters[runtime + "_bare_floor_p50_ms"] = floors[floors.size() / 2];
    }
  }
}
BENCHMARK(BM_ReadinessOfThree)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
