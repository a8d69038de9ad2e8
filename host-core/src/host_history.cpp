// Undo, redo, restore and the revert of a turn through the host, and the
// ways history leaves and enters a project: the history reads, the pages of
// batches carried to another host, the batches taken in from one, and the
// undo and redo availability a newly connected client is told.
#include <algorithm>

#include "corvane/host_core/composition.hpp"
#include "corvane/host_core/host.hpp"
#include "host_steps.hpp"

namespace corvane::host_core {

using protocol::Actor;
using protocol::WorkspaceEvent;
using protocol::WorkspaceOp;

// The plan may be empty when there is nothing to undo; apply_compensation then reports success and
// leaves the effects untouched.
StoreResult<void> Host::undo(const ProjectId& project, const Actor& actor, Effects& effects) {
  auto found = store(project);
  if (!found) return std::unexpected(std::move(found.error()));
  return apply_compensation(project, actor, (*found)->plan_undo(), effects);
}

StoreResult<void> Host::redo(const ProjectId& project, const Actor& actor, Effects& effects) {
  auto found = store(project);
  if (!found) return std::unexpected(std::move(found.error()));
  return apply_compensation(project, actor, (*found)->plan_redo(), effects);
}

// Planning can itself fail here, unlike in undo and redo, and that error is returned before
// anything is applied.
StoreResult<void> Host::restore(const ProjectId& project, const Actor& actor, const ObjectId& object,
                                std::int64_t as_of, Effects& effects) {
  auto found = store(project);
  if (!found) return std::unexpected(std::move(found.error()));
  auto plan = (*found)->plan_restore(object, as_of);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return apply_compensation(project, actor, std::move(*plan), effects);
}

// Follows the same path as restore, with the plan drawn from the session instead of from one
// object and a point in its history.
StoreResult<void> Host::revert_turn(const ProjectId& project, const Actor& actor, const SessionId& session,
                                    Effects& effects) {
  auto found = store(project);
  if (!found) return std::unexpected(std::move(found.error()));
  auto plan = (*found)->plan_revert_turn(session);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return apply_compensation(project, actor, std::move(*plan), effects);
}

// The common end of undo, redo, restore and revert: lays out the plan's operations, applies them
// as one batch and records what clients must hear. On failure nothing is added to the effects.
StoreResult<void> Host::apply_compensation(const ProjectId& project, const Actor& actor,
                                           std::optional<core::CompensationPlan> plan, Effects& effects) {
  if (!plan) return {};
  auto found = store(project);
  if (!found) return std::unexpected(std::move(found.error()));
  Store& target = **found;
  // Layout reads the current state, so it has to happen before the batch changes it.
  std::vector<WorkspaceOp> laid_out = lay_out(target, plan->ops);
  auto applied = target.apply_batch(actor, laid_out, plan->cause, std::nullopt);
  if (!applied) return std::unexpected(std::move(applied.error()));
  core::AppliedBatch& done = *applied;

  // Read after the batch has been applied, since applying it is what can change both answers.
  const auto [can_undo, can_redo] = history_pair(target);
  // The sequence number is that of the last event. A batch without events falls back to the log's
  // latest number, and to 0 if that cannot be read.
  std::int64_t seq = 0;
  if (!done.events.empty()) {
    seq = done.events.back().seq;
  } else if (auto last = target.log().last_seq()) {
    seq = *last;
  }
  // Works out what the batch's events mean for the other projects. Their deltas go out under the
  // same cause and sequence number as this project's own.
  auto spread_deltas = host::spread(stores_, project, steps::foreign_events(done.events, project));
  if (!steps::is_empty(done.delta)) {
    effects.publish(protocol::server::Applied{project, std::move(done.delta), plan->cause, std::nullopt, seq});
    for (auto& [other, delta] : spread_deltas) {
      effects.publish(protocol::server::Applied{other, std::move(delta), plan->cause, std::nullopt, seq});
    }
  }
  publish_history(project, can_undo, can_redo, effects);
  // Only a person's change counts as a live edit, and only if at least one operation is not quiet.
  // The test looks at the plan's own operations, not at the laid out ones.
  if (actor.is_human() &&
      std::ranges::any_of(plan->ops, [](const WorkspaceOp& op) { return !is_quiet(op); })) {
    effects.live_edit = true;
  }
  effects.changed = true;
  return {};
}

StoreResult<core::Store::LogSource> Host::log_source(const ProjectId& project) {
  auto found = store(project);
  if (!found) return std::unexpected(std::move(found.error()));
  return (*found)->log_source();
}

StoreResult<protocol::CarriedBatches> Host::carried_batches(const ProjectId& project, std::uint64_t after,
                                                            std::uint64_t limit) {
  auto found = store(project);
  if (!found) return std::unexpected(std::move(found.error()));
  return (*found)->carried_batches(after, limit);
}

StoreResult<core::Store::CarriedPage> Host::carried_from(const ProjectId& project,
                                                        const core::Store::CarriedMark& from, std::uint64_t after,
                                                        std::uint64_t limit) {
  auto found = store(project);
  if (!found) return std::unexpected(std::move(found.error()));
  return (*found)->carried_from(from, after, limit);
}

// Takes the batches one at a time in the order they arrive, not as a unit. If the third of five
// fails, the first two stay applied with their messages in the effects, but the caller receives
// only the error and not the partial lists.
StoreResult<protocol::ProjectArrived> Host::take_batches(const ProjectId& project,
                                                         const protocol::ProjectArrival& arrival, Effects& effects) {
  protocol::ProjectArrived arrived;
  for (const protocol::CarriedBatch& carried : arrival.batches) {
    auto found = store(project);
    if (!found) return std::unexpected(std::move(found.error()));
    auto taken = (*found)->take_batch(carried);
    if (!taken) return std::unexpected(std::move(taken.error()));
    // An empty result means the store applied nothing for this batch. It is reported under the id
    // it was carried with, and no message is published for it.
    if (!*taken) {
      arrived.delivered.push_back(carried.batch);
      continue;
    }
    core::AppliedBatch& done = **taken;
    // Without events the number is simply 0; the log is not consulted as it is in
    // apply_compensation.
    const std::int64_t seq = done.events.empty() ? 0 : done.events.back().seq;
    arrived.applied.push_back(done.batch);
    // Identified by its batch id with no cause, the reverse of what apply_compensation sends.
    effects.publish(protocol::server::Applied{project, std::move(done.delta), std::nullopt, done.batch, seq});
  }
  return arrived;
}

// Computed afresh from each store's ledger rather than from the recorded availability, and that
// record is left alone. A project with nothing to undo or redo is included too, so a client gets a
// state for every store.
std::vector<ServerMessage> Host::history_states() const {
  std::vector<ServerMessage> states;
  states.reserve(stores_.size());
  for (const Store& store : stores_) {
    const auto [can_undo, can_redo] = history_pair(store);
    states.emplace_back(protocol::server::HistoryState{store.project(), can_undo, can_redo});
  }
  return states;
}

}  // namespace corvane::host_core
