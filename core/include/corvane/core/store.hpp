// `Store`: one project's event store — its live `WorkspaceState`, its own
// connection to the data directory's `workspace.db`, the blob directory, the
// undo and redo ledger, the memory of recorded batch ids, and the counters
// that decide when the state is checkpointed. Opening seeds the state from
// the project's checkpoint when that checkpoint passes every rule, and
// replays every later event of the project and of the global scope.
//
// A store has no threads and no locks: one caller at a time (the host core,
// under its one lock). Not copyable; dropping it closes its connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "corvane/core/batch_memory.hpp"
#include "corvane/core/blobs.hpp"
#include "corvane/core/error.hpp"
#include "corvane/core/history.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/sqlite.hpp"
#include "corvane/core/touches.hpp"
#include "corvane/json/json.hpp"
#include "corvane/json/packed.hpp"
#include "corvane/protocol/message.hpp"
#include "corvane/protocol/transfer.hpp"
#include "corvane/protocol/agent_api.hpp"
#include "corvane/reducer/checkpoint.hpp"
#include "corvane/reducer/state.hpp"

namespace corvane::core {

using reducer::WorkspaceState;

// The JSON text of a `checkpoint` row (format 3).
struct CheckpointPayload {
  reducer::StateCheckpoint state;
  std::vector<protocol::BatchId> batches;  // oldest first
  std::vector<HistoryEntry> undo;          // oldest first
  std::vector<HistoryEntry> redo;          // oldest first
};

// What a checkpoint row that passes every rule gives a store.
struct Seeded {
  WorkspaceState state;
  HistoryLedger ledger;
  BatchMemory batches;
  std::int64_t start = 0;
};

// Why a checkpoint row does not seed a store: empty for a row that is not
// this store's to use (another format, log, root or seq), else a sentence
// saying how its payload is damaged.
struct Unseeded {
  std::string damage;
};

// Whether the row can seed the store of `project` with `root` over the log
// whose identity is `log` and whose highest seq is `last`, and what it gives.
// Rules, in order: format 3 (or its packed form); written by this log; the
// same root; a seq in 1..last; a payload that reads; a state at that seq, of
// this project, with this root, self-consistent. A plain payload is read in
// place.
std::expected<Seeded, Unseeded> seed(CheckpointRow& row, const protocol::LogId& log,
                                     const protocol::ProjectId& project, const std::optional<ObjectId>& root,
                                     std::int64_t last);

// How a checkpoint write that a store found due ended, told by whoever wrote
// it; the store reads it at its next fold. Safe across threads.
struct CheckpointTicket {
  enum class Outcome : int { writing, written, failed };
  std::atomic<Outcome> outcome{Outcome::writing};
};

// A checkpoint that a store found due: the snapshot it is written from,
// taken right after the batch that made it due, with where it goes. Plain
// values (the state shares its nodes, which any thread may read), so it may
// be written on another thread while the store goes on.
struct CheckpointDue {
  std::filesystem::path db;  // the log's file
  protocol::ProjectId project;
  std::optional<ObjectId> root;
  std::int64_t seq = 0;
  WorkspaceState state;
  std::vector<protocol::BatchId> batches;
  std::vector<HistoryEntry> undo;
  std::vector<HistoryEntry> redo;
  std::shared_ptr<CheckpointTicket> ticket;
};

// Writes the checkpoint row and then the keyframe, both packed, through
// `log`, and tells the ticket. Failures are logged, never returned: the log
// stays the truth. A write cut short leaves the previous checkpoint in use.
// True when the checkpoint row was written.
bool write_checkpoint(const CheckpointDue& due, SqliteLog& log);
// The same through a connection of its own to `due.db`, opened and closed here.
bool write_checkpoint(const CheckpointDue& due);

// Folds a later delta into an accumulated one.
void merge(protocol::WorkspaceDelta& into, protocol::WorkspaceDelta from);

// What an applied batch left: its id, its merged delta, its logged events
// with their seqs, and the inverse of the whole batch.
struct AppliedBatch {
  protocol::BatchId batch;
  protocol::WorkspaceDelta delta;
  std::vector<WorkspaceEvent> events;
  std::vector<protocol::WorkspaceOp> inverse;
};

// Whether a logged event of this project is a canvas arriving back with a
// cause: the undo of a move, applied and recorded by the project the canvas
// had moved into. This store took its part in without a word to its own
// ledger, and reading the log again, or taking it carried, does the same.
bool arrives_from_elsewhere(const protocol::EventPayload& payload);

// The seat the re-placed `placement` (as it stood in `before`) should stand
// in front of: the first later placement of its list in `before` that stands
// in `container` in `now`.
std::optional<protocol::PlacementId> seat_after(const WorkspaceState& before, const protocol::Placement& placement,
                                                const WorkspaceState& now,
                                                const std::optional<ObjectId>& container);

// The global scope's events, read and decoded once for all the stores that
// open together at start-up, instead of once by each: ascending seq, every
// one up to `through`, the log's last seq before they were read.
struct GlobalEvents {
  std::vector<WorkspaceEvent> events;
  std::int64_t through = 0;
};
// Them as the stores that open together are handed them: a store waits for
// them only once it has read its checkpoint, so they may still be being
// read while the stores open. An empty one (not `valid`) gives none.
using SharedGlobalEvents = std::shared_future<GlobalEvents>;

// The projects whose stores have work due for their owner to take: a
// deferred checkpoint (`Store::take_checkpoint`) or a copy of the write-ahead
// log into its file (`SqliteLog::take_wal_checkpoint`), each project once,
// in the order its work fell due. Shared by the stores of one owner, on the
// owner's thread, so that the owner visits those stores alone.
class DueStores {
 public:
  void add(const protocol::ProjectId& project);
  // The projects told since the last take, and none left.
  std::vector<protocol::ProjectId> take() { return std::exchange(due_, {}); }

 private:
  std::vector<protocol::ProjectId> due_;
};

class Store {
 public:
  // More than this many log positions since the last checkpoint make the
  // next fold write one.
  static constexpr std::int64_t kCheckpointEvery = 10'000;

  // Creates `dir` and `dir/blobs` as needed, opens `dir/workspace.db` and
  // replays the project. With `global`, the global scope's events come from
  // there rather than from the log, as long as the log has not grown past
  // its `through`.
  static StoreResult<Store> open(const std::filesystem::path& dir, protocol::ProjectId project,
                                 std::optional<ObjectId> root, const SharedGlobalEvents& global = {});
  // Replays the project over a log and blob directory the store takes over.
  static StoreResult<Store> open_on(SqliteLog log, DirectoryBlobs blobs, protocol::ProjectId project,
                                    std::optional<ObjectId> root, const SharedGlobalEvents& global = {});

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const WorkspaceState& state() const { return state_; }
  // The compact JSON text of the state's snapshot, written once and kept,
  // packed, until the state changes.
  const json::Packed& snapshot_text() const;
  // The same written away from the store's caller, so that the caller's lock
  // is not held while it is written: the state as it stands (a copy sharing
  // the store's records, safe to read on any thread) and its version, none
  // when the text is kept; `keep_snapshot_text` keeps the text written from
  // it unless the state changed since.
  struct SnapshotDue {
    WorkspaceState state;
    std::uint64_t version = 0;
  };
  std::optional<SnapshotDue> snapshot_due() const;
  void keep_snapshot_text(std::uint64_t version, json::Packed text);
  const protocol::ProjectId& project() const { return project_; }
  SqliteLog& log() { return log_; }
  DirectoryBlobs& blobs() { return blobs_; }
  const HistoryLedger& ledger() const { return ledger_; }
  const BatchMemory& batches() const { return batches_; }
  const std::optional<ObjectId>& root() const { return root_; }
  std::int64_t folded() const { return folded_; }
  std::int64_t checkpointed() const { return checkpointed_; }

  // Called by every write path with the seq of the last event it appended
  // or absorbed; writes a checkpoint and a keyframe when more than 10,000
  // positions passed since the last checkpoint. Failures are logged, never
  // returned: the log stays the truth. On a store that defers checkpoints
  // the write is only prepared: see `take_checkpoint`.
  void folded_through(std::int64_t seq);

  // From now on a checkpoint that falls due is not written by the fold but
  // waits, as a snapshot, for its owner to take it (after the batch that
  // made it due is committed) and write it wherever it likes. One is written
  // at a time: the next falls due once that one has ended, and one that
  // failed falls due again.
  void defer_checkpoints() { defer_ = true; }
  // The checkpoint waiting to be written, if one is.
  std::optional<CheckpointDue> take_checkpoint() { return std::exchange(due_, std::nullopt); }
  // From now on `board` is told this store's project whenever a checkpoint
  // or a copy of its write-ahead log falls due; told at once as well, for
  // whatever fell due before.
  void report_due_to(std::shared_ptr<DueStores> board);

  // Refuses a batch while the project is on another host, unless the batch
  // brings it back.
  StoreResult<void> still_here(const std::vector<protocol::WorkspaceOp>& ops) const;

  // The project under whose log an operation's event is written.
  protocol::ProjectId scope_of(const protocol::WorkspaceOp& op) const;

  // The actor of the project's own first event; none without events.
  StoreResult<std::optional<protocol::Actor>> founder();
  // Whether it is known without reading the log; `founders_in` reads those
  // of several projects on a connection of its own to the file `db`, on any
  // thread (none for a project without events), and `know_founder` hands
  // one back to its store.
  bool founder_known() const { return founder_.has_value(); }
  static StoreResult<std::vector<std::optional<protocol::Actor>>> founders_in(
      const std::filesystem::path& db, const std::vector<protocol::ProjectId>& projects);
  void know_founder(protocol::Actor founder);

  // ---- Write paths (apply.cpp) ----

  // Stages the batch on a copy of the state (skip, validate, invert, apply
  // each operation; then the whole-batch rules), appends its events in one
  // transaction, and only then makes the copy live and records the batch in
  // the batch memory, the ledger and the checkpoint counter. A refused batch
  // changes nothing. A batch whose every operation is skipped logs nothing
  // and leaves its id free.
  StoreResult<AppliedBatch> apply_batch(const protocol::Actor& actor, const std::vector<protocol::WorkspaceOp>& ops,
                                        const std::optional<protocol::CompensationCause>& cause,
                                        const std::optional<protocol::BatchId>& batch);
  // `apply_batch` without cause or batch id: the delta and the events.
  StoreResult<std::pair<protocol::WorkspaceDelta, std::vector<WorkspaceEvent>>> apply_ops(
      const protocol::Actor& actor, const std::vector<protocol::WorkspaceOp>& ops);
  // Takes a batch carried from another log under this project; nothing when
  // its id is already recorded or nothing of it remains to log.
  StoreResult<std::optional<AppliedBatch>> take_batch(const protocol::CarriedBatch& carried);
  // Applies events another store already validated and logged.
  protocol::WorkspaceDelta absorb(const std::vector<WorkspaceEvent>& events);
  // The operations of a compensation that still change something and still
  // validate, adjusted to the present state; empty when none survives.
  // `origin` says whether they give back what was recorded (an undo, a redo,
  // a turn's revert) or are checked as fresh work (a restore).
  std::vector<protocol::WorkspaceOp> survivors_of(const std::vector<protocol::WorkspaceOp>& ops,
                                                  reducer::BatchOrigin origin = reducer::BatchOrigin::fresh) const;
  // Where a restored object can stand: `container`, else the nearest
  // container above it in `before` that can hold it, else none.
  std::optional<ObjectId> surviving_container(const WorkspaceState& before, const ObjectId& container,
                                              const protocol::ObjectContent& content) const;

  // ---- Intents and agent events (intents.cpp) ----

  // What queuing an intent left: the intent, the delta of the batch's
  // operations, the batch id, and the logged events with their sequence
  // numbers, the intent's last (those logged under the global scope are for
  // the other stores to absorb).
  struct QueuedIntent {
    protocol::HumanIntent intent;
    protocol::WorkspaceDelta delta;
    protocol::BatchId batch;
    std::vector<WorkspaceEvent> events;
  };
  // Logs the person's operations, the deliveries and sweeps they imply and
  // the queued intent as one batch, the intent last.
  StoreResult<QueuedIntent> queue_intent_batch(const protocol::Actor& actor, const ObjectId& canvas,
                                               const std::optional<protocol::BindingId>& binding,
                                               const std::vector<ObjectId>& targets,
                                               const std::vector<protocol::ObjectKind>& wanted,
                                               const protocol::IntentPayload& payload,
                                               const std::vector<protocol::WorkspaceOp>& ops,
                                               const std::optional<protocol::BatchId>& batch);
  // Hands the pending intents routed to the agent's session to it.
  StoreResult<std::optional<protocol::IntentBatch>> claim_intents(const protocol::Actor& actor);
  StoreResult<std::vector<protocol::HumanIntent>> release_claim(const protocol::Actor& actor,
                                                                const protocol::ClaimId& claim);
  // Marks the claim's intents delivered; with `only`, just those of them
  // (the claim's others go back to pending). Gives every intent the claim
  // held, as it stands now.
  StoreResult<std::vector<protocol::HumanIntent>> ack_claim(
      const protocol::Actor& actor, const protocol::ClaimId& claim,
      const std::optional<std::vector<protocol::IntentId>>& only = std::nullopt);
  StoreResult<std::optional<protocol::SessionInfo>> record_agent_event(
      const protocol::SessionId& session, const std::string& runtime, const protocol::AgentEventKind& kind,
      const std::optional<protocol::BatchId>& batch, const std::optional<protocol::Timestamp>& at);
  // True when a link was recorded; a session is linked once.
  StoreResult<bool> link_transcript(const protocol::TranscriptLink& link);
  StoreResult<bool> has_recorded_turns(const protocol::SessionId& session);
  std::optional<protocol::AgentAskAnswer> question_answer(const ObjectId& question) const;
  // The project as an agent reads it; objects (or canvases, for their ink)
  // named in `details` come with their content.
  protocol::AgentReadView agent_read_view(const std::vector<ObjectId>& details) const;
  static protocol::ObjectSummary summarize(const protocol::WorkspaceObject& object,
                                           const std::vector<protocol::Placement>& placements, bool detailed);

  // ---- Compensation plans (plans.cpp) ----
  // Each reads the store and changes nothing; no plan means nothing to do.

  // The newest entry of `stack` whose inverse still has survivors.
  std::optional<CompensationPlan> plan_walk(
      const HistoryStack& stack, const std::function<protocol::CompensationCause(const protocol::BatchId&)>& cause) const;
  std::optional<CompensationPlan> plan_undo() const;
  std::optional<CompensationPlan> plan_redo() const;
  // Takes back the session's operations of its last completed turn.
  StoreResult<std::optional<CompensationPlan>> plan_revert_turn(const protocol::SessionId& session);
  // Brings an object back as it stood at log position `as_of`: a deleted
  // object is recreated and placed again; an addressed text gets its
  // document back, with the components and mini-apps it embedded then.
  StoreResult<std::optional<CompensationPlan>> plan_restore(const ObjectId& object, std::int64_t as_of);

  // ---- Reading the log (read.cpp) ----

  // The page of history that ends at `before` (the log's end when absent):
  // the newest usable keyframe below it as its floor, and the project's
  // visible events from there up to `before`.
  StoreResult<protocol::HistoryWindow> read_window(std::optional<std::int64_t> before);
  // Where the project's log is read from away from the store, so that the
  // store's caller need not hold its lock through a long read: the log's
  // file, the project and its root, and the log's last seq when it was asked
  // for. Read from there on a connection of its own, on any thread, through
  // that seq: the page `read_window` reads (to that seq when `before` is
  // absent), or the project's visible events after `after`, without floor or
  // earlier.
  struct LogSource {
    std::filesystem::path db;
    protocol::ProjectId project;
    std::optional<ObjectId> root;
    std::int64_t last = 0;
  };
  StoreResult<LogSource> log_source();
  static StoreResult<protocol::HistoryWindow> read_window_in(const LogSource& source,
                                                             std::optional<std::int64_t> before);
  static StoreResult<protocol::HistoryWindow> read_tail_in(const LogSource& source, std::int64_t after);
  // What a client that saw the log up to `since` missed, as one delta over
  // the live state (its objects and placements the state's own records) with
  // the batches logged since; none when a snapshot must
  // be sent instead (too far behind, ahead of this log, or before it). What
  // the missed events touched comes from the store's own notes when it
  // applied every one of them, else from a replay of the log.
  struct Changes {
    protocol::SharedDelta delta;
    std::vector<protocol::BatchId> batches;
  };
  StoreResult<std::optional<Changes>> changes_since(std::int64_t since);
  // The log's first seq and the project's first visible one, read at a
  // catch-up once there are such: the log only grows at its end, so neither
  // moves again.
  struct LogHeads {
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> first_visible;
  };
  // A catch-up's replay of the log read from its source likewise: asked for
  // by the store (`replay_due`: none when its notes already tell a catch-up
  // from `since`), read while the store goes on (`replay_for`: none when a
  // catch-up from there gets a snapshot), and handed back to the store
  // (`take_replay`), whose catch-ups from `since` are then told from its
  // notes.
  struct ReplayDue {
    LogSource source;
    std::int64_t since = 0;
  };
  StoreResult<std::optional<ReplayDue>> replay_due(std::int64_t since);
  static StoreResult<std::optional<ReplayedTouches>> replay_for(const ReplayDue& due);
  void take_replay(const ReplayDue& due, ReplayedTouches replayed);
  // The suggestions dismissed in the log, in the order they were dismissed:
  // read from the log once, and again after the store applied an event of
  // the global scope, so a greeting does not read the global scope anew.
  StoreResult<std::vector<std::string>> dismissed_suggestions();
  // The same read ahead of a greeting, away from the store: due while the
  // store keeps none (`dismissed_due`), read on a connection of its own to
  // the file, on any thread (`dismissed_for`), and handed back
  // (`keep_dismissed`), kept unless the store applied an event meanwhile.
  struct DismissedDue {
    std::filesystem::path db;
    std::uint64_t version = 0;
  };
  std::optional<DismissedDue> dismissed_due() const;
  static StoreResult<std::vector<std::string>> dismissed_for(const DismissedDue& due);
  void keep_dismissed(const DismissedDue& due, std::vector<std::string> repos);
  // The project's own log grouped by batch, `limit` groups after `after`.
  StoreResult<protocol::CarriedBatches> carried_batches(std::uint64_t after, std::uint64_t limit);
  // Where a page of those groups is read from without counting the groups
  // before it anew: past the first `after` groups, the last of which is
  // `batch` and ends at `seq` (none and 0 at the log's start). An event after
  // `seq` that still names `batch` belongs to that group, as a count from the
  // start finds it: it is not carried again.
  struct CarriedMark {
    std::uint64_t after = 0;
    std::int64_t seq = 0;
    std::optional<protocol::BatchId> batch;
    bool operator==(const CarriedMark&) const = default;
  };
  // A page of groups, and the mark of the page after it.
  struct CarriedPage {
    protocol::CarriedBatches page;
    CarriedMark next;
  };
  // The page `carried_batches(after, limit)` answers, read from `from`
  // (from the log's start when `from` lies past `after`): it reads the
  // groups between the two and the page's own, not the log before `from`.
  // On this store's connection, which sees what this turn holds unwritten.
  StoreResult<CarriedPage> carried_from(const CarriedMark& from, std::uint64_t after, std::uint64_t limit);
  // The same read from the source, through its last seq, on a connection of
  // its own (on any thread).
  static StoreResult<CarriedPage> carried_in(const LogSource& source, const CarriedMark& from, std::uint64_t after,
                                             std::uint64_t limit);

  // By path: each opens its own connection to `dir/workspace.db` (creating
  // the directory and the file when missing) and closes it before returning.
  static StoreResult<protocol::LogId> identity_of(const std::filesystem::path& dir);
  static StoreResult<std::set<std::string>> named_blobs_of(const std::filesystem::path& dir);
  static StoreResult<std::vector<std::string>> dismiss_suggestion_in(const std::filesystem::path& dir,
                                                                      const protocol::Actor& actor,
                                                                      const std::string& repo);
  static StoreResult<std::vector<std::string>> dismissed_suggestions_of(const std::filesystem::path& dir);
  static StoreResult<std::vector<RegisteredProject>> projects(const std::filesystem::path& dir);

  // Whether the state passes every whole-state rule: a removing batch is
  // then checked near what it reached instead of over the whole state.
  // Found out by one sweep of the state the first time a removing batch
  // asks, not at open (most opens see no such batch before they close);
  // every batch checked since keeps the answer true.
  bool sound() const;

 private:
  Store(WorkspaceState state, protocol::ProjectId project, SqliteLog log, DirectoryBlobs blobs, HistoryLedger ledger,
        BatchMemory batches, std::optional<ObjectId> root, std::int64_t folded, std::int64_t checkpointed);

  WorkspaceState state_;
  protocol::ProjectId project_;
  SqliteLog log_;
  DirectoryBlobs blobs_;
  HistoryLedger ledger_;
  BatchMemory batches_;
  std::optional<ObjectId> root_;
  std::int64_t folded_ = 0;
  std::int64_t checkpointed_ = 0;
  // Unknown until `sound` first asks.
  mutable std::optional<bool> sound_;
  bool defer_ = false;
  // The checkpoint waiting to be taken, and the one being written (its seq
  // and how it ended), when the store defers them.
  std::optional<CheckpointDue> due_;
  std::shared_ptr<DueStores> board_;
  std::shared_ptr<CheckpointTicket> writing_;
  std::int64_t writing_seq_ = 0;
  // The actor of the project's first event, once there is one.
  std::optional<protocol::Actor> founder_;
  // What the latest visible events this store applied touched.
  Touches touches_;
  // The text of the state's snapshot, once asked for, until the state changes.
  mutable json::Packed snapshot_text_;
  // Which state the store holds: a number no other state of any store in the
  // process had, taken anew at every event applied.
  std::uint64_t version_;
  // The dismissed suggestions, once asked for, until a global event.
  std::optional<std::vector<std::string>> dismissed_;
  // Read at the first catch-up that finds them.
  LogHeads heads_;

  // The snapshot of a checkpoint at `folded_`.
  CheckpointDue snapshot() const;
  // What follows every event applied to the live state once it is logged
  // under `scope`: the kept snapshot text goes, and what the event touched
  // is noted; an event of another project's scope, which this project's log
  // never shows, forgets every note instead.
  void applied_event(const protocol::ProjectId& scope, Touch touch);

  // Appends one event of the store's project, applies it, folds.
  StoreResult<std::int64_t> log_one(const protocol::Actor& actor, protocol::EventPayload payload,
                                    protocol::Timestamp at, bool fold);
  StoreResult<std::vector<protocol::HumanIntent>> close_claim(const protocol::Actor& actor,
                                                              const protocol::ClaimId& claim, bool delivered);
  reducer::Checked validate_staged(const WorkspaceState& staged, const protocol::WorkspaceDelta& delta,
                                   reducer::BatchOrigin origin) const;
};

// Who made an object: "human", "{runtime}:{session}" or "system".
std::string describe_actor(const protocol::WorkspaceObject& object);
// An object's content as agents read it; text is given as markdown beside
// its document.
json::Value agent_content(const protocol::ObjectContent& content);

// The batch id an event's payload carries, if any.
std::optional<protocol::BatchId> batch_of(const protocol::EventPayload& payload);

}  // namespace corvane::core

template <>
struct corvane::json::Record<corvane::core::CheckpointPayload> {
  using T = corvane::core::CheckpointPayload;
  static constexpr std::string_view name = "CheckpointPayload";
  static constexpr auto members = Table{
      required("state", &T::state),
      required("batches", &T::batches),
      required("undo", &T::undo),
      required("redo", &T::redo),
  };
};
