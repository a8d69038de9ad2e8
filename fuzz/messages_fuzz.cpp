// Fuzz target: reading the messages that come from outside, a canvas
// client's and the bodies of the agent routes. Whatever text arrives, a
// message read from it is written as a text that reads back as the same
// message and is written the same way again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/protocol/agent_api.hpp"
#include "corvane/protocol/message.hpp"
#include "round_trip.hpp"

namespace protocol = corvane::protocol;
using corvane::fuzz::round_trip;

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
