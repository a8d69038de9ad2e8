// How an MCP client learns to reach this host: the connection facts as JSON,
// and the same facts as a ready-made bundle to download. Both are open: the
// facts name an address and a program, never the host's token.
#include "corvane/host/connect.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/server/hub_routes.hpp"

namespace corvane::host::server {

namespace asio = boost::asio;

namespace {

Response connect_facts(const Hub& hub) { return Response::json(200, hub.connect().to_json()); }

Response connect_bundle(const Hub& hub) {
  auto bundle = hub.connect().bundle();
  if (!bundle) return ApiError{500, bundle_failure(bundle.error())}.response();
  Response response{.status = 200, .headers = {}, .body = std::move(*bundle)};
  response.set_header("content-type", "application/octet-stream");
  response.set_header("content-disposition", std::string(kBundleDisposition));
  return response;
}

}  // namespace

void add_connect_routes(Routes& routes, std::shared_ptr<Hub> hub) {
  routes.get("/v0/connect", [hub](Request&) -> asio::awaitable<Response> { co_return connect_facts(*hub); });
  routes.get("/v0/connect/bundle.mcpb",
             [hub](Request&) -> asio::awaitable<Response> { co_return connect_bundle(*hub); });
}

}  // namespace corvane::host::server
