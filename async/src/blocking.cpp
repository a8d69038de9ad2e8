#include "corvane/async/blocking.hpp"

#include <exception>

#include "corvane/log/log.hpp"

namespace corvane::async {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads > 0 ? max_threads : 1) {}

BlockingPool::~BlockingPool() {
  std::deque<std::move_only_function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  dropped.clear();
  for (auto& thread : threads) thread.join();
}

void BlockingPool::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      // Every queued job needs a thread of its own: an idle one, or a new one.
      if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { work(); });
      }
    }
  }
  // A dropped job is destroyed here, outside the lock: it may answer its caller.
  wake_.notify_one();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::busy() const {
  std::lock_guard lock(mutex_);
  // A thread counts as idle only while it waits for a job.
  return jobs_.size() + (threads_.size() - idle_);
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log::target("corvane::async").error("a blocking job failed err={}", e.what());
    } catch (...) {
      log::target("corvane::async").error("a blocking job failed");
    }
    job = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace corvane::async
