// The host's HTTP interface as plain data: requests, responses, the error
// answer `ApiError`, `authorize`, and the route table that the parts of the
// host fill in (each adds its handlers; the serving loop dispatches to them).
//
// Before a handler runs the server has already applied the origin policy,
// matched the route, read the query and path parameters (400 when unreadable)
// and, on routes that take JSON, read the body: over the route's limit 413,
// a content type that is not JSON 415. A typed JSON route then reads the
// text where it stands, straight into its type: text that is not JSON 400, a
// body of the wrong shape 422, still before its handler. These answers are
// plain text and come before `authorize`. Where a route's token travels in
// a header or the query (`Token`), a request that carries a body has its
// token checked before the body is read.
//
// No Beast here: upgraded connections are handed over as `Upgrade`, which only
// the files that speak WebSocket see (routes_upgrade.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/file/read.hpp"
#include "corvane/host/config.hpp"
#include "corvane/json/json.hpp"

namespace corvane::host::server {

// The limit of a JSON body.
inline constexpr std::size_t kJsonBodyLimit = 2'097'152;
// The limit of any other body, and of one WebSocket message.
inline constexpr std::size_t kMessageLimit = 16 * 1024 * 1024;

enum class Method { get, head, post, put, patch, delete_, options, other };

// The method as HTTP writes it ("OTHER" for one the routes do not know).
std::string_view method_name(Method method);

// Set once when the host begins to stop; long waits race against it so that
// no open request holds the stop up.
class Stopping {
 public:
  Stopping();
  ~Stopping();
  Stopping(const Stopping&) = delete;
  Stopping& operator=(const Stopping&) = delete;

  void request();
  bool requested() const;
  // Completes once `request` has been called (at once if it has).
  boost::asio::awaitable<void> wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;  // names in lower case

struct Request {
  Method method = Method::get;
  std::string path;  // as received, still percent-encoded, without the query
  std::string query;  // as received
  Headers headers;
  std::map<std::string, std::string> params;  // path parameters, decoded
  std::map<std::string, std::string> query_params;  // decoded; the last of a repeated key wins
  std::string body;
  std::shared_ptr<Stopping> stopping;
  // Waits until the connection tells whether the client closed its side: true
  // once it did, false when it sent more first (a next request), after which
  // nothing more can be told. Awaited on the connection's executor while the
  // handler runs; cancellable. Set by the server (a request built elsewhere
  // leaves it empty: the client is taken to be there).
  std::function<boost::asio::awaitable<bool>()> client_leaving;

  std::optional<std::string_view> header(std::string_view name) const;
  std::optional<std::string_view> query_param(std::string_view name) const;
  // Completes once the client is known to have closed its side of the
  // connection; never, when the server cannot tell or the client sent more
  // after the request.
  boost::asio::awaitable<void> client_leaves() const;
};

// A file answered as a response's body, sent by the server after the headers
// as `Response::file_read` says, never held in memory whole. Owns its open
// descriptor, closed when the last response that holds it is gone. Not
// copyable; safe to share once opened.
class BodyFile {
 public:
  // Opens a regular file for reading, never waiting in the open; none when
  // it cannot be opened or is not a regular file.
  static std::shared_ptr<const BodyFile> open(const std::filesystem::path& path);
  // Takes over a regular file already open.
  static std::shared_ptr<const BodyFile> of(file::ReadOnlyFile file);

  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  int descriptor() const { return file_.descriptor(); }
  // The length at opening: the bytes the answer declares and sends.
  std::uint64_t size() const { return file_.length(); }
  // Reads up to `size` bytes at `offset` into `into`, fewer only at the end
  // of the file; false on a read error. Blocks: for the blocking pool.
  bool read_at(std::uint64_t offset, char* into, std::size_t size, std::size_t& got) const {
    return file_.read_at(offset, into, size, got);
  }

 private:
  explicit BodyFile(file::ReadOnlyFile file) : file_(std::move(file)) {}
  file::ReadOnlyFile file_;
};

// How the server sends a `BodyFile`: either way the kernel copies it to the
// connection straight from the page cache, so none of it stands in the
// host's memory; each copy is made on the connection's own event loop
// (`kernel`, for the host's own files on its data directory's disk) or on
// the server's blocking pool (`kernel_on_pool`), for a file on whatever file
// system a person chose, whose reads may wait long and must never hold up an
// event loop.
enum class FileRead { kernel, kernel_on_pool };

// Hands one piece of a streamed body to the client; false once it is gone.
using SendPiece = std::function<boost::asio::awaitable<bool>(std::string)>;

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this file's bytes, read as `file_read` says, and
  // `body` stays empty.
  std::shared_ptr<const BodyFile> file;
  FileRead file_read = FileRead::kernel;
  // When set, the body is made while it is sent (an event stream): after the
  // headers, in chunks, each piece this function hands to its `SendPiece`,
  // until it returns; then the connection closes. `body` stays empty.
  std::function<boost::asio::awaitable<void>(SendPiece)> stream;

  std::optional<std::string_view> header(std::string_view name) const;
  void set_header(std::string name, std::string value);

  static Response json(unsigned status, std::string body);
  static Response text(unsigned status, std::string body);
  static Response empty(unsigned status);
};

// The error answer of every handler: {"error": sentence} with the status.
struct ApiError {
  unsigned status = 500;
  std::string sentence;

  // A refusal's status stays when it lies in 100..=999, else it becomes 500.
  static ApiError of(std::string sentence, long status);
  static ApiError unauthorized();  // 401 "invalid or missing token"
  Response response() const;
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// Passes when the host has no token, or when `presented` or the bearer value of
// the authorization header equals it; otherwise 401.
std::expected<void, ApiError> authorize(const HostConfig& config, const Headers& headers,
                                        std::optional<std::string_view> presented);

// The bearer value of an authorization header: "Bearer " (exactly) then the value,
// untrimmed, when every byte is a tab or visible ASCII or a space.
std::optional<std::string_view> bearer_value(std::string_view header);

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

struct Upgrade;  // routes_upgrade.hpp
using UpgradeHandler = std::function<boost::asio::awaitable<void>(Upgrade&)>;

// What a route reads of the body: nothing (a body is read and dropped), JSON up to
// 2 MiB (the route reads the text, as `post_json` does), or raw bytes up to the
// route's own limit.
enum class Body { none, json, raw };

// Where a guarded route's caller presents the token besides the
// authorization header, as far as the server must know it before the body:
// a request to a `header` or `query` route that carries a body is answered
// (`token_refusal`) before any of the body is read when the token is wrong,
// so a caller without it never has a body held.
enum class Token {
  unchecked,  // the route is open, or the token travels inside the body: its handler decides
  header,     // the authorization header alone
  query,      // the authorization header or the query's `token`
};

struct Route {
  Method method = Method::get;
  std::string pattern;  // "/v0/files/{object}": a "{name}" segment is a parameter
  Handler handler;
  Body body = Body::none;
  bool compress = false;  // gzip the answer when the client accepts it
  std::size_t body_limit = kMessageLimit;  // for `Body::none` and `Body::raw`
  UpgradeHandler upgrade;  // for upgrade routes; `handler` answers a plain request
  // Runs once the query is read and before the body's size is checked or the
  // body read: an answer here is final. Empty: nothing to check.
  std::function<std::optional<Response>(const Request&)> before_body;
  // The answer to a body over `body_limit`, or one that could not be read
  // whole; the server's own plain text when empty.
  std::function<Response()> too_large;
  // Where the token travels (see `Token`).
  Token token = Token::unchecked;
};

// Every method on `prefix` and below, with the prefix taken off the path.
struct Mount {
  std::string prefix;
  Handler handler;
  Token token = Token::unchecked;
};

// The answer to a body that could not be read as its type: 400 when it names
// a path or an id with a NUL in it, 422 when it is of another shape.
Response unfit_body(const json::Error& error);

// The request's JSON body as `T`, read where it stands in this thread's scratch
// document (no tree of values in between), as a buffered reading of a text
// from outside; the plain 400 or 422 answer otherwise.
template <class T>
std::expected<T, Response> read_body_as(Request& request) {
  json::ScratchDocument doc;
  auto root = json::parse_in_place(request.body, *doc);
  if (!root) return std::unexpected(Response::text(400, "the body is not JSON: " + root.error().message + "\n"));
  auto body = json::from_node<T>(*root, json::From::outside);
  if (!body) return std::unexpected(unfit_body(body.error()));
  return std::move(*body);
}

// The route table. Routes are tried in the order added; a GET route also answers HEAD.
class Routes {
 public:
  Route& add(Route route);
  Route& get(std::string pattern, Handler handler);
  Route& post(std::string pattern, Handler handler, Body body = Body::json);
  // A POST route whose JSON body must read as `T`: otherwise 400 (not JSON) or
  // 422 (not a `T`) before `handler`.
  template <class T>
  Route& post_json(std::string pattern, std::function<boost::asio::awaitable<Response>(Request&, T)> handler) {
    auto typed = [handler = std::move(handler)](Request& request) -> boost::asio::awaitable<Response> {
      auto body = read_body_as<T>(request);
      if (!body) co_return std::move(body.error());
      co_return co_await handler(request, std::move(*body));
    };
    return post(std::move(pattern), std::move(typed), Body::json);
  }
  // Every method on `prefix` and below goes to `handler`, with the prefix taken off the path.
  void mount(std::string prefix, Handler handler, Token token = Token::unchecked);

  const std::vector<Route>& routes() const { return routes_; }
  const std::vector<Mount>& mounts() const { return mounts_; }

 private:
  std::vector<Route> routes_;
  std::vector<Mount> mounts_;
};

// Whether a content type names JSON: application/json or application/*+json,
// parameters aside, in any case.
bool json_content_type(std::string_view value);

// GET /healthz over a list of the host's projects, asked afresh for each request.
Handler healthz(std::function<boost::asio::awaitable<std::vector<std::string>>()> projects);

// The check of a route whose token travels as `where` says: for `query`, the
// query read strictly (a key named twice, or one that cannot be read, is
// 400) and then `authorize` with its `token`; for `header`, `authorize` with
// the header alone; nothing to check for `unchecked`. The answer when the
// request may not go on, else nothing.
std::optional<Response> token_refusal(const HostConfig& config, const Request& request, Token where);

// Mounts `handler` at `prefix` (as /mcp is) behind the host's token: the
// caller presents it as a bearer or in the query's `token` (`Token::query`),
// checked before the handler runs and before any body is read.
void mount_guarded(Routes& routes, std::string prefix, const HostConfig& config, Handler handler);

}  // namespace corvane::host::server
