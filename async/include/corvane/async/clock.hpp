// Clocks for timers and pauses: the steady clock of the running host, and a test clock that
// only moves when a test drives it.
//
// `sleep` completes once the given time has passed on the clock; a duration of zero or less
// completes at once. Sleeps are cancellable like any awaited operation: a cancelled sleep
// throws `operation_aborted` and leaves nothing behind.
//
// `wait_until` is the same pause for a plain thread: it blocks the calling thread until the
// clock reaches the given time, or until the `Waker` it was given is woken, whichever comes
// first (a time already reached returns at once). Code that runs on threads of its own with
// blocking calls (a setup run, a sign-in) pauses this way, and stops early through its waker.
//
// A clock is shared by reference and must outlive the sleeps and waits on it. Safe on any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

namespace corvane::async {

namespace detail {
class WaitRoom;
}

// What cuts a blocking wait short. Once woken it stays woken: every wait given it, then or
// later, returns at once. Shared by reference between the waiting thread and whoever wakes it,
// and must outlive the waits given it. Not copyable; safe on any thread.
class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void wake();
  bool woken() const;

 private:
  friend class SteadyClock;
  friend class TestClock;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool woken_ = false;  // guarded by mutex_
};

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual boost::asio::awaitable<void> sleep(Duration duration) = 0;

  // Blocks until the clock reaches `end` or `waker` is woken; true when it was woken (a waker
  // already woken answers true at once, whatever the time).
  virtual bool wait_until(TimePoint end, const Waker& waker) const = 0;
  // The same without a waker: blocks until the clock reaches `end`.
  void wait_until(TimePoint end) const;
  // The same, for `duration` from now.
  bool wait_for(Duration duration, const Waker& waker) const;
  void wait_for(Duration duration) const;
};

// Real time: `std::chrono::steady_clock`, sleeping on an Asio timer of the caller's executor.
class SteadyClock final : public Clock {
 public:
  using Clock::wait_until;

  TimePoint now() const override;
  boost::asio::awaitable<void> sleep(Duration duration) override;
  bool wait_until(TimePoint end, const Waker& waker) const override;
};

// Time that stands still until `advance` moves it. Sleeps and blocking waits end when the
// clock reaches their end, sleeps in the order of their ends (ties in the order they began).
class TestClock final : public Clock {
 public:
  using Clock::wait_until;

  explicit TestClock(TimePoint start = TimePoint{});
  ~TestClock() override;

  TimePoint now() const override;
  boost::asio::awaitable<void> sleep(Duration duration) override;
  bool wait_until(TimePoint end, const Waker& waker) const override;

  // Moves time on by `duration` and wakes every sleep and blocking wait whose end has come.
  void advance(Duration duration);
  // Sleeps and blocking waits waiting now, so a test can see that its task or thread has
  // reached its pause.
  std::size_t sleepers() const;

  // For a test that drives threads through their pauses: blocks the calling thread until at
  // least `count` blocking waits are parked on the clock and answers the earliest end among
  // those parked. Nothing when `stop` is requested first, or when they have not parked within
  // `limit` of real time (a bound that only a broken test meets).
  std::optional<TimePoint> next_wait(std::stop_token stop, std::size_t count = 1,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  // One blocking wait, parked until its end or its waker.
  struct Parked {
    TimePoint end;
    const Waker* waker;
    bool due = false;  // guarded by waker->mutex_: the clock has reached `end`
  };

  std::shared_ptr<detail::WaitRoom> room_;
  // Guarded by room_->mutex:
  TimePoint now_;
  mutable std::list<std::shared_ptr<Parked>> parked_;
  mutable std::condition_variable_any parking_;  // told whenever a blocking wait parks
};

}  // namespace corvane::async
