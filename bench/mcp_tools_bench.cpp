// The agent side's host client against the real host (`corvane serve` on a
// loopback port over one seeded project), each figure beside its peer from
// the same run:
//
// - Deliver: one hook callback's agent event through the outbox (open, keep,
//   drain with its turn lock, send, drop the row) beside the same event posted
//   straight to the host by a fresh client, which is all a callback without
//   an outbox would pay.
// - Drain: 1,000 kept events sent by one drain beside the same 1,000 events
//   posted straight to the host by one client; the goal is at least half the
//   straight rate.
// - Host away: a drain of 1,000 kept events when nothing listens and when the
//   host takes the connection but never answers; the goal is about one
//   request time-out in all, never one per event.
//
// The host program is `../host/corvane` beside this program's directory and
// the seeding tool `corvane_seed_projects` beside it (CORVANE_BIN and
// CORVANE_SEED name others).
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "../process/tests/child_process.hpp"
#include "corvane/mcp_tools/client.hpp"
#include "corvane/mcp_tools/keep/outbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;
using mcp_tools::HostClient;
using mcp_tools::keep::outbox::Outbox;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 1000;
constexpr auto kTimeout = 2000ms;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "mcp_tools_bench: %s\n", what.c_str());
  std::abort();
}

fs::path beside_me(const char* variable, const fs::path& relative) {
  if (const char* named = std::getenv(variable)) return named;
  return fs::canonical("/proc/self/exe").parent_path() / relative;
}

// A loopback socket: listening (taking connections it never reads) or bound
// and closed (nothing listens on its port).
struct Socket {
  int fd = -1;
  int port = 0;
  explicit Socket(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("no loopback port");
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    if (listening) {
      ::listen(fd, 64);
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// `corvane serve` over a data directory with one project, for the whole run.
class Host {
 public:
  Host() : home_(fs::temp_directory_path() / ("corvane-mcp-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(home_);
    const fs::path data = home_ / "data";
    if (!process::testing::ChildProcess({beside_me("CORVANE_SEED", "corvane_seed_projects").string(), data.string(),
                                           "1", "0"})
             .read_all(60s)) {
      fail("the projects could not be seeded");
    }
    const Socket port(false);
    ::setenv("CORVANE_LOG", "warn", 1);
    ::setenv("CORVANE_HOME_DIR", home_.c_str(), 1);
    ::setenv("CORVANE_MODULE_REGISTRY", "http://127.0.0.1:9", 1);
    ::unsetenv("CORVANE_TOKEN");
    process_ = std::make_unique<process::testing::ChildProcess>(
        std::vector<std::string>{beside_me("CORVANE_BIN", "../host/corvane").string(), "serve", "--bind",
                                 "127.0.0.1:" + std::to_string(port.port), "--data-dir", data.string()},
        true);
    base_ = port.base();
    const mcp_tools::HttpAgent probe(1s, std::nullopt);
    for (int tries = 0; tries < 400; ++tries) {
      if (auto answer = probe.send(base_ + "/healthz", nullptr); answer && answer->status == 200) return;
      std::this_thread::sleep_for(50ms);
    }
    fail("the host did not start");
  }
  ~Host() {
    process_.reset();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  const std::string& base() const { return base_; }
  const fs::path& home() const { return home_; }

 private:
  fs::path home_;
  std::unique_ptr<process::testing::ChildProcess> process_;
  std::string base_;
};

Host& host() {
  static Host running;
  return running;
}

// A data directory of its own for one benchmark.
fs::path fresh_data(const char* name) {
  const fs::path data = host().home() / name;
  fs::remove_all(data);
  fs::create_directories(data);
  return data;
}

protocol::AgentEventKind turn(int i) { return protocol::AgentEventKind::TurnEnded{"turn " + std::to_string(i)}; }

void keep_rows(const fs::path& data) {
  auto outbox = Outbox::open(data, "claude");
  if (!outbox) fail(outbox.error().message);
  for (int i = 0; i < kRows; ++i) {
    if (!outbox->enqueue(protocol::SessionId("ses_bench"), protocol::ProjectId("prj_bench0"), turn(i))) {
      fail("an event could not be kept");
    }
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// This process's CPU time so far, in seconds: the client's own work, apart
// from the host's.
double cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_DeliverHostUp(benchmark::State& state) {
  protocol::AdapterContext context;
  context.data_dir = fresh_data("deliver");
  context.host_url = host().base();
  ::setenv("CORVANE_PROJECT", "prj_bench0", 1);
  int i = 0;
  for (auto _ : state) {
    auto delivered = mcp_tools::keep::outbox::deliver(context, "claude", "claude-code",
                                                      protocol::SessionId("ses_bench"), turn(i++), kTimeout);
    if (!delivered) fail("deliver: " + delivered.error().message());
  }
}
BENCHMARK(BM_DeliverHostUp)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The peer: what a callback pays to post the event itself, without keeping it.
void BM_SendStraightHostUp(benchmark::State& state) {
  ::setenv("CORVANE_PROJECT", "prj_bench0", 1);
  int i = 0;
  for (auto _ : state) {
    const HostClient client(host().base(), "ses_bench", "claude-code", std::nullopt, kTimeout);
    auto sent = client.send_event(turn(i++), protocol::BatchId::mint(), protocol::Timestamp::now());
    if (!sent) fail("send: " + sent.error().message());
  }
}
BENCHMARK(BM_SendStraightHostUp)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// 1,000 kept events drained, beside the same events posted straight by one
// client over one connection, in the same iteration.
void BM_DrainThousandBesideStraight(benchmark::State& state) {
  const fs::path data = fresh_data("drain");
  ::setenv("CORVANE_PROJECT", "prj_bench0", 1);
  double drained = 0, straight = 0, drain_cpu = 0, straight_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    keep_rows(data);
    state.ResumeTiming();
    const double cpu = cpu_seconds();
    const auto start = Clock::now();
    auto outbox = Outbox::open(data, "claude");
    if (!outbox || !outbox->drain(host().base(), "claude-code", kTimeout)) fail("the drain failed");
    const double drain_time = seconds_since(start);
    drain_cpu += cpu_seconds() - cpu;
    if (!outbox->waiting().empty()) fail("the drain left events");

    const double posting_cpu = cpu_seconds();
    const auto posting = Clock::now();
    const HostClient client(host().base(), "ses_bench", "claude-code", std::nullopt, kTimeout);
    for (int i = 0; i < kRows; ++i) {
      if (!client.send_event(turn(i), protocol::BatchId::mint(), protocol::Timestamp::now())) fail("a post failed");
    }
    const double straight_time = seconds_since(posting);
    straight_cpu += cpu_seconds() - posting_cpu;
    state.SetIterationTime(drain_time);
    drained += drain_time;
    straight += straight_time;
  }
  const double events = kRows * static_cast<double>(state.iterations());
  state.counters["drain_per_s"] = events / drained;
  state.counters["straight_per_s"] = events / straight;
  state.counters["drain_to_straight"] = straight / drained;
  // The client's own CPU per event, in microseconds.
  state.counters["drain_cpu_us"] = drain_cpu / events * 1e6;
  state.counters["straight_cpu_us"] = straight_cpu / events * 1e6;
}
BENCHMARK(BM_DrainThousandBesideStraight)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// 1,000 kept events and no host to take them: nothing listening, or a host
// that takes the connection and never answers. Counter `timeouts`: the drain's
// time in request time-outs.
void BM_DrainThousandHostAway(benchmark::State& state) {
  const bool listening = state.range(0) == 1;
  state.SetLabel(listening ? "never answers" : "nothing listens");
  const fs::path data = fresh_data(listening ? "away-silent" : "away-closed");
  keep_rows(data);
  const Socket away(listening);
  double took = 0;
  for (auto _ : state) {
    auto outbox = Outbox::open(data, "claude");
    const auto start = Clock::now();
    if (!outbox || outbox->drain(away.base(), "claude-code", kTimeout)) fail("the drain reached nobody, yet passed");
    took += seconds_since(start);
    if (outbox->waiting().size() != kRows) fail("the drain lost events");
  }
  state.counters["timeouts"] = took / static_cast<double>(state.iterations()) /
                               std::chrono::duration<double>(kTimeout).count();
}
BENCHMARK(BM_DrainThousandHostAway)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
