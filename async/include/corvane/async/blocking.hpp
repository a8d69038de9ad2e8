// The blocking pool: threads for work that blocks (files, child processes, outside
// programs), kept off the asynchronous workers, and `run_blocking` to await such work.
//
// The pool starts a thread whenever a job arrives and every thread is busy, up to
// `max_threads`; beyond that jobs queue. Threads stay until the pool is destroyed.
// Where the system starts no more threads (its process or memory limits), a job
// waits for one of the pool's threads as it would at the pool's capacity; a pool
// that has none refuses the job, which is then destroyed unrun.
// Destroying the pool drops the jobs that have not started and waits for the running ones,
// so a job must end on its own. Safe on any thread.
//
// `run_blocking(pool, failure, job)` runs `job` on the pool and resumes the awaiting
// coroutine on its own executor with the job's answer: the job never touches the caller's
// state from a pool thread through this helper. A job that throws, or that the pool drops
// before it ran, answers `NotFinished` carrying the caller's sentence `failure` (for
// example "the bridge probe did not finish"); one the pool refused carries the refusal
// behind that sentence and `no_thread`, so that a caller can tell a full system
// from a failed job. The wait cannot be cancelled: a started job
// cannot be stopped, so its caller waits for its answer.
//
// Beware of g++ 12: an aggregate temporary written inside a `co_await` expression, a
// capturing lambda included, is destroyed twice. Name the job first:
//     auto probe = [bridge] { return bridge->probe(); };
//     auto answer = co_await run_blocking(pool, "the bridge probe did not finish", std::move(probe));
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::async {

// A blocking job that gave no answer.
struct NotFinished {
  std::string message;  // the caller's sentence
  // The job never ran: the pool could start no thread for it.
  bool no_thread = false;

  const std::string& what() const { return message; }
  friend bool operator==(const NotFinished&, const NotFinished&) = default;
};

class BlockingPool {
 public:
  // Starts a thread that runs `body`, or throws std::system_error as
  // std::thread's constructor does when the system starts none. The default
  // is std::thread's; a test hands one that refuses.
  using ThreadStart = std::function<std::thread(std::function<void()> body)>;

  explicit BlockingPool(std::size_t max_threads = 64, ThreadStart start = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`, for work nobody waits for; once the pool is being destroyed the job is
  // dropped unrun. An exception that escapes it is logged as an error of the
  // "corvane::async" target and the thread goes on with the next job. A job the pool
  // refuses (it has no thread, and the system starts none) is destroyed unrun before
  // this returns the refusal, a sentence that names the limits behind it.
  std::expected<void, std::string> post(std::move_only_function<void()> job);

  // Starts the pool's first thread now, where it has none: from then on a job that
  // finds no thread free waits for one, at the system's limits too, and is never
  // refused. The system's reason when it starts none.
  std::expected<void, std::string> ready();

  // Threads started so far.
  std::size_t threads() const;

  // The most threads it starts (`max_threads`).
  std::size_t capacity() const { return max_threads_; }

  // Jobs queued or running: zero once every job posted so far has ended (and
  // posted whatever answer it gives). Tests wait on it instead of on time.
  std::size_t busy() const;

 private:
  void work();
  // Starts one more thread; throws std::system_error when the system starts none
  // (std::bad_alloc without the room to hold it).
  void start_thread();  // requires mutex_

  const std::size_t max_threads_;
  const ThreadStart start_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_:
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  bool short_of_threads_ = false;  // the last start the system refused
};

namespace detail {

// One job of `run_blocking`: runs on the pool, then posts the answer to the caller. When it
// is destroyed unrun it still answers, with `NotFinished`.
template <class Job, class Handler, class Executor>
class BlockingRun {
 public:
  using Answer = std::invoke_result_t<Job&>;
  using Result = std::expected<Answer, NotFinished>;

  BlockingRun(Job job, Handler handler, Executor executor, std::string failure)
      : job_(std::move(job)),
        handler_(std::move(handler)),
        executor_(std::move(executor)),
        failure_(std::move(failure)) {}
  BlockingRun(BlockingRun&& other)
      : job_(std::move(other.job_)),
        handler_(std::exchange(other.handler_, std::nullopt)),
        executor_(std::move(other.executor_)),
        failure_(std::move(other.failure_)) {}
  BlockingRun& operator=(BlockingRun&&) = delete;
  ~BlockingRun() {
    if (handler_) answer(std::unexpected(NotFinished{std::move(failure_)}));
  }

  // The pool refused the job: it answers now, with why behind the caller's sentence.
  void refuse(const std::string& why) {
    if (!handler_) return;
    NotFinished refused{failure_ + ": " + why, true};
    answer(std::unexpected(std::move(refused)));
  }

  void operator()() {
    try {
      if constexpr (std::is_void_v<Answer>) {
        job_();
        answer(Result());
      } else {
        answer(Result(job_()));
      }
    } catch (...) {
      answer(std::unexpected(NotFinished{std::move(failure_)}));
    }
  }

 private:
  void answer(Result result) {
    auto handler = std::move(*handler_);
    handler_.reset();
    boost::asio::post(executor_, boost::asio::append(std::move(handler), std::move(result)));
  }

  Job job_;
  std::optional<Handler> handler_;
  Executor executor_;
  std::string failure_;
};

}  // namespace detail

template <class Job>
boost::asio::awaitable<std::expected<std::invoke_result_t<Job&>, NotFinished>> run_blocking(
    BlockingPool& pool, std::string failure, Job job) {
  using Result = std::expected<std::invoke_result_t<Job&>, NotFinished>;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(Result)>(
      [&](auto handler) {
        auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
        // Held apart from what the pool is handed, so that a refused job can
        // still say why once the pool has dropped it.
        auto run = std::make_shared<detail::BlockingRun<Job, decltype(handler), decltype(executor)>>(
            std::move(job), std::move(handler), std::move(executor), std::move(failure));
        if (auto posted = pool.post([run] { (*run)(); }); !posted) run->refuse(posted.error());
      },
      boost::asio::use_awaitable);
}

}  // namespace corvane::async
