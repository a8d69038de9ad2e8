// Serving MCP on a pair of descriptors: newline-delimited JSON-RPC, one
// request answered at a time on the calling thread by the agent side's one
// dispatch (`dispatch::Server`, bare or the surface), each line answered
// with one line (a batch with the array of its answers, bounded as the /mcp
// endpoint bounds it: `jsonrpc::Answers`).
//
// Everything runs on the calling thread: a tool call that waits for the host,
// or for the person, holds the whole server until it returns.
#pragma once

#include <expected>

#include "corvane/mcp_tools/dispatch.hpp"
#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::mcp_tools::stdio {

// How a connection may open.
enum class Opening {
  // The first message must be an "initialize" request.
  initialize_first,
  // Requests before "initialize" are answered as they come, so that a
  // client's probe (such as "server/discover", which the bare form does not
  // serve) gets its answer and the client goes on to initialize.
  probes_answered,
};

// Serves `server` on `in` and `out` until `in` ends or fails, or `stop` (when
// not -1) becomes readable. Notifications are read and ask nothing. An
// "initialize" request must be answered, first of all with
// `initialize_first`: otherwise, or when `in` ends before it, "tool server
// failed to start: {}". Every other end is success.
std::expected<void, protocol::AdapterError> serve(dispatch::Server& server, int in, int out, int stop = -1,
                                                  Opening opening = Opening::initialize_first);

// `serve` on standard input and output, where SIGINT and SIGTERM end the
// serving as the end of input does, once the request in hand is answered.
// When the pipe that carries those signals to the serving cannot be made:
// "could not start an async runtime: {}" and nothing is served.
std::expected<void, protocol::AdapterError> serve_standard(dispatch::Server& server,
                                                           Opening opening = Opening::initialize_first);

}  // namespace corvane::mcp_tools::stdio
