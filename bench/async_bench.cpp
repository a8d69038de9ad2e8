// Broadcast fan-out: one message, serialized once, sent to 1, 64 and 1024 subscribers that
// each wait on their own strand like client sessions do; the time from the send to the
// last subscriber's receive. Beside it, the floor of the same runtime: posting one handler
// to each of as many strands and timing the last one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "corvane/async/broadcast.hpp"

#include "runtime_support.hpp"

namespace {

namespace asio = boost::asio;
using corvane::async::Broadcast;
using corvane::async::Subscription;
using Clock = std::chrono::steady_clock;

using corvane::bench::Round;
using corvane::bench::Runtime;

// Times how long one message takes to reach every subscriber, and how long bare handler posts to
// the same number of strands take. The benchmark thread sends, or posts, and then blocks on a
// shared Round until the expected arrivals are in, so rounds never overlap. Subscriber coroutines
// report arrivals to that Round and anomalies to a Tally, both of which are locals of the
// benchmark and must outlive the coroutines.
struct Tally {
  std::atomic<long> serializations = 0;
  std::atomic<long> copies = 0;  // receives that did not get the sent buffer itself
  std::atomic<long> lagged = 0;
  std::atomic<int> ended = 0;
  // Compared by address only, never dereferenced.
  std::atomic<const std::string*> sent = nullptr;
};

// Stands for writing one server message as JSON text.
std::shared_ptr<const std::string> serialize(long n, Tally& tally) {
  ++tally.serializations;
  std::string text = R"({"type":"session_updated","session":{"id":"ses_)" + std::to_string(n) +
                     R"(","runtime":"claude-code","connected":true,"state":"working",)" +
                     R"("capabilities":["turns"],"last_seen_at":"2026-12-17T15:00:00Z",)" +
                     R"("commands":[{"name":"review","description":"review the change"}]}})";
  return std::make_shared<const std::string>(std::move(text));
}

asio::awaitable<void> subscriber(Subscription<std::string> subscription, Round& round, Tally& tally) {
  try {
    for (;;) {
      auto received = co_await subscription.receive();
      // A lag report carries no message, so it must not count as an arrival; the loop goes on to
      // the next receive.
      if (!received) {
        ++tally.lagged;
        continue;
      }
      if (received->get() != tally.sent.load()) ++tally.copies;
      round.arrive();
    }
  } catch (...) {
    // The channel closed: the benchmark is over.
  }
  // Must stay the last use of the tally: once every subscriber has counted itself here, the
  // benchmark may return and destroy it.
  ++tally.ended;
}

void add_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  // With an even count this is the upper middle sample: index 2 of 4.
  state.counters["p50_us"] = micros[micros.size() / 2];
  // 200 samples give index 198, the second largest; 100 or fewer give the largest.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_broadcast_fan_out(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  Runtime runtime;
  auto channel = std::make_unique<Broadcast<std::string>>(256);
  Round round{.expected = subscribers};
  Tally tally;
  for (int i = 0; i < subscribers; ++i) {
    // subscribe() runs here, before the coroutine is spawned, so even a subscriber that starts
    // late has its subscription before the first send.
    asio::co_spawn(asio::make_strand(runtime.io), subscriber(channel->subscribe(), round, tally),
                   asio::detached);
  }
  std::vector<double> micros;
  long n = 0;
  for (auto _ : state) {
    // The clock starts before serialize, so building the text is part of the measured time.
    const auto start = Clock::now();
    auto message = serialize(++n, tally);
    // Stored before the send, since a subscriber may compare against it as soon as the message is
    // out.
    tally.sent.store(message.get());
    channel->send(std::move(message));
    const auto last = round.wait_then_reset();
    const std::chrono::duration<double> took = last - start;
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
  }
  // Destroying the channel makes the pending receives throw, which ends the loops; the wait then
  // keeps round and tally alive until no coroutine uses them.
  channel.reset();
  while (tally.ended.load() < subscribers) std::this_thread::yield();
  add_percentiles(state, micros);
  // The floor of 1 avoids dividing by zero when no iteration ran.
  state.counters["serializations_per_message"] =
      static_cast<double>(tally.serializations) / static_cast<double>(std::max(n, 1L));
  state.counters["copies"] = static_cast<double>(tally.copies);
  state.counters["lagged"] = static_cast<double>(tally.lagged);
}

void BM_floor_post_to_strands(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  Runtime runtime;
  std::vector<asio::strand<asio::io_context::executor_type>> strands;
  // Built ahead of the loop so that only posting and running handlers is timed.
  for (int i = 0; i < subscribers; ++i) strands.push_back(asio::make_strand(runtime.io));
  Round round{.expected = subscribers};
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (auto& strand : strands) asio::post(strand, [&round] { round.arrive(); });
    const auto last = round.wait_then_reset();
    const std::chrono::duration<double> took = last - start;
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
  }
  add_percentiles(state, micros);
}

}  // namespace

BENCHMARK(BM_broadcast_fan_out)->Arg(1)->Arg(64)->Arg(1024)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_floor_post_to_strands)->Arg(1)->Arg(64)->Arg(1024)->UseManualTime()->Unit(benchmark::kMicrosecond);
