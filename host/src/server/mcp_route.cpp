#include <boost/asio/experimental/awaitable_operators.hpp>

#include "answer_wait.hpp"
#include "corvane/adapter_mcp/http.hpp"
#include "corvane/async/frames.hpp"
#include "corvane/host/server/hub_routes.hpp"
#include "corvane/host_core/agent_rules.hpp"
#include "corvane/mcp_tools/client.hpp"

namespace corvane::host::server {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// An event stream ends when the host stops, whatever the endpoint does.
CORVANE_COROUTINE_FRAMES_BEGIN
asio::awaitable<void> until_stopping(std::function<asio::awaitable<void>(SendPiece)> stream,
                                     std::shared_ptr<Stopping> stopping, SendPiece send) {
  if (!stopping) {
    co_await stream(std::move(send));
    co_return;
  }
  co_await (stream(std::move(send)) || stopping->wait());
}

// A tool call's wait for the person's answer, as the answer long poll waits
// for the tools' own client (the session counted as asking, the project the
// tools name), but inside the host: it holds no thread and no connection.
asio::awaitable<mcp_tools::HostResult<protocol::AgentAskAnswer>> wait_here(std::shared_ptr<Hub> hub,
                                                                           mcp_tools::Speaking speaking,
                                                                           protocol::ObjectId question,
                                                                           std::chrono::milliseconds wait,
                                                                           adapter_mcp::http::Ended stopping) {
  const auto refused = [](std::string sentence, unsigned status) {
    return std::unexpected(mcp_tools::HostError::Refused{std::move(sentence), static_cast<std::uint16_t>(status)});
  };
  // The tools' requests name the project the host's own environment names.
  const auto project = mcp_tools::client::project_from_env();
  if (project) {
    if (auto refusal = host_core::rules::project_id_refusal(*project)) {
      co_return refused(std::move(refusal->message), refusal->status);
    }
  }
  // Made before it is awaited: g++ 12 destroys twice an aggregate (the ends)
  // that lives across a co_await.
  std::optional<protocol::SessionId> session(protocol::SessionId(std::move(speaking.session)));
  auto waiting = wait_for_answer(std::move(hub), std::move(question), project, std::move(session), wait,
                                 WaitEnds{std::move(stopping), {}});
  auto answer = co_await std::move(waiting);
  if (!answer) co_return refused(std::move(answer.error().sentence), answer.error().status);
  co_return std::move(*answer);
}

asio::awaitable<Response> answer(std::shared_ptr<adapter_mcp::http::Endpoint> endpoint, Request& request) {
  // The endpoint answers at its root alone.
  if (request.path != "/") co_return Response::empty(404);
  adapter_mcp::http::Request asked{std::string(method_name(request.method)), request.headers,
                                   std::move(request.body), {}};
  if (request.stopping) asked.stopping = [stopping = request.stopping] { return stopping->wait(); };
  auto reply = co_await endpoint->handle(std::move(asked));
  Response response{reply.status, std::move(reply.headers), std::move(reply.body)};
  if (reply.stream) {
    response.stream = [stream = std::move(reply.stream), stopping = request.stopping](SendPiece send) {
      return until_stopping(stream, stopping, std::move(send));
    };
  }
  co_return response;
}
CORVANE_COROUTINE_FRAMES_END

}  // namespace

void add_mcp_endpoint(Routes& routes, const HostConfig& config, std::shared_ptr<Hub> hub) {
  adapter_mcp::http::Settings settings;
  settings.await_answer = [hub](mcp_tools::Speaking speaking, protocol::ObjectId question,
                                std::chrono::milliseconds wait, adapter_mcp::http::Ended stopping) {
    return wait_here(hub, std::move(speaking), std::move(question), wait, std::move(stopping));
  };
  auto endpoint = std::make_shared<adapter_mcp::http::Endpoint>(config.host_url, config.token, std::move(settings));
  mount_guarded(routes, "/mcp", config, [endpoint](Request& request) { return answer(endpoint, request); });
}

}  // namespace corvane::host::server
