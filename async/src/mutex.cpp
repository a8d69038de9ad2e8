#include "corvane/async/mutex.hpp"

#include <boost/asio/error.hpp>

#include "corvane/async/detail/wait_room.hpp"
#include "corvane/async/event_loop.hpp"

namespace corvane::async {

Mutex::Guard& Mutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void Mutex::Guard::unlock() {
  if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->release();
}

Mutex::Mutex() : room_(std::make_shared<detail::WaitRoom>()) {}

Mutex::~Mutex() {
  detail::Woken aborted;
  {
    std::lock_guard lock(room_->mutex);
    aborted = room_->take_all();
  }
  aborted.resume(boost::asio::error::operation_aborted);
}

boost::asio::awaitable<Mutex::Guard> Mutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  // Parked waits are only ever resumed by `release`, which passes the mutex on without
  // clearing `locked_`: a completed wait is a grant. The release is likely to
  // come from another loop's thread soon.
  AwaitingHandBack awaiting;
  co_await room_->wait([this] {
    if (locked_) return false;
    locked_ = true;
    return true;
  });
  co_return Guard(this);
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  std::lock_guard lock(room_->mutex);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

boost::asio::awaitable<void> Mutex::run_work(std::function<void()> work) {
  if (auto guard = try_lock()) {
    work();
    co_return;
  }
  // Set by the release that runs the work for this caller, before it resumes it.
  bool ran = false;
  std::function<bool()> take = [this] {
    if (locked_) return false;
    locked_ = true;
    return true;
  };
  std::function<void()> run_here = [&] {
    work();
    ran = true;
  };
  AwaitingHandBack awaiting;
  co_await room_->wait_with(std::move(take), std::move(run_here));
  // Otherwise the mutex was passed on to this caller with the work still to do.
  if (!ran) {
    Guard guard(this);
    work();
  }
}

void Mutex::release() {
  for (int ran = 0;; ++ran) {
    std::shared_ptr<detail::Waiter> next;
    {
      std::lock_guard lock(room_->mutex);
      next = room_->take_front();
      if (!next) {
        locked_ = false;
        return;
      }
    }
    // The mutex now belongs to `next`: a waiting holder, or a work run here for its
    // caller, after which the mutex passes on again.
    const bool here = next->work && ran < kWorksPerRelease;
    if (here) std::exchange(next->work, nullptr)();
    detail::Woken resumed;
    resumed.add(std::move(next));
    resumed.resume();
    if (!here) return;
  }
}

}  // namespace corvane::async
