// `McpServer`: the MCP server every client of the workspace talks to, over
// the stdio server or the host's /mcp endpoint. It answers the MCP methods
// around the workspace tool set: it speaks only the protocol versions of
// `spoken_here`, lets a `Speaker` (the party the connection speaks for) take
// part at initialisation and before every tool call, and appends the
// person's pending intents after every successful tool call.
//
// The transport stays outside: it hands each request of the client to
// `answer` and writes back what comes out. `answer` blocks the calling thread
// while a tool waits for the host; calls may run at once on several threads
// (the HTTP endpoint does). Not copyable.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/adapter_mcp/identity.hpp"
#include "corvane/json/json.hpp"
#include "corvane/jsonrpc/message.hpp"
#include "corvane/mcp_tools/stdio.hpp"
#include "corvane/mcp_tools/workspace_tools.hpp"

namespace corvane::adapter_mcp {

// The version answered to a client that asks for one not spoken here.
inline constexpr std::string_view default_version = "2025-11-25";
// The error of a request whose `_meta` names a version not spoken here.
inline constexpr std::int64_t unsupported_version = -32022;
// The `_meta` members that name the client's version and capabilities.
inline constexpr std::string_view meta_version = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view meta_capabilities = "io.modelcontextprotocol/clientCapabilities";

namespace dispatch {

// The protocol versions spoken here, and whether a version is one of them:
// the same for every server of the tools.
using mcp_tools::stdio::spoken;
using mcp_tools::stdio::spoken_here;

}  // namespace dispatch

// What a transport knows of one request besides its message: for HTTP the
// request's headers (names in lower case); empty over stdio.
struct RequestContext {
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string_view> header(std::string_view name) const;
};

// The party a connection speaks for. Shared by the server and its tools, so
// it must be safe to use from several threads. Neither operation fails: what
// goes wrong is handled inside.
class Speaker {
 public:
  Speaker() = default;
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;
  virtual ~Speaker() = default;

  // Once, while "initialize" is answered, with what the client says of itself.
  virtual void introduce(const ClientInfo& client) = 0;
  // At the start of every "tools/call", before the tool runs.
  virtual void attend(const RequestContext& context) = 0;
};

class McpServer {
 public:
  // The tool set and the speaker; in both uses the speaker is also the tool
  // set's author. `speaker` must not be null.
  McpServer(mcp_tools::WorkspaceTools tools, std::shared_ptr<Speaker> speaker);
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // The server information: the tool set's own, protocol version "2025-11-25".
  static const mcp_tools::tools::ServerInfo& get_info();

  // The answer to one request of the client: its result, or the JSON-RPC
  // error it gets.
  std::expected<json::Value, jsonrpc::Error> answer(const jsonrpc::Request& request,
                                                    const RequestContext& context = {});

  // The parameters of the client's "initialize", once it was answered.
  std::optional<json::Value> peer() const;
  const mcp_tools::WorkspaceTools& tools() const { return tools_; }

 private:
  std::expected<json::Value, jsonrpc::Error> initialize(const json::Value* params);
  std::expected<json::Value, jsonrpc::Error> call_tool(const json::Value* params, const RequestContext& context);

  mcp_tools::WorkspaceTools tools_;
  std::shared_ptr<Speaker> speaker_;
  mutable std::mutex mutex_;
  std::optional<json::Value> peer_;  // guarded by mutex_
};

}  // namespace corvane::adapter_mcp
