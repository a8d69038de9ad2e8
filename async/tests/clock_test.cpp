/*
 * Drives coroutine sleeps and blocking thread waits on a TestClock whose time moves only through
 * advance, and checks SteadyClock briefly against real time. Both kinds of wait count in
 * sleepers(). A wait has to be parked before the clock moves, which settle ensures for coroutines
 * and next_wait for threads.
 */
#include "corvane/async/clock.hpp"

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "corvane/async/notify.hpp"
#include "support.hpp"

namespace corvane::async {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::settle;
using testing::spawn;
namespace asio = boost::asio;

// The push comes after the sleep, so woke records the order of waking, and a cancelled sleep adds
// nothing.
asio::awaitable<void> nap(Clock& clock, Clock::Duration duration, std::vector<int>& woke, int who) {
  co_await clock.sleep(duration);
  woke.push_back(who);
}

TEST(TestClock, SleepsEndWhenDrivenInOrderOfTheirEnds) {
  asio::io_context io;
  TestClock clock;
  const auto start = clock.now();
  std::vector<int> woke;
  spawn(io, nap(clock, 3600s, woke, 3600));
  spawn(io, nap(clock, 800ms, woke, 800));
  spawn(io, nap(clock, 200ms, woke, 200));
  spawn(io, nap(clock, 200ms, woke, 201));
  // Lets all four coroutines reach their sleeps at the start time; a sleep begun after an advance
  // would end later than the steps expect.
  settle(io);
  EXPECT_EQ(clock.sleepers(), 4u);

  struct Step {
    Clock::Duration advance;
    std::vector<int> woke;
  };
  // The expected lists are cumulative. Time stands at 199ms, 200ms, 799ms and then 3600.799s, so
  // the third step stops 1ms short of the 800ms sleep, and the last passes two ends at once, which
  // must still wake in order.
  const std::vector<Step> steps = {
      {199ms, {}},
      {1ms, {200, 201}},
      {599ms, {200, 201}},
      {3600s, {200, 201, 800, 3600}},
  };
  for (const auto& step : steps) {
    clock.advance(step.advance);
    settle(io);
    EXPECT_EQ(woke, step.woke) << "at " << (clock.now() - start).count();
  }
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(TestClock, SleepOfNothingEndsAtOnce) {
  asio::io_context io;
  TestClock clock;
  std::vector<int> woke;
  // The clock is never advanced here, so a zero or negative sleep that parked would never end.
  spawn(io, nap(clock, 0ms, woke, 0));
  spawn(io, nap(clock, -5ms, woke, -5));
  settle(io);
  EXPECT_EQ(woke, (std::vector<int>{0, -5}));
}

TEST(TestClock, CancelledSleepLeavesNothingBehind) {
  asio::io_context io;
  TestClock clock;
  std::vector<int> woke;
  asio::cancellation_signal cancel;
  auto sleeping = spawn(io, nap(clock, 200ms, woke, 200), &cancel);
  settle(io);
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(sleeping->aborted());
  EXPECT_EQ(clock.sleepers(), 0u);
  // Passes the end the cancelled sleep would have had, to show that nothing still fires for it.
  clock.advance(1s);
  settle(io);
  EXPECT_TRUE(woke.empty());
}

TEST(SteadyClock, SleepsOnRealTime) {
  asio::io_context io;
  SteadyClock clock;
  const auto start = clock.now();
  std::vector<int> woke;
  auto sleeping = spawn(io, nap(clock, 1ms, woke, 1));
  ASSERT_TRUE(testing::run_until(io, [&] { return sleeping->done.load(); }));
  EXPECT_EQ(woke, (std::vector<int>{1}));
  EXPECT_GE(clock.now() - start, 1ms);
}

// A thread blocked on the clock until `end`, noting whether it was woken.
struct BlockedWait {
  // The end is computed on the new thread, so the clock must stay still until the wait is parked.
  // The clock and the waker are held by reference and must outlive the thread.
  BlockedWait(const Clock& clock, Clock::Duration after, const Waker& waker)
      : thread([&clock, after, &waker, this] {
          woken = clock.wait_until(clock.now() + after, waker);
          done = true;
        }) {}
  ~BlockedWait() { join(); }
  void join() {
    if (thread.joinable()) thread.join();
  }

  // Both flags are declared before the thread because members are initialized in declaration order
  // and the thread may write them as soon as it starts.
  std::atomic<bool> woken = false;
  std::atomic<bool> done = false;
  std::thread thread;
};

TEST(TestClock, BlockingWaitsEndWhenDrivenToTheirEnds) {
  TestClock clock;
  const auto start = clock.now();
  const Waker never;
  BlockedWait hour(clock, 3600s, never);
  BlockedWait second(clock, 1s, never);
  BlockedWait moment(clock, 200ms, never);
  // The threads park in any order; asking for three waits makes the earliest end 200ms whichever
  // comes first.
  const auto earliest = clock.next_wait(std::stop_token{}, 3);
  ASSERT_TRUE(earliest);
  EXPECT_EQ(*earliest - start, 200ms);
  EXPECT_EQ(clock.sleepers(), 3u);

  struct Step {
    Clock::Duration advance;
    std::size_t parked;  // waits still blocked after it
  };
  // Time stands at 199ms, 200ms, 999ms, 1s and 3601s, so each wait is tested just before or at its
  // end, except the hour, which is overshot by 1s.
  const std::vector<Step> steps = {{199ms, 3}, {1ms, 2}, {799ms, 2}, {1ms, 1}, {3600s, 0}};
  for (const auto& step : steps) {
    clock.advance(step.advance);
    // Read with no pause after advance, so the ended waits must already be uncounted when it
    // returns.
    EXPECT_EQ(clock.sleepers(), step.parked) << "at " << (clock.now() - start).count();
  }
  for (auto* wait : {&hour, &second, &moment}) {
    wait->join();
    EXPECT_FALSE(wait->woken);
  }
}

TEST(TestClock, WakerEndsABlockingWaitBeforeItsEnd) {
  TestClock clock;
  Waker waker;
  {
    BlockedWait wait(clock, 1h, waker);
    // Makes sure the wake meets a wait that is already blocked.
    ASSERT_TRUE(clock.next_wait(std::stop_token{}));
    waker.wake();
    wait.join();
    EXPECT_TRUE(wait.woken);
  }
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(clock.now(), Clock::TimePoint{});
  // Woken stays woken, and a time already reached ends a wait at once, woken or not.
  EXPECT_TRUE(clock.wait_for(1h, waker));
  const Waker never;
  EXPECT_FALSE(clock.wait_until(clock.now(), never));
  EXPECT_FALSE(clock.wait_for(-1s, never));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(TestClock, WakeAndAdvanceTogetherLeaveNothingParked) {
  // Many waits, each woken while the clock is driven past it: every one ends, none stays.
  TestClock clock;
  for (int round = 0; round < 200; ++round) {
    // A waker stays woken, so each round needs a fresh one.
    auto waker = std::make_unique<Waker>();
    std::atomic<bool> done = false;
    std::thread waiting([&] {
      clock.wait_for(1ms, *waker);
      done = true;
    });
    ASSERT_TRUE(clock.next_wait(std::stop_token{}));
    std::thread waking([&] { waker->wake(); });
    // Races with the wake on the other thread. Either may end the wait, so its result is not
    // checked.
    clock.advance(1ms);
    waking.join();
    waiting.join();
    EXPECT_TRUE(done);
    waker.reset();
  }
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(TestClock, NextWaitGivesUpWhenStopped) {
  TestClock clock;
  std::stop_source stop;
  std::thread stopping([&] { stop.request_stop(); });
  // Nothing ever waits on this clock, so only the stop can end the call, whether it comes before
  // or during it.
  EXPECT_FALSE(clock.next_wait(stop.get_token()));
  stopping.join();
}

TEST(SteadyClock, BlockingWaitEndsOnRealTimeOrWhenWoken) {
  SteadyClock clock;
  const Waker never;
  const auto start = clock.now();
  EXPECT_FALSE(clock.wait_for(1ms, never));
  EXPECT_GE(clock.now() - start, 1ms);

  Waker waker;
  // The wake may come before the wait begins; since it lasts, the hour is cut short either way.
  std::thread waking([&] { waker.wake(); });
  EXPECT_TRUE(clock.wait_for(1h, waker));
  waking.join();
}

}  // namespace
}  // namespace corvane::async
