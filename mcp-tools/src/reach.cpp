/*
 * Turns a host error into one line of text by visiting its alternatives; only an undecodable
 * answer gets a prefix, the others pass unchanged.
 */
#include "corvane/mcp_tools/reach.hpp"

namespace corvane::mcp_tools {

std::string HostError::message() const {
  struct Text {
    std::string operator()(const Refused& e) const { return e.message; }
    std::string operator()(const Unreachable& e) const { return e.text; }
    std::string operator()(const Undecodable& e) const { return "undecodable answer: " + e.text; }
  };
  return std::visit(Text{}, static_cast<const variant&>(*this));
}

}  // namespace corvane::mcp_tools
