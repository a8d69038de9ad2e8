#include "corvane/async/blocking.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "corvane/log/log.hpp"

#include "support.hpp"

namespace corvane::async {
namespace {

using testing::spawn;
namespace asio = boost::asio;

TEST(Blocking, AnswersTheJobOrThatItDidNotFinish) {
  asio::io_context io;
  BlockingPool pool(2);
  std::expected<int, NotFinished> value, thrown, odd;
  std::expected<void, NotFinished> nothing;
  auto ask = [](BlockingPool& pool, std::expected<int, NotFinished>& value,
                std::expected<int, NotFinished>& thrown, std::expected<int, NotFinished>& odd,
                std::expected<void, NotFinished>& nothing) -> asio::awaitable<void> {
    value = co_await run_blocking(pool, "the bridge probe did not finish", [] { return 42; });
    thrown = co_await run_blocking(pool, "the bridge start did not finish", []() -> int {
      throw std::runtime_error("the bridge went away");
    });
    odd = co_await run_blocking(pool, "the registration did not finish", []() -> int { throw 7; });
    nothing = co_await run_blocking(pool, "the delivery task did not finish", [] {});
  };
  auto outcome = spawn(io, ask(pool, value, thrown, odd, nothing));
  ASSERT_TRUE(testing::run_until(io, [&] { return outcome->done.load(); }));
  EXPECT_TRUE(outcome->succeeded());
  EXPECT_EQ(value, 42);
  EXPECT_EQ(thrown, std::unexpected(NotFinished{"the bridge start did not finish"}));
  EXPECT_EQ(odd, std::unexpected(NotFinished{"the registration did not finish"}));
  EXPECT_TRUE(nothing.has_value());
}

// Busy counts a job from its post until it has ended, whether it waits in the
// queue or runs.
TEST(Blocking, BusyCountsQueuedAndRunningJobs) {
  BlockingPool pool(1);
  EXPECT_EQ(pool.busy(), 0u);
  std::promise<void> release_first;
  std::latch first_runs(1);
  pool.post([&, held = release_first.get_future().share()] {
    first_runs.count_down();
    held.wait();
  });
  std::promise<void> second_ran;
  pool.post([&] { second_ran.set_value(); });
  first_runs.wait();
  EXPECT_EQ(pool.busy(), 2u) << "one running, one queued behind it";
  release_first.set_value();
  second_ran.get_future().wait();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pool.busy() != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_EQ(pool.busy(), 0u);
}

// The job runs on a pool thread; the awaiting task carries on on its own thread.
TEST(Blocking, RunsOffTheRuntimeAndResumesOnIt) {
  asio::io_context io;
  BlockingPool pool;
  std::thread::id job_thread, resumed_on;
  auto hop = [](BlockingPool& pool, std::thread::id& job_thread,
                std::thread::id& resumed_on) -> asio::awaitable<void> {
    co_await run_blocking(pool, "the job did not finish",
                          [&job_thread] { job_thread = std::this_thread::get_id(); });
    resumed_on = std::this_thread::get_id();
  };
  auto outcome = spawn(io, hop(pool, job_thread, resumed_on));
  ASSERT_TRUE(testing::run_until(io, [&] { return outcome->done.load(); }));
  EXPECT_NE(job_thread, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// Jobs that can only end together need a thread each: the pool grows to the number of
// jobs in flight, up to its bound.
TEST(Blocking, GrowsWhileEveryThreadIsBusy) {
  struct Case {
    std::size_t max_threads;
    int jobs;
    std::size_t threads;
  };
  for (const Case c : {Case{8, 4, 4}, Case{2, 4, 2}}) {
    BlockingPool pool(c.max_threads);
    std::atomic<bool> released = false;
    std::latch all_running(c.jobs);
    std::atomic<int> together = 0;
    std::atomic<int> finished = 0;
    const bool enough = c.max_threads >= static_cast<std::size_t>(c.jobs);
    for (int i = 0; i < c.jobs; ++i) {
      pool.post([&] {
        // Busy until every job is posted, so no thread is idle while they arrive.
        testing::wait_until([&] { return released.load(); });
        all_running.count_down();
        if (enough && testing::wait_until([&] { return all_running.try_wait(); })) ++together;
        ++finished;
      });
    }
    released = true;
    ASSERT_TRUE(testing::wait_until([&] { return finished == c.jobs; }));
    EXPECT_EQ(pool.threads(), c.threads) << c.max_threads << " threads at most";
    if (enough) {
      EXPECT_EQ(together, c.jobs);
    }
  }
}

// A job posted for nobody to wait on may throw: the failure is logged and the thread
// serves the next job.
TEST(Blocking, ThrowingPostedJobIsLoggedAndThePoolGoesOn) {
  auto captured = std::make_shared<std::ostringstream>();
  log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(*captured));
  std::atomic<bool> next_ran = false;
  {
    BlockingPool pool(1);
    pool.post([] { throw std::runtime_error("the watch broke"); });
    pool.post([&] { next_ran = true; });
    EXPECT_TRUE(testing::wait_until([&] { return next_ran.load(); }));
  }
  log::set_sink(nullptr);
  EXPECT_NE(captured->str().find("a blocking job failed err=the watch broke"), std::string::npos)
      << captured->str();
}

// A job still queued when the pool goes away answers that it did not finish; the running
// one completes.
TEST(Blocking, JobDroppedByTheStoppingPoolDidNotFinish) {
  asio::io_context io;
  auto pool = std::make_unique<BlockingPool>(1);
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::expected<int, NotFinished> running, queued;
  std::atomic<int> started = 0;
  auto ask = [](BlockingPool& pool, const std::shared_future<void>& opened, std::atomic<int>& started,
                std::expected<int, NotFinished>& out) -> asio::awaitable<void> {
    // Named first: g++ 12 destroys a capturing lambda written inside `co_await` twice.
    auto job = [opened, &started] {
      ++started;
      opened.wait();
      return 1;
    };
    out = co_await run_blocking(pool, "the delivery task did not finish", std::move(job));
  };
  auto first = spawn(io, ask(*pool, opened, started, running));
  auto second = spawn(io, ask(*pool, opened, started, queued));
  testing::settle(io);
  ASSERT_TRUE(testing::wait_until([&] { return started == 1; }));
  std::thread stopper([&] { pool.reset(); });
  ASSERT_TRUE(testing::run_until(io, [&] { return second->done.load(); }));
  gate.set_value();
  stopper.join();
  ASSERT_TRUE(testing::run_until(io, [&] { return first->done.load(); }));
  EXPECT_EQ(running, 1);
  EXPECT_EQ(queued, std::unexpected(NotFinished{"the delivery task did not finish"}));
}

// Starts the first `allowed` threads asked for, then refuses every other as
// the system does at its process or memory limit.
BlockingPool::ThreadStart starting_at_most(std::shared_ptr<std::atomic<int>> allowed) {
  return [allowed](std::function<void()> body) {
    if (allowed->fetch_sub(1) <= 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  };
}

// Where the system starts no thread, a pool with none refuses the job with
// the caller's sentence and the limits behind it, never running it; a pool
// that has a thread lets every job wait for it, and all are answered.
TEST(Blocking, AtTheSystemsLimitAJobWaitsForAThreadOrIsRefused) {
  struct Case {
    int threads_allowed;
    bool made_ready;
    const char* what;
  };
  const Case cases[] = {
      {0, false, "a pool that never had a thread"},
      {1, true, "a pool made ready with one thread"},
      {1, false, "a pool whose first job got its one thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    BlockingPool pool(4, starting_at_most(std::make_shared<std::atomic<int>>(c.threads_allowed)));
    if (c.made_ready) {
      ASSERT_TRUE(pool.ready().has_value());
    }
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    std::vector<std::expected<int, NotFinished>> answers(3);
    std::atomic<int> ran = 0;
    auto ask = [](BlockingPool& pool, std::shared_future<void> opened, std::atomic<int>& ran, int value,
                  std::expected<int, NotFinished>& out) -> asio::awaitable<void> {
      auto job = [opened, &ran, value] {
        opened.wait();
        ++ran;
        return value;
      };
      out = co_await run_blocking(pool, "the file view did not finish", std::move(job));
    };
    std::vector<std::shared_ptr<testing::Outcome>> asked;
    for (int i = 0; i < 3; ++i) asked.push_back(spawn(io, ask(pool, opened, ran, i, answers[i])));
    testing::settle(io);
    gate.set_value();
    ASSERT_TRUE(testing::run_until(io, [&] {
      return std::ranges::all_of(asked, [](const auto& outcome) { return outcome->done.load(); });
    }));
    for (int i = 0; i < 3; ++i) {
      if (c.threads_allowed == 0) {
        ASSERT_FALSE(answers[i].has_value()) << "job " << i;
        EXPECT_TRUE(answers[i].error().no_thread) << "job " << i;
        EXPECT_TRUE(answers[i].error().message.starts_with(
            "the file view did not finish: no thread could be started (the process limit, ulimit -u, is "))
            << answers[i].error().message;
      } else {
        EXPECT_EQ(answers[i], i) << "job " << i;
      }
    }
    EXPECT_EQ(ran, c.threads_allowed == 0 ? 0 : 3) << "a refused job never runs";
    EXPECT_EQ(pool.threads(), static_cast<std::size_t>(c.threads_allowed));
  }
}

// A job the pool refuses is destroyed before `post` says why, so whatever it
// holds is given back at once; the refusal names the limits behind it.
TEST(Blocking, RefusedPostDropsTheJobAndSaysWhy) {
  BlockingPool pool(2, starting_at_most(std::make_shared<std::atomic<int>>(0)));
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watched = held;
  auto posted = pool.post([held = std::move(held)] {});
  ASSERT_FALSE(posted.has_value());
  EXPECT_TRUE(posted.error().starts_with("no thread could be started (the process limit, ulimit -u, is "))
      << posted.error();
  EXPECT_NE(posted.error().find("or the memory limit, ulimit -v, is "), std::string::npos) << posted.error();
  EXPECT_TRUE(watched.expired()) << "the refused job was dropped";
  EXPECT_EQ(pool.busy(), 0u);
  auto ready = pool.ready();
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error(), std::generic_category().message(EAGAIN)) << "the system's own reason";
}

}  // namespace
}  // namespace corvane::async
