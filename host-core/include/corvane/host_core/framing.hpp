// Framing a new question's alternatives: each option that names an object
// standing on the question's canvas is lifted, with the placements that
// support it, into a small canvas of its own (a frame) beside the question,
// and the option then names the frame. A step of `composition::resolve`;
// public for its tests. Pure apart from the identifiers it mints.
#pragma once

#include <optional>
#include <vector>

#include "corvane/host_core/composer.hpp"
#include "corvane/protocol/content.hpp"
#include "corvane/protocol/op.hpp"
#include "corvane/reducer/state.hpp"

namespace corvane::host_core::composition {

// The frames' operations, in order, and the question's option list.
struct Posed {
  std::vector<protocol::WorkspaceOp> ops;
  std::vector<protocol::QuestionOption> options;  // unchanged when no frame is made
};

// Frames the alternatives of `question`, created by `request` at `question_rect`
// on the canvas of `composer` (which already holds the question's slot).
// Members leave the composer's slots; each frame joins them and becomes its
// locus. `supports` holds the pairs of `explains`, looked up by either end.
Posed pose(const reducer::WorkspaceState& state, const protocol::QuestionContent& question,
           const protocol::PlacementRequest& request, const Rect& question_rect, Composer& composer,
           const RelationIndex& supports);

// The first placement, in seat order, of `object` directly on `canvas`.
std::optional<protocol::Placement> appearance(const reducer::WorkspaceState& state, const ObjectId& canvas,
                                              const ObjectId& object);

// The "supports" relations of the state in object-id order, then the batch's:
// `supports_of(state, batch_supports).all()`.
std::vector<RelationPair> explains(const reducer::WorkspaceState& state,
                                   const std::vector<RelationPair>& batch_supports);
// The pairs of `explains`, to be looked up by either end.
RelationIndex supports_of(const reducer::WorkspaceState& state, std::vector<RelationPair> batch_supports);

}  // namespace corvane::host_core::composition
