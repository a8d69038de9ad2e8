/*
 * Sends numbered messages to two kinds of reader without letting a slow one hold up the sender.
 * Subscribers share one ring and each reads it at a position of its own, while each tap collects
 * messages in a list that its reader takes whole. A send holds the channel's mutex while it
 * numbers the message, then locks each tap's own mutex inside it, so code that holds a tap's mutex
 * must not take the channel's. Readers that fall behind learn how many messages they missed, and
 * after a close they still get what is kept before they see the end.
 */
#include "corvane/async/broadcast.hpp"

#include <cassert>
#include <iterator>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "corvane/async/detail/wait_room.hpp"

namespace corvane::async::detail {

BroadcastCore::BroadcastCore(std::size_t capacity)
    : room_(std::make_shared<WaitRoom>()), ring_(capacity) {
  // Message numbers are mapped to slots modulo the ring's size, so a capacity of zero would divide
  // by zero.
  assert(capacity > 0);
}

BroadcastCore::~BroadcastCore() = default;

TapCore::TapCore(std::size_t limit) : room_(std::make_shared<WaitRoom>()), limit_(limit) { assert(limit > 0); }

TapCore::~TapCore() = default;

void TapCore::hand(std::uint64_t number, std::shared_ptr<const void> message,
                   std::vector<std::shared_ptr<const void>>& dropped, Woken& woken) {
  std::lock_guard lock(room_->mutex);
  // A full tap loses its whole backlog, not just the oldest message: with a limit of 3 and 5, 6, 7
  // kept, message 8 sets `missed_` up by 3 and leaves only 8, with `first_` at 8. The old messages
  // move to `dropped` so that the sender frees them after its locks are gone.
  if (kept_.size() >= limit_) {
    missed_ += kept_.size();
    dropped.insert(dropped.end(), std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()));
    kept_.clear();
  }
  if (kept_.empty()) first_ = number;
  kept_.push_back(std::move(message));
  if (auto waiting = room_->take_all(); !waiting.empty()) woken = std::move(waiting);
}

void TapCore::close(Woken& woken) {
  std::lock_guard lock(room_->mutex);
  closed_ = true;
  woken = room_->take_all();
}

// Takes no lock itself, so it must run under the tap's mutex. The end is reported only once
// nothing is kept and no loss is left to tell.
std::optional<TapCore::Taken> TapCore::take_kept() {
  if (kept_.empty() && missed_ == 0) {
    if (closed_) return Taken{.closed = true};
    return std::nullopt;
  }
  Taken taken{.first = first_, .missed = std::exchange(missed_, 0)};
  taken.messages.swap(kept_);
  first_ += taken.messages.size();
  return taken;
}

std::optional<TapCore::Taken> TapCore::try_take() {
  std::lock_guard lock(room_->mutex);
  return take_kept();
}

boost::asio::awaitable<TapCore::Taken> TapCore::take() {
  for (;;) {
    if (auto taken = try_take()) co_return std::move(*taken);
    std::optional<Taken> taken;
    // The look is repeated as part of the wait, since a message may have come after `try_take` let
    // go of the mutex. A wait that ends with `taken` still empty goes round and looks again.
    co_await room_->wait([&] {
      taken = take_kept();
      return taken.has_value();
    });
    if (taken) co_return std::move(*taken);
  }
}

bool BroadcastCore::send(std::shared_ptr<const void> message) {
  Woken woken;
  std::vector<Woken> taps_woken;
  std::vector<std::shared_ptr<const void>> dropped;
  {
    std::lock_guard lock(room_->mutex);
    if (closed_ || (subscribers_ == 0 && taps_.empty())) return false;
    const std::uint64_t number = sent_++;
    for (const auto& tap : taps_) {
      Woken tap_woken;
      tap->hand(number, message, dropped, tap_woken);
      if (!tap_woken.empty()) taps_woken.push_back(std::move(tap_woken));
    }
    // Only subscribers read the ring. The displaced message is released
    // after the lock, in `message`.
    if (subscribers_ != 0) std::swap(ring_[number % ring_.size()], message);
    woken = room_->take_all();
  }
  for (auto& one : taps_woken) one.resume_after_this();
  woken.resume_after_this();
  return true;
}

void BroadcastCore::close() {
  Woken woken;
  std::vector<Woken> taps_woken;
  {
    std::lock_guard lock(room_->mutex);
    closed_ = true;
    for (const auto& tap : taps_) {
      Woken tap_woken;
      tap->close(tap_woken);
      taps_woken.push_back(std::move(tap_woken));
    }
    woken = room_->take_all();
  }
  for (auto& one : taps_woken) one.resume();
  woken.resume();
}

std::shared_ptr<TapCore> BroadcastCore::tap(std::size_t limit) {
  auto tap = std::make_shared<TapCore>(limit);
  std::lock_guard lock(room_->mutex);
  taps_.push_back(tap);
  if (closed_) {
    Woken none;  // a tap just made has nobody waiting on it
    tap->close(none);
  }
  return tap;
}

void BroadcastCore::untap(const TapCore& tap) {
  // The tap's own end still holds its core, so nothing is freed under the lock.
  std::lock_guard lock(room_->mutex);
  std::erase_if(taps_, [&](const auto& kept) { return kept.get() == &tap; });
}

std::uint64_t BroadcastCore::subscribe() {
  std::lock_guard lock(room_->mutex);
  ++subscribers_;
  // Starting at the count sent so far, a subscriber sees only later messages, and never the slots
  // that went unwritten while nobody subscribed.
  return sent_;
}

void BroadcastCore::unsubscribe() {
  std::vector<std::shared_ptr<const void>> kept;
  {
    std::lock_guard lock(room_->mutex);
    // Nobody is left to read what the ring keeps: let it go.
    if (--subscribers_ == 0) {
      // The replacement keeps the ring's size, which the slot arithmetic depends on; the old
      // messages are freed after the lock is released.
      kept.resize(ring_.size());
      ring_.swap(kept);
    }
  }
}

std::size_t BroadcastCore::subscribers() const {
  std::lock_guard lock(room_->mutex);
  return subscribers_ + taps_.size();
}

std::uint64_t BroadcastCore::sent() const {
  std::lock_guard lock(room_->mutex);
  return sent_;
}

std::uint64_t BroadcastCore::position(const std::uint64_t& next) const {
  // `next` belongs to a reader but is moved under this mutex, so it is read under it too.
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
  // With a capacity of 4 and 10 sent, the oldest kept is 6: a reader at 3 is told it missed 3 and
  // moved to 6, and its next call reads slot 2.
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
