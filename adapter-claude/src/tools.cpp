/*
 * Hands out one shared description of the Claude Code runtime, built on first use; its session
 * callback passes only the context to the resolver.
 */
#include "corvane/adapter_claude/tools.hpp"

#include "corvane/mcp_tools/session.hpp"

namespace corvane::adapter_claude::tools {

const mcp_tools::tool_server::Runtime& runtime() {
  static const mcp_tools::tool_server::Runtime claude{
      .adapter = "claude",
      .runtime = "claude-code",
      .session = [](const protocol::AdapterContext& context) {
        return mcp_tools::session::resolve(std::nullopt, std::nullopt, context);
      },
  };
  return claude;
}

}  // namespace corvane::adapter_claude::tools
