// Running an event loop on the calling thread, polling a while before it
// sleeps when work has lately come soon after the loop went idle.
//
// A thread that sleeps in the kernel and is woken again costs both sides a
// good deal more than the work of a small request (on a virtual machine each
// wake-up is an interrupt between processors), and an answer followed soon by
// the next request pays it twice per exchange. Each loop learns how long to
// poll from the gaps it sees, as an idle processor's polling governor does:
// the time grows while work keeps arriving within the longest poll and
// shrinks while it does not, so a loop that sees only sparse events (an idle
// host's timers) does not poll at all. `Pollers` caps how many loops sharing
// it poll at once; the others sleep at once. Safe on any thread: each loop is
// run by one thread, `Pollers` may be shared by all.
#pragma once

#include <atomic>
#include <chrono>

namespace boost::asio {
class io_context;
}

namespace corvane::async {

// How long a loop polls before it sleeps, learned from the gaps before its
// work: `next` after a gap of `gap`, which came while polling if `caught`.
struct PollTime {
  static constexpr std::chrono::microseconds kFirst{25};
  static constexpr std::chrono::microseconds kLongest{200};

  std::chrono::microseconds now{0};

  void next(std::chrono::nanoseconds gap, bool caught);
};

// The loops that may poll at once.
class Pollers {
 public:
  explicit Pollers(int most) : most_(most) {}
  Pollers(const Pollers&) = delete;
  Pollers& operator=(const Pollers&) = delete;

  // True when the caller may poll now; then it calls `leave` once done.
  bool enter();
  void leave();

 private:
  const int most_;
  std::atomic<int> polling_{0};
};

// Runs `loop` until it is stopped or runs out of work, as `run()` does,
// polling between its work as above.
void run_polling(boost::asio::io_context& loop, Pollers& pollers);

}  // namespace corvane::async
