// `Starts`: runtime sessions started from a canvas through one of this
// computer's bridges, and the spawn ledger that remembers each start (the
// directory it cut, the binding it was for, the runtime and bridge chosen).
//
// One per hub, made with it and living as long as it (`Hub::starts`); not
// copyable. Safe on any thread; starts for one canvas take turns, and their
// slow parts run on the hub's blocking pool, none while a hub lock is held.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "corvane/async/mutex.hpp"
#include "corvane/host/locked.hpp"
#include "corvane/host/spawn_ledger.hpp"
#include "corvane/protocol/bridge.hpp"
#include "corvane/protocol/ids.hpp"

namespace corvane::host {

class Hub;

class Starts {
 public:
  // `hub` owns the service and outlives it.
  explicit Starts(Hub& hub) : hub_(hub) {}
  Starts(const Starts&) = delete;
  Starts& operator=(const Starts&) = delete;

  // Starts a runtime session for a binding of the canvas through one of this
  // computer's bridges: settles the runtime and the bridge, probes it, checks
  // the binding, cuts (and records) a directory when the binding has none,
  // registers the runtime's integration, starts, records the start in the
  // spawn ledger as one write, ties the started session, and refreshes.
  // Starts for one canvas take turns. A start that fails takes back the
  // directory it cut and its record. The environment given to the bridge
  // holds the host token, which no log line or error text shows.
  boost::asio::awaitable<std::expected<void, SpawnError>> spawn_session(
      protocol::ProjectId project, protocol::ObjectId canvas, std::optional<protocol::BindingId> binding,
      std::optional<std::string> bridge_name, std::optional<protocol::RuntimeId> runtime);

  // The spawn ledger, read on the blocking pool; empty when the read did not
  // finish.
  boost::asio::awaitable<SpawnLedger> spawn_ledger();
  // The spawn ledger's remembered runtime per project, read on the blocking
  // pool; none when the read did not finish.
  boost::asio::awaitable<std::map<protocol::ProjectId, protocol::RuntimeId>> spawn_runtimes();

 private:
  // The steps of a start from the binding check on, with the canvas's turn
  // held.
  boost::asio::awaitable<std::expected<void, SpawnError>> start_held(
      protocol::ProjectId project, protocol::ObjectId canvas, std::optional<protocol::BindingId> binding,
      protocol::RuntimeId runtime, std::size_t number, std::shared_ptr<protocol::Bridge> bridge);

  Hub& hub_;
  // One start at a time per canvas: (project, canvas) to its turn.
  Locked<std::map<std::pair<protocol::ProjectId, protocol::ObjectId>, std::shared_ptr<async::Mutex>>> turns_;
};

}  // namespace corvane::host
