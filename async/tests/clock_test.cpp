#include "corvane/async/clock.hpp"

#include <chrono>
#include <string>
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
  settle(io);
  EXPECT_EQ(clock.sleepers(), 4u);

  struct Step {
    Clock::Duration advance;
    std::vector<int> woke;
  };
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

}  // namespace
}  // namespace corvane::async
