// The folder routes: a file's view by path or by its card, a file search, a
// directory listing and a folder's git word, of this computer or of a plugged
// one. Machine work runs on the blocking pool and never fails a request for
// transport reasons: a machine that does not answer gives an empty search, a
// `not_found` view, no git word, or a listing error.
#include <algorithm>

#include "api_kit.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/server/hub_routes.hpp"

namespace corvane::host::server {

namespace asio = boost::asio;
using host_core::Machine;
namespace rules = host_core::routes;

namespace {

// The search limit when none is given, and the most any request gets.
constexpr std::uint64_t kDefaultMatches = 20;
constexpr std::uint64_t kMostMatches = 200;

protocol::FileView unread_view() { return protocol::FileView{.status = protocol::FileStatus::not_found}; }

// The machine a query names, or the refusal of a name that is not one.
std::expected<std::shared_ptr<Machine>, Response> machine_named(const Hub& hub, const kit::Query& query) {
  std::optional<protocol::MachineId> id;
  if (auto text = query.text("machine")) id = protocol::MachineId(*text);
  auto machine = hub.machine_of(id);
  if (!machine) return std::unexpected(kit::refused(rules::machine_refusal(host_core::MachineError{machine.error()})));
  return std::move(*machine);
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
  auto machine = machine_named(*hub, *query);
  if (!machine) co_return std::move(machine.error());
  auto job = [machine = *machine, path = *path] { return machine->view_at(path); };
  auto view = co_await async::run_blocking(hub->blocking, "the file view did not finish", std::move(job));
  co_return kit::answer(view ? std::move(*view) : unread_view());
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
  auto machine = machine_named(*hub, *query);
  if (!machine) co_return std::move(machine.error());
  auto job = [machine = *machine, folder = *folder, q = query->text("q").value_or(""), wanted] {
    return machine->find_files(folder, q, wanted);
  };
  auto paths = co_await async::run_blocking(hub->blocking, "the file search did not finish", std::move(job));
  co_return kit::answer(protocol::FileMatches{.folder = *folder, .paths = paths ? std::move(*paths) : std::vector<std::string>{}});
}

asio::awaitable<Response> file_view(std::shared_ptr<Hub> hub, Request& request) {
  if (auto allowed = admitted(*hub, request); !allowed) co_return std::move(allowed.error());
  const auto object = protocol::ObjectId(request.params.at("object"));
  const auto not_a_file = ApiError{404, object.text() + " is not a file object"}.response();
  std::optional<protocol::FileContent> card;
  {
    auto host = co_await hub->lock_host();
    for (auto& [id, file] : host->file_records()) {
      if (id == object) {
        card = std::move(file);
        break;
      }
    }
  }
  if (!card) co_return not_a_file;
  auto machine = hub->machine_of(card->machine);
  if (!machine) co_return kit::refused(rules::machine_refusal(host_core::MachineError{machine.error()}));
  auto job = [machine = *machine, file = *card] { return machine->view(file); };
  auto view = co_await async::run_blocking(hub->blocking, "the file view did not finish", std::move(job));
  if (!view) co_return not_a_file;
  hub->files.note_served(object, view->hash);
  co_return kit::answer(*view);
}

asio::awaitable<Response> list_directory(std::shared_ptr<Hub> hub, Request& request) {
  auto allowed = admitted(*hub, request);
  if (!allowed) co_return std::move(allowed.error());
  auto machine = machine_named(*hub, *allowed);
  if (!machine) co_return std::move(machine.error());
  const auto path = allowed->text("path");
  auto job = [machine = *machine, path] { return machine->list_directory(path); };
  auto listing = co_await async::run_blocking(hub->blocking, "the listing did not finish", std::move(job));
  if (!listing) {
    const protocol::ListError failed{protocol::ListError::Kind::unreadable, path.value_or("the home directory"),
                                     std::make_error_code(std::errc::timed_out)};
    co_return kit::refused(rules::machine_refusal(host_core::MachineError{failed}));
  }
  if (!*listing) co_return kit::refused(rules::machine_refusal(host_core::MachineError{listing->error()}));
  co_return kit::answer(**listing);
}

asio::awaitable<Response> git_word(std::shared_ptr<Hub> hub, Request& request) {
  auto query = kit::Query::read(request);
  if (!query) co_return std::move(query.error());
  auto folder = query->required("path");
  if (!folder) co_return std::move(folder.error());
  if (auto refusal = refused_token(*hub, request, *query)) co_return std::move(*refusal);
  auto machine = machine_named(*hub, *query);
  if (!machine) co_return std::move(machine.error());
  auto job = [machine = *machine, folder = *folder] { return machine->git_word(folder); };
  auto word = co_await async::run_blocking(hub->blocking, "the git lookup did not finish", std::move(job));
  if (!word) co_return Response::json(200, "null");
  hub->files.note_git((*machine)->id(), *folder, *word);
  if (!*word) co_return Response::json(200, "null");
  co_return kit::answer(**word);
}

}  // namespace

void add_file_routes(Routes& routes, std::shared_ptr<Hub> hub) {
  const auto route = [&](std::string pattern, asio::awaitable<Response> (*handler)(std::shared_ptr<Hub>, Request&)) {
    routes.get(std::move(pattern), [hub, handler](Request& request) -> asio::awaitable<Response> {
      co_return co_await handler(hub, request);
    });
  };
  // Before /v0/files/{object}, which would take "view" and "find" as ids.
  route("/v0/files/view", &file_view_at);
  route("/v0/files/find", &find_files);
  route("/v0/files/{object}", &file_view);
  route("/v0/dirs", &list_directory);
  route("/v0/git", &git_word);
}

}  // namespace corvane::host::server
