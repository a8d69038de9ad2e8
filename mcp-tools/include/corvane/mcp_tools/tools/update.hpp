// The step of workspace_update that reads a canvas's layout from the agent's
// words. Pure; safe on any thread.
#pragma once

#include "corvane/mcp_tools/tools/requests.hpp"
#include "corvane/mcp_tools/tools/result.hpp"
#include "corvane/protocol/content.hpp"

namespace corvane::mcp_tools::tools {

// The canvas layout `layout` asks for: the overlap word checked first, then
// the width, height and cell, each a finite number above zero when given
// (any positive cell); members left out take the defaults, never the values
// the canvas had.
ToolOutcome<protocol::CanvasLayout> into_layout(const LayoutRequest& layout);

}  // namespace corvane::mcp_tools::tools
