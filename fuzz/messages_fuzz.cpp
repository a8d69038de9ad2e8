// Fuzz target: reading the messages that come from outside, a canvas
// client's and the bodies of the agent routes. Whatever text arrives, a
// message read from it is written as a text that reads back as the same
// message and is written the same way again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/json/json.hpp"
#include "corvane/protocol/agent_api.hpp"
#include "corvane/protocol/message.hpp"

namespace {

namespace json = corvane::json;
namespace protocol = corvane::protocol;

[[noreturn]] void report(const char* kind, const char* what, std::string_view text, const std::string& one,
                         const std::string& other) {
  std::fprintf(stderr, "%s: %s\n--- input\n%.*s\n--- one\n%s\n--- other\n%s\n", kind, what,
               static_cast<int>(text.size()), text.data(), one.c_str(), other.c_str());
  std::abort();
}

template <class T>
void round_trip(const char* kind, std::string_view text) {
  const auto read = json::from_text<T>(text);
  if (!read) return;
  const std::string written = json::to_text(*read);
  const auto again = json::from_text<T>(written);
  if (!again) report(kind, "a message written does not read back", text, written, again.error().message);
  if (!(*again == *read)) report(kind, "a message written reads back as another", text, written, json::to_text(*again));
  if (json::to_text(*again) != written) {
    report(kind, "a message written is written otherwise again", text, written, json::to_text(*again));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<protocol::ClientMessage>("client message", text);
  round_trip<protocol::AgentOpsRequest>("agent ops", text);
  round_trip<protocol::AgentEventRequest>("agent event", text);
  round_trip<protocol::AgentCommandsRequest>("agent commands", text);
  round_trip<protocol::AgentAskRequest>("agent ask", text);
  round_trip<protocol::AgentReadRequest>("agent read", text);
  round_trip<protocol::IntentClaimRequest>("intent claim", text);
  round_trip<protocol::IntentAckRequest>("intent ack", text);
  return 0;
}
