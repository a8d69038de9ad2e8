// The agent side's one dispatch of MCP requests, under both forms in which
// the workspace tools are served: bare, for the tool servers of the runtimes
// with hook callbacks (`corvane mcp --runtime codex` and "claude", whose
// agents get the person's intents through their hooks), and the surface
// every other client talks to (`corvane mcp`, the host's /mcp), which also
// speaks only the protocol versions of `spoken_here`, lets a `Speaker` take
// part at initialisation and before every tool call, and appends the
// person's pending intents after every successful tool call.
//
// The transport stays outside: it hands each request to `Server::answer`
// and writes back what comes out. `answer` blocks the calling thread while a
// tool waits for the host or for the person; `begin` hands the wait for the
// person back instead. Calls may run at once on several threads (the /mcp
// endpoint's do). A `Server` is not copyable.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/jsonrpc/message.hpp"
#include "corvane/mcp_tools/speaker.hpp"
#include "corvane/mcp_tools/workspace_tools.hpp"

namespace corvane::mcp_tools::dispatch {

// The version answered to a client that asks for one not spoken here.
inline constexpr std::string_view default_version = "2025-11-25";
// The error of a request whose `_meta` names a version not spoken here.
inline constexpr std::int64_t unsupported_version = -32022;
// The `_meta` members that name the client's version and capabilities.
inline constexpr std::string_view meta_version = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view meta_capabilities = "io.modelcontextprotocol/clientCapabilities";

// The protocol versions spoken here, oldest first: every version this server
// knows whose text sorts before "2026-07-28". A fresh list per call.
std::vector<std::string> spoken_here();
// Whether `version` is exactly one of them.
bool spoken(std::string_view version);

// How the tools are served.
enum class Form {
  // The tools and nothing more: "initialize" answered with the server
  // information (the client's protocol version when it is one spoken here),
  // "tools/list" with every tool, "tools/call" with the named tool's result
  // alone, "ping" with an empty object; any other method is not found.
  bare,
  // The bare form, and: a request but "initialize" whose `_meta` names a
  // version not spoken here is refused with -32022 before anything runs;
  // "initialize" needs the client's version, name and version, keeps its
  // parameters as the peer's and introduces the client to the speaker; a
  // "tools/call" is attended by the speaker first and, when it succeeds,
  // followed by `deliver_since_last_call`; "server/discover" names the
  // spoken versions; the prompt, resource and completion lists are empty.
  surface,
};

class Server {
 public:
  // The bare tool set.
  explicit Server(WorkspaceTools tools);
  // The surface, with the party the connection speaks for; in both uses it
  // is also the tool set's author. `speaker` must not be null.
  Server(WorkspaceTools tools, std::shared_ptr<Speaker> speaker);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The server information: the tool set's own, protocol version
  // `default_version`.
  static const tools::ServerInfo& info();

  Form form() const { return speaker_ ? Form::surface : Form::bare; }

  using Answer = std::expected<json::Value, jsonrpc::Error>;

  // The answer to one request of the client: its result, or the JSON-RPC
  // error it gets.
  Answer answer(const jsonrpc::Request& request, const RequestContext& context = {});
  // The same answer as far as it goes before a tool call waits for the
  // person: the answer, or the wait with the rest of the call, which a
  // transport that can wait without holding a thread takes over (`answer`
  // waits through the tools' reach). The rest runs after the tool set and
  // the server may have gone: it holds what it uses.
  tools::Begun<Answer> begin(const jsonrpc::Request& request, const RequestContext& context = {});

  // The surface's: the parameters of the client's "initialize", once it was
  // answered.
  std::optional<json::Value> peer() const;
  const WorkspaceTools& tools() const { return tools_; }

 private:
  Answer initialize(const json::Value* params);
  tools::Begun<Answer> call_tool(const json::Value* params, const RequestContext& context);

  WorkspaceTools tools_;
  const std::shared_ptr<Speaker> speaker_;  // none in the bare form
  mutable std::mutex mutex_;
  std::optional<json::Value> peer_;  // guarded by mutex_
};

// Claims the pending intents for the tool set's speaker and, when there are
// some, appends one text block to `result`: the after-call note with the
// host's rendering of them. Then acknowledges the claim. Never fails: a claim
// that fails leaves `result` as it was, an acknowledgement that fails leaves
// the note in it; both are logged at debug level.
void deliver_since_last_call(const WorkspaceTools& tools, tools::ToolResult& result);

// "tools/call" as the surface answers it: the tool set's call, followed on
// success by `deliver_since_last_call`.
tools::ToolOutcome<tools::ToolResult> call_tool(const WorkspaceTools& tools, std::string_view name,
                                                const json::Value* arguments);
// The same as far as it goes before the tool waits for the person; the
// delivery follows at the end of the rest.
tools::Begun<tools::ToolOutcome<tools::ToolResult>> begin_call_tool(const WorkspaceTools& tools, std::string_view name,
                                                                    const json::Value* arguments);

}  // namespace corvane::mcp_tools::dispatch
