#include "corvane/async/event_loop.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "corvane/async/limits.hpp"
#include "corvane/log/log.hpp"

namespace corvane::async {

void PollTime::next(std::chrono::nanoseconds gap, bool caught) {
  using std::chrono::microseconds;
  if (caught) {
    // Work that came late in the poll might have missed a little shorter one.
    if (gap * 2 > now) now = std::min(longest, now * 2);
    return;
  }
  if (gap <= longest) {
    // A longer poll would have caught it.
    now = now.count() == 0 ? kFirst : std::min(longest, now * 2);
  } else {
    now = now / 2;
    if (now < kFirst) now = microseconds{0};
  }
}

bool Pollers::enter() {
  if (polling_.fetch_add(1, std::memory_order_relaxed) < most_) return true;
  polling_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void Pollers::leave() { polling_.fetch_sub(1, std::memory_order_relaxed); }

bool Pollers::enter_awaiting() {
  if (awaiting_.fetch_add(1, std::memory_order_relaxed) < most_awaiting_) return true;
  awaiting_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void Pollers::leave_awaiting() { awaiting_.fetch_sub(1, std::memory_order_relaxed); }

namespace {

// The tasks of the loop this thread runs that await a hand-back; shared with
// them, as a task's frame may outlive the loop's run.
thread_local std::shared_ptr<std::atomic<int>> awaiting_here;

// A poll's turn given back however the poll ends, a handler's throw included.
template <class Give>
struct Leave {
  Give give;
  ~Leave() { give(); }
};

}  // namespace

AwaitingHandBack::AwaitingHandBack() : waiting_(awaiting_here) {
  if (waiting_ != nullptr) waiting_->fetch_add(1, std::memory_order_relaxed);
}

AwaitingHandBack::~AwaitingHandBack() {
  if (waiting_ != nullptr) waiting_->fetch_sub(1, std::memory_order_relaxed);
}

void run_polling(boost::asio::io_context& loop, Pollers& pollers) {
  using clock = std::chrono::steady_clock;
  awaiting_here = std::make_shared<std::atomic<int>>(0);
  const auto held = awaiting_here;
  auto& awaiting = *held;
  struct Unmark {
    ~Unmark() { awaiting_here.reset(); }
  } unmark;
  PollTime poll;
  PollTime handed{AwaitingHandBack::kLongest, AwaitingHandBack::kLongest};
  const auto spin = [&] {
    while (!loop.stopped()) {
      // What is ready runs without a wait in between.
      while (loop.poll() > 0) {
      }
      if (loop.stopped()) return;
      const auto idle = clock::now();
      // A hand-back on its way finds the loop awake. Only the gaps until a
      // hand-back teach how long to poll for one: a hand-back drops its mark.
      const int marks = awaiting.load(std::memory_order_relaxed);
      if (marks > 0 && handed.now.count() > 0 && pollers.enter_awaiting()) {
        const auto until = idle + handed.now;
        bool caught = false;
        {
          const Leave leave{[&] { pollers.leave_awaiting(); }};
          do {
            caught = loop.poll() > 0;
            if (!caught) std::this_thread::yield();
          } while (!caught && !loop.stopped() && awaiting.load(std::memory_order_relaxed) == marks &&
                   clock::now() < until);
        }
        if (awaiting.load(std::memory_order_relaxed) < marks) {
          handed.next(clock::now() - idle, true);
          continue;
        }
        if (caught) continue;
        if (loop.stopped()) return;
      }
      if (poll.now.count() > 0 && pollers.enter()) {
        bool caught = false;
        const auto until = idle + poll.now;
        {
          const Leave leave{[&] { pollers.leave(); }};
          do {
            caught = loop.poll() > 0;
            // A thread waiting for this processor, perhaps the very peer whose
            // next request is awaited, goes first.
            if (!caught) std::this_thread::yield();
          } while (!caught && !loop.stopped() && clock::now() < until);
        }
        if (caught) {
          poll.next(clock::now() - idle, true);
          continue;
        }
        if (loop.stopped()) return;
      }
      // The one handler the wait ends with is counted into the gap; it is
      // short beside the gaps that matter.
      if (loop.run_one() == 0) return;
      const auto gap = clock::now() - idle;
      poll.next(gap, false);
      if (marks > 0 && awaiting.load(std::memory_order_relaxed) < marks) handed.next(gap, false);
    }
  };
  // A handler that throws ends only itself: the loop's other work goes on,
  // as a detached task's failure ends only that task. Left to escape, it
  // would end the process (a loop of its own thread) or the caller's run.
  while (true) {
    try {
      spin();
      return;
    } catch (const std::exception& e) {
      const auto lack = lack_of(e);
      log::target("corvane::async").error("a handler on an event loop failed err={}{}", e.what(),
                                          lack ? "; " + refused_for_now(*lack) : std::string());
    } catch (...) {
      log::target("corvane::async").error("a handler on an event loop failed");
    }
  }
}

}  // namespace corvane::async
