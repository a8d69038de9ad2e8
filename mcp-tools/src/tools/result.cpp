/*
 * Builds the errors that the tools return, from a plain message or from a failed host call.
 */
#include "corvane/mcp_tools/tools/result.hpp"

#include "corvane/mcp_tools/tools/texts.hpp"

namespace corvane::mcp_tools::tools {

ToolError invalid(std::string message) { return ToolError{invalid_params, std::move(message)}; }

// A refusal by the host counts as invalid parameters, and other failures to get an answer as an
// internal error.
ToolError host_error(const HostError& error) {
  if (const HostError::Refused* refused = error.refusal()) {
    return ToolError{invalid_params, texts::filled(texts::host_refused, {refused->message})};
  }
  return ToolError{internal_error, texts::filled(texts::host_away, {error.message()})};
}

}  // namespace corvane::mcp_tools::tools
