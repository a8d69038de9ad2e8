// A project's history, one page at a time: never cached, and gzip-compressed
// when the client accepts it.
#include "api_kit.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/server/hub_routes.hpp"

namespace corvane::host::server {

namespace asio = boost::asio;
namespace rules = host_core::routes;

namespace {

asio::awaitable<Response> history(std::shared_ptr<Hub> hub, Request& request) {
  auto query = kit::Query::read(request);
  if (!query) co_return std::move(query.error());
  auto before = query->signed_number("before");
  if (!before) co_return std::move(before.error());
  auto after = query->signed_number("after");
  if (!after) co_return std::move(after.error());
  if (auto allowed = authorize(hub->config, request.headers, query->text("token")); !allowed) {
    co_return allowed.error().response();
  }
  const auto project = kit::project_param(request);
  if (!project) co_return std::move(project.error());
  std::expected<protocol::HistoryWindow, host_core::Refusal> page;
  {
    // The log is read inside the lock.
    auto host = co_await hub->lock_host();
    page = rules::history_read(*host, *project, *before, *after);
  }
  if (!page) co_return kit::refused(page.error());
  auto response = kit::answer(*page);
  response.set_header("cache-control", "no-store");
  co_return response;
}

}  // namespace

void add_history_routes(Routes& routes, std::shared_ptr<Hub> hub) {
  auto& route = routes.get("/v0/history/{project}", [hub](Request& request) -> asio::awaitable<Response> {
    co_return co_await history(hub, request);
  });
  route.compress = true;
}

}  // namespace corvane::host::server
