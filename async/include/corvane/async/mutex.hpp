// An asynchronous mutex that grants one holder at a time, in the order of request.
//
// `lock` is awaited; the guard it answers releases the mutex when destroyed, and the
// release hands the mutex straight to the oldest waiter, so nobody can overtake a queued
// request. A waiter whose coroutine is cancelled before it was granted leaves the queue
// without a trace (its `lock` throws `operation_aborted`); once granted, the grant lives in
// the guard it answered, so a guard that a caller discards is released, never lost.
// Not re-entrant. Safe on any thread. The mutex must outlive its guards; destroying it
// aborts the waits still queued.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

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

 private:
  void release();

  std::shared_ptr<detail::WaitRoom> room_;
  bool locked_ = false;  // guarded by room_->mutex; stays set while the mutex passes hands
};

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

 private:
  Mutex mutex_;
  T value_;  // guarded by mutex_
};

}  // namespace corvane::async
