/*
 * Answers questions about the workspace state without changing it: which placements, bindings and
 * groups belong together, what a canvas carries when it moves, and which operations a finished
 * intent calls for. The const methods read shared indexes, chiefly placements, objects, bindings
 * and the departed stashes. The subtree walk is the common base: the move calculation and the
 * sweep both start from its list. Sweeps and deliveries come back as operations for the caller to
 * apply, so nothing computed here sees their effect. The closing checks take the state as it
 * stands after a batch and return an error instead of repairing it.
 */
#include <algorithm>
#include <map>
#include <set>

#include "corvane/reducer/state.hpp"

namespace corvane::reducer {

// ---- Placement lists ----

std::vector<PlacementId> WorkspaceState::placements_of(const ObjectId& object) const {
  return placements.showing(object);
}

std::vector<Shared<Placement>> WorkspaceState::placements_in(const ObjectId& container) const {
  return placements.in(container);
}

std::vector<PlacementId> WorkspaceState::seat_list(const std::optional<ObjectId>& container) const {
  return placements.seat_list(container);
}

std::vector<Shared<Placement>> WorkspaceState::group_members(const ObjectId& group) const {
  return placements.members(group);
}

std::optional<PlacementId> WorkspaceState::seat_successor(const PlacementId& id) const {
  return placements.successor(id);
}

// Presence is tested first, so the successor is compared just for a placement that is there. A
// before of nullopt is compared like any other value.
bool WorkspaceState::seat_stands(const PlacementId& id, const std::optional<PlacementId>& before) const {
  return placements.contains(id) && placements.successor(id) == before;
}

std::vector<Shared<Placement>> WorkspaceState::locus(const ObjectId& container, std::size_t n) const {
  std::vector<Shared<Placement>> recent;
  // Walks back from the end of activity, so the latest entries win when more than n match. Entries
  // whose placement is gone or stands elsewhere are passed over and do not count towards n. With
  // activity a, b, c, d, b in another container and n = 2, it collects d, c and stops.
  for (auto at = activity.end(); at != activity.begin() && recent.size() < n;) {
    --at;
    std::optional<Shared<Placement>> placement = placements.shared(*at);
    if (placement && (*placement)->container == container) recent.push_back(std::move(*placement));
  }
  // Restores activity order, so the example above returns c, d. An n of 0 gives an empty list.
  std::reverse(recent.begin(), recent.end());
  return recent;
}

// ---- Bindings ----

std::vector<AgentBinding> WorkspaceState::bindings_of(const ObjectId& canvas) const {
  std::vector<AgentBinding> found;
  for (const auto& [id, binding] : bindings) {
    if (binding.canvas == canvas) found.push_back(binding);
  }
  // Equal creation times fall back to the id, which keeps the result independent of the order in
  // which bindings are stored.
  std::stable_sort(found.begin(), found.end(), [](const AgentBinding& a, const AgentBinding& b) {
    if (a.provenance.created_at != b.provenance.created_at) return a.provenance.created_at < b.provenance.created_at;
    return a.id < b.id;
  });
  return found;
}

// None and several both give nullopt, so a caller cannot tell the two apart from this result.
std::optional<AgentBinding> WorkspaceState::sole_binding(const ObjectId& canvas) const {
  std::vector<AgentBinding> found = bindings_of(canvas);
  if (found.size() != 1) return std::nullopt;
  return std::move(found.front());
}

// Unlike bindings_of, this keeps the iteration order of bindings and does not sort by creation
// time.
std::vector<BindingId> WorkspaceState::bindings_on(const ObjectId& canvas) const {
  std::vector<BindingId> found;
  for (const auto& [id, binding] : bindings) {
    if (binding.canvas == canvas) found.push_back(id);
  }
  return found;
}

// ---- Subtrees ----

std::vector<Shared<Placement>> WorkspaceState::subtree_under(const ObjectId& container,
                                                             std::set<ObjectId>& visited) const {
  // Post-order over nested containers with an explicit stack, so that deep
  // nesting cannot exhaust the call stack.
  struct Level {
    std::vector<Shared<Placement>> items;
    std::size_t next = 0;
    std::optional<Shared<Placement>> shown_by;  // the placement that opened this level
  };
  std::vector<Shared<Placement>> listed;
  std::vector<Level> levels;
  levels.push_back(Level{placements.in(container), 0, std::nullopt});
  while (!levels.empty()) {
    // This reference dies with any push to or pop from levels, so what is needed from the level
    // must be taken out before either.
    Level& level = levels.back();
    if (level.next == level.items.size()) {
      // The opening placement is moved out before the pop destroys its level, then listed after
      // everything inside it. The starting container has none, so it never lists itself here.
      std::optional<Shared<Placement>> shown_by = std::move(level.shown_by);
      levels.pop_back();
      if (shown_by) listed.push_back(std::move(*shown_by));
      continue;
    }
    // Advancing next before a deeper level is pushed lets the walk resume at the following item.
    // If C holds x, F, y and folder F holds p, q, the list is x, p, q, F, y.
    Shared<Placement> item = level.items[level.next++];
    const ObjectId& object = item->object;
    // A container is opened only if this is its single appearance; one shown elsewhere too is
    // listed as a plain item and its contents are left out. The insert comes last, so only
    // containers that pass the other tests are marked, and its result stops containers that hold
    // each other from looping forever.
    const bool nested = (is_canvas(object) || is_folder(object)) && placements.appearances(object) == 1 &&
                        visited.insert(object).second;
    if (nested) {
      std::vector<Shared<Placement>> inside = placements.in(object);
      levels.push_back(Level{std::move(inside), 0, std::move(item)});
    } else {
      listed.push_back(std::move(item));
    }
  }
  return listed;
}

std::vector<Shared<Placement>> WorkspaceState::subtree_placements(const ObjectId& canvas) const {
  // Seeding the set with the canvas keeps the walk from opening it again if it turns up inside
  // itself.
  std::set<ObjectId> visited{canvas};
  return subtree_under(canvas, visited);
}

MovingSubtree WorkspaceState::moving_subtree(const ObjectId& canvas) const {
  MovingSubtree moving;
  for (const Shared<Placement>& placement : subtree_placements(canvas)) moving.inner_placements.push_back(*placement);
  // Counts how often each object is shown within the subtree, to compare with its appearances
  // overall.
  std::map<ObjectId, std::uint32_t> inside;
  for (const Placement& placement : moving.inner_placements) ++inside[placement.object];
  // An object kept with a departed subtree appears there too, and comes
  // back with its canvas: it stays, as one shown elsewhere does. A canvas or
  // folder goes with the subtree it holds.
  std::set<ObjectId> waiting;
  for (const auto& [container, stash] : departed) {
    for (const Placement& placement : stash) {
      const WorkspaceObject* object = objects.find(placement.object);
      if (object != nullptr && !object->content.holds<protocol::CanvasContent>() &&
          !object->content.holds<protocol::FolderContent>()) {
        waiting.insert(placement.object);
      }
    }
  }
  // The canvas goes first and unconditionally: its own placements lie outside the counted ones, so
  // the test below would not admit it.
  moving.moving_objects.push_back(canvas);
  moving.moving_set.insert(canvas);
  for (const Placement& placement : moving.inner_placements) {
    if (moving.moving_set.contains(placement.object) || waiting.contains(placement.object)) continue;
    // An object moves only if all its appearances are inside. Shown twice inside and twice
    // overall, it goes along; shown twice inside and three times overall, it stays. The moving_set
    // test above keeps the twice-shown object from being listed twice.
    if (inside[placement.object] == placements.appearances(placement.object)) {
      moving.moving_set.insert(placement.object);
      moving.moving_objects.push_back(placement.object);
    }
  }
  // A relation between two moving objects is found from both ends; the set keeps it once and gives
  // a sorted list.
  std::set<ObjectId> relations;
  for (const ObjectId& object : moving.moving_objects) {
    for (ObjectId& relation : objects.relations_touching(object)) relations.insert(std::move(relation));
  }
  moving.moving_relations.assign(relations.begin(), relations.end());
  for (const auto& [id, binding] : bindings) {
    if (moving.moving_set.contains(binding.canvas)) moving.moving_bindings.push_back(id);
  }
  moving.shown_at = placements_of(canvas);
  return moving;
}

// ---- Sweeps and deliveries ----

std::vector<WorkspaceOp> WorkspaceState::sweeps_for(const protocol::IntentPayload& payload,
                                                    const std::vector<ObjectId>& references) const {
  // An edits payload triggers no sweep at all.
  if (std::holds_alternative<protocol::EditsPayload>(payload)) return {};
  std::optional<ObjectId> question;
  // The question is known only for an answer; for other payloads the candidate test in shields is
  // skipped.
  if (const auto* answer = std::get_if<protocol::AnswerPayload>(&payload)) question = answer->question;
  const std::set<ObjectId> referenced(references.begin(), references.end());

  const auto shields = [&](const Placement& placement) {
    return pinned.contains(placement.id) || referenced.contains(placement.object) ||
           (question && is_candidate_of(*question, placement.object));
  };
  const auto qualifies = [&](const Placement& placement) {
    return placement.transient && !placement.locked && !shields(placement);
  };

  // Every placement that can qualify is transient, so the transient index
  // stands in for a walk over all seats.
  const std::vector<Shared<Placement>> transient = placements.transient();
  // Seats inside a canvas share its fate: those under an ending canvas go to leaving, those under
  // a canvas that stays go to kept. Both sets hold inner seats, not the seat of the canvas that
  // was examined.
  std::set<PlacementId> leaving;
  std::set<PlacementId> kept;
  std::vector<Shared<Placement>> ending;
  for (const Shared<Placement>& placement : transient) {
    if (!is_canvas(placement->object) || placements.appearances(placement->object) > 1) continue;
    if (!qualifies(*placement)) continue;
    const std::vector<Shared<Placement>> subtree = subtree_placements(placement->object);
    // One pinned or referenced seat at any depth of the walk is enough to keep the whole canvas
    // and what it holds.
    const bool holds = std::ranges::any_of(subtree, [&](const Shared<Placement>& inner) {
      return pinned.contains(inner->id) || referenced.contains(inner->object);
    });
    std::set<PlacementId>& into = holds ? kept : leaving;
    for (const Shared<Placement>& inner : subtree) into.insert(inner->id);
    if (!holds) ending.push_back(placement);
  }
  const auto settled = [&](const PlacementId& id) { return leaving.contains(id) || kept.contains(id); };

  std::vector<WorkspaceOp> ops;
  // Runs only once both sets are complete, because a nested canvas may precede its outer one in
  // the transient list. If A holds B and both qualify, both are in ending, but B's seat is in
  // leaving through A, so only A gets an operation.
  for (const Shared<Placement>& placement : ending) {
    if (!settled(placement->id)) ops.emplace_back(protocol::ops::EndCanvasAppearance{placement->object});
  }
  for (const Shared<Placement>& placement : transient) {
    if (!qualifies(*placement) || settled(placement->id)) continue;
    // A canvas with a single appearance was decided above: it is either ended or kept for what it
    // holds. Removing its last placement would leave it with none, which check_canvas_stands
    // rejects.
    if (is_canvas(placement->object) && placements.appearances(placement->object) < 2) continue;
    ops.emplace_back(protocol::ops::RemovePlacement{placement->id});
  }

  // Component templates. A template loses when one of its instances' seats
  // leaves; only those can be doomed, so the kept side is read just for them.
  const auto template_of = [&](const ObjectId& object) -> const ObjectId* {
    const auto* instance = content_as<protocol::ComponentInstanceContent>(objects.find(object));
    return instance == nullptr ? nullptr : &instance->template_;
  };
  // The sets are asked before qualifies because they override it: a locked or non-transient seat
  // still leaves with its canvas, and a transient one stays with a canvas that is kept.
  const auto doomed_seat = [&](const Placement& placement) {
    if (leaving.contains(placement.id)) return true;
    if (kept.contains(placement.id)) return false;
    return qualifies(placement);
  };
  std::set<ObjectId> doomed;
  // The leaving set can contain seats that are not transient, so the pass over the transient list
  // would miss them.
  for (const PlacementId& id : leaving) {
    const Placement* placement = placements.get(id);
    if (placement == nullptr) continue;
    if (const ObjectId* template_id = template_of(placement->object)) doomed.insert(*template_id);
  }
  for (const Shared<Placement>& placement : transient) {
    if (!doomed_seat(*placement)) continue;
    if (const ObjectId* template_id = template_of(placement->object)) doomed.insert(*template_id);
  }
  // Keeps a template in the doomed set only if it belongs to this project and every seat of every
  // instance goes. With instances i and j, i's seat leaving and j's pinned, the template survives.
  // An instance with no seat does not save it.
  std::erase_if(doomed, [&](const ObjectId& template_id) {
    const WorkspaceObject* found = objects.find(template_id);
    if (found == nullptr || found->project != project) return true;
    for (const ObjectId& instance : objects.instances_of(template_id)) {
      for (const PlacementId& id : placements.showing(instance)) {
        if (!doomed_seat(*placements.get(id))) return true;
      }
    }
    return false;
  });
  // A text card that refers to an instance saves that instance's template, wherever the card
  // stands. Each card's document has to be read for this, so the scan is skipped when nothing is
  // doomed.
  if (!doomed.empty()) {
    for (const ObjectId& text : objects.holding<protocol::TextContent>()) {
      const auto* card = content_as<protocol::TextContent>(objects.find(text));
      const richtext::Document document = card->document();
      for (const std::string& target : document.references()) {
        if (const ObjectId* template_id = template_of(ObjectId(target))) doomed.erase(*template_id);
      }
    }
  }
  for (const ObjectId& template_id : doomed) {
    // Instances are deleted ahead of their template, so no step in the list leaves an instance
    // pointing at a deleted one.
    for (const ObjectId& instance : objects.instances_of(template_id)) {
      ops.emplace_back(protocol::ops::DeleteObject{instance});
    }
    ops.emplace_back(protocol::ops::DeleteObject{template_id});
  }
  return ops;
}

std::vector<WorkspaceOp> WorkspaceState::deliveries_for(const std::vector<EditSummary>& edits) const {
  std::vector<WorkspaceOp> ops;
  for (const EditSummary& edit : edits) {
    const auto* annotated = std::get_if<protocol::AnnotatedEdit>(&edit);
    if (annotated == nullptr) continue;
    const auto* note = content_as<protocol::AnnotationContent>(objects.find(annotated->annotation));
    // Just unsent notes yield an operation; an annotation that no longer exists, or was already
    // delivered, is passed over.
    if (note != nullptr && note->delivery == protocol::AnnotationDelivery::unsent) {
      ops.emplace_back(protocol::ops::DeliverAnnotation{annotated->annotation});
    }
  }
  return ops;
}

// ---- Deletion's reach ----

std::vector<Shared<Placement>> WorkspaceState::strokes_in(const ObjectId& container) const {
  std::vector<Shared<Placement>> strokes = placements.in(container);
  std::erase_if(strokes, [this](const Shared<Placement>& placement) { return !is_ink(placement->object); });
  return strokes;
}

// Looks at the objects inside the stashes, not at the containers they are filed under, so a
// departed canvas matches only if another stash shows it. The cost grows with all stashed
// placements.
bool WorkspaceState::waits_in_departed(const ObjectId& object) const {
  for (const auto& [container, stash] : departed) {
    for (const Placement& placement : stash) {
      if (placement.object == object) return true;
    }
  }
  return false;
}

bool WorkspaceState::departed_holds(const PlacementId& id) const {
  for (const auto& [container, stash] : departed) {
    for (const Placement& placement : stash) {
      if (placement.id == id) return true;
    }
  }
  return false;
}

// ---- Whole-batch checks ----

std::vector<ObjectId> WorkspaceState::touched_containers(const WorkspaceDelta& delta, const WorkspaceState& before) const {
  std::set<ObjectId> touched;
  for (const WorkspaceObject& object : delta.objects) touched.insert(object.id);
  for (const PlacementId& id : delta.removed_placements) {
    // What counts is the object the removed placement showed, not the container it stood in, since
    // that object may have lost its last appearance. The earlier state still knows the placement.
    if (const Placement* was = before.placements.get(id)) {
      touched.insert(was->object);
      continue;
    }
    // A placement both added and removed within the batch is unknown to the earlier state, so its
    // object is read from the delta.
    const auto listed = std::ranges::find(delta.placements, id, &Placement::id);
    if (listed != delta.placements.end()) touched.insert(listed->object);
  }
  std::vector<ObjectId> standing;
  for (const ObjectId& id : touched) {
    if (is_canvas(id) || is_folder(id)) standing.push_back(id);
  }
  return standing;
}

std::vector<ObjectId> WorkspaceState::touched_groups(const WorkspaceDelta& delta) const {
  std::set<ObjectId> touched;
  for (const WorkspaceObject& object : delta.objects) {
    if (object.content.holds<protocol::GroupContent>()) touched.insert(object.id);
  }
  for (const Placement& placement : delta.placements) {
    // The group is read from the current state, as the delta's copy may be outdated or its
    // placement already removed.
    const Placement* present = placements.get(placement.id);
    if (present != nullptr && present->group) touched.insert(*present->group);
  }
  std::vector<ObjectId> standing;
  for (const ObjectId& id : touched) {
    if (content_as<protocol::GroupContent>(objects.find(id)) != nullptr) standing.push_back(id);
  }
  return standing;
}

Checked WorkspaceState::check_canvas_stands(const ObjectId& id) const {
  // A container without a placement is still accepted while departed has an entry for it.
  if (placements.appearances(id) > 0 || departed.contains(id)) return {};
  return std::unexpected(ReducerError::Containment{
      std::string(is_folder(id) ? "folder " : "canvas ") + id.text() +
      " would be left with no placement; end its appearance rather than removing the last one"});
}

Checked WorkspaceState::check_group(const ObjectId& group) const {
  const std::vector<Shared<Placement>> members = group_members(group);
  if (content_as<protocol::GroupContent>(objects.find(group)) == nullptr) {
    // An id that is no group is fine as long as no placement names it, as after a group and its
    // memberships are both gone.
    if (members.empty()) return {};
    return std::unexpected(ReducerError::Containment{members.front()->id.text() + " names " + group.text() +
                                                     " as its group, which is not a group of this project"});
  }
  // Also catches a group with no members, which is why front() below has something to return.
  if (members.size() < 2) {
    return std::unexpected(ReducerError::Group{
        group.text(),
        "a group unites two or more appearances, and " + std::to_string(members.size()) + " points at this one"});
  }
  // Comparing each member with the first is enough to prove that all share one container; the
  // first mismatch is the one reported.
  const Placement& first = *members.front();
  for (const Shared<Placement>& member : members) {
    if (member->container == first.container) continue;
    return std::unexpected(ReducerError::Group{
        group.text(), first.id.text() + " stands in " + list_name(first.container) + " and " + member->id.text() +
                          " in " + list_name(member->container) + "; a group's members stand in one container"});
  }
  return {};
}

}  // namespace corvane::reducer
