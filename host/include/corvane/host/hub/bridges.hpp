// `Bridges`: the bridges through which the hub reaches terminal and agent
// sessions, this computer's own and those of plugged machines: which
// runtimes the own bridges can start and through which, which session each
// bridge drives under which handle (the handle map, rebuilt by a refresh from
// what every bridge lists), the bridges' probes, and the bridge watch, which
// folds every bridge's reports in one at a time.
//
// Bridges are only asked their name and whether they can start a runtime
// outside the blocking pool; everything else may block, so it runs there.
//
// One per hub, made with it and living as long as it (`Hub::bridges`); not
// copyable. Safe on any thread: the handle map and the kept answers have a
// mutex each, held for one map operation; the handle map's is released before
// the host lock is requested.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/async/channel.hpp"
#include "corvane/async/mutex.hpp"
#include "corvane/host/locked.hpp"
#include "corvane/host/spawn_ledger.hpp"
#include "corvane/host_core/machine.hpp"
#include "corvane/protocol/bridge.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/message.hpp"

namespace corvane::host::adapters {
class Registry;
}

namespace corvane::host {

class Hub;

// A bridge's event as it reaches the hub: which bridge, and what it reported.
using BridgeReport = std::pair<host_core::BridgeKey, protocol::BridgeEvent>;

// A runtime this host's own bridges can start, as they answered: the runtime
// as clients are told it, and the numbers of the bridges that can, in order.
struct StartableRuntime {
  protocol::RuntimeInfo info;
  std::vector<std::size_t> bridges;
};

// What a greeting tells of this computer's bridges, from one look at them.
struct BridgesLook {
  std::vector<protocol::BridgeInfo> bridges;  // the first one's `available` is whether sessions can start
  std::vector<protocol::RuntimeInfo> runtimes;  // as `ask_startable_runtimes`
};

class Bridges {
 public:
  // `hub` owns the service and outlives it; `own` are this computer's bridges
  // (position i is bridge number i of "mch_host"), asked now which runtimes
  // they can start, on the thread that makes the hub.
  Bridges(Hub& hub, std::vector<std::shared_ptr<protocol::Bridge>> own);
  Bridges(const Bridges&) = delete;
  Bridges& operator=(const Bridges&) = delete;

  // This computer's bridges; position i is bridge number i of "mch_host".
  const std::vector<std::shared_ptr<protocol::Bridge>>& own() const { return own_; }

  // The runtimes this host's own bridges can start, in registry order, as
  // they answered when last asked: when the hub was made, at every greeting
  // and at every start. Never blocks: asking a bridge may read files or reach
  // another program.
  std::vector<protocol::RuntimeInfo> startable_runtimes() const;
  // Asks the own bridges again, on the blocking pool, which runtimes they can
  // start; keeps the answer for `startable_runtimes` and `choose` and returns
  // it. When the asking did not finish, the answer kept before.
  boost::asio::awaitable<std::vector<protocol::RuntimeInfo>> ask_startable_runtimes();
  // The bridge to start the runtime with: the wanted one, else the remembered
  // one, else the first that can, as the bridges last answered (see
  // `startable_runtimes`); its number and the bridge, or why none.
  std::expected<std::pair<std::size_t, std::shared_ptr<protocol::Bridge>>, SpawnError> choose(
      const std::optional<std::string>& wanted, const std::optional<std::string>& remembered,
      const protocol::RuntimeId& runtime) const;
  // The word sessions of the runtime are recorded under.
  std::string runtime_word(const protocol::RuntimeId& runtime) const;

  // For a greeting, in one job on the blocking pool: each bridge probed
  // once, in turn (the first one's answer is also whether sessions can be
  // started), then asked again what it can start, which is
  // kept as `ask_startable_runtimes` keeps it. A probe that dies counts as
  // not answering; a job that does not finish tells every bridge as not
  // answering and the runtimes as last answered.
  boost::asio::awaitable<BridgesLook> look();

  // The bridge the key names, if its machine is reachable and has it.
  std::shared_ptr<protocol::Bridge> bridge_at(const host_core::BridgeKey& key) const;
  // Whether a bridge tracks the session (the handle map holds it).
  bool answers_for(const protocol::SessionId& session) const;
  // The session tied to exactly this bridge and handle.
  std::optional<protocol::SessionId> session_of_handle(const host_core::BridgeKey& key,
                                                       const protocol::SessionHandle& handle) const;

  // Lists every bridge of every reachable machine, one at a time on the
  // blocking pool; replaces the handle map with what they list (a session
  // tied to a handle that is listed without its session keeps its tie); tells
  // the session ledger who is listed and who is gone (saved at most once);
  // files new sessions with a folder into projects; records the listed states
  // and publishes each changed session. Refreshes take turns. Does nothing
  // when no reachable machine has a bridge.
  boost::asio::awaitable<void> refresh_sessions();

  // The bridge watch, for the life of the host: takes the bridge-event
  // inbox (a second watch ends at once), subscribes every own bridge, runs
  // one refresh, then folds each reported event in, one at a time.
  boost::asio::awaitable<void> run_watch();
  // Folds one reported event in: a state, a session gone or seen, commands,
  // or an agent event.
  boost::asio::awaitable<void> fold_event(host_core::BridgeKey key, protocol::BridgeEvent event);

  // Which bridge, and which handle inside it, drives each bridged session.
  Locked<std::map<protocol::SessionId, std::pair<host_core::BridgeKey, protocol::SessionHandle>>> handles;
  // Cloned into every bridge's watch callback, and into every plugged
  // machine's reader.
  const async::Sender<BridgeReport> events;

 private:
  Bridges(Hub& hub, std::vector<std::shared_ptr<protocol::Bridge>> own,
          std::pair<async::Sender<BridgeReport>, async::Receiver<BridgeReport>> channel);

  // The runtimes of `adapters` that `bridges` can start, asking each bridge
  // now: blocking.
  static std::vector<StartableRuntime> ask(const adapters::Registry& adapters,
                                           const std::vector<std::shared_ptr<protocol::Bridge>>& bridges);
  // Keeps what the bridges answered they can start, or, when the asking did
  // not finish, warns with `failure` and keeps their last answer; the
  // runtimes kept.
  std::vector<protocol::RuntimeInfo> keep_startable(std::optional<std::vector<StartableRuntime>> asked,
                                                    std::string_view failure);

  Hub& hub_;
  const std::vector<std::shared_ptr<protocol::Bridge>> own_;
  // The receiving end, until the bridge watch takes it.
  async::Guarded<std::optional<async::Receiver<BridgeReport>>> inbox_;
  // The own bridges' last answer: what `startable_runtimes` tells.
  Locked<std::vector<StartableRuntime>> startable_;
  // Session refreshes take turns under it.
  async::Mutex refreshing_;
};

}  // namespace corvane::host
