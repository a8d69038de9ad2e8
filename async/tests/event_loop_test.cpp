#include "corvane/async/event_loop.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "corvane/async/mutex.hpp"

namespace corvane::async {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
namespace asio = boost::asio;

TEST(PollTime, GrowsWhileWorkComesSoonAndShrinksWhileItDoesNot) {
  struct Case {
    microseconds before;
    std::chrono::nanoseconds gap;
    bool caught;
    microseconds after;
    const char* what;
  };
  const Case cases[] = {
      {0us, 80us, false, PollTime::kFirst, "a short gap while not polling starts the polling"},
      {0us, 5ms, false, 0us, "a long gap while not polling leaves it off"},
      {25us, 40us, false, 50us, "a gap just past the poll doubles it"},
      {100us, 150us, false, 200us, "doubled up to the longest"},
      {200us, 150us, false, 200us, "never past the longest"},
      {200us, 1ms, false, 100us, "a gap past the longest halves it"},
      {40us, 1ms, false, 0us, "halved below the first it stops"},
      {100us, 10us, true, 100us, "work caught early keeps it"},
      {100us, 80us, true, 200us, "work caught late in the poll doubles it"},
      {200us, 190us, true, 200us, "caught late, never past the longest"},
  };
  for (const auto& c : cases) {
    PollTime poll{c.before};
    poll.next(c.gap, c.caught);
    EXPECT_EQ(poll.now, c.after) << c.what;
  }
}

TEST(Pollers, AdmitsAtMostTheirNumber) {
  Pollers pollers(2);
  EXPECT_TRUE(pollers.enter());
  EXPECT_TRUE(pollers.enter());
  EXPECT_FALSE(pollers.enter()) << "a third poller sleeps at once";
  pollers.leave();
  EXPECT_TRUE(pollers.enter()) << "one that left makes room";
  Pollers none(0);
  EXPECT_FALSE(none.enter());
}

TEST(Pollers, AdmitLoopsAwaitingAHandBackApart) {
  Pollers pollers(1, 2);
  EXPECT_TRUE(pollers.enter());
  EXPECT_TRUE(pollers.enter_awaiting()) << "a learned poller takes no room from the awaiting";
  EXPECT_TRUE(pollers.enter_awaiting());
  EXPECT_FALSE(pollers.enter_awaiting()) << "a third awaiting loop sleeps at once";
  pollers.leave_awaiting();
  EXPECT_TRUE(pollers.enter_awaiting()) << "one that left makes room";
  EXPECT_FALSE(pollers.enter()) << "nor do the awaiting take room from the learned";
  EXPECT_FALSE(Pollers(1).enter_awaiting()) << "none awaiting unless given";
}

// Waits, bounded, until `done()`; true if it came. `done` is asked once a
// round and its first true answer is the one given: some of them look at a
// moment's state that a second asking may miss.
template <class Done>
bool within(std::chrono::milliseconds most, Done done) {
  const auto until = std::chrono::steady_clock::now() + most;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
}

// Runs a loop on a thread of its own, and stops it on the way out.
struct Running {
  Running(asio::io_context& loop, Pollers& pollers) : loop(loop), thread([&] { run_polling(loop, pollers); }) {}
  ~Running() {
    loop.stop();
    thread.join();
  }
  asio::io_context& loop;
  std::thread thread;
};

// Whether the loop is seen holding the one awaiting place of `pollers`
// within a bounded time; something to run now and then makes it fall idle
// again, when it polls anew.
bool seen_awaiting(asio::io_context& loop, Pollers& pollers, std::chrono::milliseconds most = 5s) {
  return within(most, [&] {
    asio::post(loop, [] {});
    std::this_thread::sleep_for(50us);
    if (!pollers.enter_awaiting()) return true;
    pollers.leave_awaiting();
    return false;
  });
}

// While a task of the loop awaits a hand-back, the loop polls each time it
// falls idle (it holds the one awaiting place), for no longer than the
// longest such poll, and the hand-back runs the task on the loop.
TEST(RunPolling, PollsWhileATaskAwaitsAHandBack) {
  asio::io_context loop(1);
  Pollers pollers(0, 1);
  auto busy = asio::make_work_guard(loop);
  std::unique_ptr<AwaitingHandBack> mark;
  std::atomic<bool> marked = false;
  std::atomic<bool> handed = false;
  asio::post(loop, [&] {
    mark = std::make_unique<AwaitingHandBack>();
    marked = true;
  });
  {
    Running running(loop, pollers);
    ASSERT_TRUE(within(5s, [&] { return marked.load(); }));
    EXPECT_TRUE(seen_awaiting(loop, pollers)) << "the loop polls while the mark is held";
    // The hand-back: from this thread, the task resumes on the loop and drops its mark.
    asio::post(loop, [&] {
      mark.reset();
      handed = true;
    });
    ASSERT_TRUE(within(5s, [&] { return handed.load(); }));
    // Held again and never handed back, the loop polls no longer than it may.
    asio::post(loop, [&] { mark = std::make_unique<AwaitingHandBack>(); });
    const auto since = std::chrono::steady_clock::now();
    EXPECT_TRUE(within(5s, [&] {
      if (!pollers.enter_awaiting()) return false;
      pollers.leave_awaiting();
      return std::chrono::steady_clock::now() - since > AwaitingHandBack::kLongest;
    })) << "the loop sleeps once the longest poll has passed";
  }
  EXPECT_TRUE(pollers.enter_awaiting()) << "a stopped loop left no awaiting poller behind";
}

// Marks work on the loop that its own timer hands back after `after`,
// `rounds` times one after another; true once all were handed back.
bool handed_back_after(asio::io_context& loop, std::chrono::microseconds after, int rounds) {
  struct Rounds {
    std::atomic<int> done = 0;
    std::function<void()> next;
  };
  auto state = std::make_shared<Rounds>();
  state->next = [&loop, after, rounds, weak = std::weak_ptr<Rounds>(state)] {
    auto mark = std::make_shared<AwaitingHandBack>();
    auto timer = std::make_shared<asio::steady_timer>(loop, after);
    timer->async_wait([&loop, rounds, weak, mark, timer](auto) mutable {
      mark.reset();
      auto state = weak.lock();
      if (state && ++state->done < rounds) asio::post(loop, state->next);
    });
  };
  asio::post(loop, state->next);
  return within(10s, [&] { return state->done.load() == rounds; });
}

// Makes `mark` on the running loop; true once it is made.
bool marked_on(asio::io_context& loop, std::unique_ptr<AwaitingHandBack>& mark) {
  auto made = std::make_shared<std::atomic<bool>>(false);
  asio::post(loop, [&mark, made] {
    mark = std::make_unique<AwaitingHandBack>();
    *made = true;
  });
  return within(5s, [&] { return made->load(); });
}

// How long a loop polls for a hand-back is learned: after hand-backs that
// came long after the longest poll the loop sleeps at once while a mark is
// held, and after hand-backs that came soon it polls for them again.
TEST(RunPolling, LearnsHowLongToPollForAHandBack) {
  asio::io_context loop(1);
  Pollers pollers(0, 1);
  auto busy = asio::make_work_guard(loop);
  std::unique_ptr<AwaitingHandBack> mark;
  Running running(loop, pollers);
  // A loaded machine only makes these later.
  ASSERT_TRUE(handed_back_after(loop, 3ms, 10));
  ASSERT_TRUE(marked_on(loop, mark));
  EXPECT_FALSE(seen_awaiting(loop, pollers, 30ms)) << "late hand-backs taught the loop to sleep at once";
  asio::post(loop, [&] { mark.reset(); });
  // A loaded machine may run some of these late, past the longest poll,
  // which teaches the loop to sleep again: the rounds go on, a bounded
  // number of times, until the last ones came soon.
  bool polls_again = false;
  for (int round = 0; round < 50 && !polls_again; ++round) {
    ASSERT_TRUE(handed_back_after(loop, 50us, 20));
    ASSERT_TRUE(marked_on(loop, mark));
    polls_again = seen_awaiting(loop, pollers, 100ms);
    asio::post(loop, [&] { mark.reset(); });
  }
  EXPECT_TRUE(polls_again) << "hand-backs that came soon taught it to poll again";
}

// A task waiting for a mutex that another thread holds awaits its hand-back:
// its loop polls until the mutex passes to it.
TEST(RunPolling, PollsWhileATaskWaitsForAMutexHeldElsewhere) {
  asio::io_context loop(1);
  Pollers pollers(0, 1);
  auto busy = asio::make_work_guard(loop);
  Mutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::atomic<bool> got = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        got = true;
      },
      asio::detached);
  Running running(loop, pollers);
  EXPECT_TRUE(seen_awaiting(loop, pollers)) << "the loop polls while its task waits for the mutex";
  EXPECT_FALSE(got);
  held.reset();
  EXPECT_TRUE(within(5s, [&] { return got.load(); }));
}

// A mark made off any loop marks nothing; one that outlives its loop's run
// (a task's frame destroyed after the loop stopped) is dropped safely.
TEST(RunPolling, MarksOffTheLoopOrAfterItAreHarmless) {
  { AwaitingHandBack nowhere; }
  asio::io_context loop(1);
  Pollers pollers(0, 1);
  std::unique_ptr<AwaitingHandBack> left;
  asio::post(loop, [&] { left = std::make_unique<AwaitingHandBack>(); });
  asio::post(loop, [&] { loop.stop(); });
  std::thread runner([&] { run_polling(loop, pollers); });
  runner.join();
  ASSERT_TRUE(left);
  left.reset();
  EXPECT_TRUE(pollers.enter_awaiting());
}

// The loop runs what is posted to it from another thread, whether it polls
// or sleeps at the time, and returns once it runs out of work.
TEST(RunPolling, RunsWorkFromOtherThreadsAndEndsWithIt) {
  asio::io_context loop(1);
  Pollers pollers(1);
  auto busy = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(loop.get_executor());
  std::atomic<int> ran = 0;
  std::thread runner([&] { run_polling(loop, pollers); });
  // Close posts keep the loop polling; the pauses between rounds let it
  // sleep as well.
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 50; ++i) asio::post(loop, [&] { ++ran; });
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (ran < (round + 1) * 50 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(ran, (round + 1) * 50) << "round " << round;
    if (round % 5 == 4) std::this_thread::sleep_for(2ms);
  }
  asio::post(loop, [&] { busy.reset(); });
  runner.join();
  EXPECT_TRUE(loop.stopped()) << "the loop ran out of work";
  EXPECT_EQ(ran, 1000);
}

TEST(RunPolling, ReturnsOnceStopped) {
  asio::io_context loop(1);
  Pollers pollers(1);
  auto busy = asio::make_work_guard(loop);
  asio::steady_timer timer(loop, 1h);
  timer.async_wait([](auto) {});
  std::atomic<bool> started = false;
  asio::post(loop, [&] { started = true; });
  std::thread runner([&] { run_polling(loop, pollers); });
  while (!started) std::this_thread::yield();
  loop.stop();
  runner.join();
  EXPECT_TRUE(loop.stopped());
  EXPECT_TRUE(pollers.enter()) << "a stopped loop left no poller behind";
}

// A handler that throws, as one whose descriptor or memory the system
// refused may, ends only itself: the loop runs what comes after it, and the
// poller it held while polling is given back.
TEST(RunPolling, GoesOnPastAHandlerThatThrows) {
  asio::io_context loop(1);
  Pollers pollers(1);
  std::vector<int> ran;
  asio::post(loop, [&] { ran.push_back(1); });
  asio::post(loop, [] { throw std::bad_alloc(); });
  asio::post(loop, [&] { ran.push_back(2); });
  asio::post(loop, [] { throw std::runtime_error("a handler's own failure"); });
  asio::post(loop, [&] { ran.push_back(3); });
  run_polling(loop, pollers);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(loop.stopped()) << "the loop ran out of work";
  EXPECT_TRUE(pollers.enter()) << "no poller was left behind by a throw";
}

}  // namespace
}  // namespace corvane::async
