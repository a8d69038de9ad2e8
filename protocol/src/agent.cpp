#include "corvane/protocol/agent.hpp"

#include <utility>

namespace corvane::protocol {
namespace {

std::string field(std::string_view name, const std::optional<std::string>& value) {
  return std::string(name) + ": " + (value ? debug_quoted(*value) : std::string("none"));
}

std::string capability_list(const Capabilities& caps) {
  static constexpr std::string_view words[] = {"turns", "boundary", "prompt", "commands",
                                               "transcript"};
  std::string out = "[";
  for (const Capability c : caps.words) {
    if (out.size() > 1) out += ", ";
    out += words[static_cast<std::size_t>(c)];
  }
  return out + "]";
}

struct KindDebug {
  std::string operator()(const agent_event::SessionStarted& e) const {
    return "SessionStarted { runtime: " + protocol::debug(e.runtime) + ", " +
           field("origin", e.origin) + ", " + field("label", e.label) +
           ", capabilities: " + capability_list(e.capabilities) + " }";
  }
  std::string operator()(const agent_event::SessionEnded& e) const {
    return "SessionEnded { " + field("reason", e.reason) + " }";
  }
  std::string operator()(const agent_event::TurnStarted&) const { return "TurnStarted"; }
  std::string operator()(const agent_event::TurnEnded& e) const {
    return "TurnEnded { " + field("text", e.text) + " }";
  }
};

}  // namespace

std::optional<Capability> known(CapabilityWord word) {
  if (word == CapabilityWord::unknown) return std::nullopt;
  return static_cast<Capability>(std::to_underlying(word));
}

std::string debug(const AgentEventKind& kind) { return std::visit(KindDebug{}, kind.as_variant()); }

std::string debug(const AgentEvent& event) {
  return "AgentEvent { protocol_version: " + debug_quoted(event.protocol_version) +
         ", session: " + protocol::debug(event.session) + ", kind: " + debug(event.kind) +
         ", at: " + (event.at ? protocol::debug(*event.at) : std::string("none")) + " }";
}

}  // namespace corvane::protocol
