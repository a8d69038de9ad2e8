// Fuzz target: what an MCP client sends, the JSON-RPC envelope of a request
// body or a line and the arguments of a tool call. A message read from a
// text is written as one that reads back as the same message and is written
// the same way again; the error answer to a text that is no message is itself
// a response that reads back unchanged; the arguments of every tool, read from
// a call's params or from the text alone, keep the same property.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/json/parse.hpp"
#include "corvane/jsonrpc/message.hpp"
#include "corvane/mcp_tools/tools/requests.hpp"
#include "round_trip.hpp"

namespace {

namespace jsonrpc = corvane::jsonrpc;
namespace json = corvane::json;
namespace tools = corvane::mcp_tools::tools;
using corvane::fuzz::report;
using corvane::fuzz::round_trip;

// The one message `text` holds, as a result whose error has a message.
json::Result<jsonrpc::Message> message_of(std::string_view text) {
  auto read = jsonrpc::read_message(text);
  if (!read) return std::unexpected(json::Error{read.error().error.text()});
  return std::move(*read);
}

void message_round_trip(std::string_view input, const jsonrpc::Message& message) {
  const std::string written = jsonrpc::write(message);
  round_trip("json-rpc message", written, message_of,
             [](const jsonrpc::Message& m) { return jsonrpc::write(m); });
  const auto again = message_of(written);
  if (!again) report("json-rpc message", "a message written does not read back", input, written, again.error().message);
  if (!(*again == message)) report("json-rpc message", "a message written reads back as another", input, written,
                                   jsonrpc::write(*again));
}

// A tool's arguments read as its route reads them, from the value of the
// call's "arguments", then written and read back the same way.
template <class T>
void tool_arguments(const json::Value& given) {
  round_trip(
      "tool arguments", json::write(given), [&](std::string_view t) -> json::Result<T> {
        auto value = json::parse(t);
        if (!value) return std::unexpected(std::move(value.error()));
        return json::from_value<T>(*value);
      },
      [](const T& request) { return json::to_text(request); });
}

void arguments(const json::Value& given) {
  tool_arguments<tools::ShowRequest>(given);
  tool_arguments<tools::UpdateRequest>(given);
  tool_arguments<tools::ReadRequest>(given);
  tool_arguments<tools::ArrangeRequest>(given);
  tool_arguments<tools::GroupRequest>(given);
  tool_arguments<tools::AskRequest>(given);
  tool_arguments<tools::CreateComponentRequest>(given);
  tool_arguments<tools::UpdateComponentRequest>(given);
  tool_arguments<tools::PlaceComponentRequest>(given);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const jsonrpc::Incoming incoming = jsonrpc::read(text);
  for (const auto& message : incoming.messages) {
    if (!message) {
      message_round_trip(text, jsonrpc::Message(message.error().answer()));
      continue;
    }
    message_round_trip(text, *message);
    const auto* request = std::get_if<jsonrpc::Request>(&*message);
    if (request == nullptr || !request->params) continue;
    const json::Value* given = request->params->find("arguments");
    if (given != nullptr) arguments(*given);
  }
  // The arguments alone, so that the fuzzer reaches them without the envelope.
  if (auto value = json::parse(text)) arguments(*value);
  return 0;
}
