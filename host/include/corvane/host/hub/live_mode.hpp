// `LiveMode`: whether a person's edits made without asking reach the agents
// on their own, and the loop that, once the person has paused, queues them as
// one intent per project spoken through the client "live".
//
// One per hub, made with it and living as long as it (`Hub::live_mode`); not
// copyable. Safe on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "corvane/async/notify.hpp"

namespace corvane::host {

class Hub;

// The pause in a person's edits after which live mode queues them.
inline constexpr std::chrono::milliseconds kLiveQuiet{800};

class LiveMode {
 public:
  // `hub` owns the service and outlives it. Off at first.
  explicit LiveMode(Hub& hub) : hub_(hub) {}
  LiveMode(const LiveMode&) = delete;
  LiveMode& operator=(const LiveMode&) = delete;

  // Stores the flag, tells every client, and wakes the loop when turned on.
  void set(bool on);
  bool on() const { return enabled.load(); }
  // How many messages the hub published, and the flag, read together: a
  // change of the flag is stored and told either before both or after both.
  std::pair<std::uint64_t, bool> told_with_flag();
  // Wakes the loop (one stored wake at most) while live mode is on. While it
  // is off the edits only wait: turning it on wakes the loop for them, and
  // the quiet period counts from then, as it would from the later of the two
  // wake-ups, so an edit costs no wake-up and no timer of a loop that would
  // queue nothing.
  void note_human_edits() {
    if (on()) wake.notify();
  }

  // The loop, for the life of the host: waits for a wake-up, then for 800 ms
  // on the hub's clock without one, and, when live mode is on, queues one
  // intent of the person's pending edits per project that has some.
  boost::asio::awaitable<void> run();

  // Wakes the loop.
  async::Notify wake;
  // Whether live mode is on; off at first. `set` stores it and tells.
  std::atomic<bool> enabled{false};

 private:
  // One pass's queuing: an "edits" intent spoken by the client "live" for each
  // project with pending edits, to the sole binding of its default canvas.
  boost::asio::awaitable<void> queue_edits();

  Hub& hub_;
  // A change of the flag is stored and told in one step: two told apart
  // could leave the clients showing the one stored first. A greeting reads
  // the flag and the broadcast's count under it too.
  std::mutex turn_;
};

}  // namespace corvane::host
