// The folder routes: a file's view by path or by its card, a file search, a
// directory listing and a folder's git word, of this computer or of a plugged
// one, each through the hub's folder view of the same name. Machine work runs
// on the blocking pool (a plugged computer's is awaited, holding no thread)
// and never fails a request for transport reasons: a
// machine that does not answer gives an empty search, a `not_found` view, no
// git word, or a listing error. The views served are kept as blobs.
#include <algorithm>

#include "api_kit.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/hub/folder_views.hpp"
#include "corvane/host/server/hub_routes.hpp"

namespace corvane::host::server {

namespace asio = boost::asio;
namespace rules = host_core::rules;

namespace {

// The search limit when none is given, and the most any request gets.
constexpr std::uint64_t kDefaultMatches = 20;
constexpr std::uint64_t kMostMatches = 200;

// The machine a query names; none means this computer.
std::optional<protocol::MachineId> machine_named(const kit::Query& query) {
  if (auto text = query.text("machine")) return protocol::MachineId(*text);
  return std::nullopt;
}

Response machine_refused(const host_core::MachineError& error) {
  return kit::refused(rules::machine_refusal(error));
}

// The token check with the query's `token`; its refusal, or none.
std::optional<Response> refused_token(const Hub& hub, const Request& request, const kit::Query& query) {
  if (auto allowed = authorize(hub.config, request.headers, query.text("token")); !allowed) {
    return allowed.error().response();
  }
  return std::nullopt;
}

// The query read and the token checked; the first failure's answer otherwise.
std::expected<kit::Query, Response> admitted(const Hub& hub, const Request& request) {
  auto query = kit::Query::read(request);
  if (!query) return query;
  if (auto refusal = refused_token(hub, request, *query)) return std::unexpected(std::move(*refusal));
  return query;
}

asio::awaitable<Response> file_view_at(std::shared_ptr<Hub> hub, Request& request) {
  auto query = kit::Query::read(request);
  if (!query) co_return std::move(query.error());
  auto path = query->required("path");
  if (!path) co_return std::move(path.error());
  if (auto refusal = refused_token(*hub, request, *query)) co_return std::move(*refusal);
  auto machine = machine_named(*query);
  auto view = co_await hub->folder_views().file_view_at(std::move(machine), std::move(*path));
  if (!view) co_return machine_refused(view.error());
  co_return kit::answer_view(std::move(*view));
}

asio::awaitable<Response> find_files(std::shared_ptr<Hub> hub, Request& request) {
  auto query = kit::Query::read(request);
  if (!query) co_return std::move(query.error());
  auto folder = query->required("folder");
  if (!folder) co_return std::move(folder.error());
  auto limit = query->unsigned_number("limit");
  if (!limit) co_return std::move(limit.error());
  if (auto refusal = refused_token(*hub, request, *query)) co_return std::move(*refusal);
  const std::uint64_t asked = limit->value_or(kDefaultMatches);
  const std::size_t wanted = asked == 0 ? 1 : std::min(asked, kMostMatches);
  auto machine = machine_named(*query);
  auto q = query->text("q").value_or("");
  auto paths = co_await hub->folder_views().find_files(std::move(machine), *folder, std::move(q), wanted);
  if (!paths) co_return machine_refused(paths.error());
  co_return kit::answer(protocol::FileMatches{.folder = std::move(*folder), .paths = std::move(*paths)});
}

asio::awaitable<Response> file_view(std::shared_ptr<Hub> hub, Request& request) {
  if (auto allowed = admitted(*hub, request); !allowed) co_return std::move(allowed.error());
  auto object = protocol::ObjectId(request.params.at("object"));
  auto not_a_file = ApiError{404, object.text() + " is not a file object"}.response();
  auto view = co_await hub->folder_views().file_view(std::move(object));
  if (!view) co_return machine_refused(view.error());
  if (!*view) co_return not_a_file;
  co_return kit::answer_view(std::move(**view));
}

asio::awaitable<Response> list_directory(std::shared_ptr<Hub> hub, Request& request) {
  auto query = admitted(*hub, request);
  if (!query) co_return std::move(query.error());
  auto machine = machine_named(*query);
  auto path = query->text("path");
  auto listing = co_await hub->folder_views().list_directory(std::move(machine), std::move(path));
  if (!listing) co_return machine_refused(listing.error());
  co_return kit::answer(*listing);
}

asio::awaitable<Response> git_word(std::shared_ptr<Hub> hub, Request& request) {
  auto query = kit::Query::read(request);
  if (!query) co_return std::move(query.error());
  auto folder = query->required("path");
  if (!folder) co_return std::move(folder.error());
  if (auto refusal = refused_token(*hub, request, *query)) co_return std::move(*refusal);
  auto machine = machine_named(*query);
  auto word = co_await hub->folder_views().git_word(std::move(machine), std::move(*folder));
  if (!word) co_return machine_refused(word.error());
  if (!*word) co_return Response::json(200, "null");
  co_return kit::answer(**word);
}

}  // namespace

void add_file_routes(Routes& routes, std::shared_ptr<Hub> hub) {
  const auto route = [&](std::string pattern, asio::awaitable<Response> (*handler)(std::shared_ptr<Hub>, Request&)) {
    routes.get(std::move(pattern), [hub, handler](Request& request) -> asio::awaitable<Response> {
      co_return co_await handler(hub, request);
    }).token = Token::query;
  };
  // Before /v0/files/{object}, which would take "view" and "find" as ids.
  route("/v0/files/view", &file_view_at);
  route("/v0/files/find", &find_files);
  route("/v0/files/{object}", &file_view);
  route("/v0/dirs", &list_directory);
  route("/v0/git", &git_word);
}

}  // namespace corvane::host::server
