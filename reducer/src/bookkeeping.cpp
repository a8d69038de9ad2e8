#include "corvane/reducer/state.hpp"

namespace corvane::reducer {

void WorkspaceState::record_human_edit(EditSummary edit, const Actor& actor) {
  if (actor.is_human()) pending_edits.push_back(std::move(edit));
}

void WorkspaceState::note_relation_added(const RelationContent& relation, const Actor& actor) {
  if (!actor.is_human()) return;  // before the look-ups of both ends
  record_human_edit(protocol::RelationAddedEdit{object_ref(relation.from), object_ref(relation.to), relation.kind.text()},
                    actor);
}

void WorkspaceState::touch(const PlacementId& id) {
  // Already the newest and there once (a run of edits to one card), it is
  // left where it is, and the list stays shared with the state's copies.
  activity.bring_to_end(id, kActivityCap);
}

void WorkspaceState::note_placement(const PlacementId& id, const Actor& actor) {
  touch(id);
  if (actor.is_human()) {
    pinned.insert(id);
  } else if (actor.is_agent()) {
    arrivals.push_back(id);
  }
}

void WorkspaceState::note_move(const PlacementId& id, const Actor& actor) {
  touch(id);
  if (actor.is_human()) pinned.insert(id);
}

void WorkspaceState::forget_placement(const PlacementId& id) {
  activity.erase_all(id);
  arrivals.erase_all(id);
  pinned.erase(id);
}

void WorkspaceState::clear_group(const ObjectId& group, WorkspaceDelta* delta) {
  for (const Shared<Placement>& member : placements.members(group)) {
    Placement ungrouped = *member;
    ungrouped.group.reset();
    if (delta != nullptr) delta->placements.push_back(ungrouped);
    const PlacementId id = ungrouped.id;
    placements.insert(id, std::move(ungrouped));
  }
}

void WorkspaceState::dissolve_thin_group(const ObjectId& group, WorkspaceDelta* delta) {
  if (content_as<protocol::GroupContent>(objects.find(group)) == nullptr) return;
  if (placements.count_members(group) >= 2) return;
  clear_group(group, delta);
  objects.erase(group);
  if (delta != nullptr) delta->removed_objects.push_back(group);
}

}  // namespace corvane::reducer
