// An asynchronous mutex that grants one holder at a time, in the order of request.
//
// `lock` is awaited; the guard it answers releases the mutex when destroyed, and the
// release hands the mutex straight to the oldest waiter, so nobody can overtake a queued
// request. A waiter whose coroutine is cancelled before it was granted leaves the queue
// without a trace (its `lock` throws `operation_aborted`); once granted, the grant lives in
// the guard it answered, so a guard that a caller discards is released, never lost.
// Not re-entrant. Safe on any thread. The mutex must outlive its guards; destroying it
// aborts the waits still queued.
//
// `run` queues a piece of work instead of a waiting holder: when its turn comes, the
// holder that passes the mutex on runs the work itself, on its own thread, and only then
// resumes the caller, so works queued one after another run back to back on one thread
// and the mutex never waits for a thread to wake up between them.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "corvane/async/frames.hpp"

namespace corvane::async {

namespace detail {
class WaitRoom;
}

class Mutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Releases the mutex early; the guard then holds nothing.
    void unlock();
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* mutex) : mutex_(mutex) {}
    Mutex* mutex_;
  };

  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the mutex, behind every earlier request.
  boost::asio::awaitable<Guard> lock();
  // The mutex if nobody holds it or waits for it, without waiting.
  std::optional<Guard> try_lock();

  // Runs `work()` with the mutex held, in line with every other request, and answers
  // what it answered (or throws what it threw). The work may run on whichever thread
  // passes the mutex on at its turn: it must not wait, and must touch only what it is
  // given and what the mutex guards. A caller cancelled before its turn leaves the line
  // without the work having run; once its turn came, the work runs and the caller gets
  // its answer.
  template <class Work>
  boost::asio::awaitable<std::invoke_result_t<Work&>> run(Work work);

  // How many queued works one release runs before it hands the mutex on to the next
  // caller's own thread: a release owes its own caller an answer too.
  static constexpr int kWorksPerRelease = 16;

 private:
  // `run` without its answer: `work` must not throw.
  boost::asio::awaitable<void> run_work(std::function<void()> work);
  void release();

  std::shared_ptr<detail::WaitRoom> room_;
  bool locked_ = false;  // guarded by room_->mutex; stays set while the mutex passes hands
};

CORVANE_COROUTINE_FRAMES_BEGIN

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> Mutex::run(Work work) {
  using Answer = std::invoke_result_t<Work&>;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<Answer>) {
    auto once = [&]() noexcept {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    };
    std::function<void()> job = std::ref(once);
    co_await run_work(std::move(job));
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<Answer> answer;
    auto once = [&]() noexcept {
      try {
        answer.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
    };
    std::function<void()> job = std::ref(once);
    co_await run_work(std::move(job));
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*answer);
  }
}

// A value that only the holder of its mutex may touch: `lock` answers a guard that
// dereferences to the value. The value must outlive its guards, like the mutex.
template <class T>
class Guarded {
 public:
  class [[nodiscard]] Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Guard(Mutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    Mutex::Guard lock_;
    T* value_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }
  // The value if nobody holds the mutex or waits for it, without waiting.
  std::optional<Guard> try_lock() {
    auto lock = mutex_.try_lock();
    if (!lock) return std::nullopt;
    return Guard(std::move(*lock), &value_);
  }

  // `work(value)` under the mutex, as `Mutex::run` runs it.
  template <class Work>
  boost::asio::awaitable<std::invoke_result_t<Work&, T&>> run(Work work) {
    auto on_value = [&]() -> std::invoke_result_t<Work&, T&> { return work(value_); };
    auto bound = std::ref(on_value);
    co_return co_await mutex_.run(bound);
  }

 private:
  Mutex mutex_;
  T value_;  // guarded by mutex_
};

CORVANE_COROUTINE_FRAMES_END

}  // namespace corvane::async
