#include "corvane/async/mutex.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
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

asio::awaitable<void> take_turn(Mutex& mutex, std::vector<int>& order, int who) {
  auto guard = co_await mutex.lock();
  order.push_back(who);
}

TEST(Mutex, GrantsInRequestOrderWithoutOvertaking) {
  asio::io_context io;
  Mutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  std::vector<int> order;
  for (int who = 0; who < 8; ++who) spawn(io, take_turn(mutex, order, who));
  settle(io);
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(mutex.try_lock()) << "a held mutex is not free";

  holder->unlock();
  // The release handed the mutex to the oldest waiter: a newcomer cannot slip in.
  EXPECT_FALSE(mutex.try_lock()) << "a newcomer overtook the queue";
  spawn(io, take_turn(mutex, order, 8));
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(mutex.try_lock()) << "the mutex is free once every turn is over";
}

// Three waiters queue behind a holder; the middle one is cancelled either before the
// holder releases or after the mutex was already handed to it.
TEST(Mutex, CancelledWaiterLeavesNoTraceAndNeverSwallowsAGrant) {
  struct Case {
    std::string name;
    bool cancel_after_grant;
    std::vector<int> order;
    bool middle_aborted;
  };
  const std::vector<Case> cases = {
      {"cancelled while waiting", false, {0, 2}, true},
      {"cancelled once granted", true, {0, 1, 2}, false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Mutex mutex;
    auto holder = mutex.try_lock();
    std::vector<int> order;
    asio::cancellation_signal cancel;
    spawn(io, take_turn(mutex, order, 0));
    auto middle = spawn(io, take_turn(mutex, order, 1), &cancel);
    spawn(io, take_turn(mutex, order, 2));
    settle(io);
    if (c.cancel_after_grant) {
      // Waiter 0 runs through at once; its release hands the mutex to waiter 1, whose
      // resumption is queued when the cancellation comes.
      holder->unlock();
      io.restart();
      io.run_one();
      cancel.emit(asio::cancellation_type::terminal);
    } else {
      cancel.emit(asio::cancellation_type::terminal);
      holder->unlock();
    }
    settle(io);
    EXPECT_EQ(order, c.order) << c.name;
    EXPECT_TRUE(middle->done) << c.name;
    EXPECT_EQ(middle->aborted(), c.middle_aborted) << c.name;
    EXPECT_TRUE(mutex.try_lock()) << c.name << ": the mutex is left free";
  }
}

// Coroutine lambdas below take what they use as parameters: a lazily started coroutine
// must not read the captures of a closure that is gone by the time it runs.
asio::awaitable<void> race_lock_and_timer(Mutex& mutex, Clock& clock, std::string& winner) {
  auto first = co_await (mutex.lock() || clock.sleep(100ms));
  winner = first.index() == 0 ? "lock" : "timer";
}

TEST(Mutex, RaceAgainstATimerLosesWithoutATrace) {
  asio::io_context io;
  TestClock clock;
  Mutex mutex;
  auto holder = mutex.try_lock();
  std::string winner;
  spawn(io, race_lock_and_timer(mutex, clock, winner));
  settle(io);
  clock.advance(100ms);
  settle(io);
  EXPECT_EQ(winner, "timer");
  holder->unlock();
  EXPECT_TRUE(mutex.try_lock()) << "the abandoned wait still held a place in the queue";

  // And the other way round: the lock wins, the timer's sleep goes away.
  auto second = mutex.try_lock();
  spawn(io, race_lock_and_timer(mutex, clock, winner));
  settle(io);
  second->unlock();
  settle(io);
  EXPECT_EQ(winner, "lock");
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_TRUE(mutex.try_lock()) << "the won guard was released with the race's result";
}

TEST(Guarded, GivesTheValueToOneHolderAtATime) {
  asio::io_context io;
  Guarded<std::vector<int>> numbers(std::vector<int>{1});
  auto add = [](Guarded<std::vector<int>>& numbers, int n) -> asio::awaitable<void> {
    auto held = co_await numbers.lock();
    held->push_back(n);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    held->push_back(n * 10);
  };
  spawn(io, add(numbers, 2));
  spawn(io, add(numbers, 3));
  settle(io);
  asio::co_spawn(io, [](Guarded<std::vector<int>>& numbers) -> asio::awaitable<void> {
    auto held = co_await numbers.lock();
    EXPECT_EQ(*held, (std::vector<int>{1, 2, 20, 3, 30}));
  }(numbers), asio::detached);
  settle(io);
}

// Runs `tasks` tasks, task(t) for each t, each on a strand of its own over four threads;
// true when all of them ended in time.
template <class Task>
bool on_four_threads(int tasks, const Task& task) {
  std::atomic<int> finished = 0;
  testing::Workers workers(4);
  for (int t = 0; t < tasks; ++t) {
    asio::co_spawn(asio::make_strand(workers.io), task(t), [&](std::exception_ptr) { ++finished; });
  }
  return testing::wait_until([&] { return finished == tasks; });
}

struct Contended {
  int inside = 0;  // these three only under the mutex
  int entries = 0;
  int overlaps = 0;
  std::atomic<int> granted = 0;
};

asio::awaitable<void> contend(Mutex& mutex, Clock& clock, int task, int rounds, Contended& shared) {
  for (int round = 0; round < rounds; ++round) {
    std::optional<Mutex::Guard> guard;
    if ((task + round) % 2 == 0) {
      guard.emplace(co_await mutex.lock());
    } else {
      auto first = co_await (mutex.lock() || clock.sleep(std::chrono::microseconds(round % 7)));
      if (first.index() == 0) guard.emplace(std::move(std::get<0>(first)));
    }
    if (!guard) continue;
    ++shared.granted;
    if (++shared.inside != 1) ++shared.overlaps;
    ++shared.entries;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    --shared.inside;
  }
}

// Tasks on their own strands on four threads fight for the mutex, half of the attempts
// racing a short real timer; the plain counters below are only touched under the mutex,
// so ThreadSanitizer sees any lapse of exclusion.
TEST(Mutex, ExcludesAcrossThreadsWhileWaitsAreAbandoned) {
  constexpr int kTasks = 24;
  constexpr int kRounds = 60;
  Mutex mutex;
  SteadyClock clock;
  Contended shared;
  ASSERT_TRUE(on_four_threads(kTasks, [&](int t) { return contend(mutex, clock, t, kRounds, shared); }));
  EXPECT_EQ(shared.overlaps, 0);
  EXPECT_EQ(shared.entries, shared.granted.load());
  EXPECT_GE(shared.entries, kTasks * kRounds / 2);
  EXPECT_TRUE(mutex.try_lock()) << "an abandoned wait kept the mutex";
}

asio::awaitable<void> run_turn(Mutex& mutex, std::vector<int>& order, int who, int& answer) {
  answer = co_await mutex.run([&order, who] {
    order.push_back(who);
    return who * 10;
  });
}

// Works and waiting holders queue in one line. The release of the holder runs the works
// at the front of the line itself, before their callers' context has run at all, and
// stops at the first waiting holder, whose own release goes on with the line.
TEST(Mutex, ReleaseRunsQueuedWorksInLineOnItsOwnThread) {
  asio::io_context callers;
  Mutex mutex;
  auto holder = mutex.try_lock();
  std::vector<int> order;
  int first = 0, third = 0, fourth = 0;
  spawn(callers, run_turn(mutex, order, 1, first));
  spawn(callers, take_turn(mutex, order, 2));
  spawn(callers, run_turn(mutex, order, 3, third));
  spawn(callers, run_turn(mutex, order, 4, fourth));
  settle(callers);
  EXPECT_TRUE(order.empty());

  holder->unlock();
  EXPECT_EQ(order, std::vector<int>{1}) << "the release ran the first work and stopped at the waiting holder";
  EXPECT_EQ(first, 0) << "the caller is resumed on its own context";
  EXPECT_FALSE(mutex.try_lock()) << "the mutex went to the waiting holder";
  settle(callers);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(first, 10);
  EXPECT_EQ(third, 30);
  EXPECT_EQ(fourth, 40);
  EXPECT_TRUE(mutex.try_lock());
}

// One release runs a bounded number of works; the next caller in line gets the mutex on
// its own context, runs its own work there and goes on with the rest.
TEST(Mutex, ReleaseRunsABoundedNumberOfWorks) {
  constexpr int kCallers = Mutex::kWorksPerRelease + 4;
  asio::io_context callers;
  Mutex mutex;
  auto holder = mutex.try_lock();
  std::vector<int> order;
  std::vector<int> answers(kCallers);
  for (int who = 0; who < kCallers; ++who) spawn(callers, run_turn(mutex, order, who, answers[who]));
  settle(callers);
  holder->unlock();
  EXPECT_EQ(order.size(), static_cast<std::size_t>(Mutex::kWorksPerRelease));
  EXPECT_FALSE(mutex.try_lock());
  settle(callers);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kCallers));
  for (int who = 0; who < kCallers; ++who) {
    EXPECT_EQ(order[who], who);
    EXPECT_EQ(answers[who], who * 10);
  }
  EXPECT_TRUE(mutex.try_lock());
}

asio::awaitable<void> run_failing(Mutex& mutex, std::string& caught) {
  try {
    co_await mutex.run([]() -> int { throw std::runtime_error("the work failed"); });
  } catch (const std::runtime_error& e) {
    caught = e.what();
  }
}

TEST(Mutex, RunHandsWhatTheWorkThrowsToItsCaller) {
  for (const bool queued : {false, true}) {
    asio::io_context callers;
    Mutex mutex;
    std::optional<Mutex::Guard> holder;
    if (queued) holder = mutex.try_lock();
    std::string caught;
    spawn(callers, run_failing(mutex, caught));
    settle(callers);
    if (holder) holder->unlock();
    settle(callers);
    EXPECT_EQ(caught, "the work failed") << (queued ? "queued" : "free");
    EXPECT_TRUE(mutex.try_lock()) << (queued ? "queued" : "free");
  }
}

TEST(Mutex, ACallerCancelledBeforeItsTurnLeavesWithoutItsWork) {
  asio::io_context callers;
  Mutex mutex;
  auto holder = mutex.try_lock();
  std::vector<int> order;
  int first = 0, second = 0;
  asio::cancellation_signal cancel;
  auto cancelled = spawn(callers, run_turn(mutex, order, 1, first), &cancel);
  spawn(callers, run_turn(mutex, order, 2, second));
  settle(callers);
  cancel.emit(asio::cancellation_type::terminal);
  settle(callers);
  holder->unlock();
  settle(callers);
  EXPECT_TRUE(cancelled->aborted());
  EXPECT_EQ(order, std::vector<int>{2});
  EXPECT_EQ(second, 20);
  EXPECT_TRUE(mutex.try_lock());
}

asio::awaitable<void> contend_with_works(Mutex& mutex, int task, int rounds, Contended& shared) {
  for (int round = 0; round < rounds; ++round) {
    if ((task + round) % 3 == 0) {
      auto guard = co_await mutex.lock();
      ++shared.granted;
      if (++shared.inside != 1) ++shared.overlaps;
      ++shared.entries;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      --shared.inside;
    } else {
      co_await mutex.run([&shared] {
        ++shared.granted;
        if (++shared.inside != 1) ++shared.overlaps;
        ++shared.entries;
        --shared.inside;
      });
    }
  }
}

// Works run by whichever thread releases, beside holders that wait across a post: the
// plain counters show any lapse of exclusion, to ThreadSanitizer too.
TEST(Mutex, WorksExcludeAcrossThreads) {
  constexpr int kTasks = 24;
  constexpr int kRounds = 60;
  Mutex mutex;
  Contended shared;
  ASSERT_TRUE(on_four_threads(kTasks, [&](int t) { return contend_with_works(mutex, t, kRounds, shared); }));
  EXPECT_EQ(shared.overlaps, 0);
  EXPECT_EQ(shared.entries, kTasks * kRounds);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(Guarded, RunsWorkOnTheValue) {
  asio::io_context io;
  Guarded<std::vector<int>> numbers(std::vector<int>{1});
  std::size_t size = 0;
  spawn(io, [](Guarded<std::vector<int>>& numbers, std::size_t& size) -> asio::awaitable<void> {
    size = co_await numbers.run([](std::vector<int>& held) {
      held.push_back(2);
      return held.size();
    });
  }(numbers, size));
  settle(io);
  EXPECT_EQ(size, 2u);
}

}  // namespace
}  // namespace corvane::async
