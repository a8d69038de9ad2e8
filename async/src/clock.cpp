#include "corvane/async/clock.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/async/detail/wait_room.hpp"

namespace corvane::async {

Clock::TimePoint SteadyClock::now() const { return std::chrono::steady_clock::now(); }

boost::asio::awaitable<void> SteadyClock::sleep(Duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TestClock::TestClock(TimePoint start) : room_(std::make_shared<detail::WaitRoom>()), now_(start) {}

TestClock::~TestClock() {
  detail::Woken aborted;
  {
    std::lock_guard lock(room_->mutex);
    aborted = room_->take_all();
  }
  aborted.resume(boost::asio::error::operation_aborted);
}

Clock::TimePoint TestClock::now() const {
  std::lock_guard lock(room_->mutex);
  return now_;
}

boost::asio::awaitable<void> TestClock::sleep(Duration duration) {
  if (duration <= Duration::zero()) co_return;
  // A sleep parks keyed by its end; should the clock pass that end before it parks, it
  // does not park at all.
  const auto end = (now() + duration).time_since_epoch().count();
  co_await room_->wait([&] { return end <= now_.time_since_epoch().count(); }, end);
}

void TestClock::advance(Duration duration) {
  detail::Woken woken;
  {
    std::lock_guard lock(room_->mutex);
    now_ += duration;
    const auto now = now_.time_since_epoch().count();
    woken = room_->take_if([now](std::int64_t end) { return end <= now; });
  }
  woken.resume();
}

std::size_t TestClock::sleepers() const {
  std::lock_guard lock(room_->mutex);
  return room_->parked();
}

}  // namespace corvane::async
