// The undo side of the reducer: for one operation and the workspace as it
// stood just before it, the operations that take it back. Pure functions of
// their arguments: they read the state, mint no identifier, never fail and
// may run on any thread that can read the state.
//
// The event store calls `invert` for every operation of a batch after the
// operation passed validation and before it is applied, always against the
// state just before that operation. An inverse is a list of ordinary
// operations, applied in list order; it can be validated, applied, logged
// and inverted again like any other. No inverse (an absent list) is distinct
// from an empty one, which `invert` never returns.
#pragma once

#include <optional>
#include <vector>

#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/op.hpp"
#include "corvane/reducer/state.hpp"
#include "corvane/richtext/document.hpp"

namespace corvane::reducer::inverse {

// The operations that undo `op` when applied after it, or none when the
// operation has no inverse or what its inverse needs is missing from
// `before`. Fifteen operations never have one: pin_placement, move_project,
// dismiss_suggestion, answer_question, deliver_annotation,
// set_mini_app_state, the two component template moves, canvas moves out of
// a project, the two project moves between hosts, set_project_context,
// set_project_mark, set_project_name and set_canvas_emoji. When `made` is
// given and `op` is a text edit whose inverse is given, it is left holding
// the document the edit makes of the card's, for `replay_edit`.
std::optional<std::vector<protocol::WorkspaceOp>> invert(const protocol::WorkspaceOp& op,
                                                         const WorkspaceState& before,
                                                         std::optional<richtext::Document>* made = nullptr);

// The group membership and lock the placement has in `before`, as at most
// two operations in this order: `group_placements` with every member of its
// group in seat order (only when that group has two or more members), then
// `lock_placement` true (only when it is locked). Empty for an unknown
// placement.
std::vector<protocol::WorkspaceOp> as_it_stood(const WorkspaceState& before,
                                               const protocol::PlacementId& placement);

// `move_seat` putting the placement back before the placement that follows
// it in its container's list in `before`; none when the placement is unknown
// or last of its list (a placement placed anew already stands last).
std::optional<protocol::WorkspaceOp> back_in_its_seat(const WorkspaceState& before,
                                                      const protocol::PlacementId& placement);

// `create_object` making the relation again as it stands in `before`: its
// ends and kind, no name (a connection has none) and its paper colour; none
// when `before` holds no such relation.
std::optional<protocol::WorkspaceOp> relation_as_it_stood(const WorkspaceState& before, const protocol::ObjectId& id);

}  // namespace corvane::reducer::inverse
