// `Host`: the state of one host process — the store of every project it
// serves, in host order; the session ledger; the identity of the event log;
// this computer's machine; the undo and redo availability last told to
// clients; and when plugged machines were last seen. It is the one place
// through which the hub reads and changes projects.
//
// Synchronous, without threads or locks: the hub owns the one `Host` behind
// one lock and calls it with that lock held. A call that changes something
// takes the caller's `Effects` and only collects into it (messages to
// broadcast, follow-up requests); the host never sends anything itself.
// Not copyable.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/core/error.hpp"
#include "corvane/core/store.hpp"
#include "corvane/host_core/composition.hpp"
#include "corvane/host_core/machine.hpp"
#include "corvane/host_core/membership.hpp"
#include "corvane/host_core/sessions.hpp"
#include "corvane/host_core/welcome.hpp"
#include "corvane/protocol/message.hpp"

namespace corvane::host_core {

using core::Store;
using core::StoreError;
using core::StoreResult;
using protocol::BatchId;
using protocol::BindingId;
using protocol::ObjectId;
using protocol::ServerMessage;

// What one host call produced, for the hub to carry out afterwards. Made
// empty by the caller for each call; a flag once set stays set.
struct Effects {
  // To broadcast, in order, to every canvas client.
  std::vector<ServerMessage> messages;
  // Sessions whose transcript should be looked for.
  std::vector<std::pair<ProjectId, SessionId>> transcripts_to_link;
  // Sessions to hand their pending intents to.
  std::vector<std::pair<ProjectId, SessionId>> deliveries;
  // Save the session ledger.
  bool ledger_changed = false;
  // Wake live mode.
  bool live_edit = false;
  // Wake the file watch.
  bool changed = false;
  // Refile every session by folder.
  bool folders_changed = false;

  void publish(ServerMessage message) { messages.push_back(std::move(message)); }
};

// When a plugged machine was last seen reachable or gone.
struct MachineReach {
  std::optional<protocol::Timestamp> last_seen_at;
  bool reachable = false;
  friend bool operator==(const MachineReach&, const MachineReach&) = default;
};

// The success of applying a batch or queuing an intent.
struct Outcome {
  // Stored under `batch` (the caller's id or one the store minted). `seq`
  // is the batch's position in the log; `changed` says whether an `applied`
  // message was published for the project.
  struct Applied {
    protocol::BatchId batch;
    std::int64_t seq = 0;
    bool changed = false;
    friend bool operator==(const Applied&, const Applied&) = default;
  };
  // The store already holds a batch with this id: nothing was applied or
  // published; `seq` is the host's last sequence number.
  struct AlreadyApplied {
    protocol::BatchId batch;
    std::int64_t seq = 0;
    friend bool operator==(const AlreadyApplied&, const AlreadyApplied&) = default;
  };

  std::variant<Applied, AlreadyApplied> result;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// What recording an agent event noted: the session's ledger entry after the
// event, and the origin a `session_started` carried.
struct Recorded {
  SessionInfo session;
  std::optional<std::string> origin;
  friend bool operator==(const Recorded&, const Recorded&) = default;
};

// Whether an operation leaves live mode asleep when a person makes it:
// arranging, binding, project settings and the like, not content edits.
bool is_quiet(const protocol::WorkspaceOp& op);

// The served stores keyed by project id, in host order, with an index from
// id to position. Stores are only added or replaced in place; the order
// changes only through `host::reseat`.
class ProjectStores {
 public:
  ProjectStores() = default;
  ProjectStores(ProjectStores&&) noexcept = default;
  ProjectStores& operator=(ProjectStores&&) noexcept = default;

  // Appends a store of a new project; replaces the store of a served one in
  // its place (the old store is dropped).
  void insert(Store store);
  Store* find(const ProjectId& project);
  const Store* find(const ProjectId& project) const;
  bool contains(const ProjectId& project) const { return index_.contains(project); }

  std::size_t size() const { return stores_.size(); }
  bool empty() const { return stores_.empty(); }
  auto begin() { return stores_.begin(); }
  auto end() { return stores_.end(); }
  auto begin() const { return stores_.begin(); }
  auto end() const { return stores_.end(); }
  // The project ids in host order.
  std::vector<ProjectId> order() const;

  // Every store held, now and later, leaves its due checkpoints for its
  // owner to take (`Store::defer_checkpoints`).
  void defer_checkpoints();

  // The projects whose stores have work due for their owner since the last
  // take (`core::DueStores`): a checkpoint deferred, a copy of the
  // write-ahead log. Every store held reports here; one not named has
  // nothing to take.
  std::vector<ProjectId> take_due() { return due_ ? due_->take() : std::vector<ProjectId>{}; }

 private:
  friend void reseat_stores(ProjectStores& stores, const std::vector<ProjectId>& order);

  std::vector<Store> stores_;
  std::unordered_map<ProjectId, std::size_t> index_;
  std::shared_ptr<core::DueStores> due_ = std::make_shared<core::DueStores>();
  bool defer_ = false;
};

namespace host {

// The largest last sequence number any store's log gives; a log that fails
// to answer is skipped. 0 without stores or answers.
std::int64_t last_seq_of(ProjectStores& stores);

// Re-sorts the stores stably by the first position of their id in `order`;
// ids not in it follow, in their current order. An empty order changes
// nothing.
void reseat(ProjectStores& stores, const std::vector<ProjectId>& order);

// Hands the foreign events of a batch (those logged under the global scope
// or another project) to every other store in host order: each takes the
// global scope's events and its own, without validating or logging them.
// The non-empty deltas, in host order.
std::vector<std::pair<ProjectId, protocol::WorkspaceDelta>> spread(ProjectStores& stores, const ProjectId& acting,
                                                                   const std::vector<protocol::WorkspaceEvent>& events);

// The binding on the canvas that asked: the first one filled by the asking
// session, else the canvas's only binding, else none.
std::optional<BindingId> asker_binding_on(const reducer::WorkspaceState& state, const ObjectId& canvas,
                                          const std::optional<SessionId>& asking);

// The agent session that made the question, when an agent made it.
std::optional<SessionId> asker_of(const reducer::Objects& objects, const ObjectId& question);

}  // namespace host

class Host {
 public:
  // `stores` in the log's project order; a later store of the same project
  // replaces an earlier one in its place. The ledger is seeded with every
  // session the stores recorded that it does not know yet. With
  // `defer_checkpoints`, the stores leave due checkpoints for the owner to
  // write off the host's line (`ProjectStores::defer_checkpoints`).
  Host(std::vector<Store> stores, SessionLedger ledger, protocol::LogId log, std::shared_ptr<Machine> machine,
       bool defer_checkpoints = false);

  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Takes a newly opened store in: appended, or replacing the served
  // project's store in place. Publishes nothing.
  void hold(Store store);

  // Takes a newly created project's store in: names it (a blank name names
  // nothing), records its folder and repository as one batch of `actor`,
  // appends it and publishes `project_opened`. On failure the store is
  // dropped and the host is unchanged.
  StoreResult<protocol::WorkspaceSnapshot> adopt_project(Store store, const protocol::Actor& actor,
                                                         const std::string& name,
                                                         const std::optional<std::string>& folder,
                                                         const std::optional<std::string>& repository,
                                                         Effects& effects);

  // Applies a batch to the project's store after laying out what arrives
  // without a position; spreads its global-scope events to the other
  // stores; publishes `applied` for the project and for each store that
  // changed, then `projects_ordered` after a project move, then
  // `suggestions_dismissed` after a dismissal, then `history_state` when the
  // undo or redo availability changed. Once the store has committed the
  // batch, a failed reading of the log is logged and the batch still
  // reported as applied.
  StoreResult<Outcome> apply_ops(const ProjectId& project, const protocol::Actor& actor,
                                 const std::vector<protocol::WorkspaceOp>& ops, std::optional<protocol::BatchId> batch,
                                 Effects& effects);

  // Queues a person's intent in the canvas (else the project's root) with
  // the operations of the person's action, laid out, as one batch. Publishes
  // `applied` when the batch changed something, `history_state` when the
  // availability changed, then always `intent_updated`; asks for a delivery
  // when a session fills the intent's binding. Spreads nothing.
  StoreResult<Outcome> queue_intent(const ProjectId& project, const protocol::Actor& actor,
                                    std::optional<ObjectId> canvas, std::optional<BindingId> binding,
                                    const std::vector<ObjectId>& references,
                                    const std::vector<protocol::ObjectKind>& wanted, protocol::IntentPayload payload,
                                    const std::vector<protocol::WorkspaceOp>& ops, std::optional<BatchId> batch,
                                    Effects& effects);

  // Records a runtime event of a session in the given project, else in the
  // projects the session is bound in, else in the only project; then notes
  // it in the session ledger. Nothing when every target already held the
  // batch. Publishes nothing.
  StoreResult<std::optional<Recorded>> record_agent_event(const std::optional<ProjectId>& project,
                                                          const SessionId& session, const protocol::RuntimeId& runtime,
                                                          protocol::AgentEventKind event, std::optional<BatchId> batch,
                                                          std::optional<protocol::Timestamp> at, Effects& effects);

  // Ends sessions that can no longer be running: for each session named
  // that a project still records as connected or in a turn, a session end
  // with `reason` is recorded in that project; and the ledger's record of
  // each such session, or of one the ledger alone shows connected, in a
  // turn or with a state, is ended too (no longer connected unless a bridge
  // lists it, not in a turn, without a state). Publishes `session_updated`
  // for every record it ended. A project whose log refuses the record keeps
  // its own and is logged; the others go on.
  void end_sessions(const std::vector<SessionId>& sessions, const std::string& reason, Effects& effects);

  // The store's own hand-over of pending intents, passed on unchanged.
  StoreResult<std::optional<protocol::IntentBatch>> claim_intents(const ProjectId& project,
                                                                  const protocol::Actor& actor);
  StoreResult<std::vector<protocol::HumanIntent>> release_claim(const ProjectId& project, const protocol::Actor& actor,
                                                                const protocol::ClaimId& claim);
  StoreResult<std::vector<protocol::HumanIntent>> ack_claim(
      const ProjectId& project, const protocol::Actor& actor, const protocol::ClaimId& claim,
      const std::optional<std::vector<protocol::IntentId>>& only = std::nullopt);

  // ---- Machines and the welcome (host_welcome.cpp) ----------------------

  // The first message a canvas client gets: every project as a snapshot,
  // or, for a client that names this host's log and the last sequence
  // number it saw, what changed since then (a snapshot for a project whose
  // changes cannot be told). `dismissed` gives the dismissed suggestions
  // when the host has no project to read them through. Never fails. Each
  // snapshot is the text its store kept since its project last changed;
  // `KeptGreeting` writes the welcome.
  protocol::server::KeptWelcome greeting(std::optional<std::int64_t> after, const std::optional<protocol::LogId>& log,
                                         ShellFacts facts, const std::function<std::vector<std::string>()>& dismissed);
  // The replays of the log that this greeting would do with the lock held,
  // for the stores whose notes do not reach back to `after`: each is read
  // with `core::Store::replay_for` on a thread of its own, without the lock,
  // and handed back with `take_replays`, so that the greeting is told from
  // the notes. None outside a catch-up of this host's log.
  std::vector<core::Store::ReplayDue> replays_due(std::optional<std::int64_t> after,
                                                  const std::optional<protocol::LogId>& log);
  void take_replays(std::vector<std::pair<core::Store::ReplayDue, core::ReplayedTouches>> replayed);
  // Likewise the snapshot texts this greeting would write with the lock
  // held, of the stores that keep none: each written from its state on any
  // thread without the lock and kept with `keep_snapshot_texts`, unless its
  // project changed meanwhile. None for a catch-up of this host's log.
  struct SnapshotDue {
    ProjectId project;
    core::Store::SnapshotDue due;
  };
  std::vector<SnapshotDue> snapshots_due(std::optional<std::int64_t> after, const std::optional<protocol::LogId>& log);
  struct SnapshotWritten {
    ProjectId project;
    std::uint64_t version = 0;
    json::Packed text;
  };
  void keep_snapshot_texts(std::vector<SnapshotWritten> written);
  // And the founders a greeting would read with the lock held (the first
  // greeting after a start reads every project's): the projects whose
  // stores do not know theirs, by the file their log is in, read with
  // `core::Store::founders_in` and handed back with `know_founders`.
  std::map<std::filesystem::path, std::vector<ProjectId>> founders_due();
  void know_founders(std::vector<std::pair<ProjectId, protocol::Actor>> founders);
  // And the dismissed suggestions, which a greeting reads from the first
  // store: due while it keeps none (the first greeting after a start reads
  // the whole global scope), read with `core::Store::dismissed_for` and
  // handed back with `keep_dismissed`.
  struct DismissedDue {
    ProjectId project;
    core::Store::DismissedDue due;
  };
  std::optional<DismissedDue> dismissed_due() const;
  void keep_dismissed(const DismissedDue& due, std::vector<std::string> repos);

  // The computers of a project as clients see them: this computer first
  // (when it lends folders), then the plugged machines in plug order.
  std::vector<protocol::MachineInfo> machines_in(const ProjectId& project, const reducer::WorkspaceState& state) const;
  // `machines_in` of every project, in host order.
  std::vector<protocol::MachineInfo> machines() const;

  // Records a plug in the project it names, else in the first project its
  // folder belongs to: plugs the machine in, or plugs it in again with its
  // new details, as one person's batch. An unchanged plug records nothing.
  // The machine id and the project, or why nothing was recorded.
  std::expected<std::pair<protocol::MachineId, ProjectId>, PlugRefusal> plug_in(
      const std::vector<ProjectPlace>& places, const std::optional<protocol::MachineId>& machine,
      const std::string& name, const std::string& folder, const std::optional<std::string>& repository,
      const std::optional<ProjectId>& project, Effects& effects);
  // One entry per served project, in host order, for a refused plug.
  std::vector<protocol::PlugProject> plug_projects() const;

  // Publishes the machine's entry in the project as `machine_updated`;
  // nothing when the project or the machine is not known there.
  void publish_machine(const ProjectId& project, const protocol::MachineId& machine, Effects& effects);
  // Stamps a plugged machine reachable now.
  void note_machine_reachable(const protocol::MachineId& machine);
  // Marks a plugged machine gone; the last time it was seen stays (now,
  // when it was never seen).
  void note_machine_gone(const protocol::MachineId& machine);

  // ---- end of machines and the welcome ----------------------------------

  // Records a new transcript link and announces it; false when the project
  // is not served, the session was already linked, or the store failed (a
  // warning).
  bool link_transcript(const ProjectId& project, protocol::TranscriptLink link, Effects& effects);
  // The session's runtime when its transcript should be looked for: a
  // session first met through a bridge, not linked in the project, with no
  // recorded turns there.
  std::optional<protocol::RuntimeId> transcript_wanted(const ProjectId& project, const SessionId& session);

  // ---- Undo, redo, restore and history (host_history.cpp) ----------------
  //
  // A compensation never rewrites the log: the project's store plans it and
  // the host applies it as one more batch carrying its cause. Each publishes
  // `applied` (with the cause, without a batch id) for the project and for
  // every other project a global-scope event of the batch changed, then
  // `history_state` when the availability changed. Nothing to compensate is
  // a success that publishes nothing. A refused compensation changes
  // nothing and publishes nothing.

  StoreResult<void> undo(const ProjectId& project, const protocol::Actor& actor, Effects& effects);
  StoreResult<void> redo(const ProjectId& project, const protocol::Actor& actor, Effects& effects);
  // Brings the object back as it stood at log position `as_of`.
  StoreResult<void> restore(const ProjectId& project, const protocol::Actor& actor, const ObjectId& object,
                            std::int64_t as_of, Effects& effects);
  // Takes back what the session did in its last completed turn.
  StoreResult<void> revert_turn(const ProjectId& project, const protocol::Actor& actor, const SessionId& session,
                                Effects& effects);
  // The step the four above share; no plan is a success that does nothing.
  StoreResult<void> apply_compensation(const ProjectId& project, const protocol::Actor& actor,
                                       std::optional<core::CompensationPlan> plan, Effects& effects);

  // Where the project's history is read from without the lock
  // (`core::Store::read_window_in` and `read_tail_in`), as the log stands now.
  StoreResult<core::Store::LogSource> log_source(const ProjectId& project);
  // The project's own log grouped by batch: `limit` groups after `after`.
  StoreResult<protocol::CarriedBatches> carried_batches(const ProjectId& project, std::uint64_t after,
                                                        std::uint64_t limit);
  // The same page read from a mark of the pages before it
  // (`core::Store::carried_from`), on the store's own connection.
  StoreResult<core::Store::CarriedPage> carried_from(const ProjectId& project, const core::Store::CarriedMark& from,
                                                     std::uint64_t after, std::uint64_t limit);
  // Takes batches carried in from another host, in order; a batch already
  // recorded is listed as delivered and publishes nothing. On a failing
  // batch the earlier ones stay applied, with their messages.
  StoreResult<protocol::ProjectArrived> take_batches(const ProjectId& project, const protocol::ProjectArrival& arrival,
                                                     Effects& effects);
  // One `history_state` per served project, in host order, read from the
  // stores now; what was last published is neither read nor changed.
  std::vector<ServerMessage> history_states() const;

  // ---- Canvas moves and the queries beside them (host_moves.cpp) ---------

  // Moves a canvas with everything on it and its history from `from` into
  // `into` as one batch of the `into` store; the part concerning `from`
  // reaches it by spreading. Refused, with nothing applied, when a moved
  // record would keep a reference to an object this host does not hold.
  StoreResult<Outcome> move_canvas(const ProjectId& from, const ObjectId& canvas, const ProjectId& into,
                                   const std::optional<ObjectId>& container,
                                   const std::optional<protocol::PlacementId>& before,
                                   const protocol::PlacementId& placement, const protocol::Actor& actor,
                                   std::optional<BatchId> batch, Effects& effects);
  // The global component templates the project's instances use, each once,
  // in the order of first use by instance id.
  StoreResult<std::vector<protocol::WorkspaceObject>> templates_used_by(const ProjectId& project) const;
  // The canvas, and the agent binding when one is found, that a question
  // belongs to; none for an unserved project or a question nowhere.
  std::optional<std::pair<ObjectId, std::optional<BindingId>>> conversation_of(const ProjectId& project,
                                                                               const ObjectId& question) const;
  // Records that a person dismissed a suggested repository (trimmed); false
  // when the host serves no project to log it through.
  StoreResult<bool> dismiss_suggestion(const protocol::Actor& actor, const std::string& repository,
                                       Effects& effects);

  // ---- End of undo, history and canvas moves ----------------------------

  // The project's store, or `StoreError::UnknownProject`.
  StoreResult<Store*> store(const ProjectId& project);

  ProjectStores& stores() { return stores_; }
  const ProjectStores& stores() const { return stores_; }
  const protocol::LogId& log() const { return log_; }
  const std::shared_ptr<Machine>& machine() const { return machine_; }
  SessionLedger& sessions() { return sessions_; }
  const SessionLedger& sessions() const { return sessions_; }
  std::map<protocol::MachineId, MachineReach>& reach() { return reach_; }
  // The undo and redo availability last told to clients, per project.
  const std::map<ProjectId, std::pair<bool, bool>>& published_history() const { return published_history_; }

  // Collections, each walking the stores in host order.
  std::vector<protocol::Project> project_records() const;
  std::vector<std::pair<ObjectId, protocol::FileContent>> file_records() const;
  std::vector<std::pair<ProjectId, std::optional<BindingId>>> pending_live_edits() const;
  std::vector<std::pair<ProjectId, std::optional<std::string>>> folders() const;
  std::vector<ProjectId> project_of_session(const SessionId& session) const;
  std::vector<ProjectId> minted_projects();

  // The transcript link recorded for the session in the project, if any.
  std::optional<protocol::TranscriptLink> transcript_link(const ProjectId& project, const SessionId& session) const;

  // Tells clients the project's undo and redo availability when it differs
  // from what they were last told.
  void publish_history(const ProjectId& project, bool can_undo, bool can_redo, Effects& effects);

 private:
  void seed_sessions(const Store& store);
  // The project's batch with a position for every new placement that lacks
  // one, laid out with what composition kept of the project's canvases.
  std::vector<protocol::WorkspaceOp> lay_out(const Store& store, const std::vector<protocol::WorkspaceOp>& ops);

  ProjectStores stores_;
  protocol::LogId log_;
  std::shared_ptr<Machine> machine_;
  SessionLedger sessions_;
  std::map<ProjectId, std::pair<bool, bool>> published_history_;
  std::map<protocol::MachineId, MachineReach> reach_;
  std::map<ProjectId, composition::Layouts> layouts_;
};

// Whether the store's undo stack, and its redo stack, hold anything.
std::pair<bool, bool> history_pair(const Store& store);

}  // namespace corvane::host_core
