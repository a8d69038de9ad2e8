/*
 * Carries acts from senders to one receiver through a shared, locked queue. When the receiver
 * goes, waiting acts are dropped and `send` returns false; when the last sender goes, a blocked
 * `receive` is woken.
 */
#include "corvane/app/acts.hpp"

namespace corvane::app::setup {

ActSender::~ActSender() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  if (--queue_->senders == 0) queue_->arrived.notify_all();
}

bool ActSender::send(Act act) const {
  std::lock_guard lock(queue_->mutex);
  if (!queue_->receiving) return false;
  queue_->queue.push_back(act);
  queue_->arrived.notify_all();
  return true;
}

Acts::~Acts() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiving = false;
  queue_->queue.clear();
}

std::optional<Act> Acts::receive() {
  std::unique_lock lock(queue_->mutex);
  queue_->arrived.wait(lock, [&] { return !queue_->queue.empty() || queue_->senders == 0; });
  // Empty after the wait means no sender is left; acts queued before that are still delivered
  // first.
  if (queue_->queue.empty()) return std::nullopt;
  const Act act = queue_->queue.front();
  queue_->queue.pop_front();
  return act;
}

std::pair<ActSender, Acts> make_acts() {
  auto queue = std::make_shared<detail::ActQueue>();
  return {ActSender(queue), Acts(queue)};
}

}  // namespace corvane::app::setup
