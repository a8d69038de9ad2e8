// The store's write paths: applying a batch, taking a carried batch,
// absorbing events logged elsewhere, and filtering compensations down to
// what still applies.
#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "corvane/core/store.hpp"
#include "corvane/reducer/inverse.hpp"

namespace corvane::core {

namespace {

namespace payload = protocol::payload;
using protocol::Actor;
using protocol::BatchId;
using protocol::CompensationCause;
using protocol::WorkspaceDelta;
using protocol::WorkspaceOp;
using Ops = std::vector<WorkspaceOp>;

// The pointer aims into `op` itself and is null for an operation of another kind, so it must not
// outlive the operation.
template <class O>
const O* as(const WorkspaceOp& op) {
  return std::get_if<O>(&op.as_variant());
}

// A placement that is missing or has no geometry counts as not there, so such a move goes on to
// validation instead of being skipped.
bool placed_there(const WorkspaceState& state, const WorkspaceOp::MovePlacement& move) {
  const protocol::Placement* placement = state.placements.get(move.id);
  // Equality of doubles: a NaN never matches, so it is never skipped.
  return placement != nullptr && placement->geometry && *placement->geometry == move.geometry;
}

// The skip rules every staging shares.
bool changes_nothing(const WorkspaceState& staged, const WorkspaceOp& op) {
  if (const auto* move = as<WorkspaceOp::MovePlacement>(op)) return placed_there(staged, *move);
  // Asked of the staged state, not the live one: a seat that an earlier operation of the same
  // batch already put right is skipped here.
  if (const auto* seat = as<WorkspaceOp::MoveSeat>(op)) return staged.seat_stands(seat->placement, seat->before);
  // Erasing what is no longer ink is skipped rather than refused, so two erasures of one stroke in
  // a batch log a single event.
  if (const auto* erase = as<WorkspaceOp::EraseStroke>(op)) return !staged.is_ink(erase->id);
  return false;
}

// The whole inverse: each operation's inverse, last operation first.
Ops whole_of(const std::vector<std::optional<Ops>>& inverses) {
  // Only the order of the operations is reversed; the steps within one inverse keep theirs.
  // Inverses [a], none, [c1, c2] give c1, c2, a.
  Ops out;
  for (auto at = inverses.rbegin(); at != inverses.rend(); ++at) {
    if (*at) out.insert(out.end(), (*at)->begin(), (*at)->end());
  }
  return out;
}

// An undo, a redo and a turn's revert give back what the ledger or the log
// recorded; a restore is checked as fresh work, as its planner checks it.
reducer::BatchOrigin origin_of(const std::optional<CompensationCause>& cause) {
  if (!cause || std::holds_alternative<CompensationCause::Restore>(*cause)) return reducer::BatchOrigin::fresh;
  return reducer::BatchOrigin::giving_back;
}

}  // namespace

// Judges the batch as a whole by comparing `staged` with `state_`, so it has to run while `state_`
// still holds what stood before the batch.
reducer::Checked Store::validate_staged(const WorkspaceState& staged, const WorkspaceDelta& delta,
                                        reducer::BatchOrigin origin) const {
  // Only a batch that removes objects is checked otherwise near a sound state.
  if (delta.removed_objects.empty()) return staged.validate_batch(delta, state_, origin);
  return sound() ? staged.validate_batch_near(delta, state_, origin) : staged.validate_batch(delta, state_, origin);
}

// Everything is worked out on a copy of the state first, and the append to the log is the point of
// no return. An error before or at the append leaves `state_`, `batches_` and `ledger_` as they
// were; after it, memory is brought in line with what was logged, and nothing on that path returns
// an error.
StoreResult<AppliedBatch> Store::apply_batch(const Actor& actor, const Ops& ops,
                                             const std::optional<CompensationCause>& cause,
                                             const std::optional<BatchId>& batch) {
  // A caller that repeats a batch under its own id gets an error here, where `take_batch` answers
  // a repeat with none. The id is remembered only once the batch is logged, so a batch that failed
  // may be sent again under the same id.
  if (batch && batches_.contains(*batch)) return std::unexpected(StoreError::AlreadyApplied{*batch});
  const BatchId id = batch ? *batch : BatchId::mint();
  if (auto here = still_here(ops); !here) return std::unexpected(std::move(here.error()));

  WorkspaceState staged = state_;
  WorkspaceDelta delta;
  // These four vectors run in parallel: index i is the same logged operation in each. A skipped
  // operation must therefore add to none of them.
  std::vector<NewEvent> rows;
  std::vector<WorkspaceEvent> events;
  std::vector<std::optional<Ops>> inverses;
  std::vector<Touch> touches;
  rows.reserve(ops.size());
  events.reserve(ops.size());
  inverses.reserve(ops.size());
  touches.reserve(ops.size());
  // Read from the log at most once per batch, and only when needed.
  std::optional<std::vector<protocol::ProjectId>> order;
  std::optional<std::vector<std::string>> dismissed;

  for (const WorkspaceOp& op : ops) {
    if (const auto* move = as<WorkspaceOp::MoveProject>(op)) {
      if (!order) {
        auto projects = log_.projects();
        if (!projects) return std::unexpected(StoreError::Log{std::move(projects.error())});
        order.emplace();
        for (const RegisteredProject& project : *projects) order->push_back(project.id);
      }
      // A move that names an unknown project, as the one moved or as the one to stand before,
      // refuses the whole batch; it is not skipped.
      if (std::ranges::find(*order, move->project) == order->end()) {
        return std::unexpected(StoreError::UnknownProject{move->project});
      }
      if (move->before && std::ranges::find(*order, *move->before) == order->end()) {
        return std::unexpected(StoreError::UnknownProject{*move->before});
      }
      // An order that would not change makes the operation vanish from the batch: no event, no
      // inverse, no touch.
      if (!move_project(*order, move->project, move->before)) continue;
    } else if (const auto* dismissal = as<WorkspaceOp::DismissSuggestion>(op)) {
      if (!dismissed) {
        auto repos = dismissed_suggestions();
        if (!repos) return std::unexpected(std::move(repos.error()));
        dismissed = std::move(*repos);
      }
      if (std::ranges::find(*dismissed, dismissal->repo) != dismissed->end()) continue;
      // Remembering the repo here makes the check above see this batch's own dismissals too. With
      // a dismissed already, the operations a, b, b log one event, for the first b.
      dismissed->push_back(dismissal->repo);
    } else if (changes_nothing(staged, op)) {
      continue;
    }

    // Checked against the staged state, so an operation may rely on what an earlier one in the
    // batch made.
    if (auto valid = staged.validate(op); !valid) return std::unexpected(StoreError::Invalid{std::move(valid.error())});
    // Must come before the apply below: the inverse is read from the state as it stands without
    // this operation.
    std::optional<Ops> inverse = reducer::inverse::invert(op, staged);
    // The seq stays 0 until the log hands out the real one. The project is the operation's own
    // scope, which may differ from this store's project.
    WorkspaceEvent event{.seq = 0,
                         .project = scope_of(op),
                         .actor = actor,
                         .at = protocol::Timestamp::now(),
                         .payload = payload::Op{.op = op, .batch = id, .cause = cause}};
    WorkspaceDelta applied = staged.apply(event);
    // The touch reads `applied` and the payload, so it is taken before the next lines move both
    // away.
    touches.push_back(Touch::of(0, event.payload, applied));
    merge(delta, std::move(applied));
    rows.push_back(NewEvent{event.project, event.at, event.actor, event.payload});
    events.push_back(std::move(event));
    inverses.push_back(std::move(inverse));
  }

  // The operations passed one by one; this checks what they amount to together, still before
  // anything is logged.
  if (auto valid = validate_staged(staged, delta, origin_of(cause)); !valid) {
    return std::unexpected(StoreError::Invalid{std::move(valid.error())});
  }
  // When every operation was skipped the call succeeds with nothing logged, and the id is not
  // remembered: the same id may come again and will be looked at afresh.
  if (events.empty()) return AppliedBatch{.batch = id, .delta = {}, .events = {}, .inverse = {}};

  auto seqs = log_.append_batch(rows);
  if (!seqs) return std::unexpected(StoreError::Log{std::move(seqs.error())});
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The log answers with one seq per row in row order, so index i ties the seq to its event and
    // its touch.
    events[i].seq = touches[i].seq = (*seqs)[i];
    applied_event(events[i].project, std::move(touches[i]));
  }

  state_ = std::move(staged);
  batches_.accept(id);
  std::vector<FoldObservation> observations;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Events of another scope leave no entry in this store's ledger, though their inverses are
    // still part of the returned one. That is also why the inverse is copied below and not moved:
    // `whole_of` reads them all at the end.
    if (events[i].project != project_) continue;
    observations.push_back(
        FoldObservation{.actor = actor, .cause = cause, .inverse = inverses[i], .seq = events[i].seq});
  }
  ledger_.record_batch(id, std::move(observations));
  // Reading the last event is sound because an empty batch returned earlier, and it has to happen
  // before `events` is moved into the result.
  folded_through(events.back().seq);
  return AppliedBatch{.batch = id, .delta = std::move(delta), .events = std::move(events),
                      .inverse = whole_of(inverses)};
}

StoreResult<std::pair<WorkspaceDelta, std::vector<WorkspaceEvent>>> Store::apply_ops(const Actor& actor,
                                                                                     const Ops& ops) {
  // Without a cause the batch is checked as fresh work, and without an id one is minted. The
  // caller gets back neither that id nor the inverse.
  auto applied = apply_batch(actor, ops, std::nullopt, std::nullopt);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return std::pair{std::move(applied->delta), std::move(applied->events)};
}

namespace {

// A carried event that is not an operation, made fit for the staged state:
// what names no intent, claim or open claim of this project is left out
// (none), and a claim keeps only the pending intents it names. Applying a
// logged event never validates, so nothing unfit may reach the log.
std::optional<protocol::EventPayload> fit(const WorkspaceState& staged, const protocol::EventPayload& carried) {
  if (const auto* queued = std::get_if<payload::IntentQueued>(&carried)) {
    if (staged.intent(queued->intent.id) != nullptr) return std::nullopt;
  } else if (const auto* claimed = std::get_if<payload::IntentClaimed>(&carried)) {
    // A claim already open here is not opened a second time.
    if (staged.claims.contains(claimed->claim)) return std::nullopt;
    payload::IntentClaimed kept{.claim = claimed->claim, .intents = {}};
    for (const protocol::IntentId& id : claimed->intents) {
      const protocol::HumanIntent* intent = staged.intent(id);
      if (intent == nullptr || intent->status != protocol::IntentStatus::pending) continue;
      // Keeps the first mention of each pending intent. A claim naming i1, i2, i1 while i2 is not
      // pending is logged as a claim of i1 alone.
      if (std::ranges::find(kept.intents, id) == kept.intents.end()) kept.intents.push_back(id);
    }
    // A claim left without intents is dropped whole. It then never reaches the staged state, so a
    // delivery or release of it later in the same batch is dropped by the checks below.
    if (kept.intents.empty()) return std::nullopt;
    return protocol::EventPayload(std::move(kept));
  } else if (const auto* delivered = std::get_if<payload::IntentDelivered>(&carried)) {
    if (!staged.claims.contains(delivered->claim)) return std::nullopt;
  } else if (const auto* released = std::get_if<payload::IntentReleased>(&carried)) {
    if (!staged.claims.contains(released->claim)) return std::nullopt;
  } else if (const auto* linked = std::get_if<payload::TranscriptLinked>(&carried)) {
    // The first link of a session stands; a later one would log for nothing.
    if (staged.transcripts.contains(linked->link.session)) return std::nullopt;
  }
  // Kinds without a rule above pass through as they came.
  return carried;
}

// A carried payload that could name a batch but names none gets the carried
// batch's id, so the id its sender made up for it is in the log itself and
// a reopened store still knows the batch was taken.
protocol::EventPayload stamped(protocol::EventPayload payload, const BatchId& id) {
  std::visit(
      [&](auto& kind) {
        // Decided per payload kind at compile time: kinds with no `batch` member are left alone,
        // and a batch id already present is kept.
        if constexpr (requires { kind.batch; }) {
          if (!kind.batch) kind.batch = id;
        }
      },
      static_cast<protocol::EventPayload::variant&>(payload));
  // The cast above refers to the variant inside `payload` and makes no copy, so the stamp has
  // landed in what is returned.
  return payload;
}

}  // namespace

// Like `apply_batch`, stages on a copy and changes the store only after the append. It differs in
// what it keeps and skips: each event retains its sender's actor and time, all are logged under
// this store's project, and an operation that changes nothing is still logged. None means the
// batch was taken before or nothing in it fits.
StoreResult<std::optional<AppliedBatch>> Store::take_batch(const protocol::CarriedBatch& carried) {
  if (batches_.contains(carried.batch)) return std::nullopt;

  WorkspaceState staged = state_;
  WorkspaceDelta delta;
  std::vector<NewEvent> rows;
  std::vector<WorkspaceEvent> events;
  std::vector<std::optional<Ops>> inverses;
  std::vector<Touch> touches;
  for (const protocol::CarriedEvent& event : carried.events) {
    std::optional<Ops> inverse;
    std::optional<protocol::EventPayload> payload;
    if (const auto* logged = std::get_if<payload::Op>(&event.payload)) {
      // An operation that does not fit refuses the whole batch, while an unfit event of another
      // kind is just left out below. Dropping one operation would apply the batch in part.
      if (auto valid = staged.validate(logged->op); !valid) {
        return std::unexpected(StoreError::Invalid{std::move(valid.error())});
      }
      inverse = reducer::inverse::invert(logged->op, staged);
      payload = stamped(event.payload, carried.batch);
    } else {
      payload = fit(staged, event.payload);
      if (!payload) continue;
      payload = stamped(std::move(*payload), carried.batch);
    }
    WorkspaceEvent staged_event{.seq = 0, .project = project_, .actor = event.actor, .at = event.at,
                                .payload = std::move(*payload)};
    WorkspaceDelta applied = staged.apply(staged_event);
    touches.push_back(Touch::of(0, staged_event.payload, applied));
    merge(delta, std::move(applied));
    rows.push_back(NewEvent{staged_event.project, staged_event.at, staged_event.actor, staged_event.payload});
    events.push_back(std::move(staged_event));
    inverses.push_back(std::move(inverse));
  }
  // A peer's batch is fresh work here, whatever cause it carries.
  if (auto valid = validate_staged(staged, delta, reducer::BatchOrigin::fresh); !valid) {
    return std::unexpected(StoreError::Invalid{std::move(valid.error())});
  }
  // Nothing fitted, so nothing is logged and the id is not remembered. If the batch is carried
  // here again, it is judged against the state of that time.
  if (events.empty()) return std::nullopt;

  auto seqs = log_.append_batch(rows);
  if (!seqs) return std::unexpected(StoreError::Log{std::move(seqs.error())});
  for (std::size_t i = 0; i < events.size(); ++i) {
    events[i].seq = touches[i].seq = (*seqs)[i];
    applied_event(events[i].project, std::move(touches[i]));
  }
  state_ = std::move(staged);
  batches_.accept(carried.batch);
  // The ledger reads the carried events as a replay of the log reads them
  // (each operation's own batch id and cause), so a reopened store holds the
  // same stacks as this one.
  LedgerFold fold(std::move(ledger_));
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto* logged = std::get_if<payload::Op>(&events[i].payload);
    // Such an event is passed over entirely; it must be tested before the next check, or one that
    // is no operation would set a boundary.
    if (arrives_from_elsewhere(events[i].payload)) continue;
    if (logged == nullptr) {
      fold.boundary();
      continue;
    }
    // Filed under the batch id the event itself names, which `stamped` made sure is there; it need
    // not be the carried batch's id.
    fold.observe_op(logged->batch, FoldObservation{.actor = events[i].actor, .cause = logged->cause,
                                                   .inverse = inverses[i], .seq = events[i].seq});
  }
  // `ledger_` was moved into the fold, so it holds nothing to rely on until this assignment.
  ledger_ = std::move(fold).finish();
  folded_through(events.back().seq);
  return AppliedBatch{.batch = carried.batch, .delta = std::move(delta), .events = std::move(events),
                      .inverse = whole_of(inverses)};
}

// These events are in a log already, so they are neither validated nor appended but applied
// straight to `state_` in the order given. There is no staging and hence no way back: the caller
// must pass them in log order. The ledger is not updated here.
WorkspaceDelta Store::absorb(const std::vector<WorkspaceEvent>& events) {
  WorkspaceDelta delta;
  for (const WorkspaceEvent& event : events) {
    if (const auto* logged = std::get_if<payload::Op>(&event.payload); logged != nullptr && logged->batch) {
      // Remembered so that a later `apply_batch` or `take_batch` with this id is recognised as a
      // repeat. The many operations of one batch share an id, and accepting it again does nothing.
      batches_.accept(*logged->batch);
    }
    WorkspaceDelta applied = state_.apply(event);
    applied_event(event.project, Touch::of(event.seq, event.payload, applied));
    merge(delta, std::move(applied));
  }
  // An empty list has no last event to read and moves nothing forward.
  if (!events.empty()) folded_through(events.back().seq);
  return delta;
}

namespace {

// Whether a compensation's operation would change nothing now.
bool survives_unchanged(const WorkspaceState& staged, const WorkspaceOp& op) {
  // Goes further than the shared skip rules. `apply_batch` does not use the tests below, so an
  // update that repeats the present content is logged there but dropped from a compensation.
  if (changes_nothing(staged, op)) return true;
  if (const auto* update = as<WorkspaceOp::UpdateObject>(op)) {
    const protocol::WorkspaceObject* object = staged.object(update->id);
    if (object == nullptr || !(object->content == update->content)) return false;
    // A label or fill the update does not give is not compared: it cannot make a difference.
    if (update->label && object->label != *update->label) return false;
    if (update->fill && object->fill != *update->fill) return false;
    return true;
  }
  if (const auto* set = as<WorkspaceOp::SetComponentState>(op)) {
    const auto* instance = reducer::content_as<protocol::ComponentInstanceContent>(staged.object(set->id));
    if (instance == nullptr) return false;
    const auto entry = instance->state.find(set->key);
    // No value asks for the key to be absent, so it is already met when the key is not there. A
    // given value needs the key present and equal.
    if (!set->value) return entry == instance->state.end();
    return entry != instance->state.end() && entry->second == *set->value;
  }
  if (const auto* global = as<WorkspaceOp::MoveComponentTemplateGlobal>(op)) {
    const protocol::WorkspaceObject* object = staged.object(global->id);
    return object != nullptr && object->project == protocol::global_project();
  }
  if (const auto* into = as<WorkspaceOp::MoveComponentTemplateIntoProject>(op)) {
    const protocol::WorkspaceObject* object = staged.object(into->id);
    return object != nullptr && object->project == into->project;
  }
  return false;
}

bool is_nonempty_text(const protocol::WorkspaceObject* object) {
  const auto* text = reducer::content_as<protocol::TextContent>(object);
  return text != nullptr && !text->document().content.empty();
}

// A canvas arriving in another project is that project's concern, and this
// state cannot tell whether it may arrive there; it follows from the canvas
// leaving here. Taking back a move whose canvas is gone from here since
// (deleted, or moved on) has nothing to carry back: the arriving half alone
// would bring back there what was deleted here, and again at every undo,
// since the entry taking it back logs nothing of this project and stays.
bool arrives_unled(const WorkspaceOp& op, const Ops& survived, const protocol::ProjectId& here) {
  const auto* arriving = as<WorkspaceOp::MoveCanvasIntoProject>(op);
  // An arrival in this very project is not held back here; validation alone judges it.
  if (arriving == nullptr || arriving->project == here) return false;
  // Looks only among the operations already kept, so the leaving half must stand before the
  // arriving half. If canvas c leaves here for p and that half was dropped, the arrival of c in p
  // is dropped too; a leaving half for another project does not count.
  return std::ranges::none_of(survived, [&](const WorkspaceOp& earlier) {
    const auto* leaving = as<WorkspaceOp::MoveCanvasOutOfProject>(earlier);
    return leaving != nullptr && leaving->canvas == arriving->canvas && leaving->project == here &&
           leaving->into == arriving->project;
  });
}

}  // namespace

// Tries the operations one after another on a copy of the state and returns those that still
// apply, each judged on top of the ones kept before it. Nothing is logged and the store does not
// change. The result is not always a plain subset: operations may be reordered, and contents,
// versions and base versions rewritten to suit the live state.
Ops Store::survivors_of(const Ops& ops, reducer::BatchOrigin origin) const {
  WorkspaceState staged = state_;
  WorkspaceDelta delta;
  Ops result;

  // This decides whether histories are preserved. When false, `rewound` stays empty and template,
  // instance and mini app updates go on exactly as recorded.
  const bool touches_text = std::ranges::any_of(ops, [&](const WorkspaceOp& op) {
    if (as<WorkspaceOp::EditText>(op) != nullptr) return true;
    const auto* deletion = as<WorkspaceOp::DeleteObject>(op);
    return deletion != nullptr && is_nonempty_text(state_.object(deletion->id));
  });
  // Templates whose history an update would cut back: their live version count.
  std::map<ObjectId, std::uint32_t> rewound;
  if (touches_text) {
    for (const WorkspaceOp& op : ops) {
      const auto* update = as<WorkspaceOp::UpdateObject>(op);
      if (update == nullptr) continue;
      const auto* wanted = update->content.get_if<protocol::ComponentTemplateContent>();
      const auto* live = reducer::content_as<protocol::ComponentTemplateContent>(state_.object(update->id));
      if (wanted == nullptr || live == nullptr) continue;
      const std::size_t n = live->versions.size();
      // An update counts as cutting back unless the live versions are a prefix of the wanted ones.
      // Live [a, b, c] with wanted [a] is entered with 3; wanted [a, b, c, d] is not. The length
      // is tested first because `std::equal` reads as many wanted versions as there are live ones.
      if (wanted->versions.size() < n || !std::equal(live->versions.begin(), live->versions.end(), wanted->versions.begin())) {
        rewound[update->id] = static_cast<std::uint32_t>(n);
      }
    }
  }
  Ops ordered = ops;
  // Template updates with a history to keep go first, so that instance updates are staged once the
  // versions they are shifted to exist. The order is otherwise unchanged within both groups.
  std::ranges::stable_partition(ordered, [&](const WorkspaceOp& op) {
    const auto* update = as<WorkspaceOp::UpdateObject>(op);
    return update != nullptr && rewound.contains(update->id);
  });

  for (WorkspaceOp op : ordered) {
    if (auto* update = std::get_if<WorkspaceOp::UpdateObject>(&op.as_variant())) {
      const protocol::WorkspaceObject* live = state_.object(update->id);
      if (auto* wanted = update->content.edit_if<protocol::ComponentTemplateContent>();
          wanted != nullptr && rewound.contains(update->id)) {
        if (const auto* kept = reducer::content_as<protocol::ComponentTemplateContent>(live)) {
          // The wanted versions are appended to the live ones rather than replacing them: live [a,
          // b, c] and wanted [a] become [a, b, c, a].
          auto versions = kept->versions;
          versions.insert(versions.end(), wanted->versions.begin(), wanted->versions.end());
          wanted->versions = std::move(versions);
        }
      } else if (auto* instance = update->content.edit_if<protocol::ComponentInstanceContent>()) {
        // The wanted versions now sit behind the live ones, so an instance's version moves on by
        // the live count: with 3 live versions, version 1 becomes 4 and still means the same
        // entry.
        if (auto count = rewound.find(instance->template_); count != rewound.end()) instance->version += count->second;
      } else if (auto* app = update->content.edit_if<protocol::MiniAppContent>(); app != nullptr && touches_text) {
        const auto* current = reducer::content_as<protocol::MiniAppContent>(live);
        // With another blob live, the new content is built from the live one through
        // `superseded_by`, then given the recorded modules and state. With the same blob the
        // update stays as it was.
        if (current != nullptr && !(current->blob == app->blob)) {
          protocol::MiniAppContent next = current->superseded_by(app->blob);
          next.modules = app->modules;
          next.state = app->state;
          update->content = std::move(next);
        }
      }
    }
    if (auto* edit = std::get_if<WorkspaceOp::EditText>(&op.as_variant())) {
      // The recorded base version belongs to an earlier time. It is taken from the staged state,
      // not the live one, because an operation kept earlier in this run may have moved the
      // object's version on.
      if (const protocol::WorkspaceObject* object = staged.object(edit->id)) edit->base_version = object->version;
    }
    if (survives_unchanged(staged, op)) continue;
    // What no longer applies is dropped without an error, and the rest goes on.
    if (!staged.validate(op)) continue;
    if (arrives_unled(op, result, project_)) continue;
    // A trial event that only carries the staged state forward for the operations after it; it is
    // not logged, so its actor and time do not matter.
    WorkspaceEvent event{.seq = 0, .project = scope_of(op), .actor = Actor::system(), .at = protocol::Timestamp::now(),
                         .payload = payload::Op{.op = op, .batch = std::nullopt, .cause = std::nullopt}};
    merge(delta, staged.apply(event));
    result.push_back(std::move(op));
  }
  // If the survivors do not hold together as a batch, none are returned: a part of them is not
  // tried. With no survivors there is nothing to check.
  if (!result.empty() && !validate_staged(staged, delta, origin)) return {};
  return result;
}

// Finds where content can go back to: its old container if that can still hold it, else the first
// canvas above it that can. The ones above are looked up in `before`, since the container may be
// gone from the present state, while fitness is judged by the present state.
std::optional<ObjectId> Store::surviving_container(const WorkspaceState& before, const ObjectId& container,
                                                   const protocol::ObjectContent& content) const {
  const bool structural = content.holds<protocol::CanvasContent>() ||
                          content.holds<protocol::FolderContent>();
  const bool folder = content.holds<protocol::FolderContent>();
  const auto usable = [&](const ObjectId& id) {
    // A container that appears nowhere is of no use. Of the rest, a folder takes only canvases and
    // folders, and a canvas takes anything but a folder, so a text whose container is a folder is
    // sent on to the canvases above.
    if (state_.placements.appearances(id) == 0) return false;
    if (state_.is_folder(id)) return structural;
    if (state_.is_canvas(id)) return !folder;
    return false;
  };
  if (usable(container)) return container;
  for (const ObjectId& above : before.canvases_above(container)) {
    if (usable(above)) return above;
  }
  return std::nullopt;
}

// Finds the placement that a returning one should stand before: the first that followed it in its
// old container and now sits in `container`. With p1, p2, p3, p4 before and p3 gone since, p2 gets
// p4. This relies on `values()` giving placements in seat order.
std::optional<protocol::PlacementId> seat_after(const WorkspaceState& before, const protocol::Placement& placement,
                                                const WorkspaceState& now, const std::optional<ObjectId>& container) {
  bool passed = false;
  for (const protocol::Placement& other : before.placements.values()) {
    if (other.container != placement.container) continue;
    if (!passed) {
      passed = other.id == placement.id;
      continue;
    }
    const protocol::Placement* present = now.placements.get(other.id);
    if (present != nullptr && present->container == container) return other.id;
  }
  // Nothing that followed it is there now, or `before` did not hold the placement at all.
  return std::nullopt;
}

}  // namespace corvane::core
