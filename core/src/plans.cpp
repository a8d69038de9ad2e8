// Compensation plans: undo and redo walks over the ledger, the revert of an
// agent's last turn, and restoring an object as it stood earlier in the log.
// Planners read the store and its log and never change either.
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "corvane/core/store.hpp"
#include "corvane/reducer/inverse.hpp"

namespace corvane::core {

namespace {

namespace payload = protocol::payload;
using protocol::CompensationCause;
using protocol::WorkspaceOp;
using Ops = std::vector<WorkspaceOp>;

bool is_session(const protocol::Actor& actor, const protocol::SessionId& session) {
  const auto* agent = actor.get_if<protocol::AgentActor>();
  return agent != nullptr && agent->session == session;
}

// A text whose document carries block ids.
bool addressed_text(const reducer::WorkspaceState& state, const ObjectId& id) {
  const auto* text = reducer::content_as<protocol::TextContent>(state.object(id));
  return text != nullptr && !text->document().block_ids.empty();
}

StoreError unavailable() {
  return StoreError::Invalid{
      reducer::ReducerError::Document{"The historical document or a required source is unavailable"}};
}

// The placement is left empty, so whoever needs the object seated adds a PlaceObject after this
// op, as the appearance path of plan_restore does.
WorkspaceOp recreated(const protocol::WorkspaceObject& object) {
  return WorkspaceOp::CreateObject{.id = object.id, .label = object.label, .content = object.content,
                                   .fill = object.fill, .placement = std::nullopt};
}

}  // namespace

// Tries entries from the newest back and takes the first whose inverse still has ops that survive.
// If the newest of three batches has nothing left to give back, the plan comes from the second,
// and its cause names that second batch. The stack itself is not popped here.
std::optional<CompensationPlan> Store::plan_walk(
    const HistoryStack& stack, const std::function<CompensationCause(const protocol::BatchId&)>& cause) const {
  for (auto entry = stack.rbegin(); entry != stack.rend(); ++entry) {
    Ops survivors = survivors_of(entry->inverse(), reducer::BatchOrigin::giving_back);
    if (!survivors.empty()) return CompensationPlan{.ops = std::move(survivors), .cause = cause(entry->batch)};
  }
  return std::nullopt;
}

std::optional<CompensationPlan> Store::plan_undo() const {
  return plan_walk(ledger_.undo(), [](const protocol::BatchId& of) { return CompensationCause::Undo{of}; });
}

// Takes the inverse of an entry just as undo does; the two differ in the stack walked and the
// cause recorded.
std::optional<CompensationPlan> Store::plan_redo() const {
  return plan_walk(ledger_.redo(), [](const protocol::BatchId& of) { return CompensationCause::Redo{of}; });
}

// Works in two passes over the visible log: the first finds the session's last finished turn, the
// second replays from an empty state to invert the ops that turn logged. No finished turn, or no
// surviving op, gives an empty plan rather than an error.
StoreResult<std::optional<CompensationPlan>> Store::plan_revert_turn(const protocol::SessionId& session) {
  auto events = log_.read_visible(project_);
  if (!events) return std::unexpected(StoreError::Log{std::move(events.error())});

  bool open = false;
  std::size_t start = 0;
  std::optional<std::pair<std::size_t, std::size_t>> turn;
  for (std::size_t i = 0; i < events->size(); ++i) {
    const WorkspaceEvent& event = (*events)[i];
    const auto* agent = std::get_if<payload::Agent>(&event.payload);
    if (agent == nullptr || !is_session(event.actor, session)) continue;
    if (std::holds_alternative<protocol::AgentEventKind::TurnStarted>(agent->event)) {
      open = true;
      start = i;
    } else if (std::holds_alternative<protocol::AgentEventKind::TurnEnded>(agent->event)) {
      // Only a start followed by an end counts. With a start at 3, an end at 9 and another start
      // at 12, the turn is 3 to 9: the one still running does not replace it.
      if (open) turn = std::pair{start, i};
      open = false;
    }
  }
  if (!turn) return std::nullopt;

  WorkspaceState replay = WorkspaceState::empty(project_, root_);
  std::vector<Ops> inverses;
  for (std::size_t i = 0; i < events->size(); ++i) {
    const WorkspaceEvent& event = (*events)[i];
    // Ops that others logged during the turn are replayed below but not inverted, so their work is
    // not part of what is reverted.
    if (i > turn->first && i < turn->second && is_session(event.actor, session)) {
      if (const auto* logged = std::get_if<payload::Op>(&event.payload)) {
        // The inverse must be taken before the event is replayed, because it is read from the
        // state the op was about to change. An op without an inverse adds nothing.
        if (auto inverse = reducer::inverse::invert(logged->op, replay)) inverses.push_back(std::move(*inverse));
      }
    }
    replay.replay(event);
  }
  Ops candidates;
  // Later ops are given back first, while the ops inside one inverse keep their order: inverses
  // {a1, a2} and then {b1} become b1, a1, a2.
  for (auto at = inverses.rbegin(); at != inverses.rend(); ++at) candidates.insert(candidates.end(), at->begin(), at->end());
  Ops survivors = survivors_of(candidates, reducer::BatchOrigin::giving_back);
  if (survivors.empty()) return std::nullopt;
  return CompensationPlan{.ops = std::move(survivors), .cause = CompensationCause::RevertTurn{session}};
}

// Rebuilds the state at `as_of` and compares it with the present. An object without block ids in
// either state is brought back to where it was placed, if it has no placement now; a text with
// them gets its old document back, along with the instances and mini apps it refers to. An empty
// plan means there is nothing to restore, and an error means it cannot be done.
StoreResult<std::optional<CompensationPlan>> Store::plan_restore(const ObjectId& object, std::int64_t as_of) {
  if (state_.moved_to) return std::unexpected(StoreError::ProjectMoved{.project = project_, .place = *state_.moved_to});
  auto events = log_.read_visible(project_);
  if (!events) return std::unexpected(StoreError::Log{std::move(events.error())});
  WorkspaceState then = WorkspaceState::empty(project_, root_);
  for (const WorkspaceEvent& event : *events) {
    // `as_of` is inclusive: with 40, event 40 is replayed and event 41 ends the loop. This relies
    // on the events coming in rising `seq` order.
    if (event.seq > as_of) break;
    then.replay(event);
  }
  const CompensationCause cause = CompensationCause::Restore{object, as_of};

  // Both states are asked, so a text deleted since then still takes the document path.
  if (!addressed_text(state_, object) && !addressed_text(then, object)) {
    // The appearance path.
    if (!state_.placements_of(object).empty()) return std::nullopt;
    if (const protocol::RelationContent* relation = then.relation(object)) {
      // A relation comes back only if it is gone now and both of its ends still exist.
      if (state_.object(object) != nullptr || state_.object(relation->from) == nullptr ||
          state_.object(relation->to) == nullptr) {
        return std::nullopt;
      }
      Ops survivors = survivors_of({*reducer::inverse::relation_as_it_stood(then, object)});
      if (survivors.empty()) return std::nullopt;
      return CompensationPlan{.ops = std::move(survivors), .cause = cause};
    }
    const protocol::WorkspaceObject* old = then.object(object);
    std::optional<protocol::Placement> placement;
    for (const protocol::Placement& candidate : then.placements.values()) {
      if (candidate.object == object) {
        placement = candidate;
        break;
      }
    }
    if (old == nullptr || !placement) return std::nullopt;

    Ops candidates;
    // An object that still exists but has lost its placement keeps its present content and is only
    // placed again.
    if (state_.object(object) == nullptr) {
      if (const auto* instance = old->content.get_if<protocol::ComponentInstanceContent>()) {
        const protocol::WorkspaceObject* template_then = then.object(instance->template_);
        // The template goes in ahead of the instance that needs it, and only if it belonged to
        // this project.
        if (state_.object(instance->template_) == nullptr && template_then != nullptr &&
            template_then->project == project_) {
          candidates.push_back(recreated(*template_then));
        }
      }
      candidates.push_back(recreated(*old));
    }
    std::optional<ObjectId> container;
    if (placement->container) {
      // An object that stood in a container is not restored when no container survives for it; one
      // that had none is placed without one.
      container = surviving_container(then, *placement->container, old->content);
      if (!container) return std::nullopt;
    }
    // The old placement may still wait with a departed canvas (the object
    // was kept, or deleted, while it waited there): it keeps its id and comes
    // back with that canvas, and the object is placed here under a new one.
    const protocol::PlacementId placed_as =
        state_.departed_holds(placement->id) ? protocol::PlacementId::mint() : placement->id;
    // The old geometry is kept only in a canvas; in other containers the seat given below sets the
    // position.
    candidates.push_back(WorkspaceOp::PlaceObject{
        .id = placed_as, .object = object, .object_project = placement->object_project, .container = container,
        .geometry = container && state_.is_canvas(*container) ? placement->geometry : std::nullopt,
        .transient = placement->transient});
    // This has to follow the PlaceObject, since it moves the placement made there.
    if (auto before = seat_after(then, *placement, state_, container)) {
      candidates.push_back(WorkspaceOp::MoveSeat{.placement = placed_as, .before = *before});
    }
    Ops survivors = survivors_of(candidates);
    // Recreating the object without seating it would not count as a restore, so the plan is
    // dropped unless the placing op survived.
    const bool placed = std::ranges::any_of(survivors, [&](const WorkspaceOp& op) {
      const auto* place = std::get_if<WorkspaceOp::PlaceObject>(&op);
      return place != nullptr && place->object == object;
    });
    if (!placed) return std::nullopt;
    return CompensationPlan{.ops = std::move(survivors), .cause = cause};
  }

  // The document path.
  const protocol::WorkspaceObject* old = then.object(object);
  const auto* old_text = reducer::content_as<protocol::TextContent>(old);
  if (old_text == nullptr) return std::unexpected(unavailable());
  const richtext::Document document = old_text->document();
  Ops candidates;
  std::set<std::string> handled;
  std::map<ObjectId, std::uint32_t> shifts;  // per template settled
  for (const std::string& target_text : document.references()) {
    // A target referred to several times in the document is settled once.
    if (!handled.insert(target_text).second) continue;
    const ObjectId target(target_text);
    const protocol::WorkspaceObject* was = then.object(target);
    if (was == nullptr) continue;
    std::optional<protocol::ObjectContent> content;
    if (const auto* instance = was->content.get_if<protocol::ComponentInstanceContent>()) {
      // Versions count from 1: with three in the template, 1 to 3 are accepted, and 0 or 4 makes
      // the restore unavailable.
      const auto* template_then = reducer::content_as<protocol::ComponentTemplateContent>(then.object(instance->template_));
      if (template_then == nullptr || template_then->versions.empty() || instance->version < 1 ||
          instance->version > template_then->versions.size()) {
        return std::unexpected(unavailable());
      }
      auto shift = shifts.find(instance->template_);
      if (shift == shifts.end()) {
        std::uint32_t by = 0;
        if (const protocol::WorkspaceObject* template_now = state_.object(instance->template_)) {
          const auto* current = template_now->content.get_if<protocol::ComponentTemplateContent>();
          if (current == nullptr) return std::unexpected(unavailable());
          // When the histories differ, the old versions are appended to the present ones, so
          // instances in use keep their numbers. With five versions now and three then, the
          // template grows to eight, and an old instance at version 2 becomes 2 + 5 = 7. Equal
          // histories need no op and a shift of 0.
          if (current->versions != template_then->versions) {
            protocol::ComponentTemplateContent extended = *current;
            extended.versions.insert(extended.versions.end(), template_then->versions.begin(),
                                     template_then->versions.end());
            candidates.push_back(WorkspaceOp::UpdateObject{.id = instance->template_, .content = std::move(extended)});
            by = static_cast<std::uint32_t>(current->versions.size());
          }
        } else {
          if (then.object(instance->template_)->project != project_) return std::unexpected(unavailable());
          candidates.push_back(recreated(*then.object(instance->template_)));
        }
        // Remembering the shift keeps a second instance of the same template from appending the
        // old versions again.
        shift = shifts.emplace(instance->template_, by).first;
      }
      protocol::ComponentInstanceContent shifted = *instance;
      shifted.version += shift->second;
      content = std::move(shifted);
    } else if (const auto* app = was->content.get_if<protocol::MiniAppContent>()) {
      // A mini app that still exists is moved on from its present content, taking the old blob,
      // modules and state; one that is gone gets its old content as it was.
      if (const auto* current = reducer::content_as<protocol::MiniAppContent>(state_.object(target))) {
        protocol::MiniAppContent next = current->superseded_by(app->blob);
        next.modules = app->modules;
        next.state = app->state;
        content = std::move(next);
      } else {
        content = *app;
      }
    } else {
      // References to other kinds of object are left as they stand today.
      continue;
    }
    if (state_.object(target) != nullptr) {
      candidates.push_back(WorkspaceOp::UpdateObject{.id = target, .content = std::move(*content)});
    } else {
      candidates.push_back(WorkspaceOp::CreateObject{.id = target, .label = was->label, .content = std::move(*content),
                                                     .fill = was->fill, .placement = std::nullopt});
    }
  }
  if (const protocol::WorkspaceObject* now = state_.object(object)) {
    const auto* text = reducer::content_as<protocol::TextContent>(now);
    if (text == nullptr) return std::unexpected(unavailable());
    // The old document is reached by edits computed from the present text, so `base_version` must
    // be the version that text was read at. Restoring to 40 groups them as "restore-40".
    candidates.push_back(WorkspaceOp::EditText{.id = object, .base_version = now->version, .label = std::nullopt,
                                               .edits = text->document().edits_to(document),
                                               .group = "restore-" + std::to_string(as_of)});
  } else {
    candidates.push_back(recreated(*old));
  }

  // The plan is rehearsed on a copy, so `state_` stays as it is. Each op is validated against the
  // result of those before it, which is why templates precede their instances. Unlike the
  // appearance path, which drops ops that do not survive, one refused op here fails the whole
  // restore.
  WorkspaceState staged = state_;
  protocol::WorkspaceDelta delta;
  for (const WorkspaceOp& op : candidates) {
    if (auto valid = staged.validate(op); !valid) return std::unexpected(StoreError::Invalid{std::move(valid.error())});
    // The event exists only for the rehearsal and is not logged, so its sequence number of 0 and
    // system actor are fillers.
    merge(delta, staged.apply(WorkspaceEvent{.seq = 0, .project = scope_of(op), .actor = protocol::Actor::system(),
                                             .at = protocol::Timestamp::now(),
                                             .payload = payload::Op{.op = op, .batch = std::nullopt, .cause = std::nullopt}}));
  }
  // Ops that each pass alone may still leave a bad state together, so the merged delta is checked
  // once more as a whole.
  if (auto valid = validate_staged(staged, delta, reducer::BatchOrigin::fresh); !valid) {
    return std::unexpected(StoreError::Invalid{std::move(valid.error())});
  }
  return CompensationPlan{.ops = std::move(candidates), .cause = cause};
}

}  // namespace corvane::core
