// Fuzz target: the MCP endpoint's readers of a request's header fields. The
// text is read as header lines, "name: value", names in lower case as the
// host hands them over. A field is found by its name alike by the endpoint
// and by a tool call's context; "accept" names a media type whatever the
// case it is written in, and only when it holds it; the media type of
// "content-type" is lower case, without parameters, and reads as itself; a
// session id taken as visible holds only visible ASCII and tabs; a protocol
// version spoken is one of those the servers name.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/adapter_mcp/http.hpp"
#include "corvane/adapter_mcp/surface.hpp"
#include "round_trip.hpp"

namespace {

namespace http = corvane::adapter_mcp::http;
using corvane::fuzz::report;

std::string cased(std::string_view text, int (*change)(int)) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(change(static_cast<unsigned char>(c)));
  return out;
}

void field(std::string_view input, std::string_view value) {
  for (const std::string_view type : {std::string_view("application/json"), std::string_view("text/event-stream")}) {
    const bool named = http::accepts(value, type);
    if (named != http::accepts(cased(value, ::toupper), type) || named != http::accepts(cased(value, ::tolower), type)) {
      report("accept", "the case of a media type changes whether it is accepted", input, std::string(value),
             std::string(type));
    }
    if (named && cased(value, ::tolower).find(type) == std::string::npos) {
      report("accept", "a media type is accepted that the field does not hold", input, std::string(value),
             std::string(type));
    }
  }
  const std::string type = http::media_type(value);
  if (type != cased(type, ::tolower) || type.find(';') != std::string::npos || type.ends_with(' ') ||
      type.ends_with('\t') || http::media_type(type) != type) {
    report("content-type", "a media type is not read as itself", input, std::string(value), type);
  }
  if (http::visible(value) && std::ranges::any_of(value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte != '\t' && (byte < 0x21 || byte > 0x7e);
      })) {
    report("session id", "a value with invisible bytes is taken as visible", input, std::string(value), "");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  http::Request request{.method = "POST", .headers = {}, .body = ""};
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? line : line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    request.headers.emplace_back(cased(colon == std::string_view::npos ? "" : line.substr(0, colon), ::tolower),
                                 std::string(value));
    field(text, value);
  }
  if (const auto version = request.header(http::version_header); version && corvane::mcp_tools::dispatch::spoken(*version)) {
    const auto spoken = corvane::mcp_tools::dispatch::spoken_here();
    if (std::ranges::find(spoken, *version) == spoken.end()) {
      report("protocol version", "a version is spoken that is none of those spoken here", text, std::string(*version), "");
    }
  }
  const corvane::adapter_mcp::RequestContext context{request.headers};
  for (const auto& [name, value] : request.headers) {
    const auto found = request.header(name);
    if (!found || found != context.header(name)) {
      report("header", "a field is found otherwise by the endpoint and the context", text, name,
             std::string(found.value_or("none")));
    }
  }
  return 0;
}
