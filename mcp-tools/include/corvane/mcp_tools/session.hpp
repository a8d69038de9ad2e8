// Which session the Claude Code tool server speaks for. Stateless.
#pragma once

#include <optional>

#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::mcp_tools::session {

// The first that is present of: `named`; `second`; CLAUDE_SESSION_ID when it
// is set, valid text and not empty; the "claude" session index's answer for
// the context's terminal handle and this process's directory.
protocol::SessionId resolve(const std::optional<protocol::SessionId>& named,
                            const std::optional<protocol::SessionId>& second,
                            const protocol::AdapterContext& context);

}  // namespace corvane::mcp_tools::session
