// The channel that carries the person's acts to a running setup: the desktop's main thread
// sends, the setup's own thread receives and blocks while nothing waits.
//
// `ActSender` is copied freely and safe on any thread; when the last copy is gone the
// receiver reads what is left and then learns that the channel is closed. `Acts` belongs
// to the setup's thread. Sends to a receiver that is gone are dropped.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "corvane/app/setup_types.hpp"

namespace corvane::app::setup {

namespace detail {
struct ActQueue {
  std::mutex mutex;
  std::condition_variable arrived;
  // Guarded by mutex:
  std::deque<Act> queue;
  std::size_t senders = 1;
  bool receiving = true;
};
}  // namespace detail

class ActSender;
class Acts;
std::pair<ActSender, Acts> make_acts();

class ActSender {
 public:
  ActSender(const ActSender& other) : queue_(other.queue_) {
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
  }
  ActSender(ActSender&& other) noexcept = default;
  ActSender& operator=(ActSender other) noexcept {
    std::swap(queue_, other.queue_);
    return *this;
  }
  ~ActSender();

  // False (and the act dropped) once the receiver is gone.
  bool send(Act act) const;

 private:
  friend std::pair<ActSender, Acts> make_acts();
  explicit ActSender(std::shared_ptr<detail::ActQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::ActQueue> queue_;
};

class Acts {
 public:
  Acts(Acts&&) noexcept = default;
  Acts& operator=(Acts&&) = delete;
  Acts(const Acts&) = delete;
  ~Acts();

  // The next act, in arrival order; none once every sender is gone and nothing is left.
  std::optional<Act> receive();

 private:
  friend std::pair<ActSender, Acts> make_acts();
  explicit Acts(std::shared_ptr<detail::ActQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::ActQueue> queue_;
};

}  // namespace corvane::app::setup
