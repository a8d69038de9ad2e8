/*
 * Words bridge errors as sentences for people and start requests as debug text.
 * `BridgeError::message` visits the error's variant, and the overload for the alternative held
 * adds that error's details to a fixed phrase. The debug text keeps the names of environment
 * variables but withholds their values.
 */
#include "corvane/protocol/bridge.hpp"

#include <utility>

namespace corvane::protocol {
namespace {

struct Sentence {
  std::string operator()(const bridge_error::Unreachable& e) const {
    return e.bridge + " is not running at " + e.address + ": " + e.detail;
  }
  std::string operator()(const bridge_error::Blocked& e) const {
    return "the agent is waiting at a dialog: " + e.detail;
  }
  std::string operator()(const bridge_error::Busy& e) const {
    return "the agent is busy: " + e.detail;
  }
  std::string operator()(const bridge_error::Gone& e) const {
    return "the session is gone: " + e.detail;
  }
  std::string operator()(const bridge_error::NoKind& e) const {
    return e.runtime.text() + " is not a runtime this bridge can start";
  }
  std::string operator()(const bridge_error::SignIn& e) const {
    return "sign in to " + e.runtime.text() + " first: " + e.how;
  }
  std::string operator()(const bridge_error::Protocol& e) const {
    return "the bridge answered unexpectedly: " + e.detail;
  }
};

std::string optional_text(const std::optional<std::string>& value) {
  return value ? debug_quoted(*value) : std::string("none");
}

}  // namespace

std::string BridgeError::message() const {
  // The error type derives from its variant, and the cast hands `std::visit` that base.
  return std::visit(Sentence{}, static_cast<const variant&>(*this));
}

std::string debug(const StartRequest& r) {
  std::string env = "{";
  for (const auto& [key, value] : r.env) {
    (void)value;
    // The opening brace counts as one character, so the comma starts with the second key. Keys A
    // and B give `{"A": <redacted>, "B": <redacted>}`, and no variables give `{}`.
    if (env.size() > 1) env += ", ";
    env += debug_quoted(key) + ": <redacted>";
  }
  env += "}";
  return "StartRequest { runtime: " + protocol::debug(r.runtime) +
         ", project: " + protocol::debug(r.project) +
         ", directory: " + debug_quoted(r.directory) + ", env: " + env +
         ", workspace: " + optional_text(r.workspace) +
         ", workspace_label: " + debug_quoted(r.workspace_label) +
         ", label: " + debug_quoted(r.label) + ", name: " + debug_quoted(r.name) +
         ", handle: " + (r.handle ? protocol::debug(*r.handle) : std::string("none")) + " }";
}

}  // namespace corvane::protocol
