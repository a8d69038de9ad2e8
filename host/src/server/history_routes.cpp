// A project's history, one page at a time: never cached, and gzip-compressed
// when the client accepts it.
#include "api_kit.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/server/hub_routes.hpp"

namespace corvane::host::server {

namespace asio = boost::asio;
namespace rules = host_core::rules;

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
  std::expected<core::Store::LogSource, host_core::Refusal> source;
  {
    // The log's end is read inside the lock, the page itself outside it on
    // the blocking pool, through that end: a page of thousands of events
    // holds no other request up.
    auto host = co_await hub->lock_host();
    source = rules::history_source(*host, *project, *before, *after);
  }
  if (!source) co_return kit::refused(source.error());
  auto read = [source = std::move(*source), before = *before, after = *after] {
    return rules::history_read_in(source, before, after);
  };
  auto page = co_await async::run_blocking(hub->blocking, "the history page was not read", std::move(read));
  if (!page) co_return ApiError{500, page.error().message}.response();
  if (!*page) co_return kit::refused(page->error());
  auto response = kit::answer(**page);
  response.set_header("cache-control", "no-store");
  co_return response;
}

}  // namespace

void add_history_routes(Routes& routes, std::shared_ptr<Hub> hub) {
  auto& route = routes.get("/v0/history/{project}", [hub](Request& request) -> asio::awaitable<Response> {
    co_return co_await history(hub, request);
  });
  route.compress = true;
  route.token = Token::query;
}

}  // namespace corvane::host::server
