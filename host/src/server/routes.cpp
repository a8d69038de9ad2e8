/*
 * Holds what routes share: the table they are added to, header and query lookups, ready-made
 * responses, the token check and the signal that the host is stopping. A guarded request goes
 * through token_refusal, which picks the places a token may come from and leaves the comparison to
 * authorize; a failure becomes an ApiError and then a JSON response. Stopping lets many coroutines
 * wait for one request to stop, through state that they share with it.
 */
#include "corvane/host/server/routes.hpp"

#include <atomic>

#include "api_kit.hpp"
#include "corvane/async/detail/wait_room.hpp"

namespace corvane::host::server {

std::string_view method_name(Method method) {
  switch (method) {
    case Method::get: return "GET";
    case Method::head: return "HEAD";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::patch: return "PATCH";
    case Method::delete_: return "DELETE";
    case Method::options: return "OPTIONS";
    case Method::other: return "OTHER";
  }
  // Reached only by a value outside the enumeration.
  return "OTHER";
}

// Held by shared_ptr, so a waiting coroutine can keep it alive after its Stopping is gone.
struct Stopping::State {
  std::shared_ptr<async::detail::WaitRoom> room = std::make_shared<async::detail::WaitRoom>();
  std::atomic<bool> requested = false;  // written under room->mutex
};

Stopping::Stopping() : state_(std::make_shared<State>()) {}

// Coroutines still waiting are ended with operation_aborted instead of being left suspended.
Stopping::~Stopping() {
  async::detail::Woken aborted;
  {
    std::lock_guard lock(state_->room->mutex);
    aborted = state_->room->take_all();
  }
  // Resumed after the lock is released, as in request: a woken coroutine may run at once and need
  // the same mutex.
  aborted.resume(boost::asio::error::operation_aborted);
}

void Stopping::request() {
  async::detail::Woken woken;
  {
    std::lock_guard lock(state_->room->mutex);
    // The flag is set and the waiters are taken under one lock, so no waiter can join the room
    // between the two steps.
    state_->requested = true;
    woken = state_->room->take_all();
  }
  woken.resume();
}

bool Stopping::requested() const { return state_->requested; }

boost::asio::awaitable<void> Stopping::wait() {
  // A copy in the coroutine's own frame, since this object may be destroyed while the wait is
  // suspended.
  auto state = state_;
  // Named before the wait: g++ 12 destroys a capturing temporary in a co_await twice.
  std::function<bool()> ready = [state] { return state->requested.load(); };
  co_await state->room->wait(std::move(ready));
}

namespace {

// Names match without regard to ASCII case and the first match wins. The view points into the
// headers, so it lasts only while they stay unchanged.
std::optional<std::string_view> find(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const { return find(headers, name); }

// Returns only when the hook reports the connection closed. With no hook, or one that gives false,
// it never completes, so it has to be raced against other work.
boost::asio::awaitable<void> Request::client_leaves() const {
  if (client_leaving) {
    // Awaited apart from the condition: g++ 12's coroutine crashed with it inside.
    const bool closed = co_await client_leaving();
    if (closed) co_return;
  }
  // Nothing more will tell.
  co_await kit::never();
}

std::optional<std::string_view> Request::query_param(std::string_view name) const {
  const auto it = query_params.find(std::string(name));
  if (it == query_params.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string_view> Response::header(std::string_view name) const { return find(headers, name); }

// Replaces the first field of that name or appends one. Names are compared byte for byte here, so
// give them in the lower case that json and text use.
void Response::set_header(std::string name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// A file that cannot be opened gives null, without the reason.
std::shared_ptr<const BodyFile> BodyFile::open(const std::filesystem::path& path) {
  auto opened = file::ReadOnlyFile::open(path);
  if (!opened) return nullptr;
  return of(std::move(*opened));
}

std::shared_ptr<const BodyFile> BodyFile::of(file::ReadOnlyFile file) {
  return std::shared_ptr<const BodyFile>(new BodyFile(std::move(file)));
}

BodyFile::~BodyFile() = default;

Response Response::json(unsigned status, std::string body) {
  return Response{status, {{"content-type", "application/json"}}, std::move(body)};
}

Response Response::text(unsigned status, std::string body) {
  return Response{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body)};
}

Response Response::empty(unsigned status) { return Response{status, {}, {}}; }

// A NUL in a name makes the body unreadable (400); other errors mean that it does not fit the
// route (422).
Response unfit_body(const json::Error& error) {
  if (json::error::is_nul_in_name(error)) {
    return Response::text(400, "the body cannot be read: " + error.located() + "\n");
  }
  return Response::text(422, "the body does not fit this route: " + error.located() + "\n");
}

ApiError ApiError::of(std::string sentence, long status) {
  // The range is tested before the cast, so a negative status cannot turn into a huge unsigned
  // one: 404 is kept, while -1 and 1000 become 500.
  const unsigned kept = status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500;
  return ApiError{kept, std::move(sentence)};
}

ApiError ApiError::unauthorized() { return ApiError{401, "invalid or missing token"}; }

Response ApiError::response() const {
  std::string body = "{\"error\":";
  // The quoting escapes the sentence, so quotes or line breaks in it cannot break the JSON.
  json::append_quoted(body, sentence);
  body += "}";
  return Response::json(status, std::move(body));
}

// Any byte other than a tab or printable ASCII voids the whole header. The scheme must be spelled
// exactly "Bearer " and what follows its 7 characters is returned, possibly empty.
std::optional<std::string_view> bearer_value(std::string_view header) {
  for (char c : header) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  if (header.size() < 7 || !header.starts_with("Bearer ")) return std::nullopt;
  return header.substr(7);
}

std::expected<void, ApiError> authorize(const HostConfig& config, const Headers& headers,
                                        std::optional<std::string_view> presented) {
  // A host configured without a token lets every request through.
  if (!config.token) return {};
  std::optional<std::string_view> bearer;
  if (auto header = find(headers, "authorization")) bearer = bearer_value(*header);
  // Both are compared, whatever the first gives, so the time says nothing about either.
  const bool by_presented = presented && same_secret(*presented, *config.token);
  const bool by_bearer = bearer && same_secret(*bearer, *config.token);
  // One match is enough, so a wrong token in one place does not spoil a right one in the other.
  if (by_presented || by_bearer) return {};
  return std::unexpected(ApiError::unauthorized());
}

// The returned reference lets the caller finish the stored route, as add_move_routes does with
// body_limit and before_body.
Route& Routes::add(Route route) {
  routes_.push_back(std::move(route));
  return routes_.back();
}

Route& Routes::get(std::string pattern, Handler handler) {
  return add(Route{Method::get, std::move(pattern), std::move(handler)});
}

Route& Routes::post(std::string pattern, Handler handler, Body body) {
  return add(Route{Method::post, std::move(pattern), std::move(handler), body});
}

void Routes::mount(std::string prefix, Handler handler, Token token) {
  mounts_.push_back(Mount{std::move(prefix), std::move(handler), token});
}

Handler healthz(std::function<boost::asio::awaitable<std::vector<std::string>>()> projects) {
  // The captures live in the lambda and not in the coroutine's frame, so the handler must outlive
  // the requests it is answering. The same holds for mount_guarded.
  return [projects = std::move(projects)](Request&) -> boost::asio::awaitable<Response> {
    const auto ids = co_await projects();
    std::string body = "{\"protocol_version\":\"0\",\"projects\":[";
    // The comma goes before every id but the first, so no projects gives an empty array.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i != 0) body += ',';
      json::append_quoted(body, ids[i]);
    }
    body += "]}";
    co_return Response::json(200, std::move(body));
  };
}

// An empty result means go on. Token::header looks at the Authorization header alone; Token::query
// accepts that or the query's "token".
std::optional<Response> token_refusal(const HostConfig& config, const Request& request, Token where) {
  std::optional<std::string> presented;
  switch (where) {
    case Token::unchecked: return std::nullopt;
    case Token::header: break;
    case Token::query: {
      auto query = kit::Query::read(request);
      // A query that cannot be read is refused with its own error, before any token is compared.
      if (!query) return std::move(query.error());
      presented = query->text("token");
      break;
    }
  }
  if (auto allowed = authorize(config, request.headers, presented); !allowed) return allowed.error().response();
  return std::nullopt;
}

void mount_guarded(Routes& routes, std::string prefix, const HostConfig& config, Handler handler) {
  // The configuration is copied, so later changes to the caller's do not reach this guard. The
  // wrapped handler runs only once the token is accepted.
  auto guarded = [config, handler = std::move(handler)](Request& request) -> boost::asio::awaitable<Response> {
    if (auto refusal = token_refusal(config, request, Token::query)) co_return std::move(*refusal);
    co_return co_await handler(request);
  };
  routes.mount(std::move(prefix), std::move(guarded), Token::query);
}

}  // namespace corvane::host::server
