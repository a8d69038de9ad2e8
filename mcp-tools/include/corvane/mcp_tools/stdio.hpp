// Serving MCP on a pair of descriptors: newline-delimited JSON-RPC, one
// request answered at a time on the calling thread, each line answered with
// one line (a batch with the array of its answers, bounded as the /mcp
// endpoint bounds it: `jsonrpc::Answers`). Generic over what answers
// the requests: the MCP server surface of `corvane mcp`, or the bare tool set
// of the runtime adapters' tool servers (`bare`), which answers the tools and
// nothing more — no protocol-version filter, no intents after a call, since
// those runtimes hand the person's intents over through their hooks.
//
// Everything runs on the calling thread: a tool call that waits for the host,
// or for the person, holds the whole server until it returns.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/jsonrpc/message.hpp"
#include "corvane/mcp_tools/workspace_tools.hpp"
#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::mcp_tools::stdio {

// The answer to one request of the client: its result, or its JSON-RPC error.
using Answer = std::function<std::expected<json::Value, jsonrpc::Error>(const jsonrpc::Request&)>;

// The protocol versions spoken here, oldest first: every version this server
// knows whose text sorts before "2026-07-28". A fresh list per call.
std::vector<std::string> spoken_here();
// Whether `version` is exactly one of them.
bool spoken(std::string_view version);

// How a connection may open.
enum class Opening {
  // The first message must be an "initialize" request.
  initialize_first,
  // Requests before "initialize" are answered as they come, so that a
  // client's probe (such as "server/discover", which the bare tool set does
  // not serve) gets its answer and the client goes on to initialize.
  probes_answered,
};

// Serves `answer` on `in` and `out` until `in` ends or fails, or `stop` (when
// not -1) becomes readable. Notifications are read and ask nothing. An
// "initialize" request must be answered, first of all with
// `initialize_first`: otherwise, or when `in` ends before it, "tool server
// failed to start: {}". Every other end is success.
std::expected<void, protocol::AdapterError> serve(const Answer& answer, int in, int out, int stop = -1,
                                                  Opening opening = Opening::initialize_first);

// `serve` on standard input and output, where SIGINT and SIGTERM end the
// serving as the end of input does, once the request in hand is answered.
// When the pipe that carries those signals to the serving cannot be made:
// "could not start an async runtime: {}" and nothing is served.
std::expected<void, protocol::AdapterError> serve_standard(const Answer& answer,
                                                           Opening opening = Opening::initialize_first);

// The bare tool set as an MCP server: "initialize" answered with the tool
// set's server information (the client's protocol version when it is one
// spoken here), "tools/list" with every tool, "tools/call" with the named
// tool's result and nothing after it, "ping" with an empty object; any other
// method is not found. `tools` must outlive the answer.
Answer bare(const WorkspaceTools& tools);

}  // namespace corvane::mcp_tools::stdio
