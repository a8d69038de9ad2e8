// Moving a canvas between two projects of the host, and the queries that
// serve the same client requests: the global templates a project uses, the
// conversation a question belongs to, and dismissing a suggested repository.
#include <set>

#include "corvane/host_core/canvas_move.hpp"
#include "corvane/host_core/host.hpp"
#include "host_steps.hpp"

namespace corvane::host_core {

using protocol::Actor;
using protocol::PlacementId;
using protocol::WorkspaceOp;

namespace {

// Gives a refusal decided in the host the same nested shape as the reducer's own containment
// error, so a caller can handle both alike.
StoreError containment(std::string reason) {
  return StoreError{StoreError::Invalid{reducer::ReducerError{reducer::ReducerError::Containment{std::move(reason)}}}};
}

}  // namespace

// The source store is only read for the plan; the whole move is one batch applied through the
// store of `into`. The source store learns of it from the spread below, through the events logged
// under `from`. Both projects must be held here, or the call fails before anything is written.
StoreResult<Outcome> Host::move_canvas(const ProjectId& from, const ObjectId& canvas, const ProjectId& into,
                                       const std::optional<ObjectId>& container,
                                       const std::optional<PlacementId>& before, const PlacementId& placement,
                                       const Actor& actor, std::optional<BatchId> batch, Effects& effects) {
  auto source = store(from);
  if (!source) return std::unexpected(std::move(source.error()));
  auto found = store(into);
  if (!found) return std::unexpected(std::move(found.error()));
  Store& target = **found;
  // A resent move finds its canvas gone from `from`, so the planner would
  // refuse it: answer it from the batch memory before planning.
  if (batch && target.batches().contains(*batch)) {
    return Outcome{Outcome::AlreadyApplied{*batch, host::last_seq_of(stores_)}};
  }

  auto planned = canvas_move::plan(**source, canvas, into, container, before, placement);
  if (!planned) return std::unexpected(std::move(planned.error()));
  // Every record that moves must still point at something this host holds.
  for (const auto& [project, object] : canvas_move::reaches(*planned)) {
    // Either lack refuses the move: the project is not held, or it is held without the object.
    // This runs before apply_batch, so a refused move writes nothing.
    const Store* holder = stores_.find(project);
    if (holder == nullptr || holder->state().object(object) == nullptr) {
      return std::unexpected(containment(canvas.text() + " would keep a reference to " + object.text() + " in " +
                                         project.text() + ", which this host does not hold"));
    }
  }

  // Goes straight to the store, since apply_ops refuses a canvas crossing that names another
  // project than the one the batch is sent to.
  auto applied = target.apply_batch(actor, *planned, std::nullopt, std::move(batch));
  if (!applied) return steps::already_applied_or(std::move(applied.error()), stores_);
  core::AppliedBatch& done = *applied;
  const std::int64_t seq = done.events.empty() ? host::last_seq_of(stores_) : done.events.back().seq;
  const auto [can_undo, can_redo] = history_pair(target);
  auto spread_deltas = host::spread(stores_, into, steps::foreign_events(done.events, into));
  // Must be read before the next line moves the delta away. done.batch is not moved there, because
  // the answer at the end still needs it.
  const bool changed = !steps::is_empty(done.delta);
  if (changed) effects.publish(protocol::server::Applied{into, std::move(done.delta), std::nullopt, done.batch, seq});
  for (auto& [other, delta] : spread_deltas) {
    effects.publish(protocol::server::Applied{other, std::move(delta), std::nullopt, std::nullopt, seq});
  }
  publish_history(into, can_undo, can_redo, effects);
  if (actor.is_human()) effects.live_edit = true;
  effects.changed = true;
  return Outcome{Outcome::Applied{std::move(done.batch), seq, changed}};
}

// Walks the project's component instances and collects each global template once, in the order
// first met: three instances of one template give one entry. An instance whose template is missing
// or belongs to a project is passed over.
StoreResult<std::vector<protocol::WorkspaceObject>> Host::templates_used_by(const ProjectId& project) const {
  const Store* found = stores_.find(project);
  if (found == nullptr) return std::unexpected(StoreError{StoreError::UnknownProject{project}});
  const reducer::WorkspaceState& state = found->state();
  const ProjectId global = protocol::global_project();
  std::vector<protocol::WorkspaceObject> used;
  std::set<ObjectId> met;
  for (const auto& [id, object] : state.objects) {
    const auto* instance = object->content.get_if<protocol::ComponentInstanceContent>();
    if (instance == nullptr) continue;
    const protocol::WorkspaceObject* shown = state.object(instance->template_);
    if (shown == nullptr || shown->project != global) continue;
    if (met.insert(shown->id).second) used.push_back(*shown);
  }
  return used;
}

// Tries three answers in turn: the canvas where the asking agent's session is bound, the canvas of
// the question's first placement, and the project's root. The result is none when the project is
// not held or no canvas is found.
std::optional<std::pair<ObjectId, std::optional<BindingId>>> Host::conversation_of(const ProjectId& project,
                                                                                   const ObjectId& question) const {
  const Store* found = stores_.find(project);
  if (found == nullptr) return std::nullopt;
  const reducer::WorkspaceState& state = found->state();
  const std::optional<SessionId> asker = host::asker_of(state.objects, question);
  // Without this guard an absent asker would compare equal to a binding's absent session, and the
  // question would be given to an agent that did not ask it.
  if (asker) {
    for (const auto& [id, binding] : state.bindings) {
      if (binding.session == asker) return std::pair{binding.canvas, std::optional<BindingId>(id)};
    }
  }
  std::optional<ObjectId> canvas;
  const std::vector<PlacementId> shown = state.placements.showing(question);
  if (!shown.empty()) canvas = state.placements.get(shown.front())->container;
  if (!canvas) canvas = found->root();
  if (!canvas) return std::nullopt;
  return std::pair{*canvas, host::asker_binding_on(state, *canvas, asker)};
}

// The first project only carries the batch: a dismissal is logged under the global scope, and
// apply_ops spreads it to the other stores. False means the host has no project to record it
// through, while a blank name is an error.
StoreResult<bool> Host::dismiss_suggestion(const Actor& actor, const std::string& repository, Effects& effects) {
  std::optional<std::string> repo = steps::trimmed(repository);
  if (!repo) return std::unexpected(containment("a dismissed suggestion names a repository, and this names none"));
  if (stores_.empty()) return false;
  std::vector<WorkspaceOp> ops{WorkspaceOp::DismissSuggestion{.repo = std::move(*repo)}};
  auto applied = apply_ops(stores_.begin()->project(), actor, ops, std::nullopt, effects);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return true;
}

}  // namespace corvane::host_core
