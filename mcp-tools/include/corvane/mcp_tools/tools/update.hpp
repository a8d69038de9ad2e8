// The steps of workspace_update that other tools share, finding one object
// in a read view and reading its content, and the one that reads a canvas's
// layout from the agent's words. Pure; safe on any thread.
#pragma once

#include "corvane/mcp_tools/tools/requests.hpp"
#include "corvane/mcp_tools/tools/result.hpp"
#include "corvane/protocol/agent_api.hpp"
#include "corvane/protocol/content.hpp"

namespace corvane::mcp_tools::tools {

// The entry of `view` whose identifier is `object`, exactly; refused with
// "no object {} on the workspace". The pointer is into `view`.
ToolOutcome<const protocol::ObjectSummary*> object_in(const protocol::AgentReadView& view,
                                                      const protocol::ObjectId& object);

// The content the view holds for `summary`, read as an object's content;
// refused when the view holds none or it does not read.
ToolOutcome<protocol::ObjectContent> readable_content(const protocol::ObjectSummary& summary);

// The canvas layout `layout` asks for: the overlap word checked first, then
// the width, height and cell, each a finite number above zero when given
// (any positive cell); members left out take the defaults, never the values
// the canvas had.
ToolOutcome<protocol::CanvasLayout> into_layout(const LayoutRequest& layout);

}  // namespace corvane::mcp_tools::tools
