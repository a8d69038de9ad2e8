#include "corvane/async/clock.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/async/detail/wait_room.hpp"

namespace corvane::async {

void Waker::wake() {
  // Told under the mutex: a wait that returns may be the end of its waker.
  std::lock_guard lock(mutex_);
  woken_ = true;
  changed_.notify_all();
}

bool Waker::woken() const {
  std::lock_guard lock(mutex_);
  return woken_;
}

void Clock::wait_until(TimePoint end) const {
  const Waker never;
  wait_until(end, never);
}

bool Clock::wait_for(Duration duration, const Waker& waker) const { return wait_until(now() + duration, waker); }

void Clock::wait_for(Duration duration) const { wait_until(now() + duration); }

Clock::TimePoint SteadyClock::now() const { return std::chrono::steady_clock::now(); }

bool SteadyClock::wait_until(TimePoint end, const Waker& waker) const {
  std::unique_lock lock(waker.mutex_);
  return waker.changed_.wait_until(lock, end, [&] { return waker.woken_; });
}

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

bool TestClock::wait_until(TimePoint end, const Waker& waker) const {
  if (waker.woken()) return true;
  auto parked = std::make_shared<Parked>(Parked{end, &waker});
  {
    std::lock_guard lock(room_->mutex);
    if (end <= now_) return false;
    parked_.push_back(parked);
  }
  parking_.notify_all();
  bool woken;
  bool due;
  {
    // `advance` marks the wait due under the waker's mutex, so neither its mark nor a wake
    // can slip between the look and the wait.
    std::unique_lock lock(waker.mutex_);
    waker.changed_.wait(lock, [&] { return waker.woken_ || parked->due; });
    woken = waker.woken_;
    due = parked->due;
  }
  if (!due) {
    // Still parked, unless `advance` takes it out meanwhile; it then marks it while this
    // thread waits here for the mutex, so the waker is still there for it.
    std::lock_guard lock(room_->mutex);
    parked_.remove(parked);
  }
  return woken;
}

void TestClock::advance(Duration duration) {
  detail::Woken woken;
  {
    std::lock_guard lock(room_->mutex);
    now_ += duration;
    const auto now = now_.time_since_epoch().count();
    woken = room_->take_if([now](std::int64_t end) { return end <= now; });
    // Marked while the clock's mutex is held, and told under the waker's: a wait cannot
    // return, and its waker go, before both are done with it.
    for (auto it = parked_.begin(); it != parked_.end();) {
      if ((*it)->end > now_) {
        ++it;
        continue;
      }
      const Waker& waker = *(*it)->waker;
      {
        std::lock_guard marking(waker.mutex_);
        (*it)->due = true;
        waker.changed_.notify_all();
      }
      it = parked_.erase(it);
    }
  }
  woken.resume();
}

std::size_t TestClock::sleepers() const {
  std::lock_guard lock(room_->mutex);
  return room_->parked() + parked_.size();
}

std::optional<Clock::TimePoint> TestClock::next_wait(std::stop_token stop, std::size_t count,
                                                    std::chrono::milliseconds limit) const {
  std::unique_lock lock(room_->mutex);
  count = std::max<std::size_t>(count, 1);
  if (!parking_.wait_for(lock, stop, limit, [&] { return parked_.size() >= count; })) return std::nullopt;
  auto earliest = parked_.front()->end;
  for (const auto& wait : parked_) earliest = std::min(earliest, wait->end);
  return earliest;
}

}  // namespace corvane::async
