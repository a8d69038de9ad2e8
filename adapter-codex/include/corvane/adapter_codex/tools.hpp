// Codex's tool server: the agent side's tool server (mcp_tools::tool_server)
// told what is Codex's own — the adapter and runtime words "codex", and the
// session its callbacks recorded for this terminal or working directory.
#pragma once

#include <expected>

#include "corvane/mcp_tools/tool_server.hpp"
#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::adapter_codex::tools {

// Codex's side of the tool server.
const mcp_tools::tool_server::Runtime& runtime();

// Serves the workspace tools on standard input and output until Codex closes
// them.
std::expected<void, protocol::AdapterError> serve(const protocol::AdapterContext& context);

}  // namespace corvane::adapter_codex::tools
