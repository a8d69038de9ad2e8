/*
 * Plans the move of a canvas from the store's project into another one as two operations, one that
 * takes it out and one that brings it in with copies of its records. The plan gathers objects,
 * relations, placements and bindings from the current state, and replays the event log for the
 * moments that belong to the moving subtree. References to things that stay behind get the source
 * project as qualifier while they are copied. Those qualifiers are what a later walk over the
 * finished operations reads to list the objects reached in other projects.
 */
#include "corvane/host_core/canvas_move.hpp"

#include <map>
#include <optional>
#include <string>
#include <variant>

namespace corvane::host_core::canvas_move {

using protocol::AgentBinding;
using protocol::BindingId;
using protocol::CarriedMoment;
using protocol::CarriedPayload;
using protocol::ComponentInstanceContent;
using protocol::Placement;
using protocol::RelationContent;
using protocol::SessionId;
using protocol::WorkspaceEvent;
using protocol::WorkspaceObject;
using protocol::WorkspaceOp;

namespace {

// Marks a reference to something that stays behind with the source project,
// so that it resolves from the target project. A given qualifier stands;
// what moves along, and what the global scope holds, needs none.
void qualify(std::optional<ProjectId>& qualifier, const ObjectId& referenced, const reducer::WorkspaceState& state,
             const reducer::MovingSubtree& subtree, const ProjectId& from) {
  if (qualifier || subtree.moving_set.contains(referenced)) return;
  const WorkspaceObject* object = state.object(referenced);
  // An object the state has no record of does not pass this test, so a reference to it is
  // qualified with the source project like one that stays behind.
  if (object != nullptr && object->project == protocol::global_project()) return;
  qualifier = from;
}

}  // namespace

// Plain objects come first, then relations, each in the order the subtree lists them. The
// qualifiers are written into the copies, so the result differs from the state's records only in
// those fields.
std::vector<WorkspaceObject> objects_of(const reducer::WorkspaceState& state, const reducer::MovingSubtree& subtree,
                                        const ProjectId& from) {
  std::vector<WorkspaceObject> copied;
  auto copy = [&](const ObjectId& id) {
    const WorkspaceObject* found = state.object(id);
    // An id without a record is skipped, so the result can be shorter than the subtree's two lists
    // together.
    if (found == nullptr) return;
    WorkspaceObject object = *found;
    if (auto* instance = object.content.edit_if<ComponentInstanceContent>()) {
      qualify(instance->template_project, instance->template_, state, subtree, from);
    } else if (auto* relation = object.content.edit_if<RelationContent>()) {
      // Each end is judged on its own. For a relation from moving A to B, which stays in project
      // P, only the B end gets P as its qualifier; if both ends move, neither does.
      qualify(relation->from_project, relation->from, state, subtree, from);
      qualify(relation->to_project, relation->to, state, subtree, from);
    }
    copied.push_back(std::move(object));
  };
  for (const ObjectId& id : subtree.moving_objects) copy(id);
  for (const ObjectId& id : subtree.moving_relations) copy(id);
  return copied;
}

std::vector<Placement> placements_of(const reducer::WorkspaceState& state, const reducer::MovingSubtree& subtree,
                                     const ProjectId& from) {
  std::vector<Placement> copied;
  copied.reserve(subtree.inner_placements.size());
  // Taken by value because the qualifier is written into the copy; the subtree is const and keeps
  // its own placements as they were.
  for (Placement placement : subtree.inner_placements) {
    qualify(placement.object_project, placement.object, state, subtree, from);
    copied.push_back(std::move(placement));
  }
  return copied;
}

std::vector<AgentBinding> bindings_of(const reducer::WorkspaceState& state, const reducer::MovingSubtree& subtree) {
  std::vector<AgentBinding> copied;
  for (const BindingId& id : subtree.moving_bindings) {
    if (const AgentBinding* binding = state.bindings.find(id)) copied.push_back(*binding);
  }
  return copied;
}

// Walks the events once in log order, keeping the bindings as they stood at each event, so a
// report counts for the canvas its session was bound to then, not now. Example: session s is
// attached to binding b on moving canvas c, reports, is detached and reports again; only the first
// report is carried. The events must therefore start early enough to include the binds and
// attaches that the reports rely on.
std::vector<CarriedMoment> moments_in(const std::vector<WorkspaceEvent>& events, const reducer::MovingSubtree& subtree) {
  // Who is bound where at this point of the log.
  std::map<BindingId, ObjectId> canvas_of;
  // Keyed by session, so a session has at most one binding and a later attach replaces the earlier
  // one, while one binding can hold several sessions. That is why detaching has to search by
  // value.
  std::map<SessionId, BindingId> attached;
  auto detach_all = [&](const BindingId& binding) {
    std::erase_if(attached, [&](const auto& entry) { return entry.second == binding; });
  };

  std::vector<CarriedMoment> carried;
  for (const WorkspaceEvent& event : events) {
    if (const auto* logged = std::get_if<protocol::EventPayload::Op>(&event.payload)) {
      if (const auto* bind = std::get_if<WorkspaceOp::BindAgent>(&logged->op)) {
        canvas_of.insert_or_assign(bind->id, bind->canvas);
        if (bind->session) attached.insert_or_assign(*bind->session, bind->id);
      } else if (const auto* attach = std::get_if<WorkspaceOp::AttachSession>(&logged->op)) {
        attached.insert_or_assign(attach->session, attach->binding);
      } else if (const auto* detach = std::get_if<WorkspaceOp::DetachSession>(&logged->op)) {
        // The binding's canvas stays known, so a session attached to it later counts for that
        // canvas again without a new bind.
        detach_all(detach->binding);
      } else if (const auto* end = std::get_if<WorkspaceOp::EndBinding>(&logged->op)) {
        // Unlike a detach this forgets the canvas too; reports through an ended binding find no
        // canvas and are passed over.
        canvas_of.erase(end->id);
        detach_all(end->id);
      }
    } else if (const auto* reported = std::get_if<protocol::EventPayload::Agent>(&event.payload)) {
      const auto* agent = event.actor.get_if<protocol::Actor::Agent>();
      if (agent == nullptr) continue;
      const auto binding = attached.find(agent->session);
      if (binding == attached.end()) continue;
      const auto canvas = canvas_of.find(binding->second);
      // The binding is the one in force at the event, but the set is that of the subtree as it is
      // being moved now.
      if (canvas == canvas_of.end() || !subtree.moving_set.contains(canvas->second)) continue;
      carried.push_back(CarriedMoment{event.at, event.actor, CarriedPayload(protocol::carried::Agent{reported->event})});
    } else if (const auto* queued = std::get_if<protocol::EventPayload::IntentQueued>(&event.payload)) {
      // A queued intent names its canvas itself, so it needs none of the replayed bindings.
      if (!subtree.moving_set.contains(queued->intent.canvas)) continue;
      carried.push_back(
          CarriedMoment{event.at, event.actor, CarriedPayload(protocol::carried::IntentQueued{queued->intent})});
    }
  }
  return carried;
}

core::StoreResult<std::vector<CarriedMoment>> moments_of(core::Store& store, const reducer::MovingSubtree& subtree) {
  // A log that cannot be read is handed on as a store error, not treated as a log without moments.
  auto events = store.log().read_visible(store.project());
  if (!events) return std::unexpected(core::StoreError::Log{std::move(events.error())});
  return moments_in(*events, subtree);
}

namespace {

core::StoreError refused(std::string reason) {
  return core::StoreError::Invalid{reducer::ReducerError::Containment{std::move(reason)}};
}

}  // namespace

// Only builds the operations; applying them is left to the caller. Refusals come before any record
// is copied, and a failure gives an error and no operations at all. The target container, the
// neighbour to stand before and the new placement id are passed on unchecked.
core::StoreResult<std::vector<WorkspaceOp>> plan(core::Store& store, const ObjectId& canvas, const ProjectId& into,
                                                 const std::optional<ObjectId>& container,
                                                 const std::optional<PlacementId>& before,
                                                 const PlacementId& placement) {
  const ProjectId& from = store.project();
  if (from == into) {
    return std::unexpected(refused(canvas.text() + " is already in " + into.text() + "; a move crosses a boundary"));
  }
  const reducer::WorkspaceState& state = store.state();
  if (!state.is_canvas(canvas)) {
    return std::unexpected(refused(canvas.text() + " is not a canvas in " + from.text() +
                                   ", and only a canvas moves between projects"));
  }
  const reducer::MovingSubtree subtree = state.moving_subtree(canvas);
  // The first placement that shows the canvas counts as its seat. An empty list and an id without
  // a placement both end as null, and so in the same refusal.
  const Placement* seat = subtree.shown_at.empty() ? nullptr : state.placements.get(subtree.shown_at.front());
  if (seat == nullptr) {
    return std::unexpected(refused(canvas.text() + " stands nowhere in " + from.text() +
                                   "; a canvas moves out of the list it is in"));
  }
  const protocol::CanvasOrigin origin{.project = from, .container = seat->container, .placement = seat->id};

  protocol::CanvasSubtree records{.objects = objects_of(state, subtree, from),
                                  .placements = placements_of(state, subtree, from),
                                  .bindings = bindings_of(state, subtree)};
  // Filled in after the other records because this is the one part that can fail.
  auto moments = moments_of(store, subtree);
  if (!moments) return std::unexpected(std::move(moments.error()));
  records.moments = std::move(*moments);

  std::vector<WorkspaceOp> ops;
  // The two operations mirror each other: each names as its project the side it changes and the
  // other side as the counterpart. The target side also gets the origin, with the old container
  // and placement.
  ops.emplace_back(WorkspaceOp::MoveCanvasOutOfProject{.canvas = canvas, .project = from, .into = into});
  ops.emplace_back(WorkspaceOp::MoveCanvasIntoProject{.canvas = canvas,
                                                      .project = into,
                                                      .from = origin,
                                                      .container = container,
                                                      .before = before,
                                                      .placement = placement,
                                                      .records = std::move(records)});
  return ops;
}

// Lists project and object for each qualified reference in the carried records, whether the
// qualifier was set during copying or stood before. References without one are left out, and an
// object referenced twice appears twice. Within an operation, placements come before objects and
// relations.
std::vector<std::pair<ProjectId, ObjectId>> reaches(const std::vector<WorkspaceOp>& ops) {
  std::vector<std::pair<ProjectId, ObjectId>> found;
  for (const WorkspaceOp& op : ops) {
    const auto* into = std::get_if<WorkspaceOp::MoveCanvasIntoProject>(&op);
    if (into == nullptr) continue;
    for (const Placement& placement : into->records.placements) {
      if (placement.object_project) found.emplace_back(*placement.object_project, placement.object);
    }
    for (const WorkspaceObject& object : into->records.objects) {
      if (const auto* instance = object.content.get_if<ComponentInstanceContent>()) {
        if (instance->template_project) found.emplace_back(*instance->template_project, instance->template_);
      } else if (const auto* relation = object.content.get_if<RelationContent>()) {
        if (relation->from_project) found.emplace_back(*relation->from_project, relation->from);
        if (relation->to_project) found.emplace_back(*relation->to_project, relation->to);
      }
    }
  }
  return found;
}

}  // namespace corvane::host_core::canvas_move
