// What another host asks of this one when a project moves: take a run of its
// batches in, hand out the project's batches a page at a time, and let the
// project go. Every route asks for the host's token before it reads a body.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "api_kit.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/hub/moves.hpp"
#include "corvane/host/move_project.hpp"
#include "corvane/host/server/hub_routes.hpp"

namespace corvane::host::server {
namespace {

// The body of a depart request.
struct Departure {
  protocol::Place into;
};

}  // namespace
}  // namespace corvane::host::server

template <>
struct corvane::json::Record<corvane::host::server::Departure> {
  using T = corvane::host::server::Departure;
  static constexpr std::string_view name = "Departure";
  static constexpr auto members = Table{required("into", &T::into)};
};

namespace corvane::host::server {

namespace asio = boost::asio;

namespace {

// The token and the media type, checked before a run's body is read.
std::optional<Response> before_arrival(const Hub& hub, const Request& request) {
  if (auto allowed = authorize(hub.config, request.headers, std::nullopt); !allowed) return allowed.error().response();
  if (auto project = kit::project_param(request); !project) return std::move(project.error());
  if (const auto type = request.header("content-type"); !type || !json_content_type(*type)) {
    return Response::text(415, "the body must be JSON, sent as application/json\n");
  }
  return std::nullopt;
}

asio::awaitable<Response> arrive(std::shared_ptr<Hub> hub, Request& request) {
  auto arrival = json::from_text<protocol::ProjectArrival>(request.body, json::From::outside);
  if (!arrival) co_return unfit_body(arrival.error());
  const auto project = protocol::ProjectId(request.params.at("project"));  // checked before the body
  auto taken = co_await hub->moves().take_in(project, std::move(*arrival));
  if (!taken) co_return kit::refused(taken.error());
  co_return kit::answer(*taken);
}

// Where the last page handed out of each project ended, so that a far host
// that pages through a project in order reads its log once: a page that
// starts there is read from there, any other from the nearest mark before it
// (the log's start at worst).
class CarriedMarks {
 public:
  core::Store::CarriedMark from(const protocol::ProjectId& project, std::uint64_t after) {
    std::scoped_lock held(mutex_);
    auto found = marks_.find(project);
    if (found == marks_.end() || found->second.after > after) return {};
    return found->second;
  }
  void keep(const protocol::ProjectId& project, core::Store::CarriedMark mark) {
    std::scoped_lock held(mutex_);
    marks_.insert_or_assign(project, std::move(mark));
  }

 private:
  std::mutex mutex_;
  std::map<protocol::ProjectId, core::Store::CarriedMark> marks_;
};

asio::awaitable<Response> batches(std::shared_ptr<Hub> hub, std::shared_ptr<CarriedMarks> marks,
                                  Request& request) {
  auto query = kit::Query::read(request);
  if (!query) co_return std::move(query.error());
  auto after = query->unsigned_number("after");
  if (!after) co_return std::move(after.error());
  auto limit = query->unsigned_number("limit");
  if (!limit) co_return std::move(limit.error());
  if (auto allowed = authorize(hub->config, request.headers, std::nullopt); !allowed) {
    co_return allowed.error().response();
  }
  const auto project = kit::project_param(request);
  if (!project) co_return std::move(project.error());
  // No page is longer than the pages this host asks for itself.
  const auto wanted = std::min(limit->value_or(move_project::kPageSize), move_project::kPageSize);
  // The log's end is read inside the lock, the page outside it on the
  // blocking pool, through that end.
  core::StoreResult<core::Store::LogSource> source;
  {
    auto host = co_await hub->lock_host();
    source = host->log_source(*project);
  }
  if (!source) co_return kit::refused(source.error());
  const std::uint64_t skipped = after->value_or(0);
  auto read = [source = std::move(*source), from = marks->from(*project, skipped), skipped, wanted] {
    return core::Store::carried_in(source, from, skipped, wanted);
  };
  auto page = co_await async::run_blocking(hub->blocking, "the page of batches was not read", std::move(read));
  if (!page) co_return ApiError{500, page.error().message}.response();
  if (!*page) co_return kit::refused(page->error());
  marks->keep(*project, std::move((*page)->next));
  co_return kit::answer((*page)->page);
}

asio::awaitable<Response> depart(std::shared_ptr<Hub> hub, Request& request, Departure departure) {
  if (auto allowed = authorize(hub->config, request.headers, std::nullopt); !allowed) {
    co_return allowed.error().response();
  }
  const auto project = kit::project_param(request);
  if (!project) co_return std::move(project.error());
  auto left = co_await hub->moves().let_depart(*project, std::move(departure.into));
  if (!left) co_return kit::refused(left.error());
  co_return kit::ok();
}

}  // namespace

void add_move_routes(Routes& routes, std::shared_ptr<Hub> hub) {
  auto& arrival = routes.post(
      "/v0/projects/{project}/arrive",
      [hub](Request& request) -> asio::awaitable<Response> { co_return co_await arrive(hub, request); }, Body::raw);
  // A run is as long as the longest answer this host takes from a far host.
  arrival.body_limit = move_project::kAnswerLimit;
  arrival.before_body = [hub](const Request& request) { return before_arrival(*hub, request); };
  auto marks = std::make_shared<CarriedMarks>();
  routes.get("/v0/projects/{project}/batches", [hub, marks](Request& request) -> asio::awaitable<Response> {
    co_return co_await batches(hub, marks, request);
  }).token = Token::header;
  routes.post_json<Departure>("/v0/projects/{project}/depart",
                              [hub](Request& request, Departure departure) -> asio::awaitable<Response> {
                                co_return co_await depart(hub, request, std::move(departure));
                              }).token = Token::header;
}

}  // namespace corvane::host::server
