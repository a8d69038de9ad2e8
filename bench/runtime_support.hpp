// Pieces the asynchronous benchmarks share: a small thread pool running one
// io_context, and a round that stamps the last of its expected arrivals.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane::bench {

// A runtime of `workers` threads.
class Runtime {
 public:
  explicit Runtime(int workers = 2) : guard_(boost::asio::make_work_guard(io)) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    guard_.reset();
    for (auto& thread : threads_) thread.join();
  }
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Counts arrivals of one round and wakes the benchmark thread at the last.
struct Round {
  using Clock = std::chrono::steady_clock;

  int expected = 0;
  std::atomic<int> arrived = 0;
  std::atomic<bool> complete = false;
  Clock::time_point last_at;  // written by the last arrival, read after `complete`

  void arrive() {
    if (arrived.fetch_add(1) + 1 == expected) {
      last_at = Clock::now();
      complete.store(true);
      complete.notify_one();
    }
  }
  Clock::time_point wait_then_reset() {
    complete.wait(false);
    complete.store(false);
    arrived.store(0);
    return last_at;
  }
};

}  // namespace corvane::bench
