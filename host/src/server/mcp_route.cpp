#include <boost/asio/experimental/awaitable_operators.hpp>

#include "corvane/adapter_mcp/http.hpp"
#include "corvane/async/frames.hpp"
#include "corvane/host/server/hub_routes.hpp"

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

asio::awaitable<Response> answer(std::shared_ptr<adapter_mcp::http::Endpoint> endpoint, Request& request) {
  // The endpoint answers at its root alone.
  if (request.path != "/") co_return Response::empty(404);
  adapter_mcp::http::Request asked{std::string(method_name(request.method)), request.headers,
                                   std::move(request.body)};
  auto reply = co_await endpoint->handle(std::move(asked));
  Response response{reply.status, std::move(reply.headers), std::move(reply.body), nullptr, nullptr};
  if (reply.stream) {
    response.stream = [stream = std::move(reply.stream), stopping = request.stopping](SendPiece send) {
      return until_stopping(stream, stopping, std::move(send));
    };
  }
  co_return response;
}
CORVANE_COROUTINE_FRAMES_END

}  // namespace

void add_mcp_endpoint(Routes& routes, const HostConfig& config) {
  auto endpoint = adapter_mcp::http::router(config.host_url, config.token);
  mount_guarded(routes, "/mcp", config, [endpoint](Request& request) { return answer(endpoint, request); });
}

}  // namespace corvane::host::server
