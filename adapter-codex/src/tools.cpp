/*
 * Builds once, on first use, the record that carries Codex's two names and looks a session up by
 * data directory and terminal.
 */
#include "corvane/adapter_codex/tools.hpp"

#include "corvane/mcp_tools/keep/index.hpp"

namespace corvane::adapter_codex::tools {

const mcp_tools::tool_server::Runtime& runtime() {
  static const mcp_tools::tool_server::Runtime codex{
      .adapter = "codex",
      .runtime = "codex",
      .session = [](const protocol::AdapterContext& context) {
        return mcp_tools::keep::index::resolve(context.data_dir, "codex", context.terminal);
      },
  };
  return codex;
}

}  // namespace corvane::adapter_codex::tools
