// Claude Code's tool server: the agent side's tool server
// (mcp_tools::tool_server) told what is Claude Code's own — the adapter word
// "claude", the runtime word "claude-code", and its session from
// CLAUDE_SESSION_ID when that is set and not empty, else the one its
// callbacks recorded for this terminal or working directory.
#pragma once

#include "corvane/mcp_tools/tool_server.hpp"

namespace corvane::adapter_claude::tools {

// Claude Code's side of the tool server; `mcp_tools::tool_server::serve` serves it.
const mcp_tools::tool_server::Runtime& runtime();

}  // namespace corvane::adapter_claude::tools
