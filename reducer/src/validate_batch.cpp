// Whole-batch validation: the rules that can only be judged once every
// operation of a batch has been applied, checked on the state after the
// batch in a fixed order. The first rule broken is the answer.
//
// A batch that removes no object is checked only where it reached (the
// placements, objects and bindings its delta names); one that removes an
// object is checked over the whole state.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/reducer/error.hpp"
#include "corvane/reducer/state.hpp"
#include "corvane/richtext/document.hpp"
#include "checks.hpp"

namespace corvane::reducer {
namespace {

using protocol::AgentBinding;
using protocol::CanvasContent;
using protocol::ComponentInstanceContent;
using protocol::ComponentTemplateContent;
using protocol::FolderContent;
using protocol::GroupContent;
using protocol::MiniAppContent;
using protocol::Placement;
using protocol::RelationContent;
using protocol::TextContent;
using E = ReducerError;

using checks::fail;
using checks::join;
using checks::ok;

template <class C>
bool holds(const WorkspaceObject* object) {
  return object != nullptr && object->content.holds<C>();
}

// Where a standing placement may stand: the top level and folders are
// lists of canvases and folders without geometry; a canvas is a surface
// whose appearances have geometry and never show a folder of this project.
Checked check_seat(const WorkspaceState& state, const Placement& placement) {
  const std::string& id = placement.id.text();
  const WorkspaceObject* placed = state.object(placement.object);
  const bool foreign_object = placement.object_project.has_value();
  const bool structural =
      foreign_object || holds<CanvasContent>(placed) || holds<FolderContent>(placed);

  if (!placement.container) {
    if (!structural) {
      return fail(E::Containment{join(id, " stands ", placement.object.text(),
                                      " at the project's top level, which holds canvases and "
                                      "folders and nothing else")});
    }
    if (placement.geometry) {
      return fail(E::Containment{
          join(id, " carries geometry at the project's top level, which is a list and not a surface")});
    }
    return ok();
  }

  const ObjectId& container = *placement.container;
  const WorkspaceObject* holder = state.object(container);
  if (holds<FolderContent>(holder)) {
    if (!structural) {
      return fail(E::Containment{join(id, " stands ", placement.object.text(), " in folder ",
                                      container.text(),
                                      ", which holds canvases and folders and nothing else")});
    }
    if (placement.geometry) {
      return fail(E::Containment{join(id, " carries geometry in folder ", container.text(),
                                      ", which is a list and not a surface")});
    }
    return ok();
  }
  if (holds<CanvasContent>(holder)) {
    if (!foreign_object && holds<FolderContent>(placed)) {
      return fail(E::Containment{join(id, " stands folder ", placement.object.text(), " in canvas ",
                                      container.text(), "; a folder never stands inside a canvas")});
    }
    if (!placement.geometry) {
      return fail(E::Containment{join(id, " stands in canvas ", container.text(),
                                      " with no geometry; an appearance on a surface has a position")});
    }
    return ok();
  }
  return fail(E::Containment{join(id, " names ", container.text(),
                                  " as its container, which is neither a canvas nor a folder")});
}

Checked out_of_scope(std::string_view what, const std::string& id, const ProjectId& theirs,
                     const ProjectId& ours) {
  return fail(E::Containment{join(what, " ", id, " belongs to project ", theirs.text(),
                                  ", and this store serves ", ours.text())});
}

// An object belongs to this project, or is a component template of the
// global scope.
Checked check_object_scope(const WorkspaceState& state, const WorkspaceObject& object) {
  if (object.project == state.project) return ok();
  if (object.project == protocol::global_project()) {
    if (object.content.holds<ComponentTemplateContent>()) return ok();
    return fail(E::Containment{join("object ", object.id.text(), " is a ", object.kind.text(),
                                    " in the global scope, which holds component templates and "
                                    "nothing else")});
  }
  return out_of_scope("object", object.id.text(), object.project, state.project);
}

// A placement belongs to this project and shows one of its objects, unless
// it shows another project's.
Checked check_placement_scope(const WorkspaceState& state, const Placement& placement) {
  if (placement.project != state.project) {
    return out_of_scope("placement", placement.id.text(), placement.project, state.project);
  }
  if (!placement.object_project && !state.objects.contains(placement.object)) {
    return fail(E::UnknownObject{placement.object.text()});
  }
  return ok();
}

Checked check_binding_scope(const WorkspaceState& state, const AgentBinding& binding) {
  if (binding.project != state.project) {
    return out_of_scope("binding", binding.id.text(), binding.project, state.project);
  }
  if (!state.is_canvas(binding.canvas)) {
    return fail(E::Containment{join("binding ", binding.id.text(), " names ", binding.canvas.text(),
                                    ", which is not a canvas in ", state.project.text())});
  }
  return ok();
}

// The ends of a relation that lie in this project exist.
Checked check_relation_ends(const WorkspaceState& state, const RelationContent& relation) {
  if (!relation.from_project && !state.objects.contains(relation.from)) {
    return fail(E::UnknownObject{relation.from.text()});
  }
  if (!relation.to_project && !state.objects.contains(relation.to)) {
    return fail(E::UnknownObject{relation.to.text()});
  }
  return ok();
}

// The instance's template exists in `state`, is a template and has the
// version the instance names (versions count from 1).
Checked require_template_era(const WorkspaceState& state, const ObjectId& instance,
                             const ObjectId& template_id, std::uint32_t version) {
  const WorkspaceObject* found = state.object(template_id);
  if (found == nullptr) {
    return fail(E::Component{join("instance ", instance.text(), " names template ", template_id.text(),
                                  ", which does not exist")});
  }
  const auto* shipped = found->content.get_if<ComponentTemplateContent>();
  if (shipped == nullptr) {
    return fail(E::Component{join("instance ", instance.text(), " names ", template_id.text(),
                                  " as its template, which is a ", found->kind.text())});
  }
  const std::size_t count = shipped->versions.size();
  if (version < 1 || version > count) {
    return fail(E::Component{join("instance ", instance.text(), " names version ",
                                  std::to_string(version), " of ", template_id.text(),
                                  ", which has ", std::to_string(count))});
  }
  return ok();
}

// An instance of a template of this project that the batch breaks is
// refused; one that was broken before the batch is tolerated.
Checked check_instance(const WorkspaceState& after, const WorkspaceState& before,
                       const WorkspaceObject& object) {
  const auto* instance = object.content.get_if<ComponentInstanceContent>();
  if (instance == nullptr || instance->template_project) return ok();
  if (!require_template_era(before, object.id, instance->template_, instance->version)) return ok();
  return require_template_era(after, object.id, instance->template_, instance->version);
}

// The ids of the objects of content kind `A` or `B`, merged in id order.
template <class A, class B>
std::vector<ObjectId> holding_either(const WorkspaceState& state) {
  const auto& first = state.objects.holding<A>();
  const auto& second = state.objects.holding<B>();
  std::vector<ObjectId> ids;
  ids.reserve(first.size() + second.size());
  std::merge(first.begin(), first.end(), second.begin(), second.end(), std::back_inserter(ids));
  return ids;
}

Checked validate_placements(const WorkspaceState& state) {
  for (const Seat& seat : state.placements) {
    if (auto checked = check_seat(state, *seat.placement); !checked) return checked;
  }
  for (const ObjectId& id : holding_either<CanvasContent, FolderContent>(state)) {
    if (auto checked = state.check_canvas_stands(id); !checked) return checked;
  }
  for (const ObjectId& id : state.objects.holding<GroupContent>()) {
    if (auto checked = state.check_group(id); !checked) return checked;
  }
  // Placements naming a group that is not there.
  for (const Seat& seat : state.placements) {
    const std::optional<ObjectId>& group = seat.placement->group;
    if (!group || holds<GroupContent>(state.object(*group))) continue;
    if (auto checked = state.check_group(*group); !checked) return checked;
  }
  return ok();
}

Checked validate_project(const WorkspaceState& state) {
  for (const auto& [id, object] : state.objects) {
    if (auto checked = check_object_scope(state, *object); !checked) return checked;
  }
  for (const Seat& seat : state.placements) {
    if (auto checked = check_placement_scope(state, *seat.placement); !checked) return checked;
  }
  for (const ObjectId& id : state.objects.holding<RelationContent>()) {
    const RelationContent* relation = state.relation(id);
    if (relation == nullptr) continue;
    if (auto checked = check_relation_ends(state, *relation); !checked) return checked;
  }
  for (const auto& [id, binding] : state.bindings) {
    if (auto checked = check_binding_scope(state, binding); !checked) return checked;
  }
  return ok();
}

// Every binding is on a canvas, and one session fills at most one binding
// of a canvas.
Checked validate_bindings(const WorkspaceState& state) {
  std::map<std::pair<ObjectId, SessionId>, std::size_t> filled;
  for (const auto& [id, binding] : state.bindings) {
    if (!state.is_canvas(binding.canvas)) {
      return fail(E::Binding{join(binding.canvas.text(), " is bound to an agent but is not a canvas")});
    }
    if (binding.session) ++filled[{binding.canvas, *binding.session}];
  }
  for (const auto& [pair, count] : filled) {
    if (count < 2) continue;
    return fail(E::Binding{join("canvas ", pair.first.text(), " has ", std::to_string(count),
                                " live bindings filled by ", pair.second.text(),
                                "; a session fills at most one binding per canvas")});
  }
  return ok();
}

// Only instances are checked, so the walk goes over the instance index
// rather than every object; the id order is the same.
Checked validate_components(const WorkspaceState& after, const WorkspaceState& before) {
  for (const ObjectId& id : after.objects.holding<ComponentInstanceContent>()) {
    const WorkspaceObject* object = after.object(id);
    if (object == nullptr) continue;
    if (auto checked = check_instance(after, before, *object); !checked) return checked;
  }
  return ok();
}

// The placements, objects and bindings the delta names, each checked where
// it stands now.
Checked check_touched(const WorkspaceState& state, const WorkspaceDelta& delta,
                      const WorkspaceState& before) {
  // A record named twice in the delta is one record now, checked once.
  std::set<PlacementId> seen_placements;
  for (const Placement& listed : delta.placements) {
    if (!seen_placements.insert(listed.id).second) continue;
    const Placement* present = state.placements.get(listed.id);
    if (present == nullptr) continue;
    if (auto checked = check_seat(state, *present); !checked) return checked;
  }
  for (const ObjectId& id : state.touched_containers(delta, before)) {
    if (auto checked = state.check_canvas_stands(id); !checked) return checked;
  }
  for (const ObjectId& id : state.touched_groups(delta)) {
    if (auto checked = state.check_group(id); !checked) return checked;
  }
  // A placement the batch left standing never names a group that is gone.
  for (const Placement& listed : delta.placements) {
    const Placement* present = state.placements.get(listed.id);
    if (present == nullptr || !present->group || holds<GroupContent>(state.object(*present->group))) continue;
    if (auto checked = state.check_group(*present->group); !checked) return checked;
  }
  std::set<ObjectId> seen_objects;
  for (const WorkspaceObject& listed : delta.objects) {
    if (!seen_objects.insert(listed.id).second) continue;
    const WorkspaceObject* present = state.object(listed.id);
    if (present == nullptr) continue;
    if (auto checked = check_object_scope(state, *present); !checked) return checked;
  }
  seen_placements.clear();
  for (const Placement& listed : delta.placements) {
    if (!seen_placements.insert(listed.id).second) continue;
    const Placement* present = state.placements.get(listed.id);
    if (present == nullptr) continue;
    if (auto checked = check_placement_scope(state, *present); !checked) return checked;
  }
  seen_objects.clear();
  for (const WorkspaceObject& listed : delta.objects) {
    if (!seen_objects.insert(listed.id).second) continue;
    const RelationContent* relation = state.relation(listed.id);
    if (relation == nullptr) continue;
    if (auto checked = check_relation_ends(state, *relation); !checked) return checked;
  }
  std::set<BindingId> seen_bindings;
  for (const AgentBinding& listed : delta.bindings) {
    if (!seen_bindings.insert(listed.id).second) continue;
    const AgentBinding* present = state.bindings.find(listed.id);
    if (present == nullptr) continue;
    if (auto checked = check_binding_scope(state, *present); !checked) return checked;
  }
  return ok();
}

// True when `id` was, before the batch, a text whose document already
// referenced `target`.
bool referenced_before(const WorkspaceState& before, const ObjectId& id, const std::string& target) {
  const auto* text = content_as<TextContent>(before.object(id));
  if (text == nullptr) return false;
  const richtext::Document document = text->document();
  return std::ranges::any_of(document.references(),
                             [&](const std::string& earlier) { return earlier == target; });
}

// A text's document is valid and, in fresh work, its object references
// name components, mini apps or canvases; a reference to a missing object
// survives only when the text held it before the batch. A batch that gives
// back puts references back as the text once held them.
Checked check_text(const WorkspaceState& state, const WorkspaceState& before, BatchOrigin origin,
                   const WorkspaceObject& object, const TextContent& text) {
  const richtext::Document document = text.document();
  if (auto valid = document.validate(); !valid) {
    return fail(E::Document{std::string(valid.error().message())});
  }
  if (origin == BatchOrigin::giving_back) return ok();
  for (const std::string& target : document.references()) {
    const WorkspaceObject* named = state.object(ObjectId(target));
    if (named != nullptr) {
      if (holds<MiniAppContent>(named) || holds<ComponentInstanceContent>(named) ||
          holds<CanvasContent>(named)) {
        continue;
      }
    } else if (referenced_before(before, object.id, target)) {
      continue;
    }
    return fail(E::Document{
        join("reference ", target, " must name an existing component, mini app or canvas")});
  }
  return ok();
}

}  // namespace

Checked WorkspaceState::validate_batch(const WorkspaceDelta& delta, const WorkspaceState& before,
                                       BatchOrigin origin) const {
  const bool removes_objects = !delta.removed_objects.empty();

  if (removes_objects) {
    if (auto checked = validate_placements(*this); !checked) return checked;
    if (auto checked = validate_project(*this); !checked) return checked;
  } else {
    if (auto checked = check_touched(*this, delta, before); !checked) return checked;
  }

  std::set<ObjectId> texts_seen;
  for (const WorkspaceObject& listed : delta.objects) {
    if (!texts_seen.insert(listed.id).second) continue;
    const WorkspaceObject* present = object(listed.id);
    const auto* text = content_as<TextContent>(present);
    if (text == nullptr) continue;
    if (auto checked = check_text(*this, before, origin, *present, *text); !checked) return checked;
  }

  if (!delta.bindings.empty() || !delta.removed_bindings.empty()) {
    if (auto checked = validate_bindings(*this); !checked) return checked;
  }

  if (removes_objects) return validate_components(*this, before);
  std::set<ObjectId> instances_seen;
  for (const WorkspaceObject& listed : delta.objects) {
    if (!instances_seen.insert(listed.id).second) continue;
    const WorkspaceObject* present = object(listed.id);
    if (present == nullptr) continue;
    if (auto checked = check_instance(*this, before, *present); !checked) return checked;
  }
  return ok();
}

// ---- Checking a removal near what it reached ----
//
// On a state that passed the whole sweep, only records the batch reached, or
// records that refer to an object it removed, can break a rule afterwards:
// everything else stands as it stood. They are checked first; when all pass,
// so would the sweep, and only the rules that never sweep remain. When one
// fails, the sweep itself runs, so the error is exactly the sweep's first.

namespace {

// Whether every record near the batch passes the sweep's rules.
bool near_records_pass(const WorkspaceState& state, const WorkspaceDelta& delta, const WorkspaceState& before) {
  std::set<ObjectId> reached(delta.removed_objects.begin(), delta.removed_objects.end());
  for (const WorkspaceObject& object : delta.objects) reached.insert(object.id);

  std::set<PlacementId> placements;
  for (const Placement& listed : delta.placements) placements.insert(listed.id);
  for (const ObjectId& id : reached) {
    for (const PlacementId& showing : state.placements.showing(id)) placements.insert(showing);
    for (const Shared<Placement>& held : state.placements.in(id)) placements.insert(held->id);
  }
  std::set<ObjectId> containers, groups;
  for (const ObjectId& id : state.touched_containers(delta, before)) containers.insert(id);
  for (const ObjectId& id : state.touched_groups(delta)) groups.insert(id);
  for (const PlacementId& id : delta.removed_placements) {
    if (const Placement* was = before.placements.get(id)) {
      containers.insert(was->object);
      if (was->container) containers.insert(*was->container);
      if (was->group) groups.insert(*was->group);
    }
  }
  for (const PlacementId& id : placements) {
    const Placement* present = state.placements.get(id);
    if (present == nullptr) continue;
    if (!check_seat(state, *present) || !check_placement_scope(state, *present)) return false;
    containers.insert(present->object);
    if (present->group) groups.insert(*present->group);
  }
  for (const ObjectId& id : reached) {
    containers.insert(id);
    groups.insert(id);
  }
  for (const ObjectId& id : containers) {
    const WorkspaceObject* object = state.object(id);
    if (!holds<CanvasContent>(object) && !holds<FolderContent>(object)) continue;
    if (!state.check_canvas_stands(id)) return false;
  }
  // check_group also refuses a placement naming a group that is gone.
  for (const ObjectId& id : groups) {
    if (!state.check_group(id)) return false;
  }
  for (const WorkspaceObject& listed : delta.objects) {
    const WorkspaceObject* present = state.object(listed.id);
    if (present != nullptr && !check_object_scope(state, *present)) return false;
  }
  std::set<ObjectId> relations, instances;
  std::set<BindingId> bindings;
  for (const AgentBinding& listed : delta.bindings) bindings.insert(listed.id);
  for (const ObjectId& id : reached) {
    relations.insert(id);
    instances.insert(id);
    for (const ObjectId& relation : state.objects.relations_touching(id)) relations.insert(relation);
    for (const ObjectId& instance : state.objects.instances_of(id)) instances.insert(instance);
    for (const BindingId& binding : state.bindings_on(id)) bindings.insert(binding);
  }
  for (const ObjectId& id : relations) {
    const RelationContent* relation = state.relation(id);
    if (relation != nullptr && !check_relation_ends(state, *relation)) return false;
  }
  for (const BindingId& id : bindings) {
    const AgentBinding* present = state.bindings.find(id);
    if (present != nullptr && !check_binding_scope(state, *present)) return false;
  }
  for (const ObjectId& id : instances) {
    const WorkspaceObject* present = state.object(id);
    if (present != nullptr && !check_instance(state, before, *present)) return false;
  }
  return true;
}

}  // namespace

Checked WorkspaceState::validate_batch_near(const WorkspaceDelta& delta, const WorkspaceState& before,
                                            BatchOrigin origin) const {
  if (delta.removed_objects.empty() || !near_records_pass(*this, delta, before)) {
    return validate_batch(delta, before, origin);
  }
  // Without its removals the delta is checked where it reached, which has
  // just passed, and then by the rules that never sweep: texts, bindings
  // and instances it names.
  WorkspaceDelta reached = delta;
  reached.removed_objects.clear();
  return validate_batch(reached, before, origin);
}

Checked WorkspaceState::validate_whole() const {
  if (auto checked = validate_placements(*this); !checked) return checked;
  if (auto checked = validate_project(*this); !checked) return checked;
  return validate_bindings(*this);
}

}  // namespace corvane::reducer
