// The step workspace_arrange and workspace_group share: finding the one
// appearance an object identifier means, refusing ambiguity instead of
// guessing. Pure; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/mcp_tools/tools/result.hpp"
#include "corvane/protocol/agent_api.hpp"

namespace corvane::mcp_tools::tools {

// The one placement of `object` in `view` (only those in `canvas` when it is
// given). Refused when the object is not in the view, when no placement is
// left ("... so there is nothing to {verb}") and when several are, naming
// their canvases in the view's order.
ToolOutcome<protocol::PlacedAt> placed_once(const protocol::AgentReadView& view, const protocol::ObjectId& object,
                                            const std::optional<std::string>& canvas, std::string_view verb);

}  // namespace corvane::mcp_tools::tools
