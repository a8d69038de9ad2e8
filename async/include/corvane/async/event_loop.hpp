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
#include <memory>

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
  std::chrono::microseconds longest = kLongest;

  void next(std::chrono::nanoseconds gap, bool caught);
};

// The loops that may poll at once.
class Pollers {
 public:
  // At most `most` loops poll from what they learned, and at most
  // `awaiting` besides while a hand-back is on its way to them.
  explicit Pollers(int most, int awaiting = 0) : most_(most), most_awaiting_(awaiting) {}
  Pollers(const Pollers&) = delete;
  Pollers& operator=(const Pollers&) = delete;

  // True when the caller may poll now; then it calls `leave` once done.
  bool enter();
  void leave();
  // The same for a loop awaiting a hand-back.
  bool enter_awaiting();
  void leave_awaiting();

 private:
  const int most_;
  const int most_awaiting_;
  std::atomic<int> polling_{0};
  std::atomic<int> awaiting_{0};
};

// Runs `loop` until it is stopped or runs out of work, as `run()` does,
// polling between its work as above.
void run_polling(boost::asio::io_context& loop, Pollers& pollers);

// Held by a task on a loop run by `run_polling` while it waits for another
// thread to hand it back work shortly (its turn of a lock another loop runs):
// the loop then polls instead of sleeping, whatever the cap of `Pollers`, so
// that the hand-back finds it awake. How long it polls is learned as above,
// from how soon the hand-backs came, starting from `kLongest`: a loop whose
// hand-backs come later than that (a long line for the lock) soon sleeps at
// once again. Made and dropped on any thread; it marks only the loop of the
// thread that made it, and nothing on a thread that runs no such loop.
class AwaitingHandBack {
 public:
  static constexpr std::chrono::microseconds kLongest{300};

  AwaitingHandBack();
  ~AwaitingHandBack();
  AwaitingHandBack(const AwaitingHandBack&) = delete;
  AwaitingHandBack& operator=(const AwaitingHandBack&) = delete;

 private:
  std::shared_ptr<std::atomic<int>> waiting_;
};

}  // namespace corvane::async
