/*
 * Renders agent events as one-line debug text and carries capability words and sets to and from
 * JSON. The debug functions nest: an event's text includes that of its kind, which is picked by
 * visiting the variant. The codecs share one word table, indexed by enumerator value, for both
 * directions. A set is read word by word and filtered through `known`, so an unfamiliar word is
 * dropped instead of failing the whole set.
 */
#include "corvane/protocol/agent.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace corvane::protocol {
namespace {

std::string field(std::string_view name, const std::optional<std::string>& value) {
  return std::string(name) + ": " + (value ? debug_quoted(*value) : std::string("none"));
}

// The reading words of `CapabilityWord`, in its declaration order.
constexpr std::array<std::string_view, 6> capability_words = {
    "turns", "boundary", "prompt", "commands", "transcript", "unknown"};

std::string capability_list(const Capabilities& caps) {
  std::string out = "[";
  for (const Capability c : caps.words) {
    // Only the bracket is there before the first word, so a size above 1 means a comma is due; an
    // empty set gives `[]`.
    if (out.size() > 1) out += ", ";
    out += capability_words[std::to_underlying(c)];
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
  // The cast holds only while `Capability` numbers its words as `CapabilityWord` does;
  // `capability_list` relies on the same match when it indexes the table.
  return static_cast<Capability>(std::to_underlying(word));
}

std::string debug(const AgentEventKind& kind) { return std::visit(KindDebug{}, kind.as_variant()); }

std::string debug(const AgentEvent& event) {
  return "AgentEvent { protocol_version: " + debug_quoted(event.protocol_version) +
         ", session: " + protocol::debug(event.session) + ", kind: " + debug(event.kind) +
         ", at: " + (event.at ? protocol::debug(*event.at) : std::string("none")) + " }";
}

}  // namespace corvane::protocol

namespace corvane::json {

using protocol::Capabilities;
using protocol::CapabilityWord;

void Codec<CapabilityWord>::write(Writer& w, const CapabilityWord& v) {
  w.string(protocol::capability_words.at(std::to_underlying(v)));
}

Result<CapabilityWord> Codec<CapabilityWord>::read(Node v, ReadContext) {
  if (!v.is_string()) return std::unexpected(error::invalid_type(v, "variant identifier"));
  // The bound leaves out the last word: of six, indexes 0 to 4 are tried, and the text "unknown"
  // falls through to the same result as an unfamiliar one.
  for (std::size_t i = 0; i + 1 < protocol::capability_words.size(); ++i) {
    if (protocol::capability_words[i] == v.as_string()) return static_cast<CapabilityWord>(i);
  }
  return CapabilityWord::unknown;
}

void Codec<Capabilities>::write(Writer& w, const Capabilities& v) {
  Codec<std::set<protocol::Capability>>::write(w, v.words);
}

Result<Capabilities> Codec<Capabilities>::read(Node v, ReadContext ctx) {
  Capabilities out = Capabilities::none();
  auto r = read_sequence<CapabilityWord>(v, ctx, [&](CapabilityWord&& word) {
    // A repeated word has no effect, since the words are held in a set.
    if (const auto c = protocol::known(word)) out.words.insert(*c);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace corvane::json
