// The tavix event watch: a thread that keeps one subscription to tavix's
// event stream open and hands what its lines mean to the bridge's watcher.
// It asks for agents detected in any pane, panes that close, and status
// changes of the watched panes only; when the watched set changes or the
// stream ends it subscribes again, and while tavix cannot be reached it tries
// again after a pause that grows from 250 ms to 5 s.
//
// `Watch` is the state the bridge shares with its watch threads; every member
// is safe from any thread. No lock is held while connecting, reading or
// calling the watcher, and no operation holds both locks at once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/bridge_tavix/client.hpp"
#include "corvane/json/value.hpp"
#include "corvane/protocol/bridge.hpp"

namespace corvane::bridge_tavix {

// The first pause after a failed subscription, and the longest.
inline constexpr std::chrono::milliseconds first_pause{250};
inline constexpr std::chrono::milliseconds longest_pause{5000};
// How long tavix has to answer a subscription.
inline constexpr std::chrono::milliseconds subscribe_limit{10'000};

// How a watch thread waits between two subscriptions: real time for the
// bridge, a clock the test moves in tests. Safe from any thread.
class Pacer {
 public:
  virtual ~Pacer() = default;
  // Returns once `length` has passed, or at once after `wake`.
  virtual void pause(std::chrono::milliseconds length) = 0;
  // Ends the pause in progress, and every later one at once: the watch is
  // stopping.
  virtual void wake() = 0;
};

// Pauses in real time.
std::shared_ptr<Pacer> real_time_pacer();

class Watch {
 public:
  explicit Watch(std::shared_ptr<Pacer> pacer = real_time_pacer());
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Makes the handles the watched set. When that changes it, the current
  // subscription is cut, so the thread subscribes again with the new set at
  // once. Never fails.
  void watch_sessions(const std::vector<protocol::SessionHandle>& handles);
  // Ends every thread of this watch: no event reaches a watcher afterwards,
  // a reading thread ends at once and a pausing one when woken.
  void stop();
  bool stopped() const { return stopped_.load(); }

  // ---- For the watch thread ----

  // A copy of the watched set; lowers the changed flag.
  std::set<std::string> take_handles();
  // Lowers the changed flag and says whether it was raised.
  bool take_changed() { return changed_.exchange(false); }
  // Holds a handle of the subscription that has just started, so that it can
  // be cut from outside. When the watched set changed, or the watch stopped,
  // since the thread copied the set, cuts it at once: the thread then
  // subscribes again (or ends) instead of following an outdated set.
  void hold(std::optional<Connection> stream);
  // Closes the held handle, if any, and holds nothing.
  void let_go();
  Pacer& pacer() { return *pacer_; }

 private:
  void cut();

  std::mutex stream_mutex_;
  std::optional<Connection> stream_;  // guarded by stream_mutex_
  std::mutex handles_mutex_;
  std::set<std::string> handles_;  // guarded by handles_mutex_
  std::atomic<bool> changed_{false};
  std::atomic<bool> stopped_{false};
  const std::shared_ptr<Pacer> pacer_;
};

// The state an agent status stands for: "working", "blocked", "idle" and
// "done" (idle); anything else, or none, is unknown.
protocol::AgentState agent_state(const json::Value* status);

// The subscription request line, "\n" included, for the watched panes.
std::string subscription_request(const std::set<std::string>& handles);

// What one event line means, for a subscription made with `watched`; none for
// events the bridge does not follow.
std::optional<protocol::BridgeEvent> event_of(const json::Value& line, const std::set<std::string>& watched);

// The watch thread's body: subscribes, follows, pauses, subscribes again,
// until the watch stops.
void run_watch(Client client, std::shared_ptr<Watch> watch, protocol::Bridge::Watcher watcher);

// Starts a thread named "tavix-watch" running `run_watch`; it is not joined.
// A thread that cannot be started ends the process.
void start_watch_thread(Client client, std::shared_ptr<Watch> watch, protocol::Bridge::Watcher watcher);

}  // namespace corvane::bridge_tavix
