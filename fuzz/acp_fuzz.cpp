// Fuzz target: what the ACP bridge reads of an agent, the results of
// initialize and session/new, the params of a permission request and of a
// session update. Each record read from a text is written as one that reads
// back the same and is written the same way again; a session update gives
// texts that are UTF-8, and the commands it lists, as the host is told them,
// read back the same; the sign-in way named from the methods is UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/bridge_acp/acp.hpp"
#include "corvane/bridge_acp/child.hpp"
#include "corvane/bridge_acp/shared.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/json/parse.hpp"
#include "corvane/protocol/agent.hpp"
#include "round_trip.hpp"

namespace {

namespace acp = corvane::bridge_acp::acp;
namespace bridge_acp = corvane::bridge_acp;
namespace json = corvane::json;
namespace protocol = corvane::protocol;
using corvane::fuzz::report;
using corvane::fuzz::round_trip;

void check_text(const char* kind, std::string_view input, const std::string& text) {
  if (!corvane::file::unicode_text::is_valid_utf8(text)) report(kind, "a text read is not UTF-8", input, text, "");
}

void update(std::string_view input, const json::Value& value) {
  const bridge_acp::SessionUpdate read = bridge_acp::read_update(value);
  if (const auto* message = std::get_if<bridge_acp::MessageText>(&read)) {
    check_text("session update", input, message->text);
  } else if (const auto* commands = std::get_if<std::vector<protocol::RuntimeCommand>>(&read)) {
    for (const protocol::RuntimeCommand& command : *commands) {
      check_text("session update", input, command.name);
      check_text("session update", input, command.description);
    }
    round_trip<std::vector<protocol::RuntimeCommand>>("listed commands", json::to_text(*commands));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<acp::InitializeAnswer>("initialize answer", text);
  round_trip<acp::NewSessionAnswer>("session answer", text);
  round_trip<acp::PermissionRequest>("permission request", text);
  round_trip<acp::PermissionAnswer>("permission answer", text);
  round_trip<std::vector<acp::AvailableCommand>>("available commands", text);
  if (const auto answer = json::from_text<acp::InitializeAnswer>(text)) {
    check_text("initialize answer", text, bridge_acp::sign_in_way(answer->auth_methods));
  }
  if (const auto value = json::parse(text)) {
    update(text, *value);
    // As a notification's params carry it.
    if (const json::Value* inner = value->find("update")) update(text, *inner);
  }
  return 0;
}
