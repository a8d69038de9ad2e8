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
// A `Tap` is a receiving end of another kind: it is handed each message as it
// is sent, with its number, and keeps what it was handed until it is taken, up
// to a limit of its own, so that one reader feeding many (an event loop and
// the connections on it) falls behind only when it is itself that far behind,
// whatever the shared buffer's capacity. Taps are handed messages in send
// order, also from senders on several threads.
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
class Woken;

// The untyped end of a `Tap<T>`. Its state is guarded by its own room's mutex,
// which a sender takes with the channel's held.
class TapCore {
 public:
  struct Taken {
    std::vector<std::shared_ptr<const void>> messages;
    std::uint64_t first = 0;   // the number of messages[0]
    std::uint64_t missed = 0;  // lost before `first`
    bool closed = false;       // nothing taken and nothing will come
  };

  explicit TapCore(std::size_t limit);
  ~TapCore();

  // With the channel's mutex held: keeps message `number`, or, when `limit`
  // wait already, drops those first (their releasing is left to `dropped`).
  void hand(std::uint64_t number, std::shared_ptr<const void> message, std::vector<std::shared_ptr<const void>>& dropped,
            Woken& woken);
  void close(Woken& woken);
  std::optional<Taken> try_take();
  boost::asio::awaitable<Taken> take();

 private:
  std::optional<Taken> take_kept();

  std::shared_ptr<WaitRoom> room_;
  const std::size_t limit_;
  // Guarded by room_->mutex:
  std::vector<std::shared_ptr<const void>> kept_;
  std::uint64_t first_ = 0;
  std::uint64_t missed_ = 0;
  bool closed_ = false;
};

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
  std::shared_ptr<TapCore> tap(std::size_t limit);
  void untap(const TapCore& tap);
  std::size_t subscribers() const;
  std::uint64_t sent() const;
  std::uint64_t position(const std::uint64_t& next) const;
  std::optional<Taken> try_receive(std::uint64_t& next);
  boost::asio::awaitable<Taken> receive(std::uint64_t& next);

 private:
  std::optional<Taken> take(std::uint64_t& next);

  std::shared_ptr<WaitRoom> room_;
  // Guarded by room_->mutex:
  std::vector<std::shared_ptr<const void>> ring_;  // message n sits at n % capacity, while subscribed
  std::uint64_t sent_ = 0;                          // number of the next message
  std::size_t subscribers_ = 0;
  std::vector<std::shared_ptr<TapCore>> taps_;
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

// What a tap hands its reader at once: every message it kept, in send order,
// numbered from `first` on, and how many it lost before them.
template <class T>
struct Tapped {
  std::vector<std::shared_ptr<const T>> messages;
  std::uint64_t first = 0;   // the number of messages[0] (see `Broadcast::sent`)
  std::uint64_t missed = 0;  // lost just before `first`: the tap fell its limit behind
};

// A receiving end that is handed every message as it is sent (`Broadcast::tap`).
// It keeps up to `limit` messages not yet taken; when one more comes, those it
// kept are dropped and counted as missed, so that its memory stays bounded.
// Belongs to one task at a time and must not be destroyed while a take on it
// is pending.
template <class T>
class Tap {
 public:
  Tap(Tap&& other) noexcept : channel_(std::move(other.channel_)), core_(std::move(other.core_)) {}
  Tap& operator=(Tap&&) = delete;
  Tap(const Tap&) = delete;
  ~Tap() {
    if (channel_) channel_->untap(*core_);
  }

  // Everything kept, once there is something; throws `operation_aborted`
  // once the channel closed and nothing is left.
  boost::asio::awaitable<Tapped<T>> take() { co_return tapped(co_await core_->take()); }
  // The same without waiting: nothing when nothing is kept.
  std::optional<Tapped<T>> try_take() {
    auto taken = core_->try_take();
    if (!taken) return std::nullopt;
    return tapped(std::move(*taken));
  }

 private:
  template <class>
  friend class Broadcast;
  Tap(std::shared_ptr<detail::BroadcastCore> channel, std::size_t limit)
      : channel_(std::move(channel)), core_(channel_->tap(limit)) {}

  static Tapped<T> tapped(detail::TapCore::Taken&& taken) {
    if (taken.closed) detail::message_or_throw(detail::BroadcastCore::Taken{.closed = true});
    Tapped<T> out{.first = taken.first, .missed = taken.missed};
    out.messages.reserve(taken.messages.size());
    for (auto& message : taken.messages) out.messages.push_back(std::static_pointer_cast<const T>(std::move(message)));
    return out;
  }

  std::shared_ptr<detail::BroadcastCore> channel_;
  std::shared_ptr<detail::TapCore> core_;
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
  // A tap that keeps up to `limit` messages not yet taken.
  Tap<T> tap(std::size_t limit) { return Tap<T>(core_, limit); }
  // The subscriptions and taps.
  std::size_t subscribers() const { return core_->subscribers(); }
  // How many messages were handed to subscribers so far: they are numbered
  // 0, 1, 2, ... in send order, so the next one sent is numbered this.
  std::uint64_t sent() const { return core_->sent(); }

 private:
  std::shared_ptr<detail::BroadcastCore> core_;
};

}  // namespace corvane::async
