// `HostClient`: the agent side's blocking client of the host's agent API
// (the /v0/agent/ routes). Every call sends one JSON request, waits on the
// calling thread and gives back the decoded answer or a `HostError`.
//
// A client holds no mutable state of its own: every call takes it by const
// reference and it may be used from several threads at once. Copies share
// their `HttpAgent`, whose idle connections are reused by later calls.
// Nothing is opened at construction. No address, query or body is ever
// logged: they carry the access token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/mcp_tools/reach.hpp"
#include "corvane/protocol/agent.hpp"
#include "corvane/protocol/agent_api.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/time.hpp"

namespace corvane::mcp_tools {

// The limits of the tools' clients and of the long poll.
inline constexpr std::chrono::milliseconds tools_timeout{15'000};
inline constexpr std::chrono::milliseconds tools_connect{2'000};
inline constexpr unsigned tools_attempts = 3;
// What the long poll allows beyond the wait the host is asked to hold it.
inline constexpr std::chrono::milliseconds answer_slack{5'000};
// The pauses before the second try, and before the third and every later one.
inline constexpr std::chrono::milliseconds first_pause{500};
inline constexpr std::chrono::milliseconds later_pause{1'500};
// The most bytes of an answer's body that are read, success or refusal.
inline constexpr std::size_t answer_cap = 10'485'760;

// An answer of the host as it came.
struct Answer {
  std::uint16_t status = 0;
  std::string body;
  // The body ran past `answer_cap`; `body` holds only its beginning.
  bool over_cap = false;
  // The request went out on a kept connection and needed a new one: when the
  // kept one died unanswered, the HTTP layer sent the request once more.
  bool maybe_repeated = false;
};

// The connection settings of a client: an overall limit per request
// (looking the host up, connecting, sending, waiting for and reading the
// answer), an optional connect limit (looking up, connecting and the TLS
// handshake), and answers of every status handed back as answers. Speaks
// HTTP/1.1, and https with the peer's certificate checked against the
// system's store and for the address's host; proxies are not used. Copies
// share up to four idle connections; safe on any thread.
class HttpAgent {
 public:
  HttpAgent(std::chrono::milliseconds timeout, std::optional<std::chrono::milliseconds> connect);

  std::chrono::milliseconds timeout() const { return timeout_; }
  std::optional<std::chrono::milliseconds> connect() const { return connect_; }

  // One request: a POST of `body` as JSON when one is given, else a GET. A
  // transport failure is `Unreachable` with a sentence that names the host
  // and port, never the address. A kept connection that ends before any
  // answer came is given the request once more on a new one.
  HostResult<Answer> send(const std::string& url, const std::string* body) const;

 private:
  struct Connection;
  struct Idle;
  std::chrono::milliseconds timeout_;
  std::optional<std::chrono::milliseconds> connect_;
  std::shared_ptr<Idle> idle_;
};

// A retrying call is tried up to `attempts()` times while the host cannot be
// reached or its answer cannot be read, 0.5 s before the second try and
// 1.5 s before each later one; a refusal ends it at once, except that a
// repeat of a batch the host refuses as already recorded is success (the
// earlier try was applied, its answer lost). Every try sends the same body.
class HostClient {
 public:
  // Sleeps between tries; tests hand in one that only records the pauses.
  using Pause = std::function<void(std::chrono::milliseconds)>;

  // A client of the host at `base` (trailing "/" removed) speaking for
  // `session` and `runtime`, with `token` in every envelope and the project
  // of CORVANE_PROJECT as it is now. One try per call, `timeout` per request,
  // no connect limit.
  HostClient(std::string_view base, std::string session, std::string runtime, std::optional<std::string> token,
             std::chrono::milliseconds timeout);

  // The tools' client: 15 s per request, 2 s to connect, three tries.
  static HostClient for_tools(std::string_view base, std::string session, std::string runtime,
                              std::optional<std::string> token);

  // The same client with another overall limit and no connect limit.
  HostClient with_timeout(std::chrono::milliseconds timeout) const;
  // The same client over another agent (several clients may share one, and
  // with it their connections).
  HostClient with_agent(HttpAgent agent) const;
  // The same client naming another project in its envelope (none: the
  // member is left out).
  HostClient with_project(std::optional<protocol::ProjectId> project) const;
  HostClient with_pause(Pause pause) const;

  static HttpAgent agent(std::chrono::milliseconds timeout, std::optional<std::chrono::milliseconds> connect);
  // The agent of a long poll that asks the host to wait `wait`.
  static HttpAgent answer_agent(std::chrono::milliseconds wait);

  const std::string& base() const { return base_; }
  const protocol::AdapterHello& hello() const { return hello_; }
  const HttpAgent& http_agent() const { return agent_; }
  unsigned attempts() const { return attempts_; }

  // POST /v0/agent/events; retrying.
  HostResult<void> send_event(const protocol::AgentEventKind& event, const std::optional<protocol::BatchId>& batch,
                              const std::optional<protocol::Timestamp>& at) const;
  // POST /v0/agent/intents/ack; retrying. With `only`, just those intents
  // of the claim were taken and the host gives the others back as pending.
  HostResult<void> ack_intents(const protocol::ClaimId& claim,
                               const std::optional<std::vector<protocol::IntentId>>& only = std::nullopt) const;
  // POST /v0/agent/intents/claim; retrying. None when nothing is pending.
  HostResult<std::optional<protocol::IntentBatch>> take_intents() const;
  // POST /v0/agent/read; retrying.
  HostResult<protocol::AgentReadView> read(const std::vector<protocol::ObjectId>& detail) const;
  // POST /v0/agent/ops with a new batch id, the same in every try; retrying.
  HostResult<void> apply_ops(const std::vector<protocol::WorkspaceOp>& ops) const;
  // POST /v0/agent/commands; one try.
  HostResult<void> report_commands(const std::vector<protocol::RuntimeCommand>& commands) const;
  // POST /v0/agent/ask; one try.
  HostResult<protocol::AgentAskAccepted> ask(const protocol::AgentAsk& ask, const protocol::ObjectId& object,
                                             const std::optional<protocol::PlacementRequest>& placement) const;
  // POST /v0/agent/blobs; one try.
  HostResult<protocol::BlobRef> put_blob(const std::string& media_type, const protocol::BlobSource& source) const;
  // GET /v0/agent/ask/{object}/answer, asking the host to hold the request
  // for up to `wait` (whole milliseconds); one try on an agent of its own
  // that allows `wait` plus 5 s.
  HostResult<protocol::AgentAskAnswer> await_answer(const protocol::ObjectId& object,
                                                    std::chrono::nanoseconds wait) const;

  // The address `await_answer` asks, every value percent-encoded. It holds
  // the token: never log it.
  std::string answer_address(const protocol::ObjectId& object, std::chrono::milliseconds wait) const;

 private:
  // Posts `body` to `path` up to `tries` times and judges the answer as `T`.
  // With `batch`, a refusal of that batch as already recorded after a try
  // whose answer was lost means the host has it: success.
  template <class T>
  HostResult<T> post(std::string_view path, const std::string& body, unsigned tries,
                     const protocol::BatchId* batch) const;

  std::string base_;
  protocol::AdapterHello hello_;
  HttpAgent agent_;
  unsigned attempts_ = 1;
  Pause pause_;
};

namespace client {

// CORVANE_PROJECT when it is set, valid text and not empty.
std::optional<protocol::ProjectId> project_from_env();

// CORVANE_TOKEN when it is set and not empty: the host's access token as the
// agent-side processes (tool servers, hooks, the outbox) are given it. Read
// when a request is made, never stored.
std::optional<std::string> token_from_env();

// `text` percent-encoded for a query value or a path segment: every byte
// but letters, digits and "-._~".
std::string escaped(std::string_view text);

// The refusal an answer of status 400 or more stands for: the JSON member
// "error" when it is a string, else the trimmed body when not empty, else
// "http status: {}".
HostError refusal(std::uint16_t status, std::string_view body);

// Whether a refusal says that `batch` is already recorded: the host's answer
// to a batch it applied before.
bool already_recorded(const HostError& error, const protocol::BatchId& batch);

// An answer judged: a refusal for a status of 400 or more, else the body
// read as `T` (`json::Value` when any JSON will do) or `Undecodable`.
template <class T>
HostResult<T> answered(const Answer& answer) {
  if (answer.status >= 400) return std::unexpected(refusal(answer.status, answer.over_cap ? "" : answer.body));
  if (answer.over_cap) {
    return std::unexpected(HostError::Undecodable{"the answer is longer than " + std::to_string(answer_cap) + " bytes"});
  }
  auto value = json::from_text<T>(answer.body);
  if (!value) return std::unexpected(HostError::Undecodable{std::move(value.error().message)});
  return std::move(*value);
}

}  // namespace client
}  // namespace corvane::mcp_tools
