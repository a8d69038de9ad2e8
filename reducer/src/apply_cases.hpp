// The cases of `WorkspaceState::apply_op`, one overload per operation, and
// the record rules they share. Private to the reducer's applying sources:
// apply.cpp dispatches to the overloads, which live beside their family
// (objects and placements in apply.cpp, ending appearances in delete.cpp,
// relations, questions, components and strokes in apply_links.cpp, bindings,
// machines, the project record and moves in apply_project.cpp).
#pragma once

#include "corvane/protocol/message.hpp"
#include "corvane/protocol/object.hpp"
#include "corvane/protocol/op.hpp"
#include "corvane/reducer/state.hpp"

namespace corvane::reducer::applying {

namespace ops = protocol::ops;

// What every case works with: the state it changes, the logged event's actor
// and time, and the delta it appends to (null when no record is kept).
struct Step {
  WorkspaceState& state;
  const Actor& actor;
  const Timestamp& at;
  WorkspaceDelta* delta;

  // A new object of this project: version 1, made now by the actor.
  WorkspaceObject new_object(const ObjectId& id, std::string label, protocol::ObjectContent content,
                             std::optional<std::string> fill) const;
  // A new placement of this project: no group, unlocked, made now by the actor.
  Placement new_placement(const PlacementId& id, const ObjectId& object,
                          std::optional<ObjectId> container, std::optional<protocol::Geometry> geometry,
                          bool transient) const;
  // Stores the object (replacing one under its id) and reports it.
  void put_object(WorkspaceObject object);
  // Changes a stored object through fn, raises its version and reports it;
  // false when there is no such object.
  template <class F>
  bool change_object(const ObjectId& id, F&& fn) {
    return restamp_object(id, std::forward<F>(fn), true);
  }
  // Like change_object, but the version stays.
  template <class F>
  bool restamp_object(const ObjectId& id, F&& fn, bool raise_version = false) {
    bool changed = state.objects.update(id, [&](WorkspaceObject& object) {
      fn(object);
      if (raise_version) object.version = next_version(object.version);
      object.updated_at = at;
    });
    if (changed && delta != nullptr) delta->objects.push_back(*state.objects.find(id));
    return changed;
  }
  // Seats the placement (a new id takes the last seat) and reports it.
  void put_placement(Placement placement);
  // Removes a seated placement, forgets it and reports its id; its group,
  // if it had one, is added to `groups`.
  void unseat(const PlacementId& id, std::set<ObjectId>* groups = nullptr);
  // Removes the object when present and reports its id; true when present.
  bool drop_object(const ObjectId& id);
  // Dissolves each group that has become thin, in ascending id order.
  void dissolve_thin(const std::set<ObjectId>& groups);
  // Placements arriving together (a canvas moving in, a departed subtree
  // coming back) may name a group that no longer stands: such a group is
  // formed again when two or more of them name it and no object holds its
  // id, and is cleared from them otherwise, so that no placement ever names
  // a missing group. A group that stands is left to the batch check.
  void settle_groups(std::vector<Placement>& arriving);
  // Touches every placement of the object, in seat order.
  void touch_appearances(const ObjectId& object);
};

// apply.cpp: objects and placements.
void apply_case(Step& step, const ops::EditText& op);
void apply_case(Step& step, const ops::CreateObject& op);
void apply_case(Step& step, const ops::UpdateObject& op);
void apply_case(Step& step, const ops::DeleteObject& op);
void apply_case(Step& step, const ops::PlaceObject& op);
void apply_case(Step& step, const ops::MovePlacement& op);
void apply_case(Step& step, const ops::RemovePlacement& op);
void apply_case(Step& step, const ops::PinPlacement& op);
void apply_case(Step& step, const ops::LockPlacement& op);
void apply_case(Step& step, const ops::GroupPlacements& op);
void apply_case(Step& step, const ops::Ungroup& op);
void apply_case(Step& step, const ops::MoveSeat& op);
void apply_case(Step& step, const ops::MoveProject& op);
void apply_case(Step& step, const ops::DismissSuggestion& op);

// delete.cpp: a canvas's appearance ends and its subtree waits in `departed`.
void apply_case(Step& step, const ops::EndCanvasAppearance& op);

// apply_links.cpp: relations, questions, annotations, mini apps, components,
// strokes and the canvas emoji.
void apply_case(Step& step, const ops::CreateRelation& op);
void apply_case(Step& step, const ops::DeleteRelation& op);
void apply_case(Step& step, const ops::AnswerQuestion& op);
void apply_case(Step& step, const ops::DeliverAnnotation& op);
void apply_case(Step& step, const ops::SetMiniAppState& op);
void apply_case(Step& step, const ops::SetComponentState& op);
void apply_case(Step& step, const ops::MoveComponentTemplateGlobal& op);
void apply_case(Step& step, const ops::MoveComponentTemplateIntoProject& op);
void apply_case(Step& step, const ops::CreateStroke& op);
void apply_case(Step& step, const ops::EraseStroke& op);
void apply_case(Step& step, const ops::SetCanvasEmoji& op);

// apply_project.cpp: bindings, machines, the project record and moves of
// canvases and projects.
void apply_case(Step& step, const ops::PlugMachine& op);
void apply_case(Step& step, const ops::UnplugMachine& op);
void apply_case(Step& step, const ops::MoveCanvasOutOfProject& op);
void apply_case(Step& step, const ops::MoveCanvasIntoProject& op);
void apply_case(Step& step, const ops::MoveProjectOutOfHost& op);
void apply_case(Step& step, const ops::MoveProjectIntoHost& op);
void apply_case(Step& step, const ops::BindAgent& op);
void apply_case(Step& step, const ops::AttachSession& op);
void apply_case(Step& step, const ops::DetachSession& op);
void apply_case(Step& step, const ops::EndBinding& op);
void apply_case(Step& step, const ops::SetProjectContext& op);
void apply_case(Step& step, const ops::SetProjectMark& op);
void apply_case(Step& step, const ops::SetProjectName& op);

}  // namespace corvane::reducer::applying
