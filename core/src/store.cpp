/*
 * Rebuilds one project's in-memory state from a SQLite log and decides when its next checkpoint is
 * due. Store::open leads to open_on, which seeds from a checkpoint row if one fits and then folds
 * the later events into the state, the undo ledger and the batch memory side by side. From then on
 * folded_through compares the folded seq with the checkpointed one and either writes at once or
 * leaves a CheckpointDue for another writer, whose outcome comes back through a shared ticket. The
 * log stays the authority: without a usable checkpoint the replay starts at 0.
 */
#include "corvane/core/store.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>
#include <variant>

#include "corvane/reducer/inverse.hpp"
#include "formats.hpp"
#include "store_log.hpp"

namespace corvane::core {

namespace {

namespace payload = protocol::payload;
using protocol::WorkspaceOp;

// The next state version: never the same twice in the process.
std::uint64_t next_version() {
  // The first number handed out is 1. Relaxed order is enough because only the distinctness of the
  // numbers matters; no other memory is published through the counter.
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

void merge(protocol::WorkspaceDelta& into, protocol::WorkspaceDelta from) { into.merge(std::move(from)); }

// Three payload kinds are looked at for a batch id; the others give nullopt, and so does an
// operation that was logged without one.
std::optional<protocol::BatchId> batch_of(const protocol::EventPayload& payload) {
  if (const auto* op = std::get_if<payload::Op>(&payload)) return op->batch;
  if (const auto* agent = std::get_if<payload::Agent>(&payload)) return agent->batch;
  if (const auto* queued = std::get_if<payload::IntentQueued>(&payload)) return queued->batch;
  return std::nullopt;
}

// The row is used up: its payload is overwritten with the unpacked text before parsing. The cheap
// checks on the row's columns come first, so a row that does not fit costs no unpacking.
std::expected<Seeded, Unseeded> seed(CheckpointRow& row, const protocol::LogId& log,
                                     const protocol::ProjectId& project, const std::optional<ObjectId>& root,
                                     std::int64_t last) {
  // Refusals come in two kinds. An empty damage text means the row is merely not for this log,
  // root or format, and open_on passes over it silently; a text given through damaged is logged as
  // a warning.
  const auto not_ours = std::unexpected(Unseeded{});
  const auto damaged = [](std::string why) { return std::unexpected(Unseeded{std::move(why)}); };
  if (row.format != kCheckpointFormat && row.format != kPackedCheckpointFormat) return not_ours;
  if (row.log != log.text()) return not_ours;
  if (row.root != root) return not_ours;
  // With last = 100, a row at 101 would stand for events this log does not hold and is passed
  // over; a row at 100 is taken and leaves nothing to replay.
  if (row.seq <= 0 || row.seq > last) return not_ours;
  if (row.format == kPackedCheckpointFormat) {
    auto text = unpack(row.payload);
    if (!text) return damaged(std::move(text.error()));
    row.payload = std::move(*text);
  }
  auto payload = json::from_text_in_place<CheckpointPayload>(row.payload);
  if (!payload) return damaged(payload.error().message);
  const reducer::StateCheckpoint& checkpoint = payload->state;
  // The replay goes on after row.seq, so the state inside must stand for exactly that seq: a state
  // at 90 under a row at 100 would lose events 91 to 100.
  if (checkpoint.at != row.seq) return damaged("its state stands for another seq");
  if (checkpoint.project != project) return damaged("its state is another project's");
  if (checkpoint.former_root != root) return damaged("its state has another former root");
  if (!checkpoint.self_consistent()) return damaged("its state does not hold together");
  return Seeded{
      .state = std::move(payload->state).into_state(),
      .ledger = HistoryLedger::from_stacks(std::move(payload->undo), std::move(payload->redo)),
      .batches = BatchMemory::from_checkpoint(payload->batches),
      .start = row.seq,
  };
}

// Writes the checkpoint, then a keyframe of the same seq. The result and the ticket speak for the
// checkpoint alone: a keyframe that fails is logged but does not turn a written checkpoint into a
// failed one. If the checkpoint does not serialize, the keyframe is not tried; if it only fails to
// write, it is.
bool write_checkpoint(const CheckpointDue& due, SqliteLog& log) {
  // Each exit goes through here so that ticket and return value agree. A ticket left at writing
  // would keep folded_through from making another checkpoint.
  const auto told = [&](CheckpointTicket::Outcome outcome) {
    if (due.ticket) due.ticket->outcome.store(outcome);
    return outcome == CheckpointTicket::Outcome::written;
  };
  std::string checkpoint;
  try {
    checkpoint = pack(json::to_text(CheckpointPayload{
        .state = reducer::StateCheckpoint::of(due.state, due.seq),
        .batches = due.batches,
        .undo = due.undo,
        .redo = due.redo,
    }));
  } catch (const std::exception& e) {
    store_log().warn("the checkpoint would not serialize; the log still answers err={} project={}", e.what(),
                     due.project.text());
    return told(CheckpointTicket::Outcome::failed);
  }
  bool written = true;
  if (auto row = log.write_packed_checkpoint(due.project, due.seq, due.root, checkpoint); !row) {
    store_log().warn("the checkpoint would not write; the log still answers err={} project={}",
                     row.error().message(), due.project.text());
    written = false;
  }

  std::string keyframe;
  try {
    keyframe = pack(json::to_text(due.state.floor_at(due.seq)));
  } catch (const std::exception& e) {
    store_log().warn("the keyframe would not serialize; the window walks from the rung beneath err={} project={}",
                     e.what(), due.project.text());
    return told(written ? CheckpointTicket::Outcome::written : CheckpointTicket::Outcome::failed);
  }
  if (auto row = log.write_packed_keyframe(due.project, due.seq, due.root, keyframe); !row) {
    store_log().warn("the keyframe would not write; the window walks from the rung beneath err={} project={}",
                     row.error().message(), due.project.text());
  }
  return told(written ? CheckpointTicket::Outcome::written : CheckpointTicket::Outcome::failed);
}

// Opens its own connection from due.db, so it needs nothing of the store that made the due. When
// the open fails the ticket must be settled here, since the overload that otherwise does it is not
// reached.
bool write_checkpoint(const CheckpointDue& due) {
  auto log = SqliteLog::open(due.db);
  if (!log) {
    store_log().warn("the checkpoint would not write; the log still answers err={} project={}",
                     log.error().message(), due.project.text());
    if (due.ticket) due.ticket->outcome.store(CheckpointTicket::Outcome::failed);
    return false;
  }
  return write_checkpoint(due, *log);
}

// checkpointed is the seq the replay started from, 0 without a usable checkpoint, so the distance
// to folded counts the events that were replayed.
Store::Store(WorkspaceState state, protocol::ProjectId project, SqliteLog log, DirectoryBlobs blobs,
             HistoryLedger ledger, BatchMemory batches, std::optional<ObjectId> root, std::int64_t folded,
             std::int64_t checkpointed)
    : state_(std::move(state)),
      project_(std::move(project)),
      log_(std::move(log)),
      blobs_(std::move(blobs)),
      ledger_(std::move(ledger)),
      batches_(std::move(batches)),
      root_(std::move(root)),
      folded_(folded),
      checkpointed_(checkpointed),
      touches_(folded),
      version_(next_version()) {}

// The sweep over the whole state runs on the first call; the answer is kept in sound_ and given
// again while it is set.
bool Store::sound() const {
  if (!sound_) sound_ = state_.validate_whole().has_value();
  return *sound_;
}

StoreResult<Store> Store::open(const std::filesystem::path& dir, protocol::ProjectId project,
                               std::optional<ObjectId> root, const SharedGlobalEvents& global) {
  // A directory that already exists leaves ec clear, so a first open and a later one take the same
  // path.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(StoreError::Io{IoError::of(ec, dir)});
  auto log = SqliteLog::open(dir / "workspace.db");
  if (!log) return std::unexpected(StoreError::Log{std::move(log.error())});
  const std::filesystem::path blobs = dir / "blobs";
  std::filesystem::create_directories(blobs, ec);
  if (ec) return std::unexpected(StoreError::Io{IoError::of(ec, blobs)});
  return open_on(std::move(*log), DirectoryBlobs(blobs), std::move(project), std::move(root), global);
}

// Picks out a canvas move into a project that carries a cause, which makes it a compensation.
// open_on applies it but keeps it from the ledger; the same move without a cause is observed like
// other operations.
bool arrives_from_elsewhere(const protocol::EventPayload& payload) {
  const auto* op = std::get_if<payload::Op>(&payload);
  return op != nullptr && op->cause && std::holds_alternative<WorkspaceOp::MoveCanvasIntoProject>(op->op.as_variant());
}

// A log error at any step ends the open. A checkpoint that does not fit is no error: the state
// then starts empty and the replay at 0.
StoreResult<Store> Store::open_on(SqliteLog log, DirectoryBlobs blobs, protocol::ProjectId project,
                                  std::optional<ObjectId> root, const SharedGlobalEvents& global) {
  const auto failed = [](LogError error) { return std::unexpected(StoreError::Log{std::move(error)}); };
  if (auto registered = log.register_project(project, root); !registered) return failed(registered.error());
  auto last = log.last_seq();
  if (!last) return failed(last.error());
  auto row = log.read_checkpoint(project);
  if (!row) return failed(row.error());

  std::optional<Seeded> seeded;
  if (*row) {
    auto taken = seed(**row, log.identity(), project, root, *last);
    if (taken) {
      seeded = std::move(*taken);
    } else if (!taken.error().damage.empty()) {
      store_log().warn("the checkpoint does not read; the project is replayed from its start err={} project={}",
                       taken.error().damage, project.text());
    }
  }
  if (!seeded) seeded = Seeded{.state = WorkspaceState::empty(project, root), .ledger = {}, .batches = {}, .start = 0};

  // Each event is applied as it is read: the log is never held whole.
  WorkspaceState state = std::move(seeded->state);
  BatchMemory batches = std::move(seeded->batches);
  LedgerFold fold(std::move(seeded->ledger));
  std::int64_t folded = seeded->start;
  // A batch's events follow one another: its id is remembered at the first.
  std::optional<protocol::BatchId> last_batch;
  // Applies one event, and the order inside matters. The batch id and the seq are noted for events
  // of any scope, before the early return below. The inverse is worked out before the state
  // replays the event, because it has to lead back to the state as it stands now.
  const auto step = [&](const WorkspaceEvent& event) {
    if (auto id = batch_of(event.payload); id && id != last_batch) {
      batches.accept(*id);
      last_batch = std::move(id);
    }
    folded = event.seq;
    if (event.project != project || arrives_from_elsewhere(event.payload)) {
      // The global scope, or a part of another project's batch: applied, but
      // no part of this project's history.
      state.replay(event);
      return;
    }
    if (const auto* logged = std::get_if<payload::Op>(&event.payload)) {
      std::optional<std::vector<WorkspaceOp>> inverse;
      // A text edit's document, worked out for its inverse, is not worked
      // out again to apply it.
      std::optional<richtext::Document> made;
      if (fold.uses_inverse(logged->batch, event.actor, logged->cause)) {
        inverse = reducer::inverse::invert(logged->op, state, &made);
      }
      fold.observe_op(logged->batch, FoldObservation{.actor = event.actor,
                                                     .cause = logged->cause,
                                                     .inverse = std::move(inverse),
                                                     .seq = event.seq});
      // Relies on invert filling made for text edits only; std::get would throw for another kind
      // of operation. The early return keeps the edit from being applied a second time below.
      if (made) {
        state.replay_edit(std::get<WorkspaceOp::EditText>(logged->op), event.actor, event.at, std::move(*made));
        return;
      }
    } else {
      fold.boundary();
    }
    // Nobody is told of a replayed event: no record of its changes is kept.
    state.replay(event);
  };
  LogResult<void> replayed;
  // A checkpoint at the log's end leaves nothing to replay, nor to wait for.
  if (seeded->start < *last) {
    log.map_for_reading();
    const GlobalEvents* given = global.valid() ? &global.get() : nullptr;
    // Shared events serve only if they reach exactly this log's end: gathered through 90 for a log
    // at 100, they could lack global events between 91 and 100. The global scope itself reads its
    // log directly, or it would meet its own events twice.
    if (given != nullptr && given->through == *last && project.text() != kGlobalScope) {
      // The project's own events, each after the global ones that precede it.
      const auto& shared = given->events;
      // The seed already holds everything through its start. With start 5 and shared seqs 3, 5 and
      // 8, next begins at 8. The search needs shared sorted by seq.
      auto next = std::ranges::upper_bound(shared, seeded->start, {}, &WorkspaceEvent::seq);
      // Merges two runs ordered by seq. With shared events 8 and 12 and own events 9 and 10, step
      // sees 8, 9 and 10 here, and 12 comes from the loop after the read.
      replayed = log.each_own_after(project, seeded->start, [&](WorkspaceEvent&& event) {
        for (; next != shared.end() && next->seq < event.seq; ++next) step(*next);
        step(event);
      });
      for (; replayed && next != shared.end(); ++next) step(*next);
    } else {
      replayed = log.each_visible_after(project, seeded->start, [&](WorkspaceEvent&& event) { step(event); });
    }
  }
  if (!replayed) return failed(replayed.error());
  log.release_memory();

  // The last argument is the replay's start and not folded: the checkpoint that was used covers no
  // more than that, so the events replayed just now count towards the next one.
  return Store(std::move(state), std::move(project), std::move(log), std::move(blobs), std::move(fold).finish(),
               std::move(batches), std::move(root), folded, seeded->start);
}

// Raises folded_, settles a checkpoint handed out earlier, and makes a new one if the distance has
// grown too large. While a ticket still says writing, nothing new is made, however far the log has
// run ahead.
void Store::folded_through(std::int64_t seq) {
  folded_ = std::max(folded_, seq);
  if (writing_) {
    switch (writing_->outcome.load()) {
      case CheckpointTicket::Outcome::writing:
        return;  // one at a time
      case CheckpointTicket::Outcome::written:
        // writing_seq_ and not folded_: events folded while the write was under way are not in
        // that checkpoint.
        checkpointed_ = std::max(checkpointed_, writing_seq_);
        break;
      case CheckpointTicket::Outcome::failed:
        break;  // due again
    }
    writing_.reset();
  }
  // A distance of exactly kCheckpointEvery is not due yet; one more is.
  if (folded_ - checkpointed_ <= kCheckpointEvery) return;

  CheckpointDue due = snapshot();
  if (!defer_) {
    // A failed write leaves checkpointed_ as it was, so the next call finds the checkpoint due
    // again.
    if (write_checkpoint(due, log_)) checkpointed_ = due.seq;
    return;
  }
  // The store and the due share one ticket, so the outcome a writer stores through due.ticket is
  // what a later call reads from writing_.
  writing_ = due.ticket = std::make_shared<CheckpointTicket>();
  writing_seq_ = due.seq;
  due_ = std::move(due);
  if (board_) board_->add(project_);
}

void DueStores::add(const protocol::ProjectId& project) {
  if (std::ranges::find(due_, project) == due_.end()) due_.push_back(project);
}

// The callback captures a weak pointer and a copy of the project id instead of this, so it neither
// keeps the board alive nor depends on where the store lives. The store adds itself at once, so
// that work due before the board came is not missed. A null board takes the callback away.
void Store::report_due_to(std::shared_ptr<DueStores> board) {
  board_ = std::move(board);
  if (!board_) {
    log_.on_wal_due({});
    return;
  }
  log_.on_wal_due([board = std::weak_ptr(board_), project = project_] {
    if (auto told = board.lock()) told->add(project);
  });
  board_->add(project_);
}

// Written on first use and kept until applied_event empties it, so the returned reference shows
// the current text only until the next event.
const json::Packed& Store::snapshot_text() const {
  if (snapshot_text_.empty()) snapshot_text_ = json::Packed::write(state_.snapshot());
  return snapshot_text_;
}

// Hands out the state with its version so that the text can be written elsewhere and given back
// through keep_snapshot_text. Nothing is due while a text is held.
std::optional<Store::SnapshotDue> Store::snapshot_due() const {
  if (!snapshot_text_.empty()) return std::nullopt;
  return SnapshotDue{.state = state_, .version = version_};
}

// A text made for version 7 is dropped if an event has since moved the store to 8. Versions are
// unique in the process, so another store's text cannot match by chance.
void Store::keep_snapshot_text(std::uint64_t version, json::Packed text) {
  if (version == version_ && snapshot_text_.empty()) snapshot_text_ = std::move(text);
}

void Store::applied_event(const protocol::ProjectId& scope, Touch touch) {
  snapshot_text_ = {};
  version_ = next_version();
  // Dismissals are logged under the global scope, as scope_of decides, so an event of that scope
  // makes the kept dismissed_ out of date.
  if (scope == protocol::global_project()) dismissed_.reset();
  // An event of a third project is not noted id by id: the notes are dropped and its seq marks how
  // far they no longer reach.
  if (scope != project_ && scope != protocol::global_project()) {
    touches_.clear(touch.seq);
    return;
  }
  touches_.note(std::move(touch));
}

// Gathers all that write_checkpoint reads, so the writer can work without the store. The ticket
// stays null unless folded_through sets one for a deferred write.
CheckpointDue Store::snapshot() const {
  auto [undo, redo] = ledger_.stacks();
  return CheckpointDue{
      .db = log_.path(),
      .project = project_,
      .root = root_,
      .seq = folded_,
      .state = state_,
      .batches = batches_.in_order(),
      .undo = std::move(undo),
      .redo = std::move(redo),
      .ticket = nullptr,
  };
}

// Once the project has moved away, a batch passes only if it holds this project's own move back,
// at whatever place in the batch. Another project's move back does not count.
StoreResult<void> Store::still_here(const std::vector<WorkspaceOp>& ops) const {
  if (!state_.moved_to) return {};
  for (const WorkspaceOp& op : ops) {
    const auto* back = std::get_if<WorkspaceOp::MoveProjectIntoHost>(&op);
    if (back != nullptr && back->project == project_) return {};
  }
  return std::unexpected(StoreError::ProjectMoved{.project = project_, .place = *state_.moved_to});
}

protocol::ProjectId Store::scope_of(const WorkspaceOp& op) const {
  const protocol::ProjectId global = protocol::global_project();
  const auto of_object = [&](const ObjectId& id) {
    const protocol::WorkspaceObject* object = state_.object(id);
    // An id the state does not know counts as this project's.
    return object != nullptr && object->project == global ? global : project_;
  };
  return std::visit(
      [&](const auto& o) -> protocol::ProjectId {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, WorkspaceOp::MoveProject> || std::is_same_v<O, WorkspaceOp::DismissSuggestion> ||
                      std::is_same_v<O, WorkspaceOp::MoveComponentTemplateGlobal> ||
                      std::is_same_v<O, WorkspaceOp::MoveComponentTemplateIntoProject>) {
          return global;
        } else if constexpr (std::is_same_v<O, WorkspaceOp::UpdateObject> ||
                             std::is_same_v<O, WorkspaceOp::DeleteObject>) {
          return of_object(o.id);
        } else if constexpr (std::is_same_v<O, WorkspaceOp::MoveCanvasOutOfProject> ||
                             std::is_same_v<O, WorkspaceOp::MoveCanvasIntoProject> ||
                             std::is_same_v<O, WorkspaceOp::MoveProjectOutOfHost> ||
                             std::is_same_v<O, WorkspaceOp::MoveProjectIntoHost>) {
          return o.project;
        } else {
          // A kind of operation not named above lands here without a compile error, so a new
          // global one has to be added to the first branch.
          return project_;
        }
      },
      op.as_variant());
}

StoreResult<std::optional<protocol::Actor>> Store::founder() {
  // The first event never changes once there is one: it is read once.
  if (founder_) return founder_;
  auto first = log_.first_event(project_);
  if (!first) return std::unexpected(StoreError::Log{std::move(first.error())});
  // Not remembered, because a project without events may still get its first one.
  if (!*first) return std::nullopt;
  founder_ = (*first)->actor;
  return founder_;
}

// Uses one connection for the whole list and opens no Store. The answer has one entry per project
// in the given order, nullopt where a project has no events; one failed read gives up the whole
// answer.
StoreResult<std::vector<std::optional<protocol::Actor>>> Store::founders_in(
    const std::filesystem::path& db, const std::vector<protocol::ProjectId>& projects) {
  auto log = SqliteLog::open(db);
  if (!log) return std::unexpected(StoreError::Log{std::move(log.error())});
  std::vector<std::optional<protocol::Actor>> founders;
  founders.reserve(projects.size());
  for (const protocol::ProjectId& project : projects) {
    auto first = log->first_event(project);
    if (!first) return std::unexpected(StoreError::Log{std::move(first.error())});
    founders.push_back(*first ? std::optional((*first)->actor) : std::nullopt);
  }
  return founders;
}

// Spares founder() its read of the log. A founder already known is kept.
void Store::know_founder(protocol::Actor founder) {
  if (!founder_) founder_ = std::move(founder);
}

}  // namespace corvane::core
