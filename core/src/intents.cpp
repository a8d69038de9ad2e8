// Intents and agent events through the store: a person's action queued as
// one batch, claims handed to agent sessions and closed, agent reports and
// transcript links. Each event is appended before the state changes.
#include <algorithm>
#include <utility>
#include <variant>

#include "corvane/core/store.hpp"
#include "corvane/protocol/intent_text.hpp"
#include "corvane/reducer/inverse.hpp"

namespace corvane::core {

namespace {

namespace payload = protocol::payload;
using protocol::WorkspaceOp;

// Reports a refused binding as the reducer's Binding error inside Invalid, the same case a failed
// validation gives.
StoreError binding_error(std::string reason) {
  return StoreError::Invalid{reducer::ReducerError::Binding{std::move(reason)}};
}

}  // namespace

// Applies the event to state_ only under the number the log gave it; a failed append returns
// before state_ is touched. The payload is copied into the row first, then moved into the event.
StoreResult<std::int64_t> Store::log_one(const protocol::Actor& actor, protocol::EventPayload payload,
                                         protocol::Timestamp at, bool fold) {
  auto seq = log_.append(NewEvent{project_, at, actor, payload});
  if (!seq) return std::unexpected(StoreError::Log{std::move(seq.error())});
  const WorkspaceEvent event{.seq = *seq, .project = project_, .actor = actor, .at = std::move(at),
                             .payload = std::move(payload)};
  applied_event(project_, Touch::of(*seq, event.payload, state_.apply(event)));
  // The claim events pass true here; link_transcript passes false, so its event does not reach
  // folded_through.
  if (fold) folded_through(*seq);
  return *seq;
}

// Stages everything on a copy of the state, in a fixed order: the caller's ops, deliveries,
// sweeps, then the intent itself. The rows are logged together and only then does the copy replace
// state_, so a refusal on the way leaves state_, batches_ and ledger_ as they were.
StoreResult<Store::QueuedIntent> Store::queue_intent_batch(
    const protocol::Actor& actor, const ObjectId& canvas, const std::optional<protocol::BindingId>& binding,
    const std::vector<ObjectId>& targets, const std::vector<protocol::ObjectKind>& wanted,
    const protocol::IntentPayload& intent_payload, const std::vector<WorkspaceOp>& ops,
    const std::optional<protocol::BatchId>& batch) {
  // A repeated request under an accepted batch id is refused, so it cannot queue its intent twice.
  // Without an id a new one is minted and repeats are not recognised.
  if (batch && batches_.contains(*batch)) return std::unexpected(StoreError::AlreadyApplied{*batch});
  const protocol::BatchId id = batch ? *batch : protocol::BatchId::mint();
  if (auto here = still_here(ops); !here) return std::unexpected(std::move(here.error()));

  WorkspaceState staged = state_;
  protocol::WorkspaceDelta delta;
  std::vector<NewEvent> rows;
  std::vector<std::optional<std::vector<WorkspaceOp>>> inverses;
  std::vector<Touch> touches;
  const auto stage = [&](const WorkspaceOp& op, const protocol::Actor& by,
                         const protocol::ProjectId& scope) -> StoreResult<void> {
    if (auto valid = staged.validate(op); !valid) return std::unexpected(StoreError::Invalid{std::move(valid.error())});
    // Taken before the op is applied, because applying it changes the very state the inverse has
    // to bring back.
    std::optional<std::vector<WorkspaceOp>> inverse = reducer::inverse::invert(op, staged);
    NewEvent row{scope, protocol::Timestamp::now(), by, payload::Op{.op = op, .batch = id, .cause = std::nullopt}};
    // Sequence 0 is a placeholder: the real numbers exist only after the append, and the touches
    // get theirs then.
    protocol::WorkspaceDelta applied =
        staged.apply(WorkspaceEvent{.seq = 0, .project = row.project, .actor = by, .at = row.at, .payload = row.payload});
    // The touch has to be made before the delta is moved into the merged one.
    touches.push_back(Touch::of(0, row.payload, applied));
    merge(delta, std::move(applied));
    rows.push_back(std::move(row));
    inverses.push_back(std::move(inverse));
    return {};
  };
  for (const WorkspaceOp& op : ops) {
    if (auto staged_op = stage(op, actor, scope_of(op)); !staged_op) return std::unexpected(std::move(staged_op.error()));
  }
  // Looked up in the staged state, so whatever this batch's own ops did to the bindings counts.
  if (binding) {
    const protocol::AgentBinding* live = staged.bindings.find(*binding);
    if (live == nullptr) return std::unexpected(binding_error("intent names binding " + binding->text() + ", which is not live"));
    if (live->canvas != canvas) {
      return std::unexpected(binding_error("intent spoken in " + canvas.text() + " names binding " + binding->text() +
                                           ", which is " + live->canvas.text() + "'s"));
    }
  }
  // Sweeps are only planned here and staged after the deliveries, so the references below show the
  // targets as they stand before a sweep is applied.
  const std::vector<WorkspaceOp> sweeps = staged.sweeps_for(intent_payload, targets);
  std::vector<protocol::ObjectRef> references;
  for (const ObjectId& target : targets) references.push_back(staged.object_ref(target));
  // A copy, so the intent carries the edits as they stood after the caller's ops, whatever staging
  // the deliveries does to the pending ones. deliveries_for must read it before make moves it
  // away.
  std::vector<protocol::EditSummary> edits(staged.pending_edits.begin(), staged.pending_edits.end());
  const std::vector<WorkspaceOp> deliveries = staged.deliveries_for(edits);
  protocol::HumanIntent intent =
      protocol::HumanIntent::make(project_, canvas, binding, std::move(references), wanted, intent_payload, std::move(edits));
  for (const WorkspaceOp& op : deliveries) {
    if (auto staged_op = stage(op, actor, project_); !staged_op) return std::unexpected(std::move(staged_op.error()));
  }
  // Sweeps are logged as the system's. For a batch without a cause the ledger keeps only the
  // inverses of human actors, so undoing this batch leaves its sweeps in place, while deliveries
  // staged for a person are taken back.
  for (const WorkspaceOp& op : sweeps) {
    if (auto staged_op = stage(op, protocol::Actor::system(), project_); !staged_op) {
      return std::unexpected(std::move(staged_op.error()));
    }
  }
  // Judges the batch as a whole, by the merged delta of ops, deliveries and sweeps; it is skipped
  // when the caller brought no ops.
  if (!ops.empty()) {
    if (auto valid = validate_staged(staged, delta, reducer::BatchOrigin::fresh); !valid) {
      return std::unexpected(StoreError::Invalid{std::move(valid.error())});
    }
  }
  // The intent goes last and has no inverse, so rows and touches are one longer than inverses: two
  // ops, one delivery and one sweep make four inverses and five rows. Its delta feeds its touch
  // but is not merged into the delta handed back.
  NewEvent queued{project_, protocol::Timestamp::now(), actor, payload::IntentQueued{.intent = intent, .batch = id}};
  touches.push_back(Touch::of(0, queued.payload,
                              staged.apply(WorkspaceEvent{.seq = 0, .project = project_, .actor = actor,
                                                          .at = queued.at, .payload = queued.payload})));
  rows.push_back(std::move(queued));

  auto seqs = log_.append_batch(rows);
  if (!seqs) return std::unexpected(StoreError::Log{std::move(seqs.error())});
  std::vector<WorkspaceEvent> events;
  events.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Numbers, rows and touches share one index, so each touch gets the number of its own row
    // before it is passed on.
    touches[i].seq = (*seqs)[i];
    applied_event(rows[i].project, std::move(touches[i]));
    events.push_back(WorkspaceEvent{.seq = (*seqs)[i], .project = rows[i].project, .actor = rows[i].actor,
                                    .at = rows[i].at, .payload = rows[i].payload});
  }
  state_ = std::move(staged);
  batches_.accept(id);
  std::vector<FoldObservation> observations;
  // Running over inverses stops short of the intent row. An op scoped to another project is logged
  // there but stays out of this ledger.
  for (std::size_t i = 0; i < inverses.size(); ++i) {
    if (rows[i].project != project_) continue;
    observations.push_back(FoldObservation{.actor = rows[i].actor, .cause = std::nullopt, .inverse = inverses[i],
                                           .seq = (*seqs)[i]});
  }
  // The ledger joins the inverses last first: a person's ops A and B with a sweep S leave one undo
  // entry, the inverse of B and then that of A. If no observation was kept, it returns at once.
  if (!inverses.empty()) ledger_.record_batch(id, std::move(observations));
  folded_through(seqs->back());
  return QueuedIntent{.intent = std::move(intent), .delta = std::move(delta), .batch = id, .events = std::move(events)};
}

// Hands an agent the pending intents that route to its session, under a new claim. Another kind of
// actor, or no matching intent, gets nullopt and no event is written.
StoreResult<std::optional<protocol::IntentBatch>> Store::claim_intents(const protocol::Actor& actor) {
  const auto* agent = actor.get_if<protocol::AgentActor>();
  if (agent == nullptr) return std::nullopt;
  // Copied before the claim event changes state_; the rendered text and the fallback below use the
  // intents as they were while pending.
  std::vector<protocol::HumanIntent> kept;
  for (const auto& intent : state_.pending_intents()) {
    if (state_.routes_to(*intent, agent->session)) kept.push_back(*intent);
  }
  if (kept.empty()) return std::nullopt;
  const protocol::ClaimId claim = protocol::ClaimId::mint();
  std::vector<protocol::IntentId> ids;
  for (const protocol::HumanIntent& intent : kept) ids.push_back(intent.id);
  auto seq = log_one(actor, payload::IntentClaimed{.claim = claim, .intents = ids}, protocol::Timestamp::now(), true);
  if (!seq) return std::unexpected(std::move(seq.error()));
  protocol::IntentBatch handed{.claim = claim, .intents = {}, .rendered = protocol::render_intents(kept)};
  for (const protocol::HumanIntent& before : kept) {
    // Read again to show what the claim made of the intent; the earlier copy serves if the state
    // does not find it.
    const protocol::HumanIntent* now = state_.intent(before.id);
    handed.intents.push_back(now != nullptr ? *now : before);
  }
  return handed;
}

// Ends a claim with one event and returns its intents as they stand afterwards. A claim the state
// does not hold gives an empty list and no event.
StoreResult<std::vector<protocol::HumanIntent>> Store::close_claim(const protocol::Actor& actor,
                                                                   const protocol::ClaimId& claim, bool delivered) {
  const std::vector<protocol::IntentId>* open = state_.claims.find(claim);
  if (open == nullptr) return std::vector<protocol::HumanIntent>{};
  // Copied because `open` points into state_.claims, which the closing event may change.
  const std::vector<protocol::IntentId> ids = *open;
  protocol::EventPayload closing = delivered ? protocol::EventPayload(payload::IntentDelivered{.claim = claim})
                                             : protocol::EventPayload(payload::IntentReleased{.claim = claim});
  auto seq = log_one(actor, std::move(closing), protocol::Timestamp::now(), true);
  if (!seq) return std::unexpected(std::move(seq.error()));
  std::vector<protocol::HumanIntent> intents;
  for (const protocol::IntentId& id : ids) {
    if (const protocol::HumanIntent* now = state_.intent(id)) intents.push_back(*now);
  }
  return intents;
}

StoreResult<std::vector<protocol::HumanIntent>> Store::release_claim(const protocol::Actor& actor,
                                                                     const protocol::ClaimId& claim) {
  return close_claim(actor, claim, false);
}

// Delivers the claim whole when `only` is absent or covers it. For a claim of i1, i2, i3 and
// `only` naming i2 and i9, i9 is ignored and three events follow: the release, a new claim of i2,
// and its delivery.
StoreResult<std::vector<protocol::HumanIntent>> Store::ack_claim(
    const protocol::Actor& actor, const protocol::ClaimId& claim,
    const std::optional<std::vector<protocol::IntentId>>& only) {
  const std::vector<protocol::IntentId>* open = state_.claims.find(claim);
  if (!only || open == nullptr) return close_claim(actor, claim, true);
  const std::vector<protocol::IntentId> ids = *open;
  std::vector<protocol::IntentId> taken;
  for (const protocol::IntentId& id : ids) {
    if (std::ranges::find(*only, id) != only->end()) taken.push_back(id);
  }
  // `taken` is picked from `ids`, so equal sizes mean that nothing was left out.
  if (taken.size() == ids.size()) return close_claim(actor, claim, true);
  // Part of the claim: it is released whole, and the part that was taken is
  // claimed again and delivered. Cut short in between, the taken part stays
  // pending and is handed over again: nothing is lost.
  auto released = close_claim(actor, claim, false);
  if (!released) return std::unexpected(std::move(released.error()));
  // When `only` names nothing from the claim, the release above is all that happens.
  if (!taken.empty()) {
    const protocol::ClaimId again = protocol::ClaimId::mint();
    const protocol::Timestamp now = protocol::Timestamp::now();
    auto claimed = log_one(actor, payload::IntentClaimed{.claim = again, .intents = taken}, now, true);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    auto delivered = log_one(actor, payload::IntentDelivered{.claim = again}, now, true);
    if (!delivered) return std::unexpected(std::move(delivered.error()));
  }
  std::vector<protocol::HumanIntent> intents;
  // Covers the whole original claim, both the part delivered and the part only released.
  for (const protocol::IntentId& id : ids) {
    if (const protocol::HumanIntent* now = state_.intent(id)) intents.push_back(*now);
  }
  return intents;
}

// Logs an agent's report under the time given, or the present one if none is, and returns the
// session as it stands after the event, or nullopt when the state holds no such session.
StoreResult<std::optional<protocol::SessionInfo>> Store::record_agent_event(
    const protocol::SessionId& session, const std::string& runtime, const protocol::AgentEventKind& kind,
    const std::optional<protocol::BatchId>& batch, const std::optional<protocol::Timestamp>& at) {
  if (batch && batches_.contains(*batch)) return std::unexpected(StoreError::AlreadyApplied{*batch});
  const protocol::Actor actor = protocol::Actor::agent(session, protocol::RuntimeId(runtime));
  const protocol::Timestamp when = at ? *at : protocol::Timestamp::now();
  auto seq = log_.append(NewEvent{project_, when, actor, payload::Agent{.event = kind, .batch = batch}});
  if (!seq) return std::unexpected(StoreError::Log{std::move(seq.error())});
  // Accepted only after the append succeeded, so a report that failed to be logged can be sent
  // again under the same id.
  if (batch) batches_.accept(*batch);
  const WorkspaceEvent event{.seq = *seq, .project = project_, .actor = actor, .at = when,
                             .payload = payload::Agent{.event = kind, .batch = batch}};
  applied_event(project_, Touch::of(*seq, event.payload, state_.apply(event)));
  folded_through(*seq);
  if (const protocol::SessionInfo* info = state_.sessions.find(session)) return *info;
  return std::nullopt;
}

// The first link of a session stays: a later one returns false and writes nothing.
StoreResult<bool> Store::link_transcript(const protocol::TranscriptLink& link) {
  if (state_.transcripts.contains(link.session)) return false;
  auto seq = log_one(protocol::Actor::system(), payload::TranscriptLinked{.link = link}, protocol::Timestamp::now(), false);
  if (!seq) return std::unexpected(std::move(seq.error()));
  return true;
}

// Answers from the log, not from state_, so each call reads the project's visible events. An event
// counts only when its actor is this session's agent and it reports an ended turn.
StoreResult<bool> Store::has_recorded_turns(const protocol::SessionId& session) {
  auto events = log_.read_visible(project_);
  if (!events) return std::unexpected(StoreError::Log{std::move(events.error())});
  return std::ranges::any_of(*events, [&](const WorkspaceEvent& event) {
    const auto* agent = event.actor.get_if<protocol::AgentActor>();
    const auto* reported = std::get_if<payload::Agent>(&event.payload);
    return agent != nullptr && agent->session == session && reported != nullptr &&
           std::holds_alternative<protocol::AgentEventKind::TurnEnded>(reported->event);
  });
}

// nullopt means there is no question content to read. A question still open does give a result,
// with `answered` false and the other answer fields left unset.
std::optional<protocol::AgentAskAnswer> Store::question_answer(const ObjectId& question) const {
  const auto* content = reducer::content_as<protocol::QuestionContent>(state_.object(question));
  if (content == nullptr) return std::nullopt;
  protocol::AgentAskAnswer answer{.object = question, .answered = content->answer.has_value()};
  if (content->answer) {
    answer.option = content->answer->option;
    answer.chose = content->answer->object;
    answer.text = content->answer->text;
  }
  return answer;
}

}  // namespace corvane::core
