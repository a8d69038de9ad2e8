#include "corvane/async/broadcast.hpp"

#include <cassert>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "corvane/async/detail/wait_room.hpp"

namespace corvane::async::detail {

BroadcastCore::BroadcastCore(std::size_t capacity)
    : room_(std::make_shared<WaitRoom>()), ring_(capacity) {
  assert(capacity > 0);
}

BroadcastCore::~BroadcastCore() = default;

bool BroadcastCore::send(std::shared_ptr<const void> message) {
  Woken woken;
  {
    std::lock_guard lock(room_->mutex);
    if (closed_ || subscribers_ == 0) return false;
    // The displaced message is released after the lock, in `message`.
    std::swap(ring_[sent_ % ring_.size()], message);
    ++sent_;
    woken = room_->take_all();
  }
  woken.resume_after_this();
  return true;
}

void BroadcastCore::close() {
  Woken woken;
  {
    std::lock_guard lock(room_->mutex);
    closed_ = true;
    woken = room_->take_all();
  }
  woken.resume();
}

std::uint64_t BroadcastCore::subscribe() {
  std::lock_guard lock(room_->mutex);
  ++subscribers_;
  return sent_;
}

void BroadcastCore::unsubscribe() {
  std::vector<std::shared_ptr<const void>> kept;
  {
    std::lock_guard lock(room_->mutex);
    // Nobody is left to read what the ring keeps: let it go.
    if (--subscribers_ == 0) {
      kept.resize(ring_.size());
      ring_.swap(kept);
    }
  }
}

std::size_t BroadcastCore::subscribers() const {
  std::lock_guard lock(room_->mutex);
  return subscribers_;
}

std::uint64_t BroadcastCore::sent() const {
  std::lock_guard lock(room_->mutex);
  return sent_;
}

std::uint64_t BroadcastCore::position(const std::uint64_t& next) const {
  std::lock_guard lock(room_->mutex);
  return next;
}

std::optional<BroadcastCore::Taken> BroadcastCore::take(std::uint64_t& next) {
  if (next == sent_) {
    if (closed_) return Taken{.closed = true};
    return std::nullopt;
  }
  const std::uint64_t capacity = ring_.size();
  const std::uint64_t oldest = sent_ > capacity ? sent_ - capacity : 0;
  if (next < oldest) {
    const std::uint64_t missed = oldest - next;
    next = oldest;
    return Taken{.missed = missed};
  }
  return Taken{.message = ring_[next++ % capacity]};
}

std::optional<BroadcastCore::Taken> BroadcastCore::try_receive(std::uint64_t& next) {
  std::lock_guard lock(room_->mutex);
  return take(next);
}

boost::asio::awaitable<BroadcastCore::Taken> BroadcastCore::receive(std::uint64_t& next) {
  for (;;) {
    if (auto taken = try_receive(next)) co_return std::move(*taken);
    std::optional<Taken> taken;
    co_await room_->wait([&] {
      taken = take(next);
      return taken.has_value();
    });
    if (taken) co_return std::move(*taken);
  }
}

std::shared_ptr<const void> message_or_throw(BroadcastCore::Taken&& taken) {
  if (taken.closed) {
    throw boost::system::system_error(boost::asio::error::operation_aborted,
                                      "the broadcast channel is closed");
  }
  return std::move(taken.message);
}

}  // namespace corvane::async::detail
