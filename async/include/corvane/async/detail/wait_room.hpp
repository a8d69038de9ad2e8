// The parking place shared by the kit's primitives: waits in arrival order, each parked
// with its completion handler until a waker resumes it or its caller cancels it.
//
// A primitive owns one room and guards its own state with the room's `mutex`, so that
// "is it ready?" and "park me" happen as one step. The room is held by shared pointer
// because cancellation handlers keep it alive on their own. Safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace corvane::async::detail {

struct Waiter {
  boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
  boost::asio::any_io_executor executor;  // keeps the caller's context busy while parked
  std::int64_t key = 0;                   // a primitive's own ordering, e.g. a sleep's end
  std::function<void()> work;             // what a waker may run for the wait before resuming it
  bool parked = false;
  std::list<std::shared_ptr<Waiter>>::iterator place;
};

// Waiters taken out of a room. `resume` posts each one's completion to its own executor;
// call it once the room's mutex is released (the destructor does it otherwise).
class Woken {
 public:
  Woken() = default;
  Woken(Woken&&) = default;
  Woken& operator=(Woken&& other) {
    resume();
    waiters_ = std::move(other.waiters_);
    other.waiters_.clear();
    return *this;
  }
  Woken(const Woken&) = delete;
  ~Woken() { resume(); }

  void add(std::shared_ptr<Waiter> waiter) { waiters_.push_back(std::move(waiter)); }
  bool empty() const { return waiters_.empty(); }
  void resume(boost::system::error_code ec = {});
  // The same, but each completion is deferred as a continuation of the running
  // handler: on a runtime thread, they are queued together and run once that
  // handler returns, spreading over the other threads from there, instead of
  // each waking a thread of its own. For waking many waits at once.
  void resume_after_this();

 private:
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

class WaitRoom : public std::enable_shared_from_this<WaitRoom> {
 public:
  // Guards the waits below and the state of the primitive that owns the room.
  std::mutex mutex;

  // Waits for a turn. `try_take` runs with `mutex` held, once before parking: when it
  // answers true the wait completes at once. Otherwise the wait parks until a waker takes
  // it out of the room (the waker decides what that grants) or until the awaiting
  // coroutine is cancelled; a cancelled wait leaves the room as if it had never come, and
  // the awaiting coroutine sees `operation_aborted` thrown.
  boost::asio::awaitable<void> wait(std::function<bool()> try_take, std::int64_t key = 0);
  // The same, with work parked beside the wait, which the waker may run itself
  // (see `Mutex::run`).
  boost::asio::awaitable<void> wait_with(std::function<bool()> try_take, std::function<void()> work);

  // With `mutex` held: take out the oldest parked wait, every parked wait, or every parked
  // wait whose key passes `due` (in key order, ties in arrival order).
  Woken take_oldest();
  std::shared_ptr<Waiter> take_front();
  Woken take_all();
  Woken take_if(const std::function<bool(std::int64_t)>& due);

  // With `mutex` held: how many waits are parked.
  std::size_t parked() const { return waiters_.size(); }

 private:
  friend struct CancelWait;
  boost::asio::awaitable<void> park(std::function<bool()> try_take, std::int64_t key, std::function<void()> work);
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace corvane::async::detail
