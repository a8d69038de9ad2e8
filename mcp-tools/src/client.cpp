/*
 * Carries an agent's requests to the host: each is serialised as JSON with the shared `hello_` in
 * front, posted under `base_`, and its answer decoded or turned into a `HostError`. Posts go
 * through one retry loop, which tells a host that refused from one that could not be reached, and
 * which a batch id lets treat a repeated batch as done. Waiting for a person's answer takes
 * another path, with its own HTTP agent, no body and no retry. The `with_` methods leave the
 * client they are called on unchanged and give back an altered copy.
 */
#include "corvane/mcp_tools/client.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "corvane/file/unicode_text.hpp"
#include "corvane/log/log.hpp"

namespace corvane::mcp_tools {
namespace {

spdlog::logger& client_log() { return log::target("corvane_mcp_tools::client"); }

// A variable that is set but empty counts as unset. The value is copied at once because a later
// change to the environment may invalidate the pointer from `getenv`.
std::optional<std::string> nonempty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

template <class Request>
std::string pretty(const Request& request) {
  return json::to_text(request, json::Style::pretty);
}

// Keeps only success or failure, so the empty value that `post` gives for a batch already recorded
// counts as plain success.
HostResult<void> dropped(HostResult<json::Value> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// HostClient

HostClient::HostClient(std::string_view base, std::string session, std::string runtime,
                       std::optional<std::string> token, std::chrono::milliseconds timeout)
    : agent_(agent(timeout, std::nullopt)),
      pause_([](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }) {
  while (base.ends_with('/')) base.remove_suffix(1);
  // The request paths begin with a slash, so the base must not end in one; a base ending in `//`
  // loses both. The copy also frees the client from the caller's buffer.
  base_ = std::string(base);
  hello_.token = std::move(token);
  hello_.session = protocol::SessionId(std::move(session));
  hello_.runtime = protocol::RuntimeId(std::move(runtime));
  // Read once, at construction: a later change of the environment does not reach this client, and
  // `with_project` is the way to replace it.
  hello_.project = client::project_from_env();
}

// Builds an ordinary client first, then swaps in an agent that also limits the time to connect,
// and sets the number of tries.
HostClient HostClient::for_tools(std::string_view base, std::string session, std::string runtime,
                                 std::optional<std::string> token) {
  HostClient client(base, std::move(session), std::move(runtime), std::move(token), tools_timeout);
  client.agent_ = agent(tools_timeout, tools_connect);
  client.attempts_ = tools_attempts;
  return client;
}

// The new agent has no separate connect limit, so a client from `for_tools` loses its own here,
// while its number of tries stays.
HostClient HostClient::with_timeout(std::chrono::milliseconds timeout) const { return with_agent(agent(timeout, std::nullopt)); }

HostClient HostClient::with_agent(HttpAgent agent) const {
  HostClient copy = *this;
  copy.agent_ = std::move(agent);
  return copy;
}

HostClient HostClient::with_project(std::optional<protocol::ProjectId> project) const {
  HostClient copy = *this;
  copy.hello_.project = std::move(project);
  return copy;
}

// Replaces the sleep between tries, so a caller can wait in another way or not at all.
HostClient HostClient::with_pause(Pause pause) const {
  HostClient copy = *this;
  copy.pause_ = std::move(pause);
  return copy;
}

HttpAgent HostClient::agent(std::chrono::milliseconds timeout, std::optional<std::chrono::milliseconds> connect) {
  return HttpAgent(timeout, connect);
}

// The HTTP timeout is the wait plus `answer_slack`, so that the host can use up the whole wait and
// still get its reply through before this side gives up.
HttpAgent HostClient::answer_agent(std::chrono::milliseconds wait) { return HttpAgent(wait + answer_slack, std::nullopt); }

// Sends one body up to `tries` times. A refusal means the host did answer, so it ends the loop at
// once; an error without one is tried again until the tries run out, and the last error is
// returned. `batch` may be null, and then no refusal is taken for success.
template <class T>
HostResult<T> HostClient::post(std::string_view path, const std::string& body, unsigned tries,
                               const protocol::BatchId* batch) const {
  // Zero tries would still send once, as the loop tests the count after sending; this makes the
  // number say so.
  tries = std::max(1u, tries);
  const std::string url = base_ + std::string(path);
  for (unsigned attempt = 1;; ++attempt) {
    auto sent = agent_.send(url, &body);
    HostResult<T> result = sent ? client::answered<T>(*sent) : std::unexpected(std::move(sent.error()));
    if (result) return result;
    if (result.error().refusal() != nullptr) {
      // A repeat follows a try whose answer was lost (ours, or the HTTP
      // layer's own on a kept connection that died): the host may have
      // applied it, and then refuses the same batch as recorded.
      if constexpr (std::is_same_v<T, json::Value>) {
        // On a first try that the HTTP layer did not repeat, the same refusal speaks of some
        // earlier use of the batch id, and goes back to the caller as an error.
        const bool repeat = attempt > 1 || sent->maybe_repeated;
        if (batch != nullptr && repeat && client::already_recorded(result.error(), *batch)) {
          client_log().debug("the host already has this batch from an earlier try batch={}", batch->text());
          return json::Value();
        }
      }
      return result;
    }
    if (attempt >= tries) return result;
    // With three tries the waits are `first_pause`, then `later_pause`; nothing is waited after
    // the last try.
    const auto pause = attempt == 1 ? first_pause : later_pause;
    client_log().debug("the host is not reachable; trying again err={} wait={}ms", result.error().message(),
                       pause.count());
    pause_(pause);
  }
}

// Without a batch a null pointer goes to `post`, so a refusal after a retry is reported as it
// stands.
HostResult<void> HostClient::send_event(const protocol::AgentEventKind& event,
                                        const std::optional<protocol::BatchId>& batch,
                                        const std::optional<protocol::Timestamp>& at) const {
  const protocol::AgentEventRequest request{hello_, event, batch, at};
  return dropped(post<json::Value>("/v0/agent/events", pretty(request), attempts_, batch ? &*batch : nullptr));
}

HostResult<void> HostClient::ack_intents(const protocol::ClaimId& claim,
                                         const std::optional<std::vector<protocol::IntentId>>& only) const {
  const protocol::IntentAckRequest request{hello_, claim, only};
  return dropped(post<json::Value>("/v0/agent/intents/ack", pretty(request), attempts_, nullptr));
}

HostResult<std::optional<protocol::IntentBatch>> HostClient::take_intents() const {
  const protocol::IntentClaimRequest request{hello_};
  return post<std::optional<protocol::IntentBatch>>("/v0/agent/intents/claim", pretty(request), attempts_, nullptr);
}

HostResult<protocol::AgentReadView> HostClient::read(const std::vector<protocol::ObjectId>& detail) const {
  const protocol::AgentReadRequest request{hello_, detail};
  return post<protocol::AgentReadView>("/v0/agent/read", pretty(request), attempts_, nullptr);
}

// The batch id is minted once per call and is part of the body, so all tries of this call carry
// the same id and the host can recognise a repeat. Calling again with the same operations makes a
// new batch.
HostResult<void> HostClient::apply_ops(const std::vector<protocol::WorkspaceOp>& ops) const {
  const protocol::AgentOpsRequest request{hello_, ops, protocol::BatchId::mint()};
  return dropped(post<json::Value>("/v0/agent/ops", pretty(request), attempts_, &*request.batch));
}

// One try only: the request has no batch id by which a repeat could be recognised, so a lost
// answer is left to the caller.
HostResult<void> HostClient::report_commands(const std::vector<protocol::RuntimeCommand>& commands) const {
  const protocol::AgentCommandsRequest request{hello_, commands};
  return dropped(post<json::Value>("/v0/agent/commands", pretty(request), 1, nullptr));
}

HostResult<protocol::AgentAskAccepted> HostClient::ask(const protocol::AgentAsk& ask, const protocol::ObjectId& object,
                                                       const std::optional<protocol::PlacementRequest>& placement) const {
  const protocol::AgentAskRequest request{hello_, ask, object, placement};
  return post<protocol::AgentAskAccepted>("/v0/agent/ask", pretty(request), 1, nullptr);
}

HostResult<protocol::BlobRef> HostClient::put_blob(const std::string& media_type,
                                                   const protocol::BlobSource& source) const {
  const protocol::BlobUploadRequest request{hello_, media_type, source};
  return post<protocol::BlobRef>("/v0/agent/blobs", pretty(request), 1, nullptr);
}

HostResult<protocol::AgentAskAnswer> HostClient::await_answer(const protocol::ObjectId& object,
                                                              std::chrono::nanoseconds wait) const {
  // Cut to whole milliseconds, and never negative: 1.9 ms becomes 1 and -5 ms becomes 0. The same
  // value goes into the address and the agent's timeout, which keeps the two in step.
  const auto whole = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  auto sent = answer_agent(whole).send(answer_address(object, whole), nullptr);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return client::answered<protocol::AgentAskAnswer>(*sent);
}

// This request has no body to hold `hello_`, so its session, project and token travel in the
// query, each escaped because a raw `&` or `=` would split the parameters.
std::string HostClient::answer_address(const protocol::ObjectId& object, std::chrono::milliseconds wait) const {
  std::string address = base_ + "/v0/agent/ask/" + client::escaped(object.text()) +
                        "/answer?timeout_ms=" + std::to_string(wait.count()) +
                        "&session=" + client::escaped(hello_.session.text());
  // The project names the store to look in; without it the host searches them all.
  if (hello_.project) address += "&project=" + client::escaped(hello_.project->text());
  if (hello_.token) address += "&token=" + client::escaped(*hello_.token);
  return address;
}

// ---------------------------------------------------------------------------
// client::

namespace client {

// Bytes that are not UTF-8 give no project rather than a repaired name, since the id is written
// into JSON text.
std::optional<protocol::ProjectId> project_from_env() {
  auto value = nonempty_env("CORVANE_PROJECT");
  if (!value || !file::unicode_text::is_valid_utf8(*value)) return std::nullopt;
  return protocol::ProjectId(std::move(*value));
}

std::optional<std::string> token_from_env() { return nonempty_env("CORVANE_TOKEN"); }

// Leaves letters, digits and `-._~` as they are and percent-encodes the rest, so `a/b c` becomes
// `a%2Fb%20c` and stays one path segment.
std::string escaped(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// Takes the message from the best source the body offers: a string `error` member of a JSON
// object, else the trimmed body, else the status. So `{"error":"busy"}` gives `busy`,
// `{"error":5}` gives that whole text, and a blank body with 502 gives `http status: 502`.
HostError refusal(std::uint16_t status, std::string_view body) {
  if (auto parsed = json::parse(body); parsed && parsed->is_object()) {
    if (const json::Value* error = parsed->as_object().find("error"); error != nullptr && error->is_string()) {
      return HostError::Refused{error->as_string(), status};
    }
  }
  if (const auto text = file::unicode_text::trim_white_space(body); !text.empty()) return HostError::Refused{std::string(text), status};
  return HostError::Refused{"http status: " + std::to_string(status), status};
}

// The message must match the host's wording exactly, with this batch's own id, so a change of that
// text on either side turns harmless repeats into errors. A 401 never counts, nor does a status
// outside 400 to 499.
bool already_recorded(const HostError& error, const protocol::BatchId& batch) {
  const auto* refused = error.refusal();
  return refused != nullptr && refused->status >= 400 && refused->status < 500 && refused->status != 401 &&
         refused->message == "batch " + batch.text() + " is already recorded";
}

}  // namespace client
}  // namespace corvane::mcp_tools
