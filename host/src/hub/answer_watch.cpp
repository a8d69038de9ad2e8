/*
 * Lets code wait until a question may have changed. A watcher registers a waiter under the
 * question's id, `seen` checks server messages and notifies the waiters they may concern, and the
 * waiter's destructor takes it out again. `mutex_` guards the map, and `count_` mirrors its size
 * so that a message needs no lock while nobody waits. A notification carries no answer: the waiter
 * has to look at the question again.
 */
#include "corvane/host/hub/answer_watch.hpp"

#include <type_traits>
#include <variant>

namespace corvane::host {

AnswerWatch::Waiter::~Waiter() { watch_.leave(*this); }

std::unique_ptr<AnswerWatch::Waiter> AnswerWatch::watch(protocol::ObjectId question) {
  std::unique_ptr<Waiter> waiter(new Waiter(*this, std::move(question)));
  std::scoped_lock lock(mutex_);
  waiters_.emplace(waiter->question_, waiter.get());
  count_.store(waiters_.size(), std::memory_order_relaxed);
  return waiter;
}

// Several waiters may share one question, so the entry is found by the waiter's address within the
// question's range, and the others stay registered.
void AnswerWatch::leave(Waiter& waiter) {
  std::scoped_lock lock(mutex_);
  auto [first, last] = waiters_.equal_range(waiter.question_);
  for (auto at = first; at != last; ++at) {
    if (at->second == &waiter) {
      waiters_.erase(at);
      break;
    }
  }
  count_.store(waiters_.size(), std::memory_order_relaxed);
}

// The caller holds `mutex_`. The map keeps raw pointers, and a waiter's destructor needs the same
// mutex, so none can vanish between lookup and notify.
void AnswerWatch::wake(const protocol::ObjectId& question) {
  auto [first, last] = waiters_.equal_range(question);
  for (auto at = first; at != last; ++at) at->second->changed_.notify();
}

void AnswerWatch::seen(const protocol::ServerMessage& message) {
  if (count_.load(std::memory_order_relaxed) == 0) return;
  std::visit(
      [&](const auto& told) {
        using Told = std::decay_t<decltype(told)>;
        if constexpr (std::is_same_v<Told, protocol::server::Applied>) {
          std::scoped_lock lock(mutex_);
          for (const auto& object : told.delta.objects) wake(object.id);
          for (const auto& object : told.delta.removed_objects) wake(object);
        } else if constexpr (std::is_same_v<Told, protocol::server::ProjectOpened> ||
                             std::is_same_v<Told, protocol::server::ProjectsOrdered> ||
                             std::is_same_v<Told, protocol::server::Welcome>) {
          // Which project's store holds a question first may have changed.
          std::scoped_lock lock(mutex_);
          for (auto& [question, waiter] : waiters_) waiter->changed_.notify();
        }
        // Everything else (sessions, intents, files, history, machines, live
        // mode, transcripts, refusals) changes no question.
      },
      static_cast<const protocol::ServerMessage::variant&>(message));
}

}  // namespace corvane::host
