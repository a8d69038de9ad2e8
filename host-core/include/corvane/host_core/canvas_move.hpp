// The canvas move plan: what leaves a project with one of its canvases, as
// the two operations that carry it into another project of the same host.
// Pure functions of the source project; they change nothing and log
// nothing. Safe to call from any thread on values no one changes meanwhile.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "corvane/core/error.hpp"
#include "corvane/core/store.hpp"
#include "corvane/protocol/event.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/object.hpp"
#include "corvane/protocol/op.hpp"
#include "corvane/reducer/state.hpp"

namespace corvane::host_core::canvas_move {

using protocol::ObjectId;
using protocol::PlacementId;
using protocol::ProjectId;

// The two operations that move `canvas` out of the store's project and into
// `into`: `move_canvas_out_of_project`, then `move_canvas_into_project` with
// where the canvas stood, `container`, `before` and `placement` as given,
// and every record that leaves with it. Refuses, as a containment error, a
// move into the project it is in, something that is not a canvas of the
// project, and a canvas that stands nowhere; a log that cannot be read gives
// the log's error. Reads the store's state and log; writes nothing. Whether
// `into` exists and what `reaches` lists resolve is the caller's to check.
core::StoreResult<std::vector<protocol::WorkspaceOp>> plan(core::Store& store, const ObjectId& canvas,
                                                           const ProjectId& into,
                                                           const std::optional<ObjectId>& container,
                                                           const std::optional<PlacementId>& before,
                                                           const PlacementId& placement);

// The moving objects, then the moving relations, copied from the state,
// each reference to something that stays behind qualified with `from`.
// Ids the state does not hold are skipped.
std::vector<protocol::WorkspaceObject> objects_of(const reducer::WorkspaceState& state,
                                                  const reducer::MovingSubtree& subtree, const ProjectId& from);

// The subtree's placements, each `object_project` qualified by the same rule.
std::vector<protocol::Placement> placements_of(const reducer::WorkspaceState& state,
                                               const reducer::MovingSubtree& subtree, const ProjectId& from);

// The bindings whose canvas moves, unchanged, in identifier order.
std::vector<protocol::AgentBinding> bindings_of(const reducer::WorkspaceState& state,
                                                const reducer::MovingSubtree& subtree);

// The moments of `events` (a project's visible log, in sequence order) that
// belong to the moving canvases: intents queued on one of them, and agent
// events of sessions attached, at that point of the log, to a binding of
// one of them.
std::vector<protocol::CarriedMoment> moments_in(const std::vector<protocol::WorkspaceEvent>& events,
                                                const reducer::MovingSubtree& subtree);

// `moments_in` over every event the store's log shows its project.
core::StoreResult<std::vector<protocol::CarriedMoment>> moments_of(core::Store& store,
                                                                   const reducer::MovingSubtree& subtree);

// Every (project, object) that the records of the list's
// `move_canvas_into_project` operations point at in another project, in
// record order; neither de-duplicated nor sorted.
std::vector<std::pair<ProjectId, ObjectId>> reaches(const std::vector<protocol::WorkspaceOp>& ops);

}  // namespace corvane::host_core::canvas_move
