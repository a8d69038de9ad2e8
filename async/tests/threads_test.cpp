// The runner of jobs on threads of their own: a stop that ends the jobs'
// pauses, a bound that a job ignoring its stop cannot hold, and jobs that
// fail or come late.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <stop_token>

#include "corvane/async/clock.hpp"
#include "corvane/async/threads.hpp"

namespace corvane::async {
namespace {

using namespace std::chrono_literals;

// Polls `done` for at most 10 s of real time.
template <class Done>
bool within_ten_seconds(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Threads, AStopEndsTheJobsPausesAtOnce) {
  auto clock = std::make_shared<TestClock>();
  Threads threads(clock);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(threads.start([clock](const Stop& stop) { clock->wait_for(24h, stop.waker()); }));
  }
  ASSERT_TRUE(clock->next_wait(std::stop_token{}, 3)) << "the jobs pause on the clock";
  // The clock never moves: only the stop ends the pauses.
  EXPECT_TRUE(threads.stop(1s));
  EXPECT_EQ(threads.running(), 0u);
  EXPECT_EQ(threads.started(), 3u);
}

TEST(Threads, AJobThatIgnoresTheStopIsLeftRunningAtTheBound) {
  auto clock = std::make_shared<TestClock>();
  auto threads = std::make_unique<Threads>(clock);
  auto release = std::make_shared<std::latch>(1);
  auto held = std::make_shared<int>(7);
  ASSERT_TRUE(threads->start([release, held](const Stop&) { release->wait(); }));
  auto stopping = std::async(std::launch::async, [&] { return threads->stop(5s); });
  ASSERT_TRUE(clock->next_wait(std::stop_token{})) << "the stop waits on the clock";
  clock->advance(5s);
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready) << "the stop did not keep its bound";
  EXPECT_FALSE(stopping.get()) << "a job still runs";
  // The runner can go while the job runs on: it owns what it uses.
  threads.reset();
  EXPECT_EQ(held.use_count(), 2);
  release->count_down();
  EXPECT_TRUE(within_ten_seconds([&] { return held.use_count() == 1; })) << "the job let go of what it held";
}

TEST(Threads, AJobThatThrowsEndsAloneAndLateStartsAreRefused) {
  auto clock = std::make_shared<TestClock>();
  Threads threads(clock);
  ASSERT_TRUE(threads.start([](const Stop&) { throw std::runtime_error("the job broke"); }));
  ASSERT_TRUE(threads.start([](const Stop&) { throw 42; }));
  EXPECT_TRUE(within_ten_seconds([&] { return threads.running() == 0; }));
  EXPECT_TRUE(threads.stop(0s));
  bool ran = false;
  const auto late = threads.start([&ran](const Stop&) { ran = true; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, NotStarted::Kind::stopped);
  threads.wait();
  EXPECT_FALSE(ran);
}

TEST(Threads, TheStopFlagStaysRaised) {
  Stop stop;
  const Stop copy = stop;
  EXPECT_FALSE(copy.raised());
  stop.raise();
  EXPECT_TRUE(copy.raised());
  EXPECT_TRUE(copy.flag().load());
  EXPECT_TRUE(copy.waker().woken());
}

}  // namespace
}  // namespace corvane::async
