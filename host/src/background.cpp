#include "corvane/host/background.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "corvane/host/hub.hpp"
#include "corvane/host/hub/blobs.hpp"
#include "corvane/host/hub/bridges.hpp"
#include "corvane/host/hub/file_watch.hpp"
#include "corvane/host/hub/live_mode.hpp"
#include "corvane/log/log.hpp"
#include "hub/hub_log.hpp"

namespace corvane::host {

namespace asio = boost::asio;

namespace {

// What a task's escape says, or nothing when it only says the task was
// cancelled. A task waiting on two things at once ends with both of their
// cancellations together, the first of them standing for both.
std::optional<std::string> failure_of(std::exception_ptr escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const asio::multiple_exceptions& e) {
    return failure_of(e.first_exception());
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return std::nullopt;
    return std::string(e.what());
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("an exception of no known kind");
  }
}

using Body = asio::awaitable<void> (*)(Hub&);

// In the order they start.
constexpr std::array<std::pair<const char*, Body>, 4> kBodies{{
    {"live mode", [](Hub& hub) { return hub.live_mode().run(); }},
    {"file watch", [](Hub& hub) { return hub.file_watch().run(); }},
    {"bridge watch", [](Hub& hub) { return hub.bridges().run_watch(); }},
    {"blob sweep", [](Hub& hub) { return hub.blobs().run_sweep(); }},
}};

}  // namespace

struct BackgroundTasks::Task {
  explicit Task(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  // The task runs here, and its cancellation is emitted here, so the two never race.
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
};

BackgroundTasks::BackgroundTasks(Private) {}

BackgroundTasks::~BackgroundTasks() = default;

std::shared_ptr<BackgroundTasks> BackgroundTasks::start(const asio::any_io_executor& executor,
                                                        std::shared_ptr<Hub> hub) {
  auto tasks = std::make_shared<BackgroundTasks>(Private{});
  for (std::size_t i = 0; i < kBodies.size(); ++i) tasks->tasks_.push_back(std::make_unique<Task>(executor));
  tasks->running_ = kBodies.size();
  for (std::size_t i = 0; i < kBodies.size(); ++i) {
    const auto [name, body] = kBodies[i];
    auto& task = *tasks->tasks_[i];
    // The handler holds a reference to the hub until the task has ended.
    auto ended = [tasks, hub, name](std::exception_ptr escaped) {
      if (escaped) {
        if (auto failure = failure_of(escaped)) hub_log().error("a background task failed task={} err={}", name, *failure);
      }
      if (--tasks->running_ == 0) tasks->ended_.notify();
    };
    asio::co_spawn(task.strand, body(*hub), asio::bind_cancellation_slot(task.signal.slot(), ended));
  }
  return tasks;
}

asio::awaitable<void> BackgroundTasks::stop() {
  const auto self = shared_from_this();
  for (auto& task : tasks_) {
    asio::post(task->strand, [self, &task = *task] { task.signal.emit(asio::cancellation_type::terminal); });
  }
  while (running_.load() > 0) co_await ended_.wait();
}

}  // namespace corvane::host
