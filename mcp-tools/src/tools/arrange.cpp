/*
 * Moves, groups and ungroups the appearances of objects on canvases. Moving and grouping read the
 * view once, let placed_once settle which single placement is meant for an object, and send the
 * result in one apply_ops call. An object that cannot be settled therefore ends the call before
 * anything has changed on the host. Ungrouping needs no view, as the group is named directly.
 */
#include "corvane/mcp_tools/tools/arrange.hpp"

#include <utility>
#include <vector>

#include "corvane/mcp_tools/tools/texts.hpp"
#include "corvane/mcp_tools/tools/update.hpp"
#include "corvane/mcp_tools/workspace_tools.hpp"

namespace corvane::mcp_tools::tools {

// Succeeds only when exactly one placement is left after the canvas filter. An object on canvases
// A and B with no canvas given fails and lists "A, B"; with B given, the placement on B is
// returned. Two placements on the same canvas stay ambiguous even when that canvas is named. The
// verb only fills the messages.
ToolOutcome<protocol::PlacedAt> placed_once(const protocol::AgentReadView& view, const protocol::ObjectId& object,
                                            const std::optional<std::string>& canvas, std::string_view verb) {
  auto summary = object_in(view, object);
  if (!summary) return std::unexpected(std::move(summary.error()));
  std::vector<const protocol::PlacedAt*> left;
  for (const protocol::PlacedAt& placed : (*summary)->placements) {
    if (!canvas || placed.canvas.text() == *canvas) left.push_back(&placed);
  }
  if (left.size() == 1) return *left.front();
  if (left.empty()) {
    const std::string where = canvas ? texts::filled(texts::in_canvas, {*canvas}) : std::string();
    return std::unexpected(invalid(texts::filled(texts::not_placed, {object.text(), where, verb})));
  }
  std::string canvases;
  for (const protocol::PlacedAt* placed : left) {
    if (!canvases.empty()) canvases += ", ";
    canvases += placed->canvas.text();
  }
  return std::unexpected(invalid(
      texts::filled(texts::several_appearances, {object.text(), std::to_string(left.size()), canvases, verb})));
}

}  // namespace corvane::mcp_tools::tools

namespace corvane::mcp_tools {

using tools::ToolOutcome;

ToolOutcome<std::string> WorkspaceTools::workspace_arrange(const tools::ArrangeRequest& request) const {
  const Speaking speaking = starting_call();
  auto view = reach().read(speaking, {});
  if (!view) return std::unexpected(tools::host_error(view.error()));

  // Every move is resolved before any is sent: the batch is all or nothing.
  std::vector<protocol::WorkspaceOp> ops;
  // Sizes and rotations left out are taken from the view read above, not from an earlier move in
  // the same request. If an object is listed twice, the second move does not see a width set by
  // the first.
  for (const tools::ArrangeMove& move : request.moves) {
    auto placed = tools::placed_once(*view, move.object_id, move.canvas_id, "move");
    if (!placed) return std::unexpected(std::move(placed.error()));
    // One locked placement refuses the whole request, including moves already resolved, since ops
    // is still only local.
    if (placed->locked) {
      return std::unexpected(
          tools::invalid(tools::texts::filled(tools::texts::locked, {move.object_id.text(), placed->canvas.text()})));
    }
    // The kind is not looked at: whether a card may turn is the host's call.
    ops.emplace_back(protocol::ops::MovePlacement{
        .id = placed->id,
        .geometry = protocol::Geometry{.x = move.x,
                                       .y = move.y,
                                       .width = move.width.value_or(placed->width),
                                       .height = move.height.value_or(placed->height),
                                       .z = 0,
                                       .rotation = move.rotation.value_or(placed->rotation)}});
  }
  if (auto applied = reach().apply_ops(speaking, ops); !applied) return std::unexpected(tools::host_error(applied.error()));
  return json::write(json::Object{{"moved", ops.size()}});
}

ToolOutcome<std::string> WorkspaceTools::workspace_group(const tools::GroupRequest& request) const {
  const Speaking speaking = starting_call();
  // A group_id selects ungrouping, and canvas_id is then not looked at. Giving object_ids as well
  // is refused rather than choosing one meaning.
  if (request.group_id) {
    if (!request.object_ids.empty()) return std::unexpected(tools::invalid(std::string(tools::texts::group_or_ungroup)));
    const std::vector<protocol::WorkspaceOp> ops{protocol::ops::Ungroup{.group = *request.group_id}};
    if (auto applied = reach().apply_ops(speaking, ops); !applied) {
      return std::unexpected(tools::host_error(applied.error()));
    }
    return json::write(json::Object{{"ungrouped", request.group_id->text()}});
  }

  if (request.object_ids.size() < 2) return std::unexpected(tools::invalid(std::string(tools::texts::group_needs_two)));
  auto view = reach().read(speaking, {});
  if (!view) return std::unexpected(tools::host_error(view.error()));
  protocol::ops::GroupPlacements group;
  for (const protocol::ObjectId& object : request.object_ids) {
    auto placed = tools::placed_once(*view, object, request.canvas_id, "group");
    if (!placed) return std::unexpected(std::move(placed.error()));
    // Groups are made of placements, not objects, so the placement's id goes in here.
    group.members.push_back(placed->id);
  }
  group.group = protocol::ObjectId::mint();
  // The text is taken before group is moved into ops, because the answer needs it after that.
  const std::string id = group.group.text();
  const std::vector<protocol::WorkspaceOp> ops{std::move(group)};
  if (auto applied = reach().apply_ops(speaking, ops); !applied) return std::unexpected(tools::host_error(applied.error()));
  return json::write(json::Object{{"group_id", id}, {"members", request.object_ids.size()}});
}

}  // namespace corvane::mcp_tools
