// The Streamable HTTP endpoint the host mounts at /mcp: stateful MCP
// sessions, each with its own `McpServer` whose speaker and author is a
// `Caller`, and one client identity per session, so that the host hears each
// HTTP client's session start at its "initialize" and its end when the client
// deletes the session or leaves it quiet for 300 s.
//
// Requests and answers are plain values: the host carries the bytes and
// applies its origin policy and its token before a request gets here.
// Blocking work (every tool call, the session start and end) runs on the
// endpoint's own blocking pool, never on the caller's event loop; a tool
// call's wait for the person is awaited by the settings' `await_answer`
// between two pieces of it, holding no thread, or else waits on the pool,
// which is sized above the waits a tool call can make. `handle` may run on
// any number of threads at once.
//
// A POST of requests is answered with one JSON body (application/json),
// a batch (of at most the settings' `batch_limit` messages, or it is
// refused whole) with the array of its answers, which stops growing at the
// settings' `batch_answer_limit` (the requests after it are refused); a
// GET opens the session's event stream, which carries a keep-alive comment
// every 15 s and nothing else, since this server sends the client no
// requests or notifications of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/adapter_mcp/identity.hpp"
#include "corvane/adapter_mcp/surface.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/jsonrpc/answers.hpp"
#include "corvane/jsonrpc/message.hpp"
#include "corvane/mcp_tools/reach.hpp"
#include "corvane/protocol/agent_api.hpp"
#include "corvane/protocol/ids.hpp"

namespace corvane::adapter_mcp::http {

// The header that names a session, and the one that names the version.
inline constexpr std::string_view session_header = "mcp-session-id";
inline constexpr std::string_view version_header = "mcp-protocol-version";

using Headers = std::vector<std::pair<std::string, std::string>>;  // names in lower case

// Completes once something has ended: the host stopping, for example.
using Ended = std::function<boost::asio::awaitable<void>()>;

struct Request {
  std::string method;  // "GET", "POST", "DELETE", ...
  Headers headers;
  std::string body;
  // Completes when the host stops: a tool call's wait for the person's
  // answer ends with it. Empty: never.
  Ended stopping;

  std::optional<std::string_view> header(std::string_view name) const;
};

// Hands one piece of an event stream to the client; false once it is gone.
using Send = std::function<boost::asio::awaitable<bool>(std::string)>;

struct Reply {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // An event stream: sent after the headers, piece by piece, until it
  // returns. Empty for an ordinary answer.
  std::function<boost::asio::awaitable<void>(Send)> stream;

  std::optional<std::string_view> header(std::string_view name) const;
};

using AwaitAnswer = std::function<boost::asio::awaitable<mcp_tools::HostResult<protocol::AgentAskAnswer>>(
    mcp_tools::Speaking speaking, protocol::ObjectId question, std::chrono::milliseconds wait, Ended stopping)>;

struct Settings {
  // A session in which no message passed for this long is closed.
  std::chrono::milliseconds quiet{300'000};
  // The pause between two keep-alives of an event stream.
  std::chrono::milliseconds keep_alive{15'000};
  std::size_t body_limit = 4'194'304;
  // The bytes one batch's answers may reach. A request of a batch that
  // comes after the answers reached it is not run and is answered with
  // `jsonrpc::batch_refusal`, so a body of many small requests cannot make
  // an answer hundreds of times its size.
  std::size_t batch_answer_limit = jsonrpc::default_answer_limit;
  // The messages one batch may hold; a batch of more is answered with one
  // invalid-request error and none of it is run or even laid out whole.
  std::size_t batch_limit = jsonrpc::default_batch_limit;
  // Threads for tool calls: above the questions that may wait at once on
  // the pool (none wait there with `await_answer`).
  std::size_t blocking_threads = 256;
  // The clock of the quiet limit and the keep-alives; the steady clock when
  // null. Must outlive the endpoint.
  async::Clock* clock = nullptr;
  // Sleeps between the retries of the identities' host calls; the client's
  // own sleep when empty.
  mcp_tools::HostClient::Pause pause;
  // How every session's tools reach the host; HTTP to the host's URL when
  // null. Shared by the sessions, so safe from several threads.
  std::shared_ptr<const mcp_tools::Reach> reach;
  // How a tool call's wait for the person's answer is awaited without a
  // thread: it gives what `Reach::await_answer` would for who speaks, the
  // question and the wait, and ends early with the request's `stopping`.
  // Empty: the tools' reach waits, on the blocking pool.
  AwaitAnswer await_answer;
};

// Whether a header value holds only visible ASCII and tabs.
bool visible(std::string_view value);

// Whether a list of media types (an "accept" value) names `type`, given in
// lower case, whatever the case of the list and the parameters of its items.
bool accepts(std::optional<std::string_view> accept, std::string_view type);

// The media type a "content-type" value names: in lower case, its
// parameters and the white space before them left out.
std::string media_type(std::string_view content_type);

// A random version-4 UUID in its hyphenated lower-case form.
std::string new_session_id();

// Whether `session` is the agent session of one of an endpoint's sessions:
// "ses_mcp_" and an id of `new_session_id`'s form (a stdio server's session
// has 16 hexadecimal digits there instead). Such a session lives no longer
// than the process that serves the endpoint.
bool endpoint_session(std::string_view session);

class Endpoint {
 public:
  // Tools and identities reach the host at `host_url`, with `token` in every
  // request when the host has one.
  Endpoint(std::string host_url, std::optional<std::string> token, Settings settings = {});
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // One request at the endpoint's root; the answer is final.
  boost::asio::awaitable<Reply> handle(Request request);

  // The identity of a live session, or none.
  std::shared_ptr<Identity> identity(std::string_view id) const;
  // The live sessions.
  std::size_t sessions() const;
  // The event streams running, of every session.
  std::size_t streams() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The endpoint the host mounts, over the host's URL and access token.
std::shared_ptr<Endpoint> router(std::string host_url, std::optional<std::string> token);

}  // namespace corvane::adapter_mcp::http
