// Clocks for timers and pauses: the steady clock of the running host, and a test clock that
// only moves when a test drives it.
//
// `sleep` completes once the given time has passed on the clock; a duration of zero or less
// completes at once. Sleeps are cancellable like any awaited operation: a cancelled sleep
// throws `operation_aborted` and leaves nothing behind. A clock is shared by reference and
// must outlive the sleeps on it. Safe on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace corvane::async {

namespace detail {
class WaitRoom;
}

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual boost::asio::awaitable<void> sleep(Duration duration) = 0;
};

// Real time: `std::chrono::steady_clock`, sleeping on an Asio timer of the caller's executor.
class SteadyClock final : public Clock {
 public:
  TimePoint now() const override;
  boost::asio::awaitable<void> sleep(Duration duration) override;
};

// Time that stands still until `advance` moves it. Sleeps end when the clock reaches their
// end, in the order of their ends (ties in the order they began).
class TestClock final : public Clock {
 public:
  explicit TestClock(TimePoint start = TimePoint{});
  ~TestClock() override;

  TimePoint now() const override;
  boost::asio::awaitable<void> sleep(Duration duration) override;

  // Moves time on by `duration` and wakes every sleep whose end has come.
  void advance(Duration duration);
  // Sleeps waiting now, so a test can see that its task has reached its pause.
  std::size_t sleepers() const;

 private:
  std::shared_ptr<detail::WaitRoom> room_;
  TimePoint now_;  // guarded by room_->mutex
};

}  // namespace corvane::async
