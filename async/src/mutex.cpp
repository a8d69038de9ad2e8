#include "corvane/async/mutex.hpp"

#include <boost/asio/error.hpp>

#include "corvane/async/detail/wait_room.hpp"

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
  // clearing `locked_`: a completed wait is a grant.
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

void Mutex::release() {
  detail::Woken next;
  {
    std::lock_guard lock(room_->mutex);
    next = room_->take_oldest();
    if (next.empty()) locked_ = false;
  }
  next.resume();
}

}  // namespace corvane::async
