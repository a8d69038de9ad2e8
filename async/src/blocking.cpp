#include "corvane/async/blocking.hpp"

#include <exception>

#include "corvane/async/limits.hpp"
#include "corvane/log/log.hpp"

namespace corvane::async {

BlockingPool::BlockingPool(std::size_t max_threads, ThreadStart start)
    : max_threads_(max_threads > 0 ? max_threads : 1), start_(std::move(start)) {}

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

std::expected<void, std::string> BlockingPool::post(std::move_only_function<void()> job) {
  std::optional<std::string> refused;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      // Every queued job needs a thread of its own: an idle one, or a new one.
      if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
        try {
          start_thread();
        } catch (const std::exception& e) {
          const auto why = refused_for_now(lack_of(e).value_or(Lack::threads));
          // With a thread of its own the job waits for it, as at the
          // capacity; without one, nothing would ever run it.
          if (threads_.empty()) {
            job = std::move(jobs_.back());
            jobs_.pop_back();
            refused = why;
          } else if (!short_of_threads_) {
            // Said once, until a thread starts again: every job would say it.
            log::target("corvane::async").warn("the blocking pool waits for one of its {} threads: {}",
                                               threads_.size(), why);
          }
          short_of_threads_ = true;
        }
      }
    }
  }
  // A dropped job is destroyed here, outside the lock: it may answer its caller.
  job = nullptr;
  wake_.notify_one();
  if (refused) return std::unexpected(std::move(*refused));
  return {};
}

void BlockingPool::start_thread() {
  // Room first: a thread made and then not held would end the program.
  threads_.reserve(threads_.size() + 1);
  threads_.push_back(start_ ? start_([this] { work(); }) : std::thread([this] { work(); }));
  short_of_threads_ = false;
}

std::expected<void, std::string> BlockingPool::ready() {
  std::lock_guard lock(mutex_);
  if (!threads_.empty() || stopping_) return {};
  try {
    start_thread();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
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
