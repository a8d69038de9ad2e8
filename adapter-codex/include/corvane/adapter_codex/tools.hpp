// Codex's tool server: the agent side's tool server (mcp_tools::tool_server)
// told what is Codex's own — the adapter and runtime words "codex", and the
// session its callbacks recorded for this terminal or working directory.
#pragma once

#include "corvane/mcp_tools/tool_server.hpp"

namespace corvane::adapter_codex::tools {

// Codex's side of the tool server; `mcp_tools::tool_server::serve` serves it.
const mcp_tools::tool_server::Runtime& runtime();

}  // namespace corvane::adapter_codex::tools
