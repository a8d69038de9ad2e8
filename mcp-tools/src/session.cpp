/*
 * Picks the session to speak for, first match wins: the named id, the second one,
 * CLAUDE_SESSION_ID, then the "claude" index. An environment value that is empty or not valid
 * UTF-8 is passed over, not reported.
 */
#include "corvane/mcp_tools/session.hpp"

#include <cstdlib>
#include <string>

#include "corvane/file/unicode_text.hpp"
#include "corvane/mcp_tools/keep/index.hpp"

namespace corvane::mcp_tools::session {

protocol::SessionId resolve(const std::optional<protocol::SessionId>& named,
                            const std::optional<protocol::SessionId>& second,
                            const protocol::AdapterContext& context) {
  if (named) return *named;
  if (second) return *second;
  if (const char* value = std::getenv("CLAUDE_SESSION_ID"); value != nullptr && value[0] != '\0') {
    if (file::unicode_text::is_valid_utf8(value)) return protocol::SessionId(value);
  }
  return keep::index::resolve(context.data_dir, "claude", context.terminal);
}

}  // namespace corvane::mcp_tools::session
