// The tavix bridge against a fake tavix on a Unix socket (the tests' fake,
// answering at once, one thread per connection).
//
// Start latency: `TavixBridge::start` in a new workspace (three requests:
// workspace.create, tab.rename, agent.start) and in a named pane (one
// agent.start). Beside it, the floor measured in the same run: the same
// number of bare round trips to the same fake (connect, write a line, read
// the answer line, close), with no JSON written or read by the caller.
//
// Events through the watch: status events of one watched pane (20,000 into a
// callback, 1,000 into the hub), written by the fake in one go, until the
// last has arrived. Into the hub: the hub's
// bridge watch folds each (the session's state changes every time, so each
// saves the session ledger and becomes a `session_updated` broadcast) and the
// time ends when the last state is broadcast. Beside it, the ceiling: the same events through the
// watch into a callback that only counts them.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "corvane/bridge_tavix/bridge.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/hub/bridges.hpp"
#include "corvane/json/json.hpp"
#include "fake_tavix.hpp"
#include "wait_support.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::bridge_tavix;
using bridge_tavix::testing::Answer;
using bridge_tavix::testing::FakeTavix;
using json::Object;
using json::Value;
using Clock = std::chrono::steady_clock;

// Events of one round: through the watch alone, and into the hub, which
// folds them one at a time.
constexpr int kWatchEvents = 20'000;
constexpr int kHubEvents = 1'000;
constexpr auto kWaitLimit = std::chrono::seconds(60);

[[noreturn]] void fail(const char* what) { corvane::bench::fail("bridge_tavix_bench", what); }

// Polls `ready` every 100 µs until it holds; aborts past the limit.
template <class Ready>
void wait_for(Ready ready, const char* what) {
  if (!corvane::bench::wait_until(ready, kWaitLimit, std::chrono::microseconds(100))) fail(what);
}

class Scratch {
 public:
  Scratch() {
    std::string pattern = "/tmp/tavix-bench-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~Scratch() { fs::remove_all(path_); }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

// tavix as the start and the watch need it: one agent in pane "w1:p1".
Answer answer(const Value& request) {
  const auto& method = request.find("method")->as_string();
  if (method == "workspace.create") {
    return testing::result(Object{{"workspace", Object{{"workspace_id", "w2"}}},
                                  {"root_pane", Object{{"pane_id", "w2:p1"}}},
                                  {"tab", Object{{"tab_id", "w2:t1"}}}});
  }
  if (method == "agent.start") {
    return testing::result(Object{{"agent", Object{{"agent_session", Object{{"kind", "id"}, {"value", "ses-new"}}}}}});
  }
  if (method == "agent.list") {
    return testing::result(Object{{"agents", json::Array{Object{{"pane_id", "w1:p1"},
                                                                 {"agent", "claude"},
                                                                 {"agent_session", Object{{"kind", "id"}, {"value", "ses-1"}}},
                                                                 {"agent_status", "idle"}}}}});
  }
  if (method == "events.subscribe") return Answer::reply(R"({"result":{"type":"subscription_started"}})");
  return testing::result(Object{});
}

protocol::StartRequest start_request(bool in_pane) {
  protocol::StartRequest request{.runtime = protocol::RuntimeId("claude"),
                                 .project = protocol::ProjectId("prj_bench"),
                                 .directory = "/tmp/launch-plan",
                                 .env = {{"CORVANE_PROJECT", "prj_bench"}},
                                 .workspace_label = "Bench",
                                 .label = "Launch plan",
                                 .name = "launch-plan"};
  if (in_pane) request.handle = protocol::SessionHandle("w1:p1");
  return request;
}

void BM_Start(benchmark::State& state) {
  Scratch scratch;
  FakeTavix fake(scratch / "tavix.sock", answer);
  TavixBridge bridge(TavixParts{.client = Client(fake.socket())});
  const auto request = start_request(state.range(0) == 1);
  for (auto _ : state) {
    auto started = bridge.start(request);
    if (!started) fail("a start failed");
    benchmark::DoNotOptimize(started);
  }
  state.SetLabel(state.range(0) == 1 ? "in a named pane (1 request)" : "in a new workspace (3 requests)");
}
BENCHMARK(BM_Start)->Arg(3)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One bare round trip: connect, write the line, read up to the answer's line
// feed, close.
void round_trip(const fs::path& socket, const std::string& line) {
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::memcpy(where.sun_path, socket.c_str(), socket.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) fail("the fake did not answer");
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail("the line was not written");
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0 || std::memchr(buffer, '\n', static_cast<std::size_t>(got)) != nullptr) break;
  }
  ::close(fd);
}

void BM_StartFloor(benchmark::State& state) {
  Scratch scratch;
  FakeTavix fake(scratch / "tavix.sock", answer);
  const std::string line = R"({"id":"corvane","method":"agent.start","params":{}})" "\n";
  for (auto _ : state) {
    for (int i = 0; i < state.range(0); ++i) round_trip(fake.socket(), line);
  }
  state.SetLabel("bare round trips, no JSON on our side");
}
BENCHMARK(BM_StartFloor)->Arg(3)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// `count` status lines for pane "w1:p1", working and idle in turn, the last
// one blocked; joined by line feeds without the last.
std::string status_lines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    const char* status = i + 1 == count ? "blocked" : (i % 2 == 0 ? "working" : "idle");
    if (i > 0) lines += "\n";
    lines += testing::event_line("pane.agent_status_changed", Object{{"pane_id", "w1:p1"}, {"agent_status", status}});
  }
  return lines;
}

// Whether a subscription watching pane "w1:p1" is open.
bool watching_the_pane(const FakeTavix& fake) {
  if (fake.subscribers() != 1) return false;
  const auto made = fake.requests_of("events.subscribe");
  return !made.empty() && json::write(made.back()).find("w1:p1") != std::string::npos;
}

void BM_WatchIntoCallback(benchmark::State& state) {
  Scratch scratch;
  FakeTavix fake(scratch / "tavix.sock", answer);
  auto bridge = std::make_shared<TavixBridge>(TavixParts{.client = Client(fake.socket())});
  auto heard = std::make_shared<std::atomic<int>>(0);
  bridge->watch([heard](protocol::BridgeEvent) { heard->fetch_add(1); });
  bridge->watch_sessions({protocol::SessionHandle("w1:p1")});
  wait_for([&] { return watching_the_pane(fake); }, "the watch did not subscribe");
  const std::string lines = status_lines(kWatchEvents);
  int expected = 0;
  for (auto _ : state) {
    expected += kWatchEvents;
    if (fake.publish(lines) != 1) fail("the events reached no subscription");
    wait_for([&] { return heard->load() >= expected; }, "the events did not all arrive");
  }
  state.counters["events_per_s"] = benchmark::Counter(kWatchEvents, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("ceiling: the watch alone, into a counting callback");
}
BENCHMARK(BM_WatchIntoCallback)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WatchIntoHub(benchmark::State& state) {
  Scratch scratch;
  FakeTavix fake(scratch / "tavix.sock", answer);
  host::HostConfig config;
  config.data_dir = scratch / "data";
  config.home = scratch / "home";
  config.host_url = "http://127.0.0.1:4517";
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto hub = host::Hub::with_bridges(
      config, {}, {std::make_shared<TavixBridge>(TavixParts{.client = Client(fake.socket())})});
  auto subscription = hub->messages.subscribe();
  std::thread runner([&io] { io.run(); });
  asio::cancellation_signal stop;
  std::atomic<bool> ended = false;
  asio::co_spawn(io, hub->bridges().run_watch(),
                 asio::bind_cancellation_slot(stop.slot(), [&ended](std::exception_ptr) { ended = true; }));
  // The watch lists the session, ties it to its pane, and subscribes for it.
  wait_for([&] { return hub->bridges().answers_for(protocol::SessionId("ses-1")) && watching_the_pane(fake); },
           "the hub's watch did not take the session");

  const std::string lines = status_lines(kHubEvents);
  // Whether the hub has broadcast `wanted` as the session's state since the
  // last look.
  auto broadcast = [&subscription](protocol::AgentState wanted) {
    while (auto received = subscription.try_receive()) {
      if (!*received) continue;  // lagged: the latest messages are still ahead
      const auto* updated = std::get_if<protocol::server::SessionUpdated>(&(**received)->message());
      if (updated && updated->session.state == wanted) return true;
    }
    return false;
  };
  const std::string back_to_idle =
      testing::event_line("pane.agent_status_changed", Object{{"pane_id", "w1:p1"}, {"agent_status", "idle"}});
  for (auto _ : state) {
    if (fake.publish(lines) != 1) fail("the events reached no subscription");
    wait_for([&] { return broadcast(protocol::AgentState::blocked); }, "the last state was not broadcast");
    state.PauseTiming();  // back to idle for the next round, outside the time
    fake.publish(back_to_idle);
    wait_for([&] { return broadcast(protocol::AgentState::idle); }, "the hub did not go back to idle");
    state.ResumeTiming();
  }
  state.counters["events_per_s"] = benchmark::Counter(kHubEvents, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("through the watch into the hub, each a session_updated");

  asio::post(io, [&stop] { stop.emit(asio::cancellation_type::terminal); });
  wait_for([&] { return ended.load(); }, "the hub's watch did not end");
  io.stop();
  runner.join();
}
BENCHMARK(BM_WatchIntoHub)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
