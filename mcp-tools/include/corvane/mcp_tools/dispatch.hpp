// What a server adds to a tool call: after a successful call, the intents the
// person queued since the agent's last call are claimed from the host,
// appended to the result with a fixed note, and acknowledged. A failed call
// claims nothing, so what waits goes with the next successful one. Stateless;
// blocks the calling thread while it waits for the host.
#pragma once

#include <string_view>

#include "corvane/json/json.hpp"
#include "corvane/mcp_tools/workspace_tools.hpp"

namespace corvane::mcp_tools::dispatch {

// Claims the pending intents for the tool set's speaker and, when there are
// some, appends one text block to `result`: the after-call note with the
// host's rendering of them. Then acknowledges the claim. Never fails: a claim
// that fails leaves `result` as it was, an acknowledgement that fails leaves
// the note in it; both are logged at debug level.
void deliver_since_last_call(const WorkspaceTools& tools, tools::ToolResult& result);

// "tools/call" as a server answers it: the tool set's call, followed on
// success by `deliver_since_last_call`.
tools::ToolOutcome<tools::ToolResult> call_tool(const WorkspaceTools& tools, std::string_view name,
                                                const json::Value* arguments);

}  // namespace corvane::mcp_tools::dispatch
