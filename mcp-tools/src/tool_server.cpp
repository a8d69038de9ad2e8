/*
 * Runs the workspace tools as a tool server over standard input and output, handing them a
 * Correlated built from the same runtime and context.
 */
#include "corvane/mcp_tools/tool_server.hpp"

#include <memory>

#include "corvane/mcp_tools/client.hpp"
#include "corvane/mcp_tools/dispatch.hpp"
#include "corvane/mcp_tools/keep/outbox.hpp"
#include "corvane/mcp_tools/stdio.hpp"
#include "corvane/mcp_tools/workspace_tools.hpp"

namespace corvane::mcp_tools::tool_server {

// A session already in the context wins, and the runtime is asked for one only when it is missing.
std::string Correlated::session() {
  if (context_.session) return *context_.session;
  return runtime_.session(context_).text();
}

void Correlated::before_call() { keep::outbox::drain_quietly(context_, runtime_.adapter, runtime_.runtime); }

std::expected<void, protocol::AdapterError> serve(const Runtime& runtime, const protocol::AdapterContext& context) {
  dispatch::Server bare(WorkspaceTools(tools::Host{context.host_url, client::token_from_env()},
                                       std::make_shared<Correlated>(runtime, context)));
  // With probes_answered, requests that come before initialize are answered instead of ending the
  // start.
  return stdio::serve_standard(bare, stdio::Opening::probes_answered);
}

}  // namespace corvane::mcp_tools::tool_server
