// `AnswerWatch`: what wakes a wait for the person's answer to a question. The
// hub hands it every message it publishes; a change that names the question's
// object (answered, edited, taken back or removed) wakes the waiters of that
// question, and one that may change any question (a project opened, the
// projects reordered, a welcome) wakes them all. Nothing looks on a timer, so
// a wait that no change concerns costs nothing until its own deadline, and a
// message costs nothing while nobody waits.
//
// One per hub, made with it and living as long as it (`Hub::answers`); a
// `Waiter` must not outlive it. Not copyable. Safe on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "corvane/async/notify.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/message.hpp"

namespace corvane::host {

class AnswerWatch {
 public:
  // One wait's wake-up: every change that may answer its question, from its
  // making until it is dropped, leaves one stored wake (at most). Made before
  // the look whose finding it waits to change, so that no change falls between
  // them. Neither copied nor moved.
  class Waiter {
   public:
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Completes at the next change that may answer the question (at once
    // when one came since the last), on the caller's executor. Cancellable.
    boost::asio::awaitable<void> changed() { return changed_.wait(); }

   private:
    friend class AnswerWatch;
    Waiter(AnswerWatch& watch, protocol::ObjectId question) : watch_(watch), question_(std::move(question)) {}

    AnswerWatch& watch_;
    const protocol::ObjectId question_;
    async::Notify changed_;
  };

  AnswerWatch() = default;
  AnswerWatch(const AnswerWatch&) = delete;
  AnswerWatch& operator=(const AnswerWatch&) = delete;

  // A waiter for the answer to `question`.
  std::unique_ptr<Waiter> watch(protocol::ObjectId question);

  // Wakes the waiters `message` concerns. The hub calls it for every message
  // it publishes, after the change the message tells of is in the state.
  void seen(const protocol::ServerMessage& message);

  // How many waiters there are now.
  std::size_t waiting() const { return count_.load(std::memory_order_relaxed); }

 private:
  void leave(Waiter& waiter);
  // Wakes every waiter of `question`; the mutex is held.
  void wake(const protocol::ObjectId& question);

  mutable std::mutex mutex_;
  std::multimap<protocol::ObjectId, Waiter*> waiters_;  // guarded by mutex_
  // The size of `waiters_`, read without the mutex: a message seen while it
  // is zero takes no lock. A waiter counted after the message was seen looks
  // at the state after the change, since it looks under the host lock that
  // the change held.
  std::atomic<std::size_t> count_{0};
};

}  // namespace corvane::host
