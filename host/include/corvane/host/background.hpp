// The hub's four background tasks as a running host starts them: live mode,
// the file watch, the bridge watch and the blob sweep, in that order, each on
// a strand of its own, for as long as the host serves.
//
// Each task holds a reference to the hub until it has ended. `stop` cancels
// each at its next wait (a blocking job in progress is waited for, never cut
// off) and completes once every one has ended, so no task outlives the hub or
// the runtime it runs on. Shared by `shared_ptr`; `stop` may be awaited from any
// task of the runtime, more than once. Not copyable.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane/async/notify.hpp"

namespace corvane::host {

class Hub;

class BackgroundTasks : public std::enable_shared_from_this<BackgroundTasks> {
  struct Private {};

 public:
  // Use `start`.
  explicit BackgroundTasks(Private);
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Starts the four tasks on `executor`, which must run them until `stop`
  // has completed.
  static std::shared_ptr<BackgroundTasks> start(const boost::asio::any_io_executor& executor, std::shared_ptr<Hub> hub);

  // Cancels every task and completes once all have ended.
  boost::asio::awaitable<void> stop();

  // Tasks that have not ended yet.
  std::size_t running() const { return running_.load(); }

 private:
  struct Task;

  std::vector<std::unique_ptr<Task>> tasks_;
  std::atomic<std::size_t> running_{0};
  async::Notify ended_;  // told when the last task ends
};

}  // namespace corvane::host
