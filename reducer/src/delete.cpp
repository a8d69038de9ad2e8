// Changes that reach beyond their target: deleting an object with everything
// that hangs on it, ending a canvas's appearance with its subtree kept in
// `departed`, and bringing such a subtree back when the canvas is placed.
#include <set>
#include <utility>
#include <vector>

#include "apply_cases.hpp"

namespace corvane::reducer {

using protocol::AnnotationContent;
using protocol::AnnotationDelivery;
using protocol::InkContent;
using protocol::RelationContent;

namespace {

bool is_structural(const WorkspaceObject* object) {
  return content_as<protocol::CanvasContent>(object) != nullptr ||
         content_as<protocol::FolderContent>(object) != nullptr;
}

// Drops every pending note of an annotation that was never handed over.
void withdraw_pending_note(WorkspaceState& state, const ObjectId& annotation) {
  persistent::Vector<EditSummary> kept;
  bool withdrawn = false;
  for (const EditSummary& edit : state.pending_edits) {
    const auto* note = std::get_if<protocol::AnnotatedEdit>(&edit);
    if (note != nullptr && note->annotation == annotation) {
      withdrawn = true;
    } else {
      kept.push_back(edit);
    }
  }
  if (withdrawn) state.pending_edits = std::move(kept);
}

}  // namespace

void WorkspaceState::delete_object(const ObjectId& id, const Actor& actor, WorkspaceDelta* delta) {
  // The sweep writes no time: it only removes.
  const Timestamp no_time;
  applying::Step step{*this, actor, no_time, delta};
  const ObjectRef reference = object_ref(id);
  std::optional<Shared<WorkspaceObject>> removed = objects.erase(id);
  if (!removed) return;
  const WorkspaceObject& object = **removed;

  std::optional<EditSummary> summary;
  const auto* note = object.content.get_if<AnnotationContent>();
  const auto* relation = object.content.get_if<RelationContent>();
  if (note != nullptr && note->delivery == AnnotationDelivery::unsent) {
    // The note never reached the agent, so it is taken back, not reported.
    withdraw_pending_note(*this, id);
  } else if (relation != nullptr) {
    summary = protocol::RelationRemovedEdit{
        .from = object_ref(relation->from), .to = object_ref(relation->to), .kind = relation->kind.text()};
  } else {
    summary = protocol::ObjectDeletedEdit{.object = reference};
  }
  if (delta != nullptr) delta->removed_objects.push_back(id);

  std::set<ObjectId> groups;
  for (const PlacementId& shown : placements_of(id)) step.unseat(shown, &groups);
  if (object.content.holds<protocol::GroupContent>()) clear_group(id, delta);
  step.dissolve_thin(groups);

  for (const ObjectId& tied : objects.relations_touching(id)) step.drop_object(tied);

  // Strokes belong to the surface they are drawn on; a group they leave
  // thin is dissolved as a removed placement's would be.
  std::set<ObjectId> stroke_groups;
  for (const Shared<Placement>& stroke : strokes_in(id)) {
    step.unseat(stroke->id, &stroke_groups);
    step.drop_object(stroke->object);
  }
  step.dissolve_thin(stroke_groups);
  if (const persistent::Vector<Placement>* stash = departed.find(id)) {
    const persistent::Vector<Placement> waiting = *stash;
    departed.erase(id);
    for (const Placement& placement : waiting) {
      if (content_as<InkContent>(objects.find(placement.object)) != nullptr) step.drop_object(placement.object);
    }
  }

  for (const BindingId& binding : bindings_on(id)) {
    bindings.erase(binding);
    if (delta != nullptr) delta->removed_bindings.push_back(binding);
  }
  if (summary) record_human_edit(std::move(*summary), actor);
}

namespace applying {

void apply_case(Step& step, const ops::EndCanvasAppearance& op) {
  WorkspaceState& state = step.state;
  const std::vector<Shared<Placement>> subtree = state.subtree_placements(op.id);

  auto ensure_entry = [&state](const ObjectId& container) {
    if (!state.departed.contains(container)) state.departed.set(container, {});
  };
  ensure_entry(op.id);
  // A nested container that waits with nothing inside still gets its entry,
  // so that it stands (it has a departed subtree) and comes back whole.
  for (const Shared<Placement>& placement : subtree) {
    if (is_structural(state.objects.find(placement->object)) &&
        state.placements.appearances(placement->object) == 1) {
      ensure_entry(placement->object);
    }
  }

  std::set<ObjectId> groups;
  for (const Shared<Placement>& placement : subtree) {
    // A placement inside that shows the canvas itself (a canvas shown in
    // itself) leaves below with the others that show it.
    if (placement->object == op.id) continue;
    // Every placement of a subtree stands in a container.
    const ObjectId& container = placement->container.value_or(op.id);
    if (!state.departed.update(container, [&](persistent::Vector<Placement>& stash) {
          stash.push_back(*placement);
        })) {
      state.departed.set(container, persistent::Vector<Placement>{*placement});
    }
    step.unseat(placement->id, &groups);
  }
  // The placements that show the canvas itself leave without being kept.
  for (const PlacementId& shown : state.placements_of(op.id)) step.unseat(shown, &groups);
  step.dissolve_thin(groups);
}

}  // namespace applying

void WorkspaceState::restore_departed(const ObjectId& canvas, const Actor& actor, const Timestamp& at,
                                      WorkspaceDelta* delta) {
  // Depth first without recursion: each frame is one container's stash and
  // the position reached in it. An entry is taken out before its stash is
  // walked, so no container is restored twice and the walk ends. What
  // returns is gathered first, so that the groups it names are settled
  // before any of it is seated.
  struct Frame {
    persistent::Vector<Placement> stash;
    std::size_t next = 0;
  };
  std::vector<Frame> frames;
  auto open = [this, &frames](const ObjectId& container) {
    const persistent::Vector<Placement>* stash = departed.find(container);
    if (stash == nullptr) return;
    frames.push_back(Frame{*stash, 0});
    departed.erase(container);
  };

  std::vector<Placement> returning;
  std::set<PlacementId> taken;
  std::set<ObjectId> strokes;  // of the returning placements
  open(canvas);
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.next == frame.stash.size()) {
      frames.pop_back();
      continue;
    }
    const Placement placement = frame.stash[frame.next++];
    const WorkspaceObject* object = objects.find(placement.object);
    // A stash whose object is gone, or whose id is in use again, is dropped;
    // so is a stroke's that stands elsewhere by now (a log written before
    // placing such a stroke was refused), since a mark is in one place.
    if (object == nullptr || placements.contains(placement.id) || !taken.insert(placement.id).second) continue;
    if (content_as<InkContent>(object) != nullptr &&
        (placements.appearances(placement.object) > 0 || !strokes.insert(placement.object).second)) {
      continue;
    }
    const bool structural = is_structural(object);
    returning.push_back(placement);
    if (structural) open(placement.object);  // invalidates `frame`
  }

  applying::Step step{*this, actor, at, delta};
  step.settle_groups(returning);
  for (Placement& placement : returning) {
    if (delta != nullptr) delta->placements.push_back(placement);
    PlacementId id = placement.id;
    placements.insert(id, std::move(placement));
  }
}

}  // namespace corvane::reducer
