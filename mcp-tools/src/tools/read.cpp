#include "corvane/mcp_tools/workspace_tools.hpp"

namespace corvane::mcp_tools {

tools::ToolOutcome<std::string> WorkspaceTools::workspace_read(const tools::ReadRequest& request) const {
  const Speaking speaking = starting_call();
  auto view = reach().read(speaking, request.object_ids);
  if (!view) return std::unexpected(tools::host_error(view.error()));
  // The kit's writer cannot fail: non-finite numbers, which JSON cannot hold,
  // are written as null.
  return json::to_text(*view, json::Style::pretty);
}

}  // namespace corvane::mcp_tools
