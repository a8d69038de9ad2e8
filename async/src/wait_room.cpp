#include "corvane/async/detail/wait_room.hpp"

#include <algorithm>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace corvane::async::detail {

void Woken::resume(boost::system::error_code ec) {
  for (auto& waiter : waiters_) {
    auto executor = std::move(waiter->executor);
    asio::post(executor, asio::append(std::move(waiter->handler), ec));
  }
  waiters_.clear();
}

void Woken::resume_after_this() {
  for (auto& waiter : waiters_) {
    auto executor = std::move(waiter->executor);
    asio::defer(executor, asio::append(std::move(waiter->handler), boost::system::error_code{}));
  }
  waiters_.clear();
}

// Installed in the cancellation slot of a parked wait. It may run on any thread, at any
// time, even long after the wait ended: it acts only while the wait is still parked.
struct CancelWait {
  std::shared_ptr<WaitRoom> room;
  std::weak_ptr<Waiter> waiter;

  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    auto parked = waiter.lock();
    if (!parked) return;
    Woken aborted;
    {
      std::lock_guard lock(room->mutex);
      if (!parked->parked) return;
      parked->parked = false;
      room->waiters_.erase(parked->place);
      aborted.add(std::move(parked));
    }
    aborted.resume(asio::error::operation_aborted);
  }
};

asio::awaitable<void> WaitRoom::wait(std::function<bool()> try_take, std::int64_t key) {
  co_await park(std::move(try_take), key, {});
}

asio::awaitable<void> WaitRoom::wait_with(std::function<bool()> try_take, std::function<void()> work) {
  co_await park(std::move(try_take), 0, std::move(work));
}

asio::awaitable<void> WaitRoom::park(std::function<bool()> try_take, std::int64_t key, std::function<void()> work) {
  auto self = shared_from_this();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&](auto handler) {
        auto waiter = std::make_shared<Waiter>();
        waiter->executor = asio::prefer(asio::get_associated_executor(handler),
                                        asio::execution::outstanding_work.tracked);
        waiter->key = key;
        waiter->work = std::move(work);
        // Wrapped in place, not assigned: this Asio's move assignment of
        // any_completion_handler recurses without end. The wrapper hangs its own
        // cancellation state on the handler's slot, so ours goes on the wrapper's slot.
        decltype(waiter->handler)(std::move(handler)).swap(waiter->handler);
        std::unique_lock lock(mutex);
        if (try_take()) {
          lock.unlock();
          Woken ready;
          ready.add(std::move(waiter));
          return;
        }
        // The slot is set before the wait becomes visible to wakers, so nobody can resume
        // the coroutine while its slot is still being written.
        auto slot = waiter->handler.get_cancellation_slot();
        if (slot.is_connected()) slot.template emplace<CancelWait>(self, waiter);
        waiter->parked = true;
        waiter->place = waiters_.insert(waiters_.end(), waiter);
      },
      asio::use_awaitable);
}

Woken WaitRoom::take_oldest() {
  Woken woken;
  if (auto waiter = take_front()) woken.add(std::move(waiter));
  return woken;
}

std::shared_ptr<Waiter> WaitRoom::take_front() {
  if (waiters_.empty()) return nullptr;
  auto waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->parked = false;
  return waiter;
}

Woken WaitRoom::take_all() {
  Woken woken;
  for (auto& waiter : waiters_) {
    waiter->parked = false;
    woken.add(std::move(waiter));
  }
  waiters_.clear();
  return woken;
}

Woken WaitRoom::take_if(const std::function<bool(std::int64_t)>& due) {
  std::vector<std::shared_ptr<Waiter>> taken;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (due((*it)->key)) {
      (*it)->parked = false;
      taken.push_back(std::move(*it));
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
  std::stable_sort(taken.begin(), taken.end(),
                   [](const auto& a, const auto& b) { return a->key < b->key; });
  Woken woken;
  for (auto& waiter : taken) woken.add(std::move(waiter));
  return woken;
}

}  // namespace corvane::async::detail
