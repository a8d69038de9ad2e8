// A broadcast channel: every message sent reaches every current subscriber, in send order.
//
// Messages are shared immutable values: `send` stores one `shared_ptr<const T>` and every
// subscriber receives that same pointer, so a message serialized once is never copied per
// subscriber. The channel keeps the last `capacity` messages (256 by default) for
// subscribers that have not read them; a subscriber that falls further behind loses the
// oldest ones and learns on its next receive how many it missed (`Lagged`), then reads on
// from the oldest message still kept. A message sent while nobody subscribes is dropped,
// and a new subscriber sees only what is sent after it subscribed.
//
// `Broadcast` is the sending end: safe to send on from any thread, not copyable. Each
// `Subscription` belongs to one task at a time and must not be destroyed while a receive
// on it is pending. Destroying the sending end closes the channel: subscribers read what
// is left, then `receive` throws `operation_aborted`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace corvane::async {

// What a lagging subscriber is told: how many messages it will never see.
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

template <class T>
using Received = std::expected<std::shared_ptr<const T>, Lagged>;

namespace detail {

class WaitRoom;

// The untyped channel behind `Broadcast<T>`: messages are `shared_ptr<const void>`.
class BroadcastCore {
 public:
  struct Taken {
    std::shared_ptr<const void> message;  // null when lagged or closed
    std::uint64_t missed = 0;
    bool closed = false;
  };

  explicit BroadcastCore(std::size_t capacity);
  ~BroadcastCore();

  bool send(std::shared_ptr<const void> message);
  void close();
  std::uint64_t subscribe();
  void unsubscribe();
  std::size_t subscribers() const;
  std::uint64_t sent() const;
  std::uint64_t position(const std::uint64_t& next) const;
  std::optional<Taken> try_receive(std::uint64_t& next);
  boost::asio::awaitable<Taken> receive(std::uint64_t& next);

 private:
  std::optional<Taken> take(std::uint64_t& next);

  std::shared_ptr<WaitRoom> room_;
  // Guarded by room_->mutex:
  std::vector<std::shared_ptr<const void>> ring_;  // message n sits at n % capacity
  std::uint64_t sent_ = 0;                          // number of the next message
  std::size_t subscribers_ = 0;
  bool closed_ = false;
};

std::shared_ptr<const void> message_or_throw(BroadcastCore::Taken&& taken);

}  // namespace detail

template <class T>
class Subscription {
 public:
  Subscription(Subscription&& other) noexcept
      : core_(std::move(other.core_)), next_(other.next_) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this == &other) return *this;
    Subscription gone(std::move(*this));
    core_ = std::move(other.core_);
    next_ = other.next_;
    return *this;
  }
  Subscription(const Subscription&) = delete;
  ~Subscription() {
    if (core_) core_->unsubscribe();
  }

  // The next message, or how many were missed when this subscriber fell behind.
  boost::asio::awaitable<Received<T>> receive() { co_return received(co_await core_->receive(next_)); }
  // The same without waiting: nothing when no message is waiting.
  std::optional<Received<T>> try_receive() {
    auto taken = core_->try_receive(next_);
    if (!taken) return std::nullopt;
    return received(std::move(*taken));
  }
  // The number of the message the next receive answers, unless it was lost
  // (see `Broadcast::sent`): the one just received is numbered one less.
  std::uint64_t position() const { return core_->position(next_); }

 private:
  template <class>
  friend class Broadcast;
  explicit Subscription(std::shared_ptr<detail::BroadcastCore> core)
      : core_(std::move(core)), next_(core_->subscribe()) {}

  static Received<T> received(detail::BroadcastCore::Taken&& taken) {
    if (taken.missed != 0) return std::unexpected(Lagged{taken.missed});
    return std::static_pointer_cast<const T>(detail::message_or_throw(std::move(taken)));
  }

  std::shared_ptr<detail::BroadcastCore> core_;
  std::uint64_t next_;  // number of the next message to read; guarded by the core's mutex
};

template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity = 256)
      : core_(std::make_shared<detail::BroadcastCore>(capacity)) {}
  ~Broadcast() { core_->close(); }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // Hands `message` to every current subscriber; false when there was none and the
  // message was dropped.
  bool send(std::shared_ptr<const T> message) { return core_->send(std::move(message)); }
  bool send(T message) { return send(std::make_shared<const T>(std::move(message))); }

  Subscription<T> subscribe() { return Subscription<T>(core_); }
  std::size_t subscribers() const { return core_->subscribers(); }
  // How many messages were handed to subscribers so far: they are numbered
  // 0, 1, 2, ... in send order, so the next one sent is numbered this.
  std::uint64_t sent() const { return core_->sent(); }

 private:
  std::shared_ptr<detail::BroadcastCore> core_;
};

}  // namespace corvane::async
