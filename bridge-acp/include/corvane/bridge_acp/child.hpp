// An ACP agent session: one child process of an agent program, spoken to
// with the Agent Client Protocol (JSON-RPC 2.0, one message per line, over
// its standard input and output) by a thread of its own, named "acp-" and the
// runtime id. The thread starts the process, initializes the protocol, opens
// exactly one ACP session whose MCP tool server is `corvane mcp`, and then
// forwards prompts one at a time until it is stopped or the process ends.
//
// The client side is small: it serves session updates and permission
// requests (every other request of the agent is answered "method not
// found"), announces no file system and no terminal, never signs in and
// never cancels a turn. Whatever ends the session (a stop, the process
// ending, the opening taking longer than `Waits::opening`), the agent's
// whole process group is killed and reaped, an open turn ends, and the
// session is reported gone.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvane/bridge_acp/acp.hpp"
#include "corvane/bridge_acp/launch.hpp"
#include "corvane/bridge_acp/shared.hpp"
#include "corvane/bridge_acp/sink.hpp"
#include "corvane/protocol/bridge.hpp"

namespace corvane::bridge_acp {

// Starts the session's thread and waits until the agent has opened its ACP
// session (or failed to): its `Shared` and the `Started` value
// {handle and session both the launch's session}, or the
// refusal. Blocking; at most about `waits.opening`.
std::expected<std::pair<std::shared_ptr<Shared>, protocol::Started>, protocol::BridgeError> launch(
    Launch launch, std::shared_ptr<Sink> sink, Waits waits = {});

// How to sign in, as the agent's sign-in methods tell: each one's
// description, else its name, joined with "; "; with none "the runtime's own
// login".
std::string sign_in_way(const std::vector<acp::AuthMethod>& methods);

// The `session/new` parameters of a launch: the working directory and one
// MCP server over standard streams, "corvane": the tool server with "mcp",
// its environment the launch's in key order and CORVANE_SESSION last.
acp::NewSessionParams new_session(const Launch& launch);

}  // namespace corvane::bridge_acp
