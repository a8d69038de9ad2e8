// `Sessions`: the agent sessions as the hub records them: their states (the
// door's coarse reading for sessions that report nothing about themselves,
// from their requests in flight), the projects each is filed into by its
// folder, the commands it offers, the agent events runtimes report of it, and
// its record told to every client.
//
// One per hub, made with it and living as long as it (`Hub::sessions`); not
// copyable. Safe on any thread: the door's map has its own mutex, held for one
// map operation and never while waiting; it may be taken while the host lock
// is held, never the reverse.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane/core/error.hpp"
#include "corvane/host/locked.hpp"
#include "corvane/protocol/agent.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/message.hpp"
#include "corvane/protocol/time.hpp"

namespace corvane::host_core {
class Host;
struct Effects;
}  // namespace corvane::host_core

namespace corvane::host {

class Hub;

// The door's count of one session's agent requests in flight, and of those
// that wait for a person's answer.
struct Doing {
  std::uint64_t calls = 0;
  std::uint64_t asks = 0;
  friend bool operator==(const Doing&, const Doing&) = default;
};

class Sessions {
 public:
  // `hub` owns the service and outlives it.
  explicit Sessions(Hub& hub) : hub_(hub) {}
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // The state the door derives for the session: none without an entry,
  // blocked while it asks, working while it calls, else idle.
  std::optional<protocol::AgentState> door_reading(const protocol::SessionId& session) const;
  // Records the door's reading as the session's state, unless a bridge, a
  // bridge listing or the runtime's own turn events keep its state.
  boost::asio::awaitable<void> settle_door(protocol::SessionId session);
  // The same with the host lock held; what changed goes into `effects`.
  void settle_door_holding(host_core::Host& host, host_core::Effects& effects, const protocol::SessionId& session);
  // Sets the session's recorded state; true when it changed.
  boost::asio::awaitable<bool> set_state(protocol::SessionId session, std::optional<protocol::AgentState> state);

  // Files the session by its folder into projects; its new record when its
  // repository or projects changed (saved, not published).
  boost::asio::awaitable<std::optional<protocol::SessionInfo>> refile(protocol::SessionId session,
                                                                      std::string directory);
  // Refiles every session that has an origin folder, publishing each change.
  boost::asio::awaitable<void> refile_all();

  // Once at start, before anything is served: ends the sessions whose
  // transport ended with the process that ran the host before. Those are the
  // sessions of the host's own MCP endpoint, the sessions a bridge of this
  // computer listed that none of them lists now (a refresh comes first), and
  // the records an agent of such a session made for itself through its own
  // hooks, from the folder cut for its start: their end is recorded in every
  // project that shows them connected or in a turn, and in the ledger, so
  // that neither greets them as running.
  boost::asio::awaitable<void> end_sessions_of_the_last_run();

  // Records a runtime's event of the session in the projects it concerns and
  // notes it in the ledger, then publishes the session's record. Answers that
  // record, or none when every project had recorded the batch already (then
  // nothing is published). A session that starts from a folder is filed into
  // projects, attached to the binding a start prepared the folder for, and,
  // on a host with bridges of its own, the bridges' sessions are refreshed;
  // its record is published as it stands after all that.
  boost::asio::awaitable<core::StoreResult<std::optional<protocol::SessionInfo>>> record_agent_event(
      protocol::SessionId session, protocol::RuntimeId runtime, std::optional<protocol::ProjectId> project,
      protocol::AgentEventKind kind, std::optional<protocol::BatchId> batch, std::optional<protocol::Timestamp> at);
  // Records the commands a session offers (creating its record with that
  // runtime when unknown), saves the ledger and publishes the record.
  boost::asio::awaitable<void> set_commands(protocol::SessionId session, std::string runtime,
                                            std::vector<protocol::RuntimeCommand> commands);
  // Publishes the session's record as it stands, and answers it; none for a
  // session the ledger does not know. Every record is published under the
  // host lock that saw it: told after the lock is free, two changes of one
  // session could reach the clients in the other order and leave them
  // showing the older.
  boost::asio::awaitable<std::optional<protocol::SessionInfo>> tell(protocol::SessionId session);

  // Agent requests in flight per session (see `AtTheDoor`).
  Locked<std::map<protocol::SessionId, Doing>> door;

 private:
  // Attaches the session to the binding whose start cut the folder it
  // announced from, when the spawn ledger records one; failures are logged.
  boost::asio::awaitable<void> attach_spawned(protocol::SessionId session, std::string origin);

  Hub& hub_;
};

// A guard an agent request holds while it is served, so the hub can derive a
// state for sessions that report nothing about themselves (see
// `Sessions::settle_door`): its arrival and its drop each settle the
// session's state from the door. Dropping it never waits: the settle runs as
// a task of its own on the executor the guard arrived on. A caller that holds
// the host lock anyway arrives and leaves under it instead, so that the door
// costs no turn of the lock of its own. Owned by the request's task; not
// copyable; moving it hands the request over.
class AtTheDoor {
 public:
  // Counts the request in and settles the session's state.
  static boost::asio::awaitable<AtTheDoor> arrive(std::shared_ptr<Hub> hub, protocol::SessionId session, bool asking);
  // The same for a caller that holds the host lock: the settle goes into
  // `effects`, for the caller's own `Hub::settle`. A dropped guard settles on
  // `executor`.
  static AtTheDoor arrive_holding(std::shared_ptr<Hub> hub, host_core::Host& host, host_core::Effects& effects,
                                  protocol::SessionId session, bool asking, boost::asio::any_io_executor executor);
  // Ends the call now, with the host lock held: the settle goes into
  // `effects`; the guard then holds nothing and its drop does nothing more.
  void leave_holding(host_core::Host& host, host_core::Effects& effects);

  AtTheDoor(AtTheDoor&& other) noexcept;
  AtTheDoor& operator=(AtTheDoor&&) = delete;
  AtTheDoor(const AtTheDoor&) = delete;
  ~AtTheDoor();

 private:
  AtTheDoor(std::shared_ptr<Hub> hub, protocol::SessionId session, bool asking, boost::asio::any_io_executor executor);

  // Takes the request's count off the session's door entry.
  void count_out();

  std::shared_ptr<Hub> hub_;  // null once moved from or left
  protocol::SessionId session_;
  bool asking_;
  boost::asio::any_io_executor executor_;
};

}  // namespace corvane::host
