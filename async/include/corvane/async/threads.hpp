// Long blocking jobs, each on a thread of its own, that end together: the one
// way a program here runs a job apart from its loops (a sign-in, an update
// check) and stops it at its end.
//
// Every job is given the runner's `Stop`: raised once, it stays raised; its
// flag ends the job's exchanges (the HTTP kit's stop flag) and its waker cuts
// the job's pauses on a clock short. `stop` raises it and waits at most a
// bound, on the runner's clock, for the jobs to end: a job still running then
// is left to finish alone and `stop` says so, so a job must own what it uses
// (shared references and values, as a detached task), never the runner or its
// starter. A job that throws is logged as an error of the "corvane::async"
// target and ends there.
//
// Safe on any thread; not copyable. The clock must outlive the runner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/async/clock.hpp"

namespace corvane::async {

// A stop flag: that of a runner's jobs, or of any work that is told to stop
// (a setup's run). Copies share one flag.
class Stop {
 public:
  Stop();

  void raise() const;
  bool raised() const;
  // The flag itself, for work that looks at a flag of its own kind.
  const std::atomic<bool>& flag() const;
  // Woken once raised: for the clock's blocking waits.
  const Waker& waker() const;
  // Two handles are equal when they are handles on one flag.
  friend bool operator==(const Stop& a, const Stop& b) { return a.state_ == b.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Why a job was not started: the runner had stopped, or the system would give
// it no thread (a sentence).
struct NotStarted {
  enum class Kind { stopped, no_thread };
  Kind kind = Kind::stopped;
  std::string message;
};

class Threads {
 public:
  using Job = std::move_only_function<void(const Stop& stop)>;

  explicit Threads(std::shared_ptr<const Clock> clock);
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
  // Raises the stop flag and waits for the jobs still held, without a bound:
  // what must end in time is stopped with a bound first.
  ~Threads();

  // Starts `job` on a new thread and returns at once.
  std::expected<void, NotStarted> start(Job job);
  // Raises the stop flag, drops later starts and waits at most `bound` on the
  // clock for every job to end; true when all have. A job that has not is
  // left running, and nothing waits for it again. A job may stop its own
  // runner: it is then counted as still running.
  bool stop(Clock::Duration bound);
  // Jobs started so far, and those not ended yet.
  std::size_t started() const;
  std::size_t running() const;
  // Waits, without a bound, until every job started so far has ended.
  void wait();

 private:
  struct Shared;
  struct Held {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  const std::shared_ptr<const Clock> clock_;
  const Stop stop_;
  const std::shared_ptr<Shared> shared_;
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::vector<Held> threads_;
  std::size_t started_ = 0;
  bool stopped_ = false;
};

}  // namespace corvane::async
