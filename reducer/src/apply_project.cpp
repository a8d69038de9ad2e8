// Applying agent bindings, plugged machines, the project record, and the
// moves of canvases between projects and of projects between hosts.
#include <set>
#include <utility>
#include <vector>

#include "apply_cases.hpp"

namespace corvane::reducer::applying {

using protocol::ComponentInstanceContent;
using protocol::RelationContent;

// ---------------------------------------------------------------------------
// Bindings.

void apply_case(Step& step, const ops::BindAgent& op) {
  AgentBinding binding{
      .id = op.id,
      .project = step.state.project,
      .canvas = op.canvas,
      .session = op.session,
      .directory = op.directory,
      .provenance = step.state.provenance(step.actor, step.at),
  };
  if (step.delta != nullptr) step.delta->bindings.push_back(binding);
  step.state.bindings.set(op.id, std::move(binding));
}

namespace {

template <class F>
void change_binding(Step& step, const BindingId& id, F&& fn) {
  if (step.state.bindings.update(id, std::forward<F>(fn)) && step.delta != nullptr) {
    step.delta->bindings.push_back(*step.state.bindings.find(id));
  }
}

}  // namespace

void apply_case(Step& step, const ops::AttachSession& op) {
  change_binding(step, op.binding, [&](AgentBinding& binding) {
    binding.session = op.session;
    if (op.directory) binding.directory = op.directory;
  });
}

void apply_case(Step& step, const ops::DetachSession& op) {
  // The folder stays with the binding for the next session.
  change_binding(step, op.binding, [](AgentBinding& binding) { binding.session.reset(); });
}

void apply_case(Step& step, const ops::EndBinding& op) {
  if (step.state.bindings.erase(op.id) && step.delta != nullptr) step.delta->removed_bindings.push_back(op.id);
}

// ---------------------------------------------------------------------------
// Machines.

namespace {

std::vector<ProjectMachine> machine_list(const WorkspaceState& state) {
  return {state.machines.begin(), state.machines.end()};
}

}  // namespace

void apply_case(Step& step, const ops::PlugMachine& op) {
  // A second plug of the same machine is kept as a second entry.
  step.state.machines.push_back(
      ProjectMachine{.id = op.machine, .name = op.name, .folder = op.folder, .repository = op.repository});
  if (step.delta != nullptr) step.delta->machines = machine_list(step.state);
}

void apply_case(Step& step, const ops::UnplugMachine& op) {
  persistent::Vector<ProjectMachine> kept;
  for (const ProjectMachine& machine : step.state.machines) {
    if (machine.id != op.machine) kept.push_back(machine);
  }
  step.state.machines = std::move(kept);
  if (step.delta != nullptr) step.delta->machines = machine_list(step.state);
}

// ---------------------------------------------------------------------------
// The project record.

void apply_case(Step& step, const ops::SetProjectContext& op) {
  step.state.project_path = op.path;
  step.state.project_repo = op.repo;
  if (step.delta != nullptr) step.delta->project = step.state.project_record();
}

void apply_case(Step& step, const ops::SetProjectMark& op) {
  step.state.project_mark = op.mark;
  if (step.delta != nullptr) step.delta->project = step.state.project_record();
}

void apply_case(Step& step, const ops::SetProjectName& op) {
  step.state.recorded_name = op.name;  // as given; the trimmed reading is project_name()
  if (step.delta != nullptr) step.delta->project = step.state.project_record();
}

// ---------------------------------------------------------------------------
// Canvases moving between projects. Each half concerns only the project it
// names; the records travel in the arriving half.

void apply_case(Step& step, const ops::MoveCanvasOutOfProject& op) {
  WorkspaceState& state = step.state;
  if (op.project != state.project) return;
  const MovingSubtree moving = state.moving_subtree(op.canvas);
  // Groups inside the canvas leave with their members (the arriving half
  // forms them again); a group of the canvas's own appearance that is left
  // thin is dissolved. Neither leaves a group object without members.
  std::set<ObjectId> groups;
  for (const Placement& inner : moving.inner_placements) step.unseat(inner.id, &groups);
  for (const PlacementId& shown : moving.shown_at) step.unseat(shown, &groups);
  for (const ObjectId& relation : moving.moving_relations) step.drop_object(relation);
  for (const ObjectId& object : moving.moving_objects) step.drop_object(object);
  for (const BindingId& binding : moving.moving_bindings) {
    if (state.bindings.erase(binding) && step.delta != nullptr) step.delta->removed_bindings.push_back(binding);
  }
  step.dissolve_thin(groups);
}

void apply_case(Step& step, const ops::MoveCanvasIntoProject& op) {
  WorkspaceState& state = step.state;
  const ProjectId& here = state.project;
  if (op.project != here) return;

  // The records keep their own history; only what names a project is
  // rewritten, so that nothing refers to this project by name.
  for (WorkspaceObject object : op.records.objects) {
    object.project = here;
    if (auto* instance = object.content.edit_if<ComponentInstanceContent>()) {
      instance->template_project = foreign(instance->template_project, here);
    } else if (auto* relation = object.content.edit_if<RelationContent>()) {
      relation->from_project = foreign(relation->from_project, here);
      relation->to_project = foreign(relation->to_project, here);
    }
    step.put_object(std::move(object));
  }
  std::vector<Placement> arriving;
  for (Placement placement : op.records.placements) {
    placement.project = here;
    placement.object_project = foreign(placement.object_project, here);
    arriving.push_back(std::move(placement));
  }
  // The groups the placements name did not travel as objects of their own.
  step.settle_groups(arriving);
  for (Placement& placement : arriving) step.put_placement(std::move(placement));
  for (AgentBinding binding : op.records.bindings) {
    binding.project = here;
    if (step.delta != nullptr) step.delta->bindings.push_back(binding);
    BindingId id = binding.id;
    state.bindings.set(id, std::move(binding));
  }

  step.put_placement(step.new_placement(op.placement, op.canvas, op.container, std::nullopt, false));
  if (op.before) {
    SeatOrder order = state.move_seat(op.placement, op.before);
    if (step.delta != nullptr) {
      if (!step.delta->seats) step.delta->seats.emplace();
      step.delta->seats->push_back(std::move(order));
    }
  }
  state.note_placement(op.placement, step.actor);
}

// ---------------------------------------------------------------------------
// Projects moving between hosts.

void apply_case(Step& step, const ops::MoveProjectOutOfHost& op) {
  if (op.project != step.state.project) return;
  step.state.moved_to = op.into;
  if (step.delta != nullptr) step.delta->moved_to.emplace(op.into);
}

void apply_case(Step& step, const ops::MoveProjectIntoHost& op) {
  if (op.project != step.state.project) return;
  step.state.moved_to.reset();
  if (step.delta != nullptr) step.delta->moved_to.emplace();  // "cleared": present, and written as null
}

}  // namespace corvane::reducer::applying
