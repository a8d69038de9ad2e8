// Applying operations and intents through the host: what the host does
// around the stores' own work, and the helpers that find who asked.
#include <algorithm>
#include <type_traits>

#include "corvane/host_core/composition.hpp"
#include "corvane/host_core/host.hpp"
#include "corvane/log/log.hpp"
#include "host_steps.hpp"

namespace corvane::host_core {

using protocol::Actor;
using protocol::WorkspaceEvent;
using protocol::WorkspaceOp;

namespace {

using steps::host_log;

template <class T>
bool holds(const std::vector<WorkspaceOp>& ops) {
  return std::any_of(ops.begin(), ops.end(), [](const WorkspaceOp& op) { return std::holds_alternative<T>(op); });
}

// Looks at what was logged rather than at what was sent. An event whose payload is not an
// operation simply does not match.
template <class T>
bool any_event_holds(const std::vector<WorkspaceEvent>& events) {
  return std::any_of(events.begin(), events.end(), [](const WorkspaceEvent& event) {
    const auto* op = std::get_if<protocol::EventPayload::Op>(&event.payload);
    return op != nullptr && std::holds_alternative<T>(op->op);
  });
}

// An operation that is logged under the project it names and concerns that
// project alone (a canvas or a project crossing a boundary) is checked only
// against that project's state. Sent in a batch to another project, whose
// store does not hold that state, it would reach the project it names
// unchecked; the refusal's sentence, when it names another.
std::optional<std::string> elsewhere(const WorkspaceOp& op, const ProjectId& here) {
  return std::visit(
      [&]<class O>([[maybe_unused]] const O& o) -> std::optional<std::string> {
        using W = WorkspaceOp;
        // The name is worked out at compile time for each operation type, and an empty one marks
        // the types that may be sent to any project. A new operation that must stay within the
        // project it names has to be added here, or it passes unchecked.
        constexpr std::string_view name = std::is_same_v<O, W::MoveCanvasOutOfProject>  ? "move_canvas_out_of_project"
                                          : std::is_same_v<O, W::MoveCanvasIntoProject> ? "move_canvas_into_project"
                                          : std::is_same_v<O, W::MoveProjectOutOfHost>  ? "move_project_out_of_host"
                                          : std::is_same_v<O, W::MoveProjectIntoHost>   ? "move_project_into_host"
                                                                                        : "";
        // This has to be `if constexpr`: the other branch reads `o.project` as a project id, and
        // it must not be compiled for operations that have no such field.
        if constexpr (name.empty()) {
          return std::nullopt;
        } else {
          if (o.project == here) return std::nullopt;
          return std::string(name) + " names " + o.project.text() + ", and a batch sent to " + here.text() +
                 " changes no other project";
        }
      },
      op.as_variant());
}

// The refusal of a batch sent to `here` that holds such an operation.
std::optional<StoreError> crossing_refusal(const std::vector<WorkspaceOp>& ops, const ProjectId& here) {
  // One crossing operation refuses the whole batch, and the first one found gives the sentence.
  // Both callers ask before they touch the store, so none of the batch's other operations is
  // applied either.
  for (const WorkspaceOp& op : ops) {
    if (auto refusal = elsewhere(op, here)) {
      return StoreError{StoreError::Invalid{reducer::ReducerError{reducer::ReducerError::Containment{std::move(*refusal)}}}};
    }
  }
  return std::nullopt;
}

// After a batch that logged `events` under `acting`: the project order and
// the dismissed repositories are read from the log again and announced when
// the batch moved a project or dismissed a suggestion. A failed reading is
// reported; the batch stands either way.
void announce_order_and_dismissals(ProjectStores& stores, Store& acting, const std::vector<WorkspaceEvent>& events,
                                   const protocol::BatchId& batch, Effects& effects) {
  // The whole order is read back instead of being worked out from the moves, so several moves in
  // one batch lead to one announcement with the final order.
  if (any_event_holds<WorkspaceOp::MoveProject>(events)) {
    if (auto order = acting.log().projects()) {
      std::vector<ProjectId> ids;
      ids.reserve(order->size());
      for (const auto& registered : *order) ids.push_back(registered.id);
      // The stores are reseated first, because the next line moves `ids` into the message. From
      // here on, walks over the stores, and the choice of the first one, follow the new order.
      host::reseat(stores, ids);
      effects.publish(protocol::server::ProjectsOrdered{std::move(ids)});
    } else {
      host_log().warn("could not read the project order after a batch; the batch stands err={} project={} batch={}",
                      order.error().message(), acting.project().text(), batch.text());
    }
  }
  if (any_event_holds<WorkspaceOp::DismissSuggestion>(events)) {
    if (auto repos = acting.dismissed_suggestions()) {
      effects.publish(protocol::server::SuggestionsDismissed{std::move(*repos)});
    } else {
      host_log().warn(
          "could not read the dismissed suggestions after a batch; the batch stands err={} project={} batch={}",
          repos.error().message(), acting.project().text(), batch.text());
    }
  }
}

}  // namespace

// Decides whether an operation by a human counts as a live edit; apply_ops sets `live_edit` when
// at least one operation of the batch is not quiet. A type missing from this list is therefore
// loud by default: a batch of MovePlacement and PinPlacement stays quiet, and adding one unlisted
// operation makes it a live edit.
bool is_quiet(const WorkspaceOp& op) {
  return std::visit(
      []<class O>(const O&) {
        using W = WorkspaceOp;
        return std::is_same_v<O, W::MovePlacement> || std::is_same_v<O, W::PinPlacement> ||
               std::is_same_v<O, W::MoveSeat> || std::is_same_v<O, W::MoveProject> ||
               std::is_same_v<O, W::DismissSuggestion> || std::is_same_v<O, W::PlugMachine> ||
               std::is_same_v<O, W::UnplugMachine> || std::is_same_v<O, W::DeliverAnnotation> ||
               std::is_same_v<O, W::SetMiniAppState> || std::is_same_v<O, W::BindAgent> ||
               std::is_same_v<O, W::AttachSession> || std::is_same_v<O, W::DetachSession> ||
               std::is_same_v<O, W::EndBinding> || std::is_same_v<O, W::SetProjectContext> ||
               std::is_same_v<O, W::SetProjectMark> || std::is_same_v<O, W::SetProjectName> ||
               std::is_same_v<O, W::SetCanvasEmoji>;
      },
      static_cast<const protocol::WorkspaceOpVariant&>(op));
}

// Runs the same course as apply_ops, but the store records an intent together with the operations.
// Everything that can refuse comes before or within queue_intent_batch; after it the intent
// stands, so later trouble is only logged. The effects then carry the delta, the history, the
// intent itself and, where an agent session is bound, a delivery.
StoreResult<Outcome> Host::queue_intent(const ProjectId& project, const Actor& actor, std::optional<ObjectId> canvas,
                                        std::optional<BindingId> binding, const std::vector<ObjectId>& references,
                                        const std::vector<protocol::ObjectKind>& wanted, protocol::IntentPayload payload,
                                        const std::vector<WorkspaceOp>& ops, std::optional<BatchId> batch,
                                        Effects& effects) {
  auto found = store(project);
  if (!found) return std::unexpected(std::move(found.error()));
  Store& target = **found;
  // An operation that names another project is refused as in a batch; what
  // the intent's operations log under the global scope is spread below.
  if (auto refused = crossing_refusal(ops, project)) return std::unexpected(std::move(*refused));
  std::vector<WorkspaceOp> laid_out = lay_out(target, ops);
  // A canvas named by the caller wins, and the project's root is used only when none is named.
  // With neither there is nowhere to speak the intent, and it is refused before the store is
  // asked.
  std::optional<ObjectId> spoken_in = canvas ? std::move(canvas) : target.root();
  if (!spoken_in) {
    return std::unexpected(StoreError{StoreError::Invalid{reducer::ReducerError{reducer::ReducerError::Containment{
        "an intent is spoken in a canvas, and this project has no default one; name the canvas"}}}});
  }
  // A batch id the store has already recorded comes back as an error, which is turned into a
  // successful AlreadyApplied answer, so a resent intent publishes nothing a second time.
  auto queued = target.queue_intent_batch(actor, *spoken_in, binding, references, wanted, payload, laid_out, batch);
  if (!queued) return steps::already_applied_or(std::move(queued.error()), stores_);
  // These names refer into `queued` and are not copies, so `queued` must live to the end of the
  // call, and each move below empties a part of it.
  auto& [intent, delta, id, events] = *queued;
  std::int64_t seq = 0;
  if (auto last = target.log().last_seq()) {
    seq = *last;
  } else {
    // The intent is queued: say so, with the host's best reading of the log.
    seq = host::last_seq_of(stores_);
    host_log().warn("could not read the last sequence number after queuing an intent; the intent stands err={} "
                    "project={} batch={}",
                    last.error().message(), project.text(), id.text());
  }
  const auto [can_undo, can_redo] = history_pair(target);
  // A template made global, a dismissal or a project moved in the host order
  // is logged under the global scope, which every project's state reads: the
  // other stores take it now, as after a batch, not only when they replay.
  auto spread_deltas = host::spread(stores_, project, steps::foreign_events(events, project));
  // Read before the delta is moved into the message. An intent that changes nothing on the canvas
  // sends no Applied message, yet IntentUpdated is still published further down.
  const bool changed = !steps::is_empty(delta);
  if (changed) effects.publish(protocol::server::Applied{project, std::move(delta), std::nullopt, id, seq});
  // These messages carry no batch id; only the acting project's message names the batch.
  for (auto& [other, other_delta] : spread_deltas) {
    effects.publish(protocol::server::Applied{other, std::move(other_delta), std::nullopt, std::nullopt, seq});
  }
  announce_order_and_dismissals(stores_, target, events, id, effects);
  std::optional<SessionId> deliver_to;
  // Follows the binding the store put on the intent, not the `binding` argument, and looks it up
  // in the state as it stands after the operations. A binding that is gone or has no session
  // leaves the intent queued without a delivery.
  if (intent.binding) {
    if (const auto* bound = target.state().bindings.find(*intent.binding); bound && bound->session) {
      deliver_to = bound->session;
    }
  }
  publish_history(project, can_undo, can_redo, effects);
  effects.publish(protocol::server::IntentUpdated{project, intent});
  if (deliver_to) effects.deliveries.emplace_back(project, *deliver_to);
  return Outcome{Outcome::Applied{std::move(id), seq, changed}};
}

// Records the event in every target project and then notes it once in the session ledger. The
// inner optional is empty when each target already had the event, so a resend neither changes the
// ledger nor returns a session. With two targets, one already recorded and one new, the event
// counts as recorded.
StoreResult<std::optional<Recorded>> Host::record_agent_event(const std::optional<ProjectId>& project,
                                                              const SessionId& session,
                                                              const protocol::RuntimeId& runtime,
                                                              protocol::AgentEventKind event,
                                                              std::optional<BatchId> batch,
                                                              std::optional<protocol::Timestamp> at, Effects& effects) {
  std::optional<std::string> origin;
  if (const auto* started = std::get_if<protocol::AgentEventKind::SessionStarted>(&event)) origin = started->origin;
  std::vector<ProjectId> targets;
  // A project that is named but not held here is treated as if none were named, and the session
  // decides instead.
  if (project && stores_.contains(*project)) {
    targets.push_back(*project);
  } else {
    targets = project_of_session(session);
    // An unknown session is given to the only project when there is exactly one. With two or more
    // there is no telling which is meant, so no project gets the event.
    if (targets.empty() && stores_.size() == 1) targets.push_back(stores_.begin()->project());
  }
  bool recorded = false;
  for (const ProjectId& id : targets) {
    Store& target = *stores_.find(id);
    auto result = target.record_agent_event(session, runtime.text(), event, batch, at);
    if (result) {
      recorded = true;
      continue;
    }
    // A repeat in one project must not end the loop, since another target may still lack the
    // event.
    if (const auto* again = std::get_if<StoreError::AlreadyApplied>(&result.error())) {
      host_log().debug("this agent event is already recorded batch={}", again->batch.text());
      continue;
    }
    // Any other error ends the call at once: projects later in the list are not tried, and the
    // ledger is left as it was.
    return std::unexpected(std::move(result.error()));
  }
  // Having no targets differs from having only repeats: an event that belongs to no project is
  // still noted in the ledger below, while one that every target already held stops here.
  if (!targets.empty() && !recorded) return std::optional<Recorded>{};
  SessionInfo noted = sessions_.note(session, runtime, event);
  effects.ledger_changed = true;
  return std::optional<Recorded>{Recorded{std::move(noted), std::move(origin)}};
}

// Closes each session first in the projects that still show it open and then in the ledger. A
// session the ledger does not know is skipped. A project that cannot be written is logged and does
// not hold up the others.
void Host::end_sessions(const std::vector<SessionId>& sessions, const std::string& reason, Effects& effects) {
  const protocol::AgentEventKind ended = protocol::AgentEventKind::SessionEnded{reason};
  for (const SessionId& session : sessions) {
    const SessionInfo* known = sessions_.get(session);
    if (known == nullptr) continue;
    // Copied out, so that the value handed to note() does not depend on the ledger entry which
    // that call updates.
    const protocol::RuntimeId runtime = known->runtime;
    bool recorded = false;
    for (Store& store : stores_) {
      const SessionInfo* there = store.state().sessions.find(session);
      // A project that already shows the session as neither connected nor in a turn gets no second
      // end event.
      if (there == nullptr || !(there->connected || there->in_turn)) continue;
      if (auto written = store.record_agent_event(session, runtime.text(), ended, std::nullopt, std::nullopt)) {
        recorded = true;
      } else {
        host_log().warn("could not record the end of a session err={} session={} project={}",
                        written.error().message(), session.text(), store.project().text());
      }
    }
    // Nothing is announced for a session that was already closed everywhere. The ledger is asked
    // as well as the stores: if no project recorded the end but the ledger still shows a
    // connection, a turn or a state, the session is closed there all the same.
    if (!recorded && !known->connected && !known->in_turn && !known->state) continue;
    // The end is noted and the state cleared before the session is read again for the message, so
    // clients receive the closed session and not the one from before.
    sessions_.note(session, runtime, ended);
    sessions_.set_state(session, std::nullopt);
    effects.publish(protocol::ServerMessage::SessionUpdated{.session = *sessions_.get(session)});
    effects.ledger_changed = true;
  }
}

// This method and the two after it only find the project's store and hand on its answer. They take
// no Effects, so a caller that wants clients told about a claim has to see to it.
StoreResult<std::optional<protocol::IntentBatch>> Host::claim_intents(const ProjectId& project, const Actor& actor) {
  auto found = store(project);
  if (!found) return std::unexpected(std::move(found.error()));
  return (*found)->claim_intents(actor);
}

StoreResult<std::vector<protocol::HumanIntent>> Host::release_claim(const ProjectId& project, const Actor& actor,
                                                                    const protocol::ClaimId& claim) {
  auto found = store(project);
  if (!found) return std::unexpected(std::move(found.error()));
  return (*found)->release_claim(actor, claim);
}

StoreResult<std::vector<protocol::HumanIntent>> Host::ack_claim(
    const ProjectId& project, const Actor& actor, const protocol::ClaimId& claim,
    const std::optional<std::vector<protocol::IntentId>>& only) {
  auto found = store(project);
  if (!found) return std::unexpected(std::move(found.error()));
  return (*found)->ack_claim(actor, claim, only);
}

// True only when the store reports the link as recorded. An unknown project, a failed write and a
// link the store did not take all give false, and none of them publishes anything.
bool Host::link_transcript(const ProjectId& project, protocol::TranscriptLink link, Effects& effects) {
  Store* target = stores_.find(project);
  if (target == nullptr) return false;
  // Kept aside because the link is moved into the store on the next line, while both the warning
  // and the message still need the session.
  const SessionId session = link.session;
  auto linked = target->link_transcript(std::move(link));
  if (!linked) {
    host_log().warn("could not record the transcript link err={} session={}", linked.error().message(),
                    session.text());
    return false;
  }
  if (!*linked) return false;
  effects.publish(protocol::server::TranscriptChanged{session});
  return true;
}

// Answers with the session's runtime when a transcript should still be looked for: the session was
// discovered, the project is held, and the project has neither a link nor recorded turns for it.
// Failing any one of these gives none.
std::optional<protocol::RuntimeId> Host::transcript_wanted(const ProjectId& project, const SessionId& session) {
  const SessionInfo* known = sessions_.get(session);
  if (!sessions_.is_discovered(session) || known == nullptr) return std::nullopt;
  Store* target = stores_.find(project);
  if (target == nullptr) return std::nullopt;
  if (target->state().transcripts.contains(session)) return std::nullopt;
  // A failed reading counts as no recorded turns, so the transcript is still wanted.
  if (auto turns = target->has_recorded_turns(session); turns && *turns) return std::nullopt;
  return known->runtime;
}

std::optional<protocol::TranscriptLink> Host::transcript_link(const ProjectId& project,
                                                              const SessionId& session) const {
  const Store* target = stores_.find(project);
  if (target == nullptr) return std::nullopt;
  if (const auto* link = target->state().transcripts.find(session)) return *link;
  return std::nullopt;
}

namespace host {

// The asking session's own binding comes first. Failing that, a canvas with a single binding
// answers with that one, even if its session is another. With two bindings for S1 and S2 and S3
// asking, nothing is chosen, because either would be a guess.
std::optional<BindingId> asker_binding_on(const reducer::WorkspaceState& state, const ObjectId& canvas,
                                          const std::optional<SessionId>& asking) {
  const std::vector<protocol::AgentBinding> bindings = state.bindings_of(canvas);
  if (asking) {
    for (const auto& binding : bindings) {
      if (binding.session == asking) return binding.id;
    }
  }
  if (bindings.size() == 1) return bindings.front().id;
  return std::nullopt;
}

// Only an agent's object has an asking session; one made by any other actor, or one not found,
// gives none.
std::optional<SessionId> asker_of(const reducer::Objects& objects, const ObjectId& question) {
  const protocol::WorkspaceObject* object = objects.find(question);
  if (object == nullptr) return std::nullopt;
  if (const auto* agent = object->provenance.actor.get_if<Actor::Agent>()) return agent->session;
  return std::nullopt;
}

}  // namespace host

namespace host {

// Lets the other stores take in events that the acting store has already logged, and returns the
// deltas worth sending. With stores A, B and C, A acting, one global event and one of B's, B
// absorbs both, C absorbs the global one, and A is left out because its own batch already covered
// them.
std::vector<std::pair<ProjectId, protocol::WorkspaceDelta>> spread(ProjectStores& stores, const ProjectId& acting,
                                                                   const std::vector<WorkspaceEvent>& events) {
  std::vector<std::pair<ProjectId, protocol::WorkspaceDelta>> out;
  if (events.empty()) return out;
  const ProjectId global = protocol::global_project();
  for (Store& store : stores) {
    if (store.project() == acting) continue;
    std::vector<WorkspaceEvent> theirs;
    for (const WorkspaceEvent& event : events) {
      if (event.project == global || event.project == store.project()) theirs.push_back(event);
    }
    if (theirs.empty()) continue;
    protocol::WorkspaceDelta delta = store.absorb(std::move(theirs));
    // A store may absorb events without any change to what it shows; it is then left out of the
    // answer, and no empty delta is sent.
    if (!steps::is_empty(delta)) out.emplace_back(store.project(), std::move(delta));
  }
  return out;
}

}  // namespace host

// Checks the batch, lays it out, applies it in the acting store, spreads it to the others and
// fills the effects. The checks come first because they can still refuse without a trace; once
// apply_batch has succeeded, the call answers Applied.
StoreResult<Outcome> Host::apply_ops(const ProjectId& project, const Actor& actor, const std::vector<WorkspaceOp>& ops,
                                     std::optional<BatchId> batch, Effects& effects) {
  auto found = store(project);
  if (!found) return std::unexpected(std::move(found.error()));
  Store& acting = **found;
  if (auto refused = crossing_refusal(ops, project)) return std::unexpected(std::move(*refused));
  // Both the project that moves and the one it is to stand before must be held here. One unknown
  // name refuses the whole batch before anything is laid out or written.
  for (const WorkspaceOp& op : ops) {
    const auto* move = std::get_if<WorkspaceOp::MoveProject>(&op);
    if (move == nullptr) continue;
    if (!stores_.contains(move->project)) return std::unexpected(StoreError{StoreError::UnknownProject{move->project}});
    if (move->before && !stores_.contains(*move->before)) {
      return std::unexpected(StoreError{StoreError::UnknownProject{*move->before}});
    }
  }
  std::vector<WorkspaceOp> laid_out = lay_out(acting, ops);
  // The laid-out operations are given away here, so the questions asked after the batch read
  // `ops`, the operations as the caller sent them.
  auto applied = acting.apply_batch(actor, std::move(laid_out), std::nullopt, std::move(batch));
  if (!applied) return steps::already_applied_or(std::move(applied.error()), stores_);
  core::AppliedBatch& done = *applied;

  // The batch stands at its last event: events numbered 41, 42 and 43 give 43. A batch that logged
  // nothing has no number of its own and takes the host's last one.
  const std::int64_t seq = done.events.empty() ? host::last_seq_of(stores_) : done.events.back().seq;
  const std::vector<WorkspaceEvent> foreign = steps::foreign_events(done.events, project);
  const auto [can_undo, can_redo] = history_pair(acting);
  auto spread_deltas = host::spread(stores_, project, foreign);

  const bool changed = !steps::is_empty(done.delta);
  if (changed) {
    effects.publish(protocol::server::Applied{project, std::move(done.delta), std::nullopt, done.batch, seq});
  }
  for (auto& [other, delta] : spread_deltas) {
    effects.publish(protocol::server::Applied{other, std::move(delta), std::nullopt, std::nullopt, seq});
  }
  // The batch is committed from here on: a reading that fails below is
  // reported and the call still answers that the batch was applied, so an
  // agent that retries without a batch id does not apply it twice.
  announce_order_and_dismissals(stores_, acting, done.events, done.batch, effects);
  publish_history(project, can_undo, can_redo, effects);
  // One operation that is not quiet is enough. An empty batch, or one by an actor who is not
  // human, is no live edit.
  if (actor.is_human() &&
      std::any_of(ops.begin(), ops.end(), [](const WorkspaceOp& op) { return !is_quiet(op); })) {
    effects.live_edit = true;
  }
  effects.changed = true;
  if (holds<WorkspaceOp::SetProjectContext>(ops)) effects.folders_changed = true;
  // Only noted here; the link itself is left to whoever acts on the effects. BindAgent may come
  // without a session and then leaves nothing to link, while AttachSession has one to give.
  for (const WorkspaceOp& op : ops) {
    if (const auto* bind = std::get_if<WorkspaceOp::BindAgent>(&op); bind && bind->session) {
      effects.transcripts_to_link.emplace_back(project, *bind->session);
    } else if (const auto* attach = std::get_if<WorkspaceOp::AttachSession>(&op)) {
      effects.transcripts_to_link.emplace_back(project, attach->session);
    }
  }
  return Outcome{Outcome::Applied{std::move(done.batch), seq, changed}};
}

}  // namespace corvane::host_core
