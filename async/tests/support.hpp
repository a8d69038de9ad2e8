// Helpers of the kit's tests: run tasks on an io_context step by step, with a bound on
// steps and on real time so that a broken primitive fails a test instead of hanging it.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace corvane::async::testing {

namespace asio = boost::asio;

// How a spawned task ended, if it did.
struct Outcome {
  std::atomic<bool> done = false;
  std::exception_ptr error;  // written before `done`

  bool aborted() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
  bool succeeded() const { return done && !error; }
};

// Starts `task` on `io`; the returned outcome fills in when it ends. With a signal, the
// task can be cancelled by emitting on it (from the io_context's thread).
inline std::shared_ptr<Outcome> spawn(asio::io_context& io, asio::awaitable<void> task,
                                      asio::cancellation_signal* signal = nullptr) {
  auto outcome = std::make_shared<Outcome>();
  auto done = [outcome](std::exception_ptr e) {
    outcome->error = e;
    outcome->done = true;
  };
  if (signal) {
    asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(signal->slot(), done));
  } else {
    asio::co_spawn(io, std::move(task), done);
  }
  return outcome;
}

// Runs ready handlers until none is left.
inline void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Runs `io` on this thread until `ready()` holds, for at most 10 s of real time.
inline bool run_until(asio::io_context& io, const std::function<bool()>& ready) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

// An io_context run by several threads, for tests of primitives used across threads.
class Workers {
 public:
  explicit Workers(int threads) : guard_(asio::make_work_guard(io)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Workers() {
    guard_.reset();
    io.stop();
    for (auto& thread : threads_) thread.join();
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Waits (really) until `ready()` holds, for at most 10 s, checking every millisecond.
inline bool wait_until(const std::function<bool()>& ready) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace corvane::async::testing
