// Fuzz target: the agent side's reading of a host refusal, an answer of
// status 400 or more (the first two bytes) with any body (the rest). The
// refusal keeps the status and has a sentence (an empty one only when the
// host sent it so); written as the host writes one, {"error": sentence}, it
// reads back as the same refusal, and the client judges the answer as that
// refusal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/file/unicode_text.hpp"
#include "corvane/json/json.hpp"
#include "corvane/json/parse.hpp"
#include "corvane/mcp_tools/client.hpp"
#include "round_trip.hpp"

namespace {

namespace client = corvane::mcp_tools::client;
namespace json = corvane::json;
using corvane::fuzz::report;
using corvane::mcp_tools::HostError;

// Whether the body is the host's refusal with an empty sentence, which is
// kept as sent.
bool empty_sentence(std::string_view body) {
  const auto value = json::parse(body);
  const json::Value* error = value && value->is_object() ? value->as_object().find("error") : nullptr;
  return error != nullptr && error->is_string() && error->as_string().empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>(400 + (data[0] << 8 | data[1]) % 600);
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const HostError error = client::refusal(status, body);
  const auto* refused = error.refusal();
  if (refused == nullptr) report("refusal", "an answer of 400 or more is no refusal", body, error.message(), "");
  if (refused->status != status) report("refusal", "the refusal's status is not the answer's", body, std::to_string(refused->status), "");
  if (refused->message.empty() && !empty_sentence(body)) report("refusal", "the refusal has no sentence", body, "", "");
  if (error.message() != refused->message) report("refusal", "the sentence shown is not the host's", body, error.message(), refused->message);
  const std::string written = json::write(json::Value(json::Object{{"error", refused->message}}));
  const HostError again = client::refusal(status, written);
  const std::string shown = corvane::file::unicode_text::lossy_utf8(refused->message);
  if (again.refusal() == nullptr || again.refusal()->message != shown || again.refusal()->status != status) {
    report("refusal", "a refusal written as the host writes it reads back as another", body, written, again.message());
  }
  (void)client::already_recorded(error, corvane::protocol::BatchId("bch_seed"));
  // The answer judged as the client judges it.
  const corvane::mcp_tools::Answer answer{.status = status, .body = std::string(body), .over_cap = false, .maybe_repeated = false};
  const auto judged = client::answered<json::Value>(answer);
  if (judged || !(judged.error() == error)) report("refusal", "an answer is judged otherwise than its refusal", body, "", "");
  return 0;
}
