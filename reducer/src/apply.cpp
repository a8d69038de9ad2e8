// Applying one operation to a project's state: the dispatch, the record rules
// every case shares, and the cases of objects and placements.
#include <cstddef>
#include <map>
#include <set>
#include <utility>
#include <vector>
#include <variant>

#include "apply_cases.hpp"

namespace corvane::reducer {

// Turns one operation into changes of the project's state. A `Step` bundles the state, actor, time
// and optional delta, and `std::visit` hands it to the overload for the operation's type. The
// cases change records through the `Step` helpers or directly on the state's tables, and where a
// delta is given they append the record as it stands after the change. Several cases depend on
// order: old values are read before they are overwritten, and groups are checked for thinness
// after their members have left.
void WorkspaceState::apply_op(const WorkspaceOp& op, const Actor& actor, const Timestamp& at,
                              WorkspaceDelta* delta) {
  applying::Step step{*this, actor, at, delta};
  // The overload is chosen at compile time, so an operation type that no `apply_case` accepts
  // breaks the build instead of being skipped at run time.
  std::visit([&step](const auto& each) { applying::apply_case(step, each); }, op.as_variant());
}

namespace applying {

using protocol::CanvasContent;
using protocol::GroupContent;
using protocol::TextContent;

WorkspaceObject Step::new_object(const ObjectId& id, std::string label, protocol::ObjectContent content,
                                 std::optional<std::string> fill) const {
  WorkspaceObject object;
  object.id = id;
  object.project = state.project;
  // Read before `content` is moved from two lines below. Taking the kind from the content keeps
  // the two from disagreeing.
  object.kind = content.kind();
  object.label = std::move(label);
  object.content = std::move(content);
  object.fill = std::move(fill);
  object.provenance = state.provenance(actor, at);
  object.version = 1;
  object.updated_at = at;
  return object;
}

// Fields not set here keep their defaults. A case that needs another one, as placing does with
// `object_project`, sets it on the returned value before storing it.
Placement Step::new_placement(const PlacementId& id, const ObjectId& object,
                              std::optional<ObjectId> container,
                              std::optional<protocol::Geometry> geometry, bool transient) const {
  Placement placement;
  placement.id = id;
  placement.project = state.project;
  placement.container = std::move(container);
  placement.object = object;
  placement.geometry = std::move(geometry);
  placement.transient = transient;
  placement.provenance = state.provenance(actor, at);
  return placement;
}

void Step::put_object(WorkspaceObject object) {
  // The delta takes its copy first, because the object is moved into the state below.
  if (delta != nullptr) delta->objects.push_back(object);
  // A separate copy of the id, so the key does not refer into the object being moved from in the
  // same call.
  ObjectId id = object.id;
  state.objects.set(id, std::move(object));
}

void Step::put_placement(Placement placement) {
  if (delta != nullptr) delta->placements.push_back(placement);
  PlacementId id = placement.id;
  state.placements.insert(id, std::move(placement));
}

void Step::unseat(const PlacementId& id, std::set<ObjectId>* groups) {
  // The group is known only from the removed record, so it is taken from what `remove` returns.
  std::optional<Placement> removed = state.placements.remove(id);
  if (groups != nullptr && removed && removed->group) groups->insert(*removed->group);
  state.forget_placement(id);
  if (delta != nullptr) delta->removed_placements.push_back(id);
}

// Takes away the object record alone. Placements and relations that name it are left to the
// caller, and an absent id adds nothing to the delta.
bool Step::drop_object(const ObjectId& id) {
  if (!state.objects.erase(id)) return false;
  if (delta != nullptr) delta->removed_objects.push_back(id);
  return true;
}

// Callers collect the groups while unseating or regrouping and call this afterwards, so a group is
// judged by its final members. The set also means a group that lost several members is looked at
// once.
void Step::dissolve_thin(const std::set<ObjectId>& groups) {
  for (const ObjectId& group : groups) state.dissolve_thin_group(group, delta);
}

// Edits just the vector passed in, so it has to run before those placements are stored. Example:
// of three arrivals two name G1 and one names G2, and neither id is held. G1 is formed with both
// members, while the third placement loses its group.
void Step::settle_groups(std::vector<Placement>& arriving) {
  std::map<ObjectId, std::size_t> named;
  for (const Placement& placement : arriving) {
    if (placement.group) ++named[*placement.group];
  }
  for (const auto& [group, count] : named) {
    const WorkspaceObject* present = state.objects.find(group);
    if (present == nullptr && count >= 2) {
      put_object(new_object(group, "", GroupContent{}, std::nullopt));
      // `present` was looked up before the group was made and is still null, so going on would
      // clear the group just formed.
      continue;
    }
    // Null here covers both a missing object named by a single placement and an id held by an
    // object of another kind.
    if (content_as<GroupContent>(present) != nullptr) continue;
    for (Placement& placement : arriving) {
      if (placement.group == group) placement.group.reset();
    }
  }
}

void Step::touch_appearances(const ObjectId& object) {
  for (const PlacementId& id : state.placements_of(object)) state.touch(id);
}

// ---------------------------------------------------------------------------
// Objects.

namespace {

// The text card's document becomes `made`, what the edit makes of it.
void put_edited(Step& step, const ops::EditText& op, richtext::Document made) {
  // Shared by live edits and `replay_edit`. The content is read as text without a test, so the
  // caller must know the id names a text card.
  step.change_object(op.id, [&](WorkspaceObject& object) {
    // From now on the document is the only source. The card's record is
    // made anew, instead of copying the one the stored object shares (and
    // its document) to change it.
    object.content = object.content.get<TextContent>().with_document(std::move(made));
    if (op.label) object.label = *op.label;
  });
}

}  // namespace

void apply_case(Step& step, const ops::EditText& op) {
  // Comes before the checks, so the card's placements are touched even when the edit is then
  // refused.
  step.touch_appearances(op.id);
  const TextContent* text = content_as<TextContent>(step.state.objects.find(op.id));
  if (text == nullptr) return;
  // The stored document is edited in place of a copy of it.
  auto edited = text->doc ? text->doc->edited(op.edits) : text->document().edited(op.edits);
  // Validation refuses edits the document does not take; applied anyway,
  // they leave the card as it was.
  if (!edited) return;
  put_edited(step, op, std::move(*edited));
}

void apply_case(Step& step, const ops::CreateObject& op) {
  step.put_object(step.new_object(op.id, op.label, op.content, op.fill));
  if (const auto* relation = op.content.get_if<protocol::RelationContent>()) {
    step.state.note_relation_added(*relation, step.actor);
  } else if (const auto* note = op.content.get_if<protocol::AnnotationContent>();
             note != nullptr && step.actor.is_human()) {
    // Recorded for people alone, whereas the relation note above is passed on for whichever actor
    // made it.
    step.state.record_human_edit(protocol::AnnotatedEdit{.annotation = op.id,
                                                         .target = step.state.object_ref(note->target),
                                                         .emphasis = note->emphasis,
                                                         .text = note->text,
                                                         .quote = note->quote,
                                                         .file_changed = std::nullopt},
                                 step.actor);
  }
  // Without a request the object is stored with no placement at all.
  if (op.placement) {
    const protocol::PlacementRequest& request = *op.placement;
    step.put_placement(step.new_placement(request.id, op.id, request.container, request.geometry,
                                          request.transient));
    step.state.note_placement(request.id, step.actor);
  }
}

void apply_case(Step& step, const ops::UpdateObject& op) {
  step.touch_appearances(op.id);
  step.change_object(op.id, [&](WorkspaceObject& object) {
    // The emoji belongs to the canvas, not to its content: only
    // set_canvas_emoji changes it.
    std::optional<std::string> emoji;
    // Must be saved before the content is replaced. A canvas with emoji A updated with content
    // carrying B keeps A, and an object that was no canvas before ends with none.
    if (const auto* canvas = object.content.get_if<CanvasContent>()) emoji = canvas->emoji;
    object.content = op.content;
    if (auto* canvas = object.content.edit_if<CanvasContent>()) canvas->emoji = std::move(emoji);
    // The new content may be of another kind, so the stored kind follows it.
    object.kind = object.content.kind();
    if (op.label) object.label = *op.label;
    if (op.fill) object.fill = *op.fill;
  });
}

void apply_case(Step& step, const ops::DeleteObject& op) {
  step.state.delete_object(op.id, step.actor, step.delta);
}

// ---------------------------------------------------------------------------
// Placements.

void apply_case(Step& step, const ops::PlaceObject& op) {
  Placement placement = step.new_placement(op.id, op.object, op.container, op.geometry, op.transient);
  // Set before storing, since `put_placement` copies the record into the delta and then moves it
  // away.
  placement.object_project = foreign(op.object_project, step.state.project);
  step.put_placement(std::move(placement));
  step.state.note_placement(op.id, step.actor);
  // A canvas placed again brings back what waited for it.
  step.state.restore_departed(op.object, step.actor, step.at, step.delta);
}

void apply_case(Step& step, const ops::MovePlacement& op) {
  // The placement is fetched again after the update so that the delta carries the new geometry. An
  // unknown id reports nothing.
  if (step.state.placements.update(op.id, [&](Placement& p) { p.geometry = op.geometry; }) && step.delta != nullptr) {
    step.delta->placements.push_back(*step.state.placements.get(op.id));
  }
  step.state.note_move(op.id, step.actor);
}

void apply_case(Step& step, const ops::RemovePlacement& op) {
  std::set<ObjectId> groups;
  step.unseat(op.id, &groups);
  // The object stays, even without a placement left.
  step.dissolve_thin(groups);
}

void apply_case(Step& step, const ops::PinPlacement& op) {
  const Placement* placement = step.state.placements.get(op.id);
  // A placement that is already permanent is not reported again, yet the move is still noted
  // below.
  if (placement != nullptr && placement->transient) {
    step.state.placements.update(op.id, [](Placement& p) { p.transient = false; });
    if (step.delta != nullptr) step.delta->placements.push_back(*step.state.placements.get(op.id));
  }
  step.state.note_move(op.id, step.actor);
}

void apply_case(Step& step, const ops::LockPlacement& op) {
  const Placement* placement = step.state.placements.get(op.id);
  // Locking what is already locked leaves the record and the delta alone.
  if (placement != nullptr && placement->locked != op.locked) {
    step.state.placements.update(op.id, [&](Placement& p) { p.locked = op.locked; });
    if (step.delta != nullptr) step.delta->placements.push_back(*step.state.placements.get(op.id));
  }
  step.state.note_move(op.id, step.actor);
}

// ---------------------------------------------------------------------------
// Groups and seats.

void apply_case(Step& step, const ops::GroupPlacements& op) {
  // An id already in use keeps its object, so adding members to a standing group does not reset
  // its version to 1.
  if (!step.state.objects.contains(op.group)) {
    step.put_object(step.new_object(op.group, "", GroupContent{}, std::nullopt));
  }
  std::set<ObjectId> former;
  for (const PlacementId& member : op.members) {
    const Placement* placement = step.state.placements.get(member);
    if (placement == nullptr) continue;
    // Read before the update overwrites it. The target group is left out, so members already in it
    // do not put it up for dissolving. Moving A from G1 to G2 while B is already in G2 collects G1
    // alone.
    if (placement->group && *placement->group != op.group) former.insert(*placement->group);
    step.state.placements.update(member, [&](Placement& p) { p.group = op.group; });
    if (step.delta != nullptr) step.delta->placements.push_back(*step.state.placements.get(member));
  }
  step.dissolve_thin(former);
}

void apply_case(Step& step, const ops::Ungroup& op) {
  // Members are cleared before the object goes, so no placement is left naming a removed group.
  step.state.clear_group(op.group, step.delta);
  // Only a group object goes; validation names nothing else here.
  if (content_as<GroupContent>(step.state.objects.find(op.group)) != nullptr) {
    step.drop_object(op.group);
  }
}

void apply_case(Step& step, const ops::MoveSeat& op) {
  SeatOrder order = step.state.move_seat(op.placement, op.before);
  if (step.delta != nullptr) {
    // `seats` stays empty until the first seat move, which tells a delta without seat changes from
    // one with them.
    if (!step.delta->seats) step.delta->seats.emplace();
    step.delta->seats->push_back(std::move(order));
  }
  // Seats moved by agents are not pinned. This happens with or without a delta.
  if (step.actor.is_human()) step.state.pinned.insert(op.placement);
}

// Both take effect outside the reducer.
void apply_case(Step&, const ops::MoveProject&) {}
// The empty bodies are needed, because the visit in `apply_op` must compile for these types too.
void apply_case(Step&, const ops::DismissSuggestion&) {}

}  // namespace applying

// Replays a text edit whose resulting document the caller already has, so the edits are not run
// again and nothing is reported. `made` must be what `op.edits` yields on the stored document, or
// the state will differ from the one `apply_op` reaches. The placements are touched first, as in
// the live case.
void WorkspaceState::replay_edit(const protocol::ops::EditText& op, const Actor& actor, const Timestamp& at,
                                 richtext::Document made) {
  applying::Step step{*this, actor, at, nullptr};
  step.touch_appearances(op.id);
  applying::put_edited(step, op, std::move(made));
}

}  // namespace corvane::reducer
