#include "corvane/async/threads.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "corvane/log/log.hpp"

namespace corvane::async {

struct Stop::State {
  std::atomic<bool> raised = false;
  Waker waker;
};

Stop::Stop() : state_(std::make_shared<State>()) {}

void Stop::raise() const {
  state_->raised.store(true);
  state_->waker.wake();
}

bool Stop::raised() const { return state_->raised.load(); }

const std::atomic<bool>& Stop::flag() const { return state_->raised; }

const Waker& Stop::waker() const { return state_->waker; }

// What the jobs' threads share with the runner, and keep after it is gone.
struct Threads::Shared {
  std::mutex lock;
  // Guarded by lock:
  std::size_t running = 0;
  // Given by a stop that waits, woken once no job runs.
  std::shared_ptr<Waker> idle;
};

Threads::Threads(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)), shared_(std::make_shared<Shared>()) {}

Threads::~Threads() {
  stop_.raise();
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wait();
}

std::expected<void, NotStarted> Threads::start(Job job) {
  std::lock_guard lock(mutex_);
  if (stopped_) return std::unexpected(NotStarted{NotStarted::Kind::stopped, "the jobs have been stopped"});
  // Threads of jobs that have ended are joined as new ones start.
  std::erase_if(threads_, [](Held& each) {
    if (!each.ended->load()) return false;
    each.thread.join();
    return true;
  });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard counting(shared_->lock);
    ++shared_->running;
  }
  try {
    threads_.push_back(Held{std::thread([job = std::move(job), stop = stop_, shared = shared_, ended]() mutable {
                              try {
                                job(stop);
                              } catch (const std::exception& e) {
                                log::target("corvane::async").error("a job on a thread of its own failed err={}",
                                                                    e.what());
                              } catch (...) {
                                log::target("corvane::async").error("a job on a thread of its own failed");
                              }
                              // What the job held goes before it counts as ended.
                              job = nullptr;
                              std::shared_ptr<Waker> idle;
                              {
                                // Marked ended with the count lowered, so that a stop the last
                                // job woke never finds another one still unmarked.
                                std::lock_guard counting(shared->lock);
                                ended->store(true);
                                if (--shared->running == 0) idle = std::move(shared->idle);
                              }
                              if (idle) idle->wake();
                            }),
                            ended});
  } catch (const std::system_error& e) {
    std::lock_guard counting(shared_->lock);
    --shared_->running;
    return std::unexpected(NotStarted{NotStarted::Kind::no_thread, std::string("no thread could be started: ") + e.what()});
  }
  ++started_;
  return {};
}

bool Threads::stop(Clock::Duration bound) {
  stop_.raise();
  std::vector<Held> held;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    held.swap(threads_);
  }
  auto idle = std::make_shared<Waker>();
  bool waiting = false;
  {
    std::lock_guard counting(shared_->lock);
    waiting = shared_->running > 0;
    if (waiting) shared_->idle = idle;
  }
  if (waiting) clock_->wait_for(bound, *idle);
  bool all = true;
  for (auto& each : held) {
    if (each.ended->load() && each.thread.get_id() != std::this_thread::get_id()) {
      each.thread.join();
    } else {
      all = false;
      each.thread.detach();
    }
  }
  return all;
}

std::size_t Threads::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::size_t Threads::running() const {
  std::lock_guard counting(shared_->lock);
  return shared_->running;
}

void Threads::wait() {
  std::vector<Held> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(threads_);
  }
  for (auto& each : held) {
    // A job that let go of the last hold on its runner ends here, on its own
    // thread: it is left to finish.
    if (each.thread.get_id() == std::this_thread::get_id()) {
      each.thread.detach();
    } else {
      each.thread.join();
    }
  }
}

}  // namespace corvane::async
