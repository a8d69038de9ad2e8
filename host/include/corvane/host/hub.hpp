// `Hub`: the one shared object of a running host. It holds the host core behind
// the single host lock, broadcasts server messages to every subscriber, follows
// each change up, and keeps the small maps that tie agent sessions to bridges,
// machines and requests in flight.
//
// Built once per process by `Hub::with_bridges` and shared by `shared_ptr`;
// never copied. Safe on any thread. Lock rules: the host lock (`host`) is the
// only lock held across a wait, and it is held for exactly one host-core call
// and its `settle` (or for the calls of one grouped turn, see `grouped`); every plain mutex (`handles`, `repositories`, `plugged`,
// `door`) is held for one map operation and never while waiting. The door's
// mutex may be taken while the host lock is held, never the reverse; the
// handle map's is released before the host lock is requested.
//
// The operations live in one source file per concern, under src/hub/:
// hub.cpp (construction, broadcast, settle, runtime integration), apply.cpp
// (applying operations, queuing intents, grouped changes and their shared
// commits), follow.cpp (follow-up and refiling), bridges.cpp (bridges and
// runtimes), door.cpp (agent door and session state, with the `AtTheDoor`
// guard of door.hpp), deliver.cpp (delivery to idle sessions), places.cpp and
// machines.cpp, projects.cpp (creating projects), refresh.cpp (session
// refresh), agent_events.cpp (agent events and spawned sessions),
// bridge_watch.cpp (the bridge watch), start.cpp (starting sessions, probes);
// and the hub's services, each with its header in corvane/host/hub/ and its
// source named as its header: blobs, the first run, live mode, moves, folder
// views, the file watch, transcripts and the greeting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvane/async/blocking.hpp"
#include "corvane/async/broadcast.hpp"
#include "corvane/async/channel.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/async/event_loop.hpp"
#include "corvane/async/frames.hpp"
#include "corvane/async/mutex.hpp"
#include "corvane/async/notify.hpp"
#include "corvane/folder/git.hpp"
#include "corvane/host/adapter_registry.hpp"
#include "corvane/host/config.hpp"
#include "corvane/host/connect.hpp"
#include "corvane/host/ledger_writer.hpp"
#include "corvane/host/locked.hpp"
#include "corvane/host/published.hpp"
#include "corvane/host/spawn_ledger.hpp"
#include "corvane/host_core/host.hpp"
#include "corvane/host_core/machine.hpp"
#include "corvane/host_core/membership.hpp"
#include "corvane/host_core/welcome.hpp"
#include "corvane/plug/wire.hpp"

namespace corvane::host {

class Blobs;
class FileWatch;
class FirstRun;
class FolderViews;
class Greeting;
class LiveMode;
class Moves;
class Transcripts;

using host_core::BridgeKey;
using protocol::Actor;
using protocol::AgentState;
using protocol::ServerMessage;
using protocol::SessionHandle;
using protocol::SessionId;

// The capacity of the broadcast channel: a subscriber further behind loses the
// oldest messages and is told how many.
inline constexpr std::size_t kBroadcastCapacity = 256;

// A bridge's event as it reaches the hub: which bridge, and what it reported.
using BridgeReport = std::pair<BridgeKey, protocol::BridgeEvent>;

// A project creation's failure: a store failure, or a path that is not a
// folder of this computer.
struct CreateProjectError {
  std::variant<core::StoreError, std::string> reason;  // the store's error, or the trimmed path

  std::string message() const;
};

// The door's count of one session's agent requests in flight, and of those
// that wait for a person's answer.
struct Doing {
  std::uint64_t calls = 0;
  std::uint64_t asks = 0;
  friend bool operator==(const Doing&, const Doing&) = default;
};

// Holds one store's event log open across the calls of a grouped turn (see
// `Hub::grouped`): a call names the project it is about to write through.
class LogHold {
 public:
  virtual void enter(const protocol::ProjectId& project) = 0;
  // Commits what is held, so the call's batch is written on its own: a batch
  // that other stores take in too (global operations) must be, since those
  // stores may write through connections of their own as they take it in.
  virtual void alone() = 0;

 protected:
  ~LogHold() = default;
};

// One call of a grouped turn, its kind of answer erased: see `Hub::grouped`.
struct GroupedCall {
  virtual ~GroupedCall() = default;
  // With the host lock held: runs the call and keeps its answer.
  virtual void run(host_core::Host& host, LogHold& hold) = 0;
  // Answers that the call's batch never reached the log, and drops what the
  // call would have published or followed up.
  virtual void lose(const core::LogError& error) = 0;

  host_core::Effects effects;
  // What the call threw, if it threw.
  std::exception_ptr failure;
  // Set once the call's batch is committed or lost.
  async::Notify done;
  // The executor of the caller, once it waits for `done`.
  boost::asio::any_io_executor executor;
};

// The grouped calls waiting for a turn, and whether a task drains them.
struct GroupedQueue {
  std::vector<std::shared_ptr<GroupedCall>> calls;
  bool draining = false;
};

// A runtime this host's own bridges can start, as they answered: the runtime
// as clients are told it, and the numbers of the bridges that can, in order.
struct StartableRuntime {
  protocol::RuntimeInfo info;
  std::vector<std::size_t> bridges;
};

// What the program that runs the host may give besides the configuration,
// stores and bridges. Every member has a working default.
struct HubParts {
  // The runtime adapters, in registry order.
  adapters::Registry adapters{{}};
  // The clock of every timer and pause of the hub; the steady clock when none.
  std::shared_ptr<async::Clock> clock;
  // Threads of the blocking pool at most.
  std::size_t blocking_threads = 64;
  // How the hub's repository look-ups start git.
  folder::git::Runner git;
};

class Hub : public std::enable_shared_from_this<Hub> {
  struct Private {};

 public:
  using HostGuard = async::Guarded<host_core::Host>::Guard;

  // Use `with_bridges`.
  Hub(Private, HostConfig config, std::vector<core::Store> stores, host_core::SessionLedger ledger,
      protocol::LogId log, std::string machine_name, std::vector<std::shared_ptr<protocol::Bridge>> bridges,
      std::shared_ptr<host_core::Machine> machine, std::pair<async::Sender<BridgeReport>, async::Receiver<BridgeReport>> channel,
      HubParts parts);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // ---- The services (each in corvane/host/hub/<name>.hpp) ----

  FolderViews& folder_views() const { return *folder_views_; }
  FileWatch& file_watch() const { return *file_watch_; }
  Blobs& blobs() const { return *blobs_; }
  Transcripts& transcripts() const { return *transcripts_; }
  Moves& moves() const { return *moves_; }
  LiveMode& live_mode() const { return *live_mode_; }
  Greeting& greeting() const { return *greeting_; }
  FirstRun& first_run() const { return *first_run_; }

  // ---- Construction, broadcast, settle (hub.cpp) ----

  // The hub over the configuration, the opened stores (in host order) and this
  // computer's bridges. Loads the session ledger; takes the first store's log
  // identity, else the data directory's (creating it), else a fresh one with a
  // warning. Starts no task. Never fails.
  static std::shared_ptr<Hub> with_bridges(HostConfig config, std::vector<core::Store> stores,
                                           std::vector<std::shared_ptr<protocol::Bridge>> bridges,
                                           HubParts parts = {});

  // Hands the message to every current subscriber; dropped when there is none.
  void publish(ServerMessage message);
  // Called right after a host-core call with the host lock still held:
  // broadcasts the messages the call queued, in order, hands the session
  // ledger's text to the ledger writer when the call changed it (a failed
  // write is a warning), and the checkpoints the call made due to the
  // blocking pool. Leaves the other
  // members of `effects` for the follow-up.
  void settle(host_core::Host& host, host_core::Effects& effects);

  // What runtime adapters need to register this host's hooks and tool server.
  protocol::AdapterContext adapter_context() const;
  // A hook that makes sure a runtime's integration is registered before a
  // session of it starts; it owns the context built now. Blocking.
  adapters::BeforeStart before_start() const;
  // What an MCP client needs to reach this host.
  ConnectFacts connect() const;

  // ---- Applying operations and queuing intents (apply.cpp) ----

  // Waits its turn for the host lock. The lock is not re-entrant: release the
  // guard before calling any other hub operation that takes it.
  boost::asio::awaitable<HostGuard> lock_host();

  // Takes the host lock, applies the batch through the host core, settles,
  // releases the lock, runs the follow-up, and answers the host core's result
  // unchanged. The follow-up runs to its end even when the caller stops
  // waiting for it.
  boost::asio::awaitable<core::StoreResult<host_core::Outcome>> apply_ops(const protocol::ProjectId& project,
                                                                          const Actor& actor,
                                                                          const std::vector<protocol::WorkspaceOp>& ops,
                                                                          std::optional<protocol::BatchId> batch);
  // The same for a person's intent with the operations it carries; an absent
  // canvas means the project's default one.
  boost::asio::awaitable<core::StoreResult<host_core::Outcome>> queue_intent(
      const protocol::ProjectId& project, const Actor& actor, std::optional<protocol::ObjectId> canvas,
      std::optional<protocol::BindingId> binding, const std::vector<protocol::ObjectId>& references,
      const std::vector<protocol::ObjectKind>& wanted, protocol::IntentPayload payload,
      const std::vector<protocol::WorkspaceOp>& ops, std::optional<protocol::BatchId> batch);

  // The sequence of every change: takes the host lock, runs
  // `call(host, effects)` with a fresh effects record, settles it (also when
  // the call failed), releases the lock, runs the follow-up, and answers what
  // the call answered. `call` must not wait, and touches only the host and
  // what it captures: it waits in the lock's line as work, which the task that
  // passes the lock on runs on its own thread (`async::Mutex::run`), so calls
  // queued behind each other run back to back. Name the call before awaiting
  // (g++ 12 destroys a lambda written inside a `co_await` expression twice):
  //     auto undo = [&](host_core::Host& host, host_core::Effects& effects) { ... };
  //     auto result = co_await hub->change(std::move(undo));
  template <class Call>
  boost::asio::awaitable<std::invoke_result_t<Call&, host_core::Host&, host_core::Effects&>> change(Call call);
  // A change that writes at most one batch, through one project's store,
  // committed together with the batches of the changes queued beside it:
  // every call waiting when the host lock comes free runs in that one turn,
  // back to back, and the batches they write through one store (until a call
  // writes through another) share one transaction, each in a savepoint of its
  // own, so a refused batch leaves the others whole. One commit serves them
  // all. Each call's messages go out in order, and its caller gets the answer
  // and then the follow-up, only once its batch is committed. When a commit
  // fails, every call of that transaction answers `lost(error)` instead,
  // nothing of theirs is published, and every store is read back from the file
  // before the next call runs. `call(host, effects, hold)` must call
  // `hold.enter(project)` before it writes through the store of `project`
  // alone, or `hold.alone()` before any other write; it must not wait, and
  // owns what it uses: it may run after its caller stopped waiting.
  template <class Call, class Lost>
  boost::asio::awaitable<std::invoke_result_t<Call&, host_core::Host&, host_core::Effects&, LogHold&>> grouped(
      Call call, Lost lost);
  // The same without a follow-up, for calls that neither bind sessions nor
  // queue intents (agent events, transcript links, states): the effects are
  // settled and dropped.
  template <class Call>
  boost::asio::awaitable<std::invoke_result_t<Call&, host_core::Host&, host_core::Effects&>> settled(Call call);

  // Runs `follow(effects)` in a task of its own and waits for it: a caller that
  // stops waiting leaves the follow-up running to its end.
  boost::asio::awaitable<void> follow_through(host_core::Effects effects);

  // ---- Follow-up after a change (follow.cpp) ----

  // Acts on a settled effects record, after the host lock was released: wakes
  // live mode, wakes the file watch, refiles every session, links transcripts
  // and delivers to bound sessions, delivers to sessions with new intents.
  // Whatever is left of its messages is discarded.
  boost::asio::awaitable<void> follow(host_core::Effects effects);
  // Files the session by its folder into projects; its new record when its
  // repository or projects changed (saved, not published).
  boost::asio::awaitable<std::optional<protocol::SessionInfo>> refile(SessionId session, std::string directory);
  // Refiles every session that has an origin folder, publishing each change.
  boost::asio::awaitable<void> refile_all();

  // ---- Project places (places.cpp) ----

  // Every project's place, in host order: its folder read under the host lock,
  // its repository looked up outside it.
  boost::asio::awaitable<std::vector<host_core::ProjectPlace>> places();
  // The git repository root of the folder, none outside a repository; looked
  // up on the blocking pool and remembered once git has answered for the folder.
  boost::asio::awaitable<std::optional<std::filesystem::path>> repository_of(std::string folder);

  // ---- Bridges and runtimes (bridges.cpp) ----

  // The runtimes this host's own bridges can start, in registry order, as
  // they answered when last asked: when the hub was made, at every greeting
  // and at every start.
  // Never blocks: asking a bridge may read files or reach another program.
  std::vector<protocol::RuntimeInfo> startable_runtimes() const;
  // Asks the own bridges again, on the blocking pool, which runtimes they can
  // start; keeps the answer for `startable_runtimes` and `choose_bridge` and
  // returns it. When the asking did not finish, the answer kept before.
  boost::asio::awaitable<std::vector<protocol::RuntimeInfo>> ask_startable_runtimes();
  // The spawn ledger's remembered runtime per project, read on the blocking
  // pool; none when the read did not finish.
  boost::asio::awaitable<std::map<protocol::ProjectId, protocol::RuntimeId>> spawn_runtimes();
  // The spawn ledger, read on the blocking pool; empty when the read did not
  // finish.
  boost::asio::awaitable<SpawnLedger> spawn_ledger();
  // The bridge to start the runtime with: the wanted one, else the remembered
  // one, else the first that can, as the bridges last answered (see
  // `startable_runtimes`); its number and the bridge, or why none.
  std::expected<std::pair<std::size_t, std::shared_ptr<protocol::Bridge>>, SpawnError> choose_bridge(
      const std::optional<std::string>& wanted, const std::optional<std::string>& remembered,
      const protocol::RuntimeId& runtime) const;
  // The word sessions of the runtime are recorded under.
  std::string runtime_word(const protocol::RuntimeId& runtime) const;
  // The bridge the key names, if its machine is reachable and has it.
  std::shared_ptr<protocol::Bridge> bridge_at(const BridgeKey& key) const;
  // Whether a bridge tracks the session (the handle map holds it).
  bool bridge_answers_for(const SessionId& session) const;
  // The session tied to exactly this bridge and handle.
  std::optional<SessionId> session_of_handle(const BridgeKey& key, const SessionHandle& handle) const;

  // ---- Machines (machines.cpp) ----

  // This computer as a machine.
  std::shared_ptr<host_core::Machine> own_machine() const { return local_machine; }

  // None or "mch_host": this computer; else the plugged machine of that id.
  std::expected<std::shared_ptr<host_core::Machine>, std::string> machine_of(
      const std::optional<protocol::MachineId>& machine) const;
  // This computer first, then every plugged machine in id order.
  std::vector<std::shared_ptr<host_core::Machine>> reachable_machines() const;

  // ---- Agent door and session state (door.cpp) ----

  // The state the door derives for the session: none without an entry,
  // blocked while it asks, working while it calls, else idle.
  std::optional<AgentState> door_reading(const SessionId& session) const;
  // Records the door's reading as the session's state, unless a bridge, a
  // bridge listing or the runtime's own turn events keep its state.
  boost::asio::awaitable<void> settle_door(SessionId session);
  // Sets the session's recorded state; true when it changed.
  boost::asio::awaitable<bool> set_state(SessionId session, std::optional<AgentState> state);

  // ---- Delivery to idle sessions (deliver.cpp) ----

  // Hands the session's pending intents of the project to it through its
  // bridge when it is idle; returns when delivery and acknowledgement or
  // release are done, even when the caller stops waiting first. A refusal
  // releases the claim and records the state the refusal tells (a gone
  // session also leaves the handle map).
  boost::asio::awaitable<void> deliver_idle(protocol::ProjectId project, SessionId session);
  // The part of `deliver_idle` from the claim on: claim, deliver, then
  // acknowledge or release. `deliver_idle` runs it as a task of its own.
  boost::asio::awaitable<void> hand_over_claimed(protocol::ProjectId project, SessionId session,
                                                 std::shared_ptr<protocol::Bridge> bridge, SessionHandle handle,
                                                 Actor actor);
  // Records a state a bridge reports; true when it changed. A session that
  // became idle is then offered its pending intents in every project that
  // binds it, and `transcript_changed` follows.
  boost::asio::awaitable<bool> note_state(SessionId session, std::optional<AgentState> state);
  // Claims the agent's pending intents; broadcasts nothing. Quotes of
  // annotated file edits are read again on their card's machine, and the
  // batch's text is rendered again when any was: `file_changed` is true when
  // the quoted passage is no longer what was quoted, false when it is, and
  // absent when the machine could not be reached. The stored intents keep
  // their edits as they were.
  boost::asio::awaitable<core::StoreResult<std::optional<protocol::IntentBatch>>> claim_intents(
      protocol::ProjectId project, Actor actor);
  // Whether the file the record names no longer holds the quoted passage of
  // `record.hash`; none when its machine cannot be reached.
  boost::asio::awaitable<std::optional<bool>> quote_changed(protocol::FileContent record);
  // The intents of the claim, delivered now; an unknown claim gives none.
  boost::asio::awaitable<core::StoreResult<std::vector<protocol::HumanIntent>>> ack_claim(
      protocol::ProjectId project, Actor actor, protocol::ClaimId claim);
  // The intents of the claim, pending again.
  boost::asio::awaitable<core::StoreResult<std::vector<protocol::HumanIntent>>> release_claim(
      protocol::ProjectId project, Actor actor, protocol::ClaimId claim);

  // ---- Session refresh and the handle map (refresh.cpp) ----

  // Lists every bridge of every reachable machine, one at a time on the
  // blocking pool; replaces the handle map with what they list (a session
  // tied to a handle that is listed without its session keeps its tie); tells
  // the session ledger who is listed and who is gone (saved at most once);
  // files new sessions with a folder into projects; records the listed states
  // and publishes each changed session. Refreshes take turns. Does nothing
  // when no reachable machine has a bridge.
  boost::asio::awaitable<void> refresh_sessions();
  // Once at start, before anything is served: ends the sessions whose
  // transport ended with the process that ran the host before. Those are the
  // sessions of the host's own MCP endpoint, and the sessions a bridge of
  // this computer listed that none of them lists now (a refresh comes first):
  // their end is recorded in every project that shows them connected or in a
  // turn, and in the ledger, so that neither greets them as running.
  boost::asio::awaitable<void> end_sessions_of_the_last_run();

  // ---- Agent events and spawned sessions (agent_events.cpp) ----

  // Records a runtime's event of the session in the projects it concerns and
  // notes it in the ledger, then publishes the session's record. Answers that
  // record, or none when every project had recorded the batch already (then
  // nothing is published). A session that starts from a folder is filed into
  // projects, attached to the binding a start prepared the folder for, and,
  // on a host with bridges of its own, the bridges' sessions are refreshed;
  // its record is published as it stands after all that.
  boost::asio::awaitable<core::StoreResult<std::optional<protocol::SessionInfo>>> record_agent_event(
      SessionId session, protocol::RuntimeId runtime, std::optional<protocol::ProjectId> project,
      protocol::AgentEventKind kind, std::optional<protocol::BatchId> batch, std::optional<protocol::Timestamp> at);
  // Attaches the session to the binding whose start cut the folder it
  // announced from, when the spawn ledger records one; failures are logged.
  boost::asio::awaitable<void> attach_spawned(SessionId session, std::string origin);

  // ---- Bridge watch (bridge_watch.cpp) ----

  // The bridge watch, for the life of the host: takes the bridge-event
  // inbox (a second watch ends at once), subscribes every own bridge, runs
  // one refresh, then folds each reported event in, one at a time.
  boost::asio::awaitable<void> run_bridge_watch();
  // Folds one reported event in: a state, a session gone or seen, commands,
  // or an agent event.
  boost::asio::awaitable<void> fold_bridge_event(BridgeKey key, protocol::BridgeEvent event);
  // Records the commands a session offers (creating its record with that
  // runtime when unknown), saves the ledger and publishes the record.
  boost::asio::awaitable<void> set_commands(SessionId session, std::string runtime,
                                            std::vector<protocol::RuntimeCommand> commands);
  // Publishes the session's record as it stands, and answers it; none for a
  // session the ledger does not know. Every record is published under the
  // host lock that saw it: told after the lock is free, two changes of one
  // session could reach the clients in the other order and leave them
  // showing the older.
  boost::asio::awaitable<std::optional<protocol::SessionInfo>> tell_session(SessionId session);

  // ---- Starting sessions and bridge probes (start.cpp) ----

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
  // The steps of a start from the binding check on, with the canvas's turn
  // held.
  boost::asio::awaitable<std::expected<void, SpawnError>> start_held(
      protocol::ProjectId project, protocol::ObjectId canvas, std::optional<protocol::BindingId> binding,
      protocol::RuntimeId runtime, std::size_t number, std::shared_ptr<protocol::Bridge> bridge);
  // Whether this computer's first bridge answers its probe.
  boost::asio::awaitable<bool> spawn_available();
  // This computer's bridges as clients see them, each probed in turn.
  boost::asio::awaitable<std::vector<protocol::BridgeInfo>> bridges();
  // Whether the bridge answers its probe; a probe that dies does not.
  boost::asio::awaitable<bool> answers_probe(std::shared_ptr<protocol::Bridge> bridge);

  // ---- Plugged machines (plugs.cpp) ----

  // Admits a plug: records its machine in a project through the host core
  // (the project its hello names, else the one its folder belongs to) and
  // follows the change up. The machine and project, or why not. A hello that
  // names this host's own machine is refused.
  boost::asio::awaitable<std::expected<std::pair<protocol::MachineId, protocol::ProjectId>, host_core::PlugRefusal>>
  plug_in(const plug::from_machine::Hello& hello);
  // Holds a plugged machine under its id, replacing any other held there.
  void hold_machine(std::shared_ptr<host_core::Machine> machine);
  // Lets go of `machine` if it is still the one held under its id; true when
  // it was. A machine that plugged in again under the id stays held.
  bool release_machine(const std::shared_ptr<host_core::Machine>& machine);
  // Stamps the machine reachable, or gone, in the host core.
  boost::asio::awaitable<void> note_machine_reachable(protocol::MachineId machine);
  boost::asio::awaitable<void> note_machine_gone(protocol::MachineId machine);
  // Tells every client the machine's state in the project.
  boost::asio::awaitable<void> publish_machine(protocol::ProjectId project, protocol::MachineId machine);

  // ---- Projects (projects.cpp) ----

  // The record of every project the host serves, in the host's order; the
  // host lock is held only while they are copied.
  boost::asio::awaitable<std::vector<protocol::Project>> project_records();

  // A new, empty project for a folder of this computer, made by a person of
  // the web client.
  boost::asio::awaitable<std::expected<protocol::WorkspaceSnapshot, CreateProjectError>> create_project(
      std::string name, std::string path, std::optional<std::string> repository);
  // The same, made by `actor`: the path is trimmed and must name a directory;
  // the store is opened before the host lock is taken.
  boost::asio::awaitable<std::expected<protocol::WorkspaceSnapshot, CreateProjectError>> create_project_as(
      Actor actor, std::string name, std::string path, std::optional<std::string> repository);

  // ---- Fields ----

  // The resolved configuration.
  const HostConfig config;
  // The host core; every call into it holds this lock, one at a time host-wide.
  async::Guarded<host_core::Host> host;
  // Writes `sessions.json` apart from the lock; `flush` waits for what
  // settled calls handed it.
  LedgerWriter ledger_writer{config.data_dir};
  // Every server message subscribers see; subscribe with `messages.subscribe()`.
  async::Broadcast<Published> messages{kBroadcastCapacity};
  // This computer's host name; empty when unreadable.
  const std::string machine_name;
  // The identity of this host's event log.
  const protocol::LogId log_id;
  // This computer's bridges; position i is bridge number i of "mch_host".
  const std::vector<std::shared_ptr<protocol::Bridge>> own_bridges;
  // Which bridge, and which handle inside it, drives each bridged session.
  Locked<std::map<SessionId, std::pair<BridgeKey, SessionHandle>>> handles;
  // Each folder's git repository root, none when it is in no repository;
  // only look-ups git answered.
  Locked<std::map<std::string, std::optional<std::filesystem::path>>> repositories;
  // How repository look-ups start git.
  const folder::git::Runner git;
  // This computer as a machine.
  const std::shared_ptr<host_core::Machine> local_machine;
  // The machines plugged in over the plug endpoint.
  Locked<std::map<protocol::MachineId, std::shared_ptr<host_core::Machine>>> plugged;
  // Agent requests in flight per session.
  Locked<std::map<SessionId, Doing>> door;
  // Cloned into every bridge's watch callback.
  const async::Sender<BridgeReport> bridge_events;
  // The receiving end, until the bridge watch takes it.
  async::Guarded<std::optional<async::Receiver<BridgeReport>>> bridge_inbox;
  // Session refreshes take turns under it.
  async::Mutex refreshing;
  // One start at a time per canvas: (project, canvas) to its turn.
  Locked<std::map<std::pair<protocol::ProjectId, protocol::ObjectId>, std::shared_ptr<async::Mutex>>> starts;
  // The own bridges' last answer: what `startable_runtimes` tells.
  Locked<std::vector<StartableRuntime>> startable;

  // The runtime adapters.
  const adapters::Registry adapters;
  // The clock of every timer and pause of the hub.
  const std::shared_ptr<async::Clock> clock;

 private:
  // The services, made by the constructor in this order.
  std::unique_ptr<Blobs> blobs_;
  std::unique_ptr<FolderViews> folder_views_;
  std::unique_ptr<FileWatch> file_watch_;
  std::unique_ptr<Transcripts> transcripts_;
  std::unique_ptr<Moves> moves_;
  std::unique_ptr<LiveMode> live_mode_;
  std::unique_ptr<Greeting> greeting_;
  std::unique_ptr<FirstRun> first_run_;

 public:
  // Where blocking work runs. Declared after the services, so that its
  // threads are joined before the services go.
  async::BlockingPool blocking;
  // The grouped changes waiting for the host lock.
  Locked<GroupedQueue> grouped_queue;

 private:
  // Queues the call; starts a task on the call's executor that drains the
  // queue, turn by turn, unless one is draining it.
  void enqueue_grouped(std::shared_ptr<GroupedCall> call);
  // Runs the call in a turn of its own on the caller's thread, at once, when
  // no grouped call waits and the host lock is free; false (and nothing run)
  // otherwise.
  bool run_grouped_here(const std::shared_ptr<GroupedCall>& call);
  boost::asio::awaitable<void> drain_grouped();
  // Runs the calls of one turn with the host lock held. Where `joined`,
  // the calls queued meanwhile join the turn before its commit, the first
  // call too is held, and those that joined are added to `calls`.
  void run_grouped(host_core::Host& host, std::vector<std::shared_ptr<GroupedCall>>& calls, bool joined);
  // Replaces every store by one read anew from the data directory, after a
  // commit that failed left them ahead of the file.
  void read_back_stores(host_core::Host& host);
  // The runtimes of `adapters` that `bridges` can start, asking each bridge
  // now: blocking.
  static std::vector<StartableRuntime> ask_bridges(const adapters::Registry& adapters,
                                                   const std::vector<std::shared_ptr<protocol::Bridge>>& bridges);
};

CORVANE_COROUTINE_FRAMES_BEGIN

template <class Call>
boost::asio::awaitable<std::invoke_result_t<Call&, host_core::Host&, host_core::Effects&>> Hub::change(Call call) {
  host_core::Effects effects;
  // The call and its settle run together, in one turn of the lock.
  auto turn = [&](host_core::Host& locked) {
    auto result = call(locked, effects);
    settle(locked, effects);
    return result;
  };
  auto bound = std::ref(turn);
  auto result = co_await host.run(bound);
  co_await follow_through(std::move(effects));
  co_return result;
}

template <class Call, class Lost>
boost::asio::awaitable<std::invoke_result_t<Call&, host_core::Host&, host_core::Effects&, LogHold&>> Hub::grouped(
    Call call, Lost lost) {
  using Answer = std::invoke_result_t<Call&, host_core::Host&, host_core::Effects&, LogHold&>;
  struct Job final : GroupedCall {
    Job(Call call, Lost lost) : call(std::move(call)), lost(std::move(lost)) {}
    void run(host_core::Host& host, LogHold& hold) override { answer.emplace(call(host, effects, hold)); }
    void lose(const core::LogError& error) override {
      answer.emplace(lost(error));
      effects = {};
    }
    Call call;
    Lost lost;
    std::optional<Answer> answer;
  };
  auto job = std::make_shared<Job>(std::move(call), std::move(lost));
  if (!run_grouped_here(job)) {
    job->executor = co_await boost::asio::this_coro::executor;
    // The turn runs on another loop and hands the call back: while such
    // hand-backs come soon, it finds this loop polling for it.
    async::AwaitingHandBack awaiting;
    enqueue_grouped(job);
    co_await job->done.wait();
  }
  if (job->failure) std::rethrow_exception(job->failure);
  co_await follow_through(std::move(job->effects));
  co_return std::move(*job->answer);
}

template <class Call>
boost::asio::awaitable<std::invoke_result_t<Call&, host_core::Host&, host_core::Effects&>> Hub::settled(Call call) {
  host_core::Effects effects;
  auto turn = [&](host_core::Host& locked) {
    auto result = call(locked, effects);
    settle(locked, effects);
    return result;
  };
  auto bound = std::ref(turn);
  co_return co_await host.run(bound);
}

CORVANE_COROUTINE_FRAMES_END

}  // namespace corvane::host
