// Fuzz target: what the tavix bridge reads from tavix's socket. The bytes
// are read as the socket's lines are, through the line reader over a file
// that holds them; each line is read as the reply of a request, its result
// as the answer of a ping and of agent.list, and as an event of the watch.
// A line that does not read is a `Protocol` failure naming the method; the
// sessions and events read, as the host is told them, are written as texts
// that read back the same.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "corvane/bridge_tavix/bridge.hpp"
#include "corvane/bridge_tavix/client.hpp"
#include "corvane/bridge_tavix/watch.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/json/json.hpp"
#include "corvane/protocol/bridge.hpp"
#include "round_trip.hpp"

namespace {

namespace tavix = corvane::bridge_tavix;
namespace json = corvane::json;
namespace protocol = corvane::protocol;
using corvane::fuzz::report;
using corvane::fuzz::round_trip;

template <class T>
void told(const char* kind, const T& value) {
  round_trip<T>(kind, json::to_text(value));
}

void result(std::string_view line, const json::Value& value) {
  if (auto pong = tavix::pong_of(value); !pong && !std::holds_alternative<tavix::CallError::Protocol>(pong.error())) {
    report("ping", "a ping's answer is refused otherwise than as the protocol's", line, pong.error().debug(), "");
  }
  (void)tavix::session_of(value);
  if (const json::Value* agents = value.find("agents"); agents != nullptr && agents->is_array()) {
    for (const json::Value& entry : agents->as_array()) {
      if (const auto session = tavix::bridge_session(entry)) told("bridge session", *session);
    }
  }
}

void line(std::string_view bytes) {
  const auto reply = tavix::reply_of("agent.list", bytes);
  if (reply) {
    result(bytes, *reply);
  } else if (const auto* failed = std::get_if<tavix::CallError::Protocol>(&reply.error());
             failed != nullptr && !failed->detail.starts_with("agent.list: ")) {
    report("reply", "a failure does not name the method", bytes, failed->detail, "");
  }
  auto event = json::parse(corvane::file::unicode_text::trim_end_white_space(bytes));
  if (!event || !corvane::file::unicode_text::is_valid_utf8(bytes)) return;
  static const std::set<std::string> watched{"pane:1", "w:2"};
  if (const auto meant = tavix::event_of(*event, watched)) told("bridge event", *meant);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const int fd = ::memfd_create("tavix-lines", 0);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  // Every line the reader gives, and nothing else, is a line of the text.
  tavix::LineReader reader(fd);
  std::string read;
  std::size_t at = 0;
  for (;;) {
    const auto outcome = reader.next(read, {});
    if (outcome.outcome == tavix::LineReader::Outcome::ended) break;
    if (outcome.outcome != tavix::LineReader::Outcome::line) {
      report("line reader", "a line of a short text is not read", text, outcome.error, "");
    }
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (read != text.substr(at, end - at)) report("line reader", "a line is read otherwise", text, read, "");
    line(read);
    at = end + 1;
    if (at > text.size()) break;
  }
  if (at < text.size()) report("line reader", "the lines end before the text", text, std::to_string(at), "");
  return 0;
}
