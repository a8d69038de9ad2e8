// Fuzz target: the MCP endpoint's handling of requests, in memory, over tools
// that reach a stand-in host (every call answers at once, and the person
// has always said something since the last call). The text is a sequence of
// requests, each ended by a line "%%%": a method line, header lines "name:
// value" up to an empty line, then the body. In a header value "$" followed
// by a digit N stands for the id of the Nth session the endpoint gave (the
// last one when there are fewer). A method line "TICK" lets five minutes
// pass instead, so that sessions go quiet and event streams keep alive.
// Every request is answered with one of the endpoint's statuses; a JSON
// answer reads as JSON-RPC responses, one to every request of the body and
// an array to a batch; a new session's answer names it; and nothing is left
// running once the endpoint is gone.
#include <cstddef>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "corvane/adapter_mcp/http.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/json/parse.hpp"
#include "corvane/jsonrpc/message.hpp"
#include "corvane/mcp_tools/reach.hpp"
#include "corvane/log/log.hpp"
#include "round_trip.hpp"

namespace {

namespace asio = boost::asio;
namespace http = corvane::adapter_mcp::http;
namespace json = corvane::json;
namespace jsonrpc = corvane::jsonrpc;
namespace mcp_tools = corvane::mcp_tools;
namespace protocol = corvane::protocol;
using corvane::fuzz::report;

constexpr std::size_t most_requests = 16;

// A host that takes everything and answers at once.
class StandInHost final : public mcp_tools::Reach {
 public:
  mcp_tools::HostResult<protocol::AgentReadView> read(const mcp_tools::Speaking&,
                                                      const std::vector<protocol::ObjectId>&) const override {
    return protocol::AgentReadView{.project = protocol::ProjectId("prj_fuzz2345")};
  }
  mcp_tools::HostResult<protocol::BlobRef> put_blob(const mcp_tools::Speaking&, const std::string& media_type,
                                                    const protocol::BlobSource&) const override {
    return protocol::BlobRef{.hash = std::string(64, 'a'), .media_type = media_type, .size = 1};
  }
  mcp_tools::HostResult<void> apply_ops(const mcp_tools::Speaking&,
                                        const std::vector<protocol::WorkspaceOp>&) const override {
    return {};
  }
  mcp_tools::HostResult<protocol::AgentAskAccepted> ask(
      const mcp_tools::Speaking&, const protocol::AgentAsk&, const protocol::ObjectId& object,
      const std::optional<protocol::PlacementRequest>&) const override {
    return protocol::AgentAskAccepted{object};
  }
  mcp_tools::HostResult<std::optional<protocol::IntentBatch>> take_intents(const mcp_tools::Speaking&) const override {
    return protocol::IntentBatch{.claim = protocol::ClaimId("clm_fuzz2345"), .intents = {}, .rendered = "moved a card"};
  }
  mcp_tools::HostResult<void> ack_intents(const mcp_tools::Speaking&, const protocol::ClaimId&) const override {
    return {};
  }
  mcp_tools::HostResult<protocol::AgentAskAnswer> await_answer(const mcp_tools::Speaking&,
                                                               const protocol::ObjectId& object,
                                                               std::chrono::nanoseconds) const override {
    return protocol::AgentAskAnswer{.object = object, .answered = true, .option = "yes", .chose = {}, .text = {}};
  }
};

struct Step {
  bool tick = false;
  http::Request request;
};

// The header value with "$N" put in place of session ids.
std::string with_sessions(std::string_view value, const std::vector<std::string>& sessions) {
  std::string out;
  for (std::size_t at = 0; at < value.size(); ++at) {
    if (value[at] == '$' && at + 1 < value.size() && value[at + 1] >= '0' && value[at + 1] <= '9' &&
        !sessions.empty()) {
      out += sessions[std::min<std::size_t>(static_cast<std::size_t>(value[at + 1] - '0'), sessions.size() - 1)];
      ++at;
      continue;
    }
    out += value[at];
  }
  return out;
}

std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  constexpr std::string_view end = "\n%%%\n";
  while (!text.empty() && out.size() < most_requests) {
    const std::size_t at = text.find(end);
    out.push_back(text.substr(0, at));
    text = at == std::string_view::npos ? std::string_view() : text.substr(at + end.size());
  }
  return out;
}

Step step_of(std::string_view piece, const std::vector<std::string>& sessions) {
  Step step;
  auto line = [&piece] {
    const std::size_t end = piece.find('\n');
    std::string_view taken = piece.substr(0, end);
    piece = end == std::string_view::npos ? std::string_view() : piece.substr(end + 1);
    return taken;
  };
  const std::string_view method = line();
  if (method == "TICK") {
    step.tick = true;
    return step;
  }
  step.request.method = std::string(method);
  while (!piece.empty()) {
    const std::string_view header = line();
    if (header.empty()) break;
    const std::size_t colon = header.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : header.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    step.request.headers.emplace_back(std::string(header.substr(0, colon)), with_sessions(value, sessions));
  }
  step.request.body = std::string(piece);
  return step;
}

// The messages of a body that ask for an answer: its requests, and what
// does not read as a message.
std::size_t questions(const jsonrpc::Incoming& incoming) {
  std::size_t count = 0;
  for (const auto& message : incoming.messages) {
    if (!message || std::holds_alternative<jsonrpc::Request>(*message)) ++count;
  }
  return count;
}

void check(std::string_view input, const http::Request& request, const http::Reply& reply) {
  static constexpr unsigned statuses[] = {200, 202, 400, 404, 405, 406, 413, 415};
  if (std::ranges::find(statuses, reply.status) == std::end(statuses)) {
    report("endpoint", "a status the endpoint never gives", input, std::to_string(reply.status), reply.body);
  }
  if (reply.status == 202 && !reply.body.empty()) report("endpoint", "an accepted request has an answer", input, reply.body, "");
  if (request.method != "POST" || reply.header("content-type") != "application/json") return;
  const auto incoming = jsonrpc::read(request.body, 10'000);
  const auto answers = jsonrpc::read(reply.body);
  if (answers.batch != incoming.batch) {
    report("endpoint", "a batch is not answered with an array, or a message with one", input, reply.body, "");
  }
  std::size_t responses = 0;
  for (const auto& answer : answers.messages) {
    if (!answer || !std::holds_alternative<jsonrpc::Response>(*answer)) {
      report("endpoint", "an answer is no JSON-RPC response", input, reply.body, "");
    }
    ++responses;
  }
  if (reply.status == 200 && responses != questions(incoming)) {
    report("endpoint", "the answers are not one to every request", input, reply.body, std::to_string(responses));
  }
}

// The whole run of one input, in a function of its own: an extern "C"
// function's lambdas are named alike by g++ 12, which then emits two of them
// under one symbol.
int run_one(const std::uint8_t* data, std::size_t size) {
  // What goes wrong for the agent or the client is logged; here it is the point.
  static const bool quiet = (corvane::log::configure("off"), true);
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto host = std::make_shared<StandInHost>();
  // The loop outlives the clock, whose end aborts the sleeps parked on it.
  asio::io_context loop;
  {
    corvane::async::TestClock clock;
    http::Settings settings;
    settings.clock = &clock;
    settings.pause = [](std::chrono::milliseconds) {};
    settings.reach = host;
    settings.blocking_threads = 4;
    // The identities tell the host nothing: the address is no HTTP address,
    // so every try fails before any connection.
    auto endpoint = std::make_unique<http::Endpoint>("fuzz:no-host", std::nullopt, std::move(settings));

    std::vector<std::string> sessions;
    std::size_t opened = 0;
    for (const std::string_view piece : pieces(text)) {
      Step step = step_of(piece, sessions);
      if (step.tick) {
        clock.advance(std::chrono::seconds(301));
        loop.restart();
        loop.poll();
        continue;
      }
      std::optional<http::Reply> reply;
      asio::co_spawn(loop, endpoint->handle(step.request), [&](std::exception_ptr failed, http::Reply answer) {
        if (failed) report("endpoint", "a request ends in an exception", text, "", "");
        reply = std::move(answer);
      });
      for (int turn = 0; !reply; ++turn) {
        if (turn == 20'000) report("endpoint", "a request is not answered", text, step.request.body, "");
        loop.restart();
        loop.run_one_for(std::chrono::milliseconds(5));
      }
      check(text, step.request, *reply);
      if (const auto id = reply->header(http::session_header); id && step.request.method == "POST") {
        sessions.emplace_back(*id);
        ++opened;
      }
      if (reply->stream) {
        // A client that takes one keep-alive and goes.
        auto stream = std::move(reply->stream);
        asio::co_spawn(loop, stream([](std::string) -> asio::awaitable<bool> { co_return false; }), asio::detached);
      }
      loop.restart();
      loop.poll();
    }
    if (endpoint->sessions() > opened) {
      report("endpoint", "more sessions live than were opened", text, std::to_string(endpoint->sessions()), "");
    }
    // Every session goes quiet, and its event streams end with it: the clock
    // must outlive what sleeps on it.
    clock.advance(std::chrono::seconds(301));
    loop.restart();
    loop.poll();
    if (endpoint->sessions() != 0 || endpoint->streams() != 0) {
      report("endpoint", "a session outlives its quiet limit", text, std::to_string(endpoint->sessions()),
             std::to_string(endpoint->streams()));
    }
    endpoint.reset();
  }
  loop.restart();
  loop.poll();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return run_one(data, size); }
