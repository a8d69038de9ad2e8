// A wake-up notification that stores at most one pending wake.
//
// `notify` wakes the oldest waiting task; when nobody waits it leaves one stored permit,
// and further notifications before that permit is taken change nothing. `wait` takes a
// stored permit at once, otherwise it waits for the next `notify`. A wait cancelled before
// it was woken takes nothing (its `wait` throws `operation_aborted`); a wait that completed
// took its wake-up even when its caller then discards it, for example as the losing side of
// a race. Safe on any thread. Destroying it aborts the waits still parked.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace corvane::async {

namespace detail {
class WaitRoom;
}

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify();
  boost::asio::awaitable<void> wait();
  // Takes the stored permit if there is one, without waiting.
  bool try_take();

 private:
  std::shared_ptr<detail::WaitRoom> room_;
  bool permit_ = false;  // guarded by room_->mutex
};

}  // namespace corvane::async
