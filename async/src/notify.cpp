/*
 * Hands each notify to the oldest parked waiter, or keeps it as a permit for the next wait.
 */
#include "corvane/async/notify.hpp"

#include <boost/asio/error.hpp>

#include "corvane/async/detail/wait_room.hpp"

namespace corvane::async {

Notify::Notify() : room_(std::make_shared<detail::WaitRoom>()) {}

Notify::~Notify() {
  detail::Woken aborted;
  {
    std::lock_guard lock(room_->mutex);
    aborted = room_->take_all();
  }
  aborted.resume(boost::asio::error::operation_aborted);
}

void Notify::notify() {
  detail::Woken woken;
  {
    std::lock_guard lock(room_->mutex);
    // A waiter is woken with the permit itself, so it never lands in `permit_`.
    woken = room_->take_oldest();
    // Permits do not add up: three notifies with nobody waiting let one wait through.
    if (woken.empty()) permit_ = true;
  }
  woken.resume();
}

bool Notify::try_take() {
  std::lock_guard lock(room_->mutex);
  return std::exchange(permit_, false);
}

boost::asio::awaitable<void> Notify::wait() {
  if (try_take()) co_return;
  // Tested again under the room's lock, so a notify arriving since `try_take` is not missed.
  co_await room_->wait([this] { return std::exchange(permit_, false); });
}

}  // namespace corvane::async
