// Fuzz target: what the agent side reads from the host, the answers of the
// agent routes its client reads through the same forms the host writes them
// with, and an object's content read from a read view. Whatever text
// arrives, an answer read from it is written as a text that reads back as the
// same answer and is written the same way again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "corvane/protocol/agent_api.hpp"
#include "corvane/protocol/blob.hpp"
#include "corvane/protocol/content.hpp"
#include "round_trip.hpp"

namespace protocol = corvane::protocol;
using corvane::fuzz::round_trip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<protocol::AgentReadView>("read view", text);
  round_trip<std::optional<protocol::IntentBatch>>("intent claim", text);
  round_trip<protocol::AgentAskAccepted>("ask accepted", text);
  round_trip<protocol::AgentAskAnswer>("ask answer", text);
  round_trip<protocol::BlobRef>("blob", text);
  round_trip<protocol::ObjectContent>("object content", text);
  return 0;
}
