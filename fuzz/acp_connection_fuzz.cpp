// Fuzz target: the ACP bridge's conversation with an agent as a whole, in
// memory: the session's `Conversation` over its `Shared`, driven by the
// lines of the text as the agent's output (answers to any id, in any order,
// requests and notifications of the agent). A line that begins with "#" is
// the session's side instead: "#prompt TEXT" a prompt, "#stop" a stop,
// "#allow" and "#cancel" the person's decision on the oldest open
// permission request. Whatever the agent says, the start is told at most
// once and a prompt is always answered; everything said to the agent is one
// JSON-RPC message; once the agent is gone every event the host was told
// reads back as it was written, and its texts are UTF-8.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/bridge_acp/conversation.hpp"
#include "corvane/bridge_acp/launch.hpp"
#include "corvane/bridge_acp/shared.hpp"
#include "corvane/bridge_acp/sink.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/json/json.hpp"
#include "corvane/jsonrpc/message.hpp"
#include "corvane/protocol/bridge.hpp"
#include "corvane/log/log.hpp"
#include "round_trip.hpp"

namespace {

namespace bridge_acp = corvane::bridge_acp;
namespace acp = corvane::bridge_acp::acp;
namespace json = corvane::json;
namespace jsonrpc = corvane::jsonrpc;
namespace protocol = corvane::protocol;
using corvane::fuzz::report;
using corvane::fuzz::round_trip;

constexpr std::size_t most_lines = 64;

bridge_acp::Launch launch() {
  return bridge_acp::Launch{
      .runtime = protocol::RuntimeId("claude"),
      .program = "/bin/agent",
      .args = {},
      .directory = "/work/project",
      .tool_server = "/bin/corvane",
      .session = protocol::SessionId("ses_acp_fuzz23456789"),
      .project = protocol::ProjectId("prj_fuzz2345"),
      .label = "canvas",
      // No HTTP address: nothing here reaches a host.
      .host_url = "fuzz:",
      .token = std::nullopt,
      .env = {{"CORVANE_PROJECT", "prj_fuzz2345"}},
  };
}

struct Relayed {
  jsonrpc::Id request;
  std::vector<bridge_acp::Choice> choices;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // What goes wrong for the agent or the client is logged; here it is the point.
  static const bool quiet = (corvane::log::configure("off"), true);
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sink = std::make_shared<bridge_acp::Sink>();
  std::vector<protocol::BridgeEvent> events;
  sink->set([&events](protocol::BridgeEvent event) { events.push_back(std::move(event)); });
  auto shared = std::make_shared<bridge_acp::Shared>(launch(), sink, bridge_acp::Waits{});
  auto inbox = std::make_shared<bridge_acp::Inbox>();
  shared->open_inbox(inbox);

  bridge_acp::StartReply reply;
  auto started = reply.get_future();
  std::vector<std::string> said;
  std::deque<Relayed> relayed;
  std::set<jsonrpc::Id> asked;  // the ids the agent used
  {
    bridge_acp::Conversation conversation(
        shared, std::move(reply), inbox, [&said](std::string line) { said.push_back(std::move(line)); },
        [&relayed, text](jsonrpc::Id request, std::string title, std::vector<bridge_acp::Choice> choices) {
          if (!corvane::file::unicode_text::is_valid_utf8(title)) report("relay", "a question is not UTF-8", text, title, "");
          relayed.push_back(Relayed{std::move(request), std::move(choices)});
        });
    conversation.begin();

    std::size_t count = 0;
    for (std::string_view rest = text; !rest.empty() && !conversation.done() && count < most_lines; ++count) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.starts_with('#')) {
        for (const auto& message : jsonrpc::read(line).messages) {
          if (!message) {
            if (message.error().id) asked.insert(*message.error().id);
          } else if (const auto* request = std::get_if<jsonrpc::Request>(&*message)) {
            asked.insert(request->id);
          }
        }
        conversation.receive(line);
        continue;
      }
      if (line.starts_with("#prompt ")) {
        std::promise<bridge_acp::Delivered> delivered;
        auto answer = delivered.get_future();
        conversation.letter(bridge_acp::Command(bridge_acp::command::Prompt{std::string(line.substr(8)), std::move(delivered)}));
        if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          report("prompt", "a prompt is not answered", text, std::string(line), "");
        }
      } else if (line == "#stop") {
        conversation.letter(bridge_acp::Command(bridge_acp::command::Stop{}));
      } else if ((line == "#allow" || line == "#cancel") && !relayed.empty()) {
        Relayed open = std::move(relayed.front());
        relayed.pop_front();
        acp::PermissionOutcome outcome = acp::PermissionOutcome::Cancelled{};
        if (line == "#allow" && !open.choices.empty()) outcome = acp::PermissionOutcome::Selected{open.choices.front().id};
        conversation.letter(bridge_acp::Decision{std::move(open.request), std::move(outcome)});
      }
    }
    inbox->close();
    conversation.close("the agent's process ended");
  }
  shared->left("the agent's process ended");

  std::int64_t next_id = 0;
  for (const std::string& line : said) {
    const auto message = jsonrpc::read_message(line);
    if (line.find('\n') != std::string::npos || !message) {
      report("said", "what is said to the agent is not one JSON-RPC message", text, line, "");
    }
    if (const auto* request = std::get_if<jsonrpc::Request>(&*message); request != nullptr &&
        request->id != jsonrpc::Id(next_id++)) {
      report("said", "our requests are not numbered 0, 1, 2 ...", text, line, "");
    }
    if (const auto* response = std::get_if<jsonrpc::Response>(&*message);
        response != nullptr && response->id && !asked.contains(*response->id)) {
      report("said", "an answer to an id the agent never used", text, line, "");
    }
  }
  if (started.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    try {
      auto start = started.get();
      if (start) round_trip<protocol::Started>("started", json::to_text(*start));
      else if (!corvane::file::unicode_text::is_valid_utf8(start.error().message())) {
        report("start", "a refusal's sentence is not UTF-8", text, start.error().message(), "");
      }
    } catch (const std::future_error&) {
      // The conversation ended before the session opened.
    }
  }
  for (const protocol::BridgeEvent& event : events) {
    round_trip<protocol::BridgeEvent>("bridge event", json::to_text(event));
  }
  return 0;
}
