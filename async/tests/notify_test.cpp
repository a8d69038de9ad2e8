#include "corvane/async/notify.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "corvane/async/clock.hpp"
#include "support.hpp"

namespace corvane::async {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::settle;
using testing::spawn;
namespace asio = boost::asio;

asio::awaitable<void> count_wakes(Notify& wake, int& wakes) {
  for (;;) {
    co_await wake.wait();
    ++wakes;
  }
}

TEST(Notify, StoresAtMostOnePermit) {
  struct Case {
    int notifies_before;
    int wakes;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 1}, Case{5, 1}}) {
    asio::io_context io;
    Notify wake;
    for (int i = 0; i < c.notifies_before; ++i) wake.notify();
    int wakes = 0;
    spawn(io, count_wakes(wake, wakes));
    settle(io);
    EXPECT_EQ(wakes, c.wakes) << c.notifies_before << " notifications before the wait";
    wake.notify();
    settle(io);
    EXPECT_EQ(wakes, c.wakes + 1) << "a waiting task wakes on the next notification";
    EXPECT_FALSE(wake.try_take()) << "a notification that woke a task leaves no permit";
  }
}

// The order of waits and notifications, and whether the waiting task is cancelled
// before the notification: a cancelled wait takes nothing, so the permit stays.
TEST(Notify, CancelledWaitTakesNothing) {
  asio::io_context io;
  Notify wake;
  asio::cancellation_signal cancel;
  auto waiting = spawn(io, wake.wait(), &cancel);
  settle(io);
  EXPECT_FALSE(waiting->done);
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(waiting->aborted());
  wake.notify();
  EXPECT_TRUE(wake.try_take()) << "the notification went to the cancelled wait";
  EXPECT_FALSE(wake.try_take());
}

// The settling step of a loop that waits for quiet: every wake-up restarts an 800 ms
// pause, and the loop goes on once a pause runs out.
asio::awaitable<void> settle_down(Notify& wake, Clock& clock, int& restarts, bool& quiet) {
  for (;;) {
    auto first = co_await (wake.wait() || clock.sleep(800ms));
    if (first.index() == 1) break;
    ++restarts;
  }
  quiet = true;
}

TEST(Notify, RaceWithADrivenPauseRestartsItOnEveryWake) {
  asio::io_context io;
  TestClock clock;
  Notify wake;
  int restarts = 0;
  bool quiet = false;
  spawn(io, settle_down(wake, clock, restarts, quiet));
  settle(io);
  for (int i = 0; i < 3; ++i) {
    clock.advance(500ms);
    settle(io);
    wake.notify();
    settle(io);
    EXPECT_EQ(clock.sleepers(), 1u) << "the old pause is gone, a fresh one runs";
  }
  clock.advance(799ms);
  settle(io);
  EXPECT_FALSE(quiet);
  clock.advance(1ms);
  settle(io);
  EXPECT_TRUE(quiet);
  EXPECT_EQ(restarts, 3);
  EXPECT_FALSE(wake.try_take()) << "no wake-up was left behind by the lost races";
}

// Threads outside the runtime count and notify while one task waits in a loop until it
// has seen every count: the last notification can never be lost, whether it found the
// task waiting or busy.
asio::awaitable<void> wait_for_all(Notify& wake, std::atomic<int>& sent, int total, int& wakes) {
  while (sent < total) {
    co_await wake.wait();
    ++wakes;
  }
}

TEST(Notify, NotificationsFromForeignThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  Notify wake;
  std::atomic<int> sent = 0;
  int wakes = 0;
  std::atomic<bool> done = false;
  {
    testing::Workers workers(2);
    asio::co_spawn(workers.io, wait_for_all(wake, sent, kThreads * kEach, wakes),
                   [&](std::exception_ptr) { done = true; });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          ++sent;
          wake.notify();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(testing::wait_until([&] { return done.load(); })) << "a notification was lost";
  }
  EXPECT_LE(wakes, kThreads * kEach);
}

}  // namespace
}  // namespace corvane::async
