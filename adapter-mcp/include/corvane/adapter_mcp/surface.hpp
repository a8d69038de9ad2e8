// `McpServer`: the MCP server every client of the workspace talks to, over
// the stdio server or the host's /mcp endpoint: the agent side's one
// dispatch in its surface form (mcp_tools::dispatch). Beside the tools it
// speaks only the protocol versions of `spoken_here`, lets a `Speaker` (the
// party the connection speaks for) take part at initialisation and before
// every tool call, and appends the person's pending intents after every
// successful tool call.
//
// The transport stays outside: it hands each request of the client to
// `answer` and writes back what comes out. `answer` blocks the calling thread
// while a tool waits for the host; calls may run at once on several threads
// (the HTTP endpoint does). Not copyable.
#pragma once

#include <memory>
#include <utility>

#include "corvane/adapter_mcp/identity.hpp"
#include "corvane/mcp_tools/dispatch.hpp"
#include "corvane/mcp_tools/speaker.hpp"
#include "corvane/mcp_tools/workspace_tools.hpp"

namespace corvane::adapter_mcp {

using mcp_tools::dispatch::default_version;
using mcp_tools::dispatch::meta_capabilities;
using mcp_tools::dispatch::meta_version;
using mcp_tools::dispatch::RequestContext;
using mcp_tools::dispatch::Speaker;
using mcp_tools::dispatch::unsupported_version;

class McpServer final : public mcp_tools::dispatch::Server {
 public:
  // The tool set and the speaker; in both uses the speaker is also the tool
  // set's author. `speaker` must not be null.
  McpServer(mcp_tools::WorkspaceTools tools, std::shared_ptr<Speaker> speaker)
      : Server(std::move(tools), std::move(speaker)) {}

  // The server information: the tool set's own, protocol version "2025-11-25".
  static const mcp_tools::tools::ServerInfo& get_info() { return info(); }
};

}  // namespace corvane::adapter_mcp
