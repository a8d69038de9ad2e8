// An unbounded multi-producer channel with one receiving task.
//
// `Sender::send` never waits and is safe from any thread, including threads that are not
// the asynchronous runtime's (a library's callback thread, say): a burst only lengthens the
// queue. Values from one sender arrive in the order it sent them. Senders are copied
// freely; when the last one is gone the receiver reads what is queued and then learns that
// the channel is closed. When the receiver is gone, sends fail and drop their value.
// The `Receiver` belongs to one task at a time and must not be destroyed while a receive
// on it is pending.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "corvane/async/detail/wait_room.hpp"

namespace corvane::async {

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

namespace detail {

template <class T>
struct ChannelState {
  std::shared_ptr<WaitRoom> room = std::make_shared<WaitRoom>();
  // Guarded by room->mutex:
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiving = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->room->mutex);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    detail::Woken woken;
    {
      std::lock_guard lock(state_->room->mutex);
      if (--state_->senders == 0) woken = state_->room->take_all();
    }
  }

  // Queues `value` for the receiver; false (and the value dropped) when it is gone.
  bool send(T value) const {
    detail::Woken woken;
    {
      std::lock_guard lock(state_->room->mutex);
      if (!state_->receiving) return false;
      state_->queue.push_back(std::move(value));
      woken = state_->room->take_oldest();
    }
    return true;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this == &other) return *this;
    Receiver gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->room->mutex);
    state_->receiving = false;
    dropped.swap(state_->queue);
  }

  // The next value if one waits, without waiting.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->room->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }

  // The next value, in arrival order; nothing once every sender is gone and the queue
  // is empty.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      std::optional<T> value;
      bool closed = false;
      auto take = [&] {
        if (!state_->queue.empty()) {
          value.emplace(std::move(state_->queue.front()));
          state_->queue.pop_front();
          return true;
        }
        closed = state_->senders == 0;
        return closed;
      };
      {
        std::lock_guard lock(state_->room->mutex);
        if (take()) co_return value;
      }
      co_await state_->room->wait(take);
      if (value || closed) co_return value;
    }
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace corvane::async
