#include "corvane/host/server/serve.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <expected>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/system_error.hpp>

#include "corvane/async/blocking.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/async/detach.hpp"
#include "corvane/async/limits.hpp"
#include "corvane/async/notify.hpp"
#include "corvane/file/beneath.hpp"
#include "corvane/file/descriptor.hpp"
#include "corvane/host/server/policy.hpp"
#include "corvane/host/server/upgrade.hpp"
#include "corvane/json/utf8.hpp"
#include "corvane/log/log.hpp"
#include "corvane/process/pipe_signal.hpp"
#include "server_log.hpp"

namespace corvane::host::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kHeaderLimit = 64 * 1024;
// Once the host stops: how long upgraded connections have to close on their
// own, and the longest any connection may then go without progress.
constexpr auto kStopGrace = std::chrono::milliseconds(1000);
// The first read of a request, and the first room of a body whose length is
// declared: room grows with what arrives, never ahead to what a header claims,
// eight times what has come at the most. Few steps keep a large upload's cost
// near one buffer's: each step is fresh memory the kernel maps and a copy.
constexpr std::size_t kFirstRead = 4096;
constexpr std::size_t kFirstBodyRoom = 64 * 1024;
constexpr std::size_t kBodyRoomGrowth = 8;

Method method_of(http::verb verb) {
  switch (verb) {
    case http::verb::get: return Method::get;
    case http::verb::head: return Method::head;
    case http::verb::post: return Method::post;
    case http::verb::put: return Method::put;
    case http::verb::patch: return Method::patch;
    case http::verb::delete_: return Method::delete_;
    case http::verb::options: return Method::options;
    default: return Method::other;
  }
}

// How a path meets a pattern.
enum class Fit { no, yes, unreadable };

Fit fit(std::string_view pattern, std::string_view path, std::map<std::string, std::string>& params) {
  params.clear();
  while (true) {
    if (pattern.empty() || path.empty()) return pattern.empty() && path.empty() ? Fit::yes : Fit::no;
    if (pattern.front() != '/' || path.front() != '/') return Fit::no;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    const auto pattern_end = std::min(pattern.find('/'), pattern.size());
    const auto path_end = std::min(path.find('/'), path.size());
    const auto want = pattern.substr(0, pattern_end);
    const auto have = path.substr(0, path_end);
    if (want.size() >= 2 && want.front() == '{' && want.back() == '}') {
      if (have.empty()) return Fit::no;
      auto decoded = percent_decode(have);
      if (!decoded) return Fit::unreadable;
      params.emplace(std::string(want.substr(1, want.size() - 2)), std::move(*decoded));
    } else if (want != have) {
      return Fit::no;
    }
    pattern.remove_prefix(pattern_end);
    path.remove_prefix(path_end);
  }
}

// What the web folder holds at a path, as a client may be served it: a
// regular file beneath the folder, opened, with the name it is served as; a
// path that a link leads outside the folder; or nothing to serve (nothing
// there, a folder without an index.html, a FIFO, a device, a socket).
struct InFolder {
  std::shared_ptr<const BodyFile> file;
  std::filesystem::path name;
  bool outside = false;
};

// Looks for the file at `relative` (a folder's index.html for a folder)
// beneath the web folder `root`, in one step from the folder's descriptor,
// so that no link or folder swapped in on the way leads the open outside.
InFolder look_in(const file::Descriptor& root, std::filesystem::path relative) {
  const auto found = [](std::expected<file::ReadOnlyFile, std::error_code> opened, std::filesystem::path name) {
    if (!opened) return InFolder{.outside = opened.error() == std::errc::cross_device_link};
    return InFolder{.file = BodyFile::of(std::move(*opened)), .name = std::move(name)};
  };
  auto opened = file::open_regular_beneath(root, relative);
  if (opened || opened.error() != std::errc::is_a_directory) return found(std::move(opened), std::move(relative));
  relative /= "index.html";
  auto index = file::open_regular_beneath(root, relative);
  return found(std::move(index), std::move(relative));
}

// The longest file answered from memory, read in the job that found it: one
// the socket takes at once in the common case, so that a slow reader of it
// holds about what its idle connection does. A longer one is sent by the
// kernel from the page cache, and a slow reader holds no piece of it here.
constexpr std::uint64_t kHeldFile = 16 * 1024;

// The answer with a found file's bytes, of the content type `type`.
Response file_answer(std::shared_ptr<const BodyFile> file, std::string_view type, Method method) {
  Response answer{200, {{"content-type", std::string(type)}}, {}};
  const auto size = file->size();
  if (method == Method::get && size <= kHeldFile) {
    std::string body(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    if (!file->read_at(0, body.data(), body.size(), got)) {
      return Response::text(500, "the file could not be read\n");
    }
    body.resize(got);
    answer.body = std::move(body);
    return answer;
  }
  answer.file = std::move(file);
  answer.file_read = FileRead::kernel_on_pool;
  return answer;
}

Response without_web_client(const NoWebClient& answers, const Request& request);

// The answer to a request no route takes, from the web folder; on the
// blocking pool, since each look at the folder may wait on its file system.
// A path that names no file there gets the folder's index.html, so that
// client-side routes load the client; where index.html is no regular file
// either, the answer is that of a host without a web client.
Response static_file(const std::filesystem::path& web_dir, const NoWebClient& none, const Request& request) {
  if (request.method != Method::get && request.method != Method::head) {
    auto answer = Response::text(405, "only GET and HEAD are served here\n");
    answer.set_header("allow", "GET, HEAD");
    return answer;
  }
  auto relative = static_path(request.path);
  if (!relative) return Response::text(400, "this path cannot name a file\n");
  // Opened afresh for each request, so that a folder replaced whole is served as it now is.
  const file::Descriptor root(::open(web_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return without_web_client(none, request);
  const auto outside = [] { return Response::text(403, "this path leads outside the web client's files\n"); };
  for (auto asked : {*relative, std::filesystem::path("index.html")}) {
    auto found = look_in(root, std::move(asked));
    if (found.outside) return outside();
    if (found.file) return file_answer(std::move(found.file), content_type_of(found.name), request.method);
  }
  return without_web_client(none, request);
}

// What the printed link opens on a host without a web client: a plain page
// that says the host runs and how to give it one, where a browser would
// otherwise show a blank 404.
constexpr std::string_view kNoWebClient =
    "This is a Corvane host, and it is running, but no web client is configured,\n"
    "so there is no canvas to show here.\n"
    "\n"
    "To serve one, start the host with --web-dir DIR (or set CORVANE_WEB_DIR=DIR),\n"
    "DIR being the folder of the web client's built files, and open this link again.\n";

Response without_web_client(const NoWebClient& answers, const Request& request) {
  const bool read = request.method == Method::get || request.method == Method::head;
  if (!read || (request.path != "/" && !answers.on_every_path)) return Response::empty(404);
  const unsigned status = request.path == "/" ? 200 : 404;
  if (!answers.page) return Response::text(status, std::string(kNoWebClient));
  return Response{status, {{"content-type", answers.content_type}}, answers.page()};
}

// The answer as it goes out: the two cross-origin headers added where the
// handler set none, and the body's length. A file body is left to the
// caller, who sends it behind these headers.
void cross_origin_headers(Response& response) {
  for (std::string_view name : {"cross-origin-opener-policy", "cross-origin-embedder-policy"}) {
    if (!response.header(name)) {
      response.headers.emplace_back(std::string(name),
                                    name == "cross-origin-opener-policy" ? "same-origin" : "require-corp");
    }
  }
}

http::response<http::string_body> outgoing(Response response, bool head, bool keep_alive, unsigned version) {
  cross_origin_headers(response);
  http::response<http::string_body> out{static_cast<http::status>(response.status), version};
  for (auto& [name, value] : response.headers) out.insert(name, value);
  out.keep_alive(keep_alive);
  const auto size = response.file ? response.file->size() : response.body.size();
  const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
  if (head || response.file) {
    if (!bodiless) out.content_length(size);
  } else {
    out.body() = std::move(response.body);
    out.prepare_payload();
  }
  return out;
}

// Corked, a socket holds back partial segments until uncorked. A socket
// that refuses only sends in more segments.
void cork(tcp::socket& socket, bool on) {
  const int value = on ? 1 : 0;
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// Writes what the socket (non-blocking) takes now of what `serializer` has
// left. Throws when the connection fails.
void write_at_once(tcp::socket& socket, http::response_serializer<http::string_body>& serializer) {
  beast::error_code ec;
  while (!ec && !serializer.is_done()) http::write_some(socket, serializer, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) throw boost::system::system_error(ec);
}

// Whether the client closed its side of the connection: the kernel holds its
// end of the stream, or the connection failed. Bytes it sent ahead (a next
// request) and a read that would wait both mean it is still there. Looks
// without waiting and takes nothing from the socket.
bool closed_by_client(tcp::socket& socket) {
  char byte = 0;
  while (true) {
    const auto got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got >= 0) return got == 0;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Waits until the socket tells whether the client closed its side: true once
// it did (or the connection failed), false when bytes came first. A cancelled
// wait throws.
asio::awaitable<bool> until_closed_by_client(tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return ec || closed_by_client(socket);
}

// Parses a header that is already whole in `buffer`, without a read of its
// own: false when more of it is still to come. A header that cannot be read
// sets `ec`, as reading it would.
bool header_buffered(http::request_parser<http::empty_body>& parser, beast::flat_buffer& buffer,
                     beast::error_code& ec) {
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec != http::error::need_more) return true;
  ec = {};
  return false;
}

// The most one copy made on the blocking pool sends: a fast reader of a
// large file holds a thread of the pool no longer than this takes.
constexpr std::size_t kCopyStretch = 1024 * 1024;

// One copy by the kernel of `file` from `offset` (moved past what went) to
// the socket `into`, which does not block, of at most `at_most` bytes: the
// bytes that went, none when the socket is full; ENODATA when the file ended
// before its declared length, the system's error when the connection failed.
// A copy into a connection its client reset raises SIGPIPE, which no flag
// turns off for this call as for a send, and which would end the host: it
// is held back on this thread meanwhile and taken back, unless one was
// pending already.
std::expected<std::size_t, int> copy_some(int into, const BodyFile& file, off_t& offset, std::size_t at_most) {
  ssize_t sent = 0;
  int error = 0;
  {
    const process::PipeSignalHeld held;
    do {
      sent = ::sendfile(into, file.descriptor(), &offset, at_most);
    } while (sent < 0 && errno == EINTR);
    error = sent < 0 ? errno : 0;
  }
  if (sent > 0) return static_cast<std::size_t>(sent);
  if (sent == 0) return std::unexpected(ENODATA);
  if (error == EAGAIN || error == EWOULDBLOCK) return 0;
  return std::unexpected(error);
}

[[noreturn]] void copy_failed(int error) {
  if (error == ENODATA) throw std::runtime_error("the file ended before its declared length");
  throw boost::system::system_error(error, boost::system::system_category(), "sendfile");
}

// Waits until the socket has room again, at most `stall`; throws when none comes.
asio::awaitable<void> room_within(tcp::socket& socket, asio::steady_timer& timer, std::chrono::milliseconds stall) {
  timer.expires_after(stall);
  const auto room = co_await (socket.async_wait(tcp::socket::wait_write, asio::use_awaitable) ||
                              timer.async_wait(asio::use_awaitable));
  if (room.index() == 1) throw std::runtime_error("the client took nothing of the answer");
}

// Sends the whole file: the kernel copies it from the page cache to the
// socket, so none of it passes through this process's memory. Waits for
// room whenever the socket is full, at most `stall` at a time. Throws when
// the connection fails or stalls, or the file ends before the length already
// declared for it.
asio::awaitable<void> send_file(tcp::socket& socket, const BodyFile& file, std::chrono::milliseconds stall) {
  socket.native_non_blocking(true);
  off_t offset = 0;
  const auto size = static_cast<off_t>(file.size());
  asio::steady_timer timer(socket.get_executor());
  while (offset < size) {
    const auto sent = copy_some(socket.native_handle(), file, offset, static_cast<std::size_t>(size - offset));
    if (!sent) copy_failed(sent.error());
    if (*sent == 0) co_await room_within(socket, timer, stall);
  }
}

// 503 for a request the host cannot serve now for lack of `lack`.
Response lacking(async::Lack lack) {
  auto answer = Response::text(503, "the host cannot answer this request now: " + async::refused_for_now(lack) + "\n");
  answer.set_header("retry-after", "1");
  return answer;
}

// A descriptor to hold back and let go of when none is free.
file::Descriptor spare() { return file::Descriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// Answers a connection the host cannot serve for lack of `lack`: what the
// client has sent is taken first (closed with unread bytes, the connection
// would be reset, the answer lost), then the answer goes in one write, as
// far as the socket takes it at once, and the connection is closed. Nothing
// waits.
void refuse_at_once(file::Descriptor connection, async::Lack lack) {
  char sent[16 * 1024];
  while (::recv(connection.get(), sent, sizeof sent, MSG_DONTWAIT) > 0) {
  }
  const std::string body = "the host cannot take this connection now: " + async::refused_for_now(lack) +
                           "; try again once other connections have closed\n";
  const std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "content-type: text/plain; charset=utf-8\r\n"
      "retry-after: 1\r\n"
      "cross-origin-opener-policy: same-origin\r\n"
      "cross-origin-embedder-policy: require-corp\r\n"
      "connection: close\r\n"
      "content-length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(connection.get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(connection.get(), SHUT_WR);
}

// What the debug line of an answer says of its request: the method, the
// path without its query (which may hold the token) and when the request
// began.
struct Noted {
  std::string method;
  std::string path;
  std::chrono::steady_clock::time_point began;
};

// One accepted connection; its members are touched only on its executor (its
// loop, or a strand of the listener's).
struct Connection {
  // What the connection is doing: waiting for a request or reading its
  // header, reading its body, in its handler, writing its answer, or handed
  // to a WebSocket route.
  enum class Phase { waiting, reading, handling, writing, upgraded };

  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  Phase phase = Phase::waiting;
  // The descriptor an upgrade route took out of `stream` (`Upgrade::handed`),
  // kept on no event loop, only to shut the connection down.
  file::Descriptor handed;

  void close() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
    if (handed) {
      ::shutdown(handed.get(), SHUT_RDWR);
      handed.reset();
    }
  }
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<Site> site, std::uint16_t bound_port)
      : site_(std::move(site)), origins_(Origins::of(site_->config, bound_port)), limits_(site_->config.limits) {}

  asio::awaitable<void> accept(tcp::acceptor& listener) {
    async::SteadyClock clock;
    const auto& loops = site_->loops;
    bool told_lack = false;
    for (std::size_t turn = 0;; ++turn) {
      // A loop runs on one thread of its own and needs no strand: its executor
      // stays plain, which keeps each operation on the connection light.
      auto home = loops.empty() ? asio::any_io_executor(asio::make_strand(listener.get_executor()))
                                : loops[turn % loops.size()];
      auto [ec, socket] = co_await listener.async_accept(home, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        if (ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
            ec == asio::error::connection_reset) {
          continue;
        }
        // Once a run of accepts at the limit: each refused connection would
        // otherwise write a line of its own, as fast as clients come.
        const auto lack = async::lack_of(ec.value());
        if (!lack || !told_lack) {
          logger().error("accept error: {}", ec.message());
        } else {
          logger().debug("accept error: {}", ec.message());
        }
        told_lack = lack.has_value();
        // The connection that found no descriptor is told so and closed, as
        // long as the spare can be had back: each such turn takes one waiting
        // connection, so none waits unanswered and the loop never spins.
        // An accept at the limit fails before it looks for a connection:
        // with none waiting, the next one is waited for first.
        const auto refused = lack ? refuse_waiting(listener, *lack) : Refused::no_spare;
        if (refused == Refused::one) continue;
        if (refused == Refused::none_waits) {
          auto [waited] = co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
          if (waited == asio::error::operation_aborted) co_return;
          continue;
        }
        co_await clock.sleep(std::chrono::seconds(1));
        continue;
      }
      told_lack = false;
      auto connection = std::make_shared<Connection>(std::move(socket));
      const auto id = enter(connection);
      logger().trace("accepted a connection");
      async::detach(home, serve_connection(shared_from_this(), connection, id));
    }
  }

  // What `refuse_waiting` did: refused one connection, found none waiting,
  // or had no spare (or could not have it back).
  enum class Refused { one, none_waits, no_spare };

  // Takes the connection waiting at `listener` with the spare descriptor,
  // answers it 503 with what ran out and closes it, then takes the spare
  // again. Without a spare the caller pauses before it accepts again.
  Refused refuse_waiting(tcp::acceptor& listener, async::Lack lack) {
    if (!spare_) return Refused::no_spare;
    spare_.reset();
    // Only a connection that waits now: the listener may block.
    pollfd waiting_one{listener.native_handle(), POLLIN, 0};
    bool refused = false;
    if (::poll(&waiting_one, 1, 0) == 1) {
      const int waiting = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (waiting >= 0) refuse_at_once(file::Descriptor(waiting), lack);
      refused = waiting >= 0;
    }
    spare_ = spare();
    if (!spare_) return Refused::no_spare;
    return refused ? Refused::one : Refused::none_waits;
  }

  // Closes every connection that waits for a request; from now on no
  // connection may go longer than the grace without progress. Gives the
  // others, upgraded ones included (they see `stopping`), the grace to end on
  // their own; then closes every connection that is not in its handler, so
  // that no client holds the stop up, and waits until every connection has
  // ended: a handler still running answers, if its client still listens.
  asio::awaitable<void> drain() {
    using Phase = Connection::Phase;
    stopping_->request();
    close_where([](const Connection& connection) { return connection.phase == Phase::waiting; });
    async::SteadyClock clock;
    auto within_grace = co_await (all_ended() || clock.sleep(kStopGrace));
    if (within_grace.index() == 1) {
      close_where([](const Connection& connection) { return connection.phase != Phase::handling; });
      co_await all_ended();
    }
    logger().trace("every connection has ended");
  }

 private:
  // Closes, on each connection's own executor, the connections that `which` picks there.
  template <class Which>
  void close_where(Which which) {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, connection] : live_) open.push_back(connection);
    }
    for (auto& connection : open) {
      asio::post(connection->stream.get_executor(), [connection, which] {
        if (which(*connection)) connection->close();
      });
    }
  }

  asio::awaitable<void> all_ended() {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (live_.empty()) co_return;
      }
      co_await drained_.wait();
    }
  }

  std::uint64_t enter(std::shared_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    const auto id = next_id_++;
    live_.emplace(id, std::move(connection));
    return id;
  }

  void leave(std::uint64_t id) {
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      live_.erase(id);
      last = live_.empty();
    }
    if (last) drained_.notify();
  }

  static asio::awaitable<void> serve_connection(std::shared_ptr<Server> self, std::shared_ptr<Connection> connection,
                                                std::uint64_t id) {
    // Only writes that go at once are made without an operation (see
    // `write_at_once`); the connection's operations are unchanged by it.
    beast::error_code unset;
    connection->stream.socket().non_blocking(true, unset);
    try {
      co_await self->requests(*connection);
    } catch (const std::exception& e) {
      logger().debug("a connection failed err={}", e.what());
    }
    connection->close();
    self->leave(id);
  }

  // The longest a connection may go without progress: its limit, or the
  // grace once the host stops.
  std::chrono::milliseconds progress(std::chrono::milliseconds limit) const {
    return stopping_->requested() ? std::min<std::chrono::milliseconds>(limit, kStopGrace) : limit;
  }

  // Writes the answer a piece at a time, each piece under the send limit,
  // then notes it at debug. Throws when the client stalls or the connection
  // fails.
  asio::awaitable<void> write(Connection& connection, Response response, bool head, bool keep_alive,
                              unsigned version, const Noted& noted) {
    connection.phase = Connection::Phase::writing;
    const auto status = response.status;
    if (response.stream && !head) {
      co_await write_stream(connection, std::move(response), version);
      note(noted, status);
      co_return;
    }
    const auto file = head ? nullptr : response.file;
    const auto file_read = response.file_read;
    auto out = outgoing(std::move(response), head, keep_alive, version);
    // Corked, the headers wait for the file's first bytes and leave with
    // them: a small blob goes out as one segment, not two a delayed
    // acknowledgement apart.
    auto& socket = connection.stream.socket();
    if (file) cork(socket, true);
    http::response_serializer<http::string_body> serializer(out);
    // What the socket takes at once goes without an operation or a timer of
    // its own, as most answers do whole; the rest waits for room.
    if (!file) write_at_once(socket, serializer);
    while (!serializer.is_done()) {
      connection.stream.expires_after(progress(limits_.send));
      co_await http::async_write_some(connection.stream, serializer, asio::use_awaitable);
    }
    connection.stream.expires_never();
    if (file) {
      if (file_read == FileRead::kernel_on_pool) {
        co_await send_file_on_pool(connection, file);
      } else {
        co_await send_file(socket, *file, progress(limits_.send));
      }
      cork(socket, false);
    }
    note(noted, status);
  }

  // Sends the whole file as `send_file` does, each copy made on the blocking
  // pool, so that no read of the file waits on this loop. The pool copies
  // into a descriptor of the socket's own: a connection closed meanwhile (by
  // the stop) fails that copy, and never lends its number to a connection
  // accepted since. Throws as `send_file` does.
  asio::awaitable<void> send_file_on_pool(Connection& connection, std::shared_ptr<const BodyFile> file) {
    auto& socket = connection.stream.socket();
    socket.native_non_blocking(true);
    auto into = std::make_shared<const file::Descriptor>(::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0));
    if (!*into) throw boost::system::system_error(errno, boost::system::system_category(), "dup");
    const auto size = static_cast<off_t>(file->size());
    asio::steady_timer timer(socket.get_executor());
    for (off_t offset = 0; offset < size;) {
      const auto at_most = std::min(kCopyStretch, static_cast<std::size_t>(size - offset));
      auto copy = [into, file, offset, at_most] {
        off_t at = offset;
        return copy_some(into->get(), *file, at, at_most);
      };
      const auto copied = co_await async::run_blocking(pool_, "the file could not be sent", std::move(copy));
      if (!copied) throw std::runtime_error(copied.error().message);
      if (!*copied) copy_failed(copied->error());
      if (**copied == 0) co_await room_within(socket, timer, progress(limits_.send));
      offset += static_cast<off_t>(**copied);
    }
  }

  static void note(const Noted& noted, unsigned status) {
    if (logger().should_log(spdlog::level::debug)) {
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - noted.began;
      logger().debug("answered a request method={} path={} status={} ms={:.1f}", noted.method, noted.path, status,
                     took.count());
    }
  }

  // A streamed answer: the headers with chunked coding, then each piece the
  // response's stream hands over as one chunk, each under the send limit,
  // then the last chunk. The connection closes after it.
  asio::awaitable<void> write_stream(Connection& connection, Response response, unsigned version) {
    cross_origin_headers(response);
    http::response<http::empty_body> out{static_cast<http::status>(response.status), version};
    for (auto& [name, value] : response.headers) out.insert(name, value);
    out.keep_alive(false);
    out.chunked(true);
    http::response_serializer<http::empty_body> serializer(out);
    connection.stream.expires_after(progress(limits_.send));
    co_await http::async_write_header(connection.stream, serializer, asio::use_awaitable);
    connection.stream.expires_never();
    bool open = true;
    SendPiece send = [this, &connection, &open](std::string piece) -> asio::awaitable<bool> {
      if (!open || piece.empty()) co_return open;
      connection.stream.expires_after(progress(limits_.send));
      auto [ec, sent] = co_await asio::async_write(connection.stream, http::make_chunk(asio::buffer(piece)),
                                                   asio::as_tuple(asio::use_awaitable));
      connection.stream.expires_never();
      if (ec) open = false;
      co_return open;
    };
    co_await response.stream(send);
    if (!open) co_return;
    connection.stream.expires_after(progress(limits_.send));
    // The client may be gone by now; nothing is left to tell it.
    (void)co_await asio::async_write(connection.stream, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
    connection.stream.expires_never();
  }

  // Waits for the first byte of the next request, at most the idle limit;
  // false when the client went, stayed silent or the host stops.
  asio::awaitable<bool> request_begins(Connection& connection, beast::flat_buffer& buffer) {
    if (buffer.size() > 0) co_return true;
    connection.stream.expires_after(limits_.idle);
    auto [ec, got] = co_await connection.stream.async_read_some(buffer.prepare(kFirstRead),
                                                                asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    buffer.commit(got);
    co_return true;
  }

  // When a body that began at `began` must be whole, `received` bytes of it
  // having come: the body limit, and the time those bytes earn at the least
  // rate. Once the host stops, the grace from now at the most.
  std::chrono::steady_clock::time_point body_deadline(std::chrono::steady_clock::time_point began,
                                                      std::uint64_t received) const {
    const auto earned = std::chrono::milliseconds(received * 1000 / ConnectionLimits::kLeastBodyRate);
    const auto deadline = began + limits_.body + earned;
    if (!stopping_->requested()) return deadline;
    return std::min(deadline, std::chrono::steady_clock::now() + kStopGrace);
  }

  // Reads the body behind a parsed header into `body`, the whole of it
  // within `body_deadline`: a body that trickles in is cut off however
  // often a byte comes. A declared length (already checked against `limit`)
  // is read into room that grows with what has arrived: first what was
  // buffered behind the header, then the rest from the socket in reads as
  // large as the room. A chunked body, whose length is not known ahead, goes
  // through Beast's parser under `limit`.
  asio::awaitable<beast::error_code> read_body(Connection& connection, beast::flat_buffer& buffer,
                                               http::request_parser<http::empty_body>& head, std::size_t limit,
                                               std::string& body) {
    connection.phase = Connection::Phase::reading;
    auto& stream = connection.stream;
    const auto began = std::chrono::steady_clock::now();
    if (const auto declared = head.content_length()) {
      const auto length = static_cast<std::size_t>(*declared);
      const auto buffered = std::min(length, buffer.size());
      body.assign(static_cast<const char*>(buffer.data().data()), buffered);
      buffer.consume(buffered);
      std::size_t filled = buffered;
      while (filled < length) {
        if (filled == body.size()) {
          // The room is given back whole: g++ 12's library hands the
          // operation the capacity, which may be larger.
          const std::size_t room = std::min(length, std::max(kBodyRoomGrowth * filled, kFirstBodyRoom));
          body.resize_and_overwrite(room, [room](char*, std::size_t) { return room; });
        }
        stream.expires_at(body_deadline(began, filled));
        auto [ec, got] = co_await stream.async_read_some(asio::buffer(body.data() + filled, body.size() - filled),
                                                         asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
        filled += got;
      }
      stream.expires_never();
      co_return beast::error_code{};
    }
    http::request_parser<http::string_body> parser(std::move(head));
    parser.body_limit(limit);
    std::uint64_t received = 0;
    while (!parser.is_done()) {
      stream.expires_at(body_deadline(began, received));
      auto [ec, got] = co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
      received += got;
    }
    stream.expires_never();
    body = std::move(parser.get().body());
    co_return beast::error_code{};
  }

  asio::awaitable<void> requests(Connection& connection) {
    beast::flat_buffer buffer;
    while (!stopping_->requested()) {
      http::request_parser<http::empty_body> head_parser;
      head_parser.header_limit(kHeaderLimit);
      head_parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      connection.phase = Connection::Phase::waiting;
      if (!co_await request_begins(connection, buffer)) co_return;
      Noted noted{{}, {}, std::chrono::steady_clock::now()};
      // A header that came whole with the first read needs no read of its own.
      beast::error_code ec;
      if (!header_buffered(head_parser, buffer, ec)) {
        connection.stream.expires_after(limits_.header);
        std::tie(ec, std::ignore) = co_await http::async_read_header(connection.stream, buffer, head_parser,
                                                                     asio::as_tuple(asio::use_awaitable));
        connection.stream.expires_never();
      }
      connection.phase = Connection::Phase::handling;
      if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
          ec == asio::error::bad_descriptor || ec == asio::error::connection_reset || ec == beast::error::timeout) {
        co_return;
      }
      if (ec) {
        auto unreadable_request = Response::text(400, "this request cannot be read\n");
        noted.method = "?";
        noted.path = "?";
        co_await write(connection, std::move(unreadable_request), false, false, 11, noted);
        co_return;
      }
      const auto& raw = head_parser.get();
      const unsigned version = raw.version();

      Request request;
      request.method = method_of(raw.method());
      request.stopping = stopping_;
      const auto target = std::string_view(raw.target());
      const auto question = target.find('?');
      request.path = std::string(target.substr(0, question));
      noted.method = std::string(raw.method_string());
      noted.path = request.path;
      if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
      for (const auto& field : raw) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        request.headers.emplace_back(std::move(name), std::string(field.value()));
      }
      const bool head = request.method == Method::head;
      bool keep_alive = raw.keep_alive();

      // An answer given before the body was read: a connection whose request has an
      // unread body cannot carry another request.
      const bool bodiless = head_parser.is_done();
      auto answer_early = [&](Response response) -> asio::awaitable<void> {
        co_await write(connection, std::move(response), head, keep_alive && bodiless && !stopping_->requested(),
                       version, noted);
      };

      if (auto refusal = check_origin(origins_, request)) {
        co_await answer_early(std::move(*refusal));
        co_return;
      }

      // Which handler takes the request.
      const Route* route = nullptr;
      Handler mount;
      Token mount_token = Token::unchecked;
      std::vector<std::string> allowed;
      bool unreadable = false;
      std::map<std::string, std::string> params;
      for (const auto& candidate : site_->routes.routes()) {
        const auto how = fit(candidate.pattern, request.path, params);
        if (how == Fit::unreadable) {
          unreadable = true;
          break;
        }
        if (how == Fit::no) continue;
        const bool same = candidate.method == request.method ||
                          (candidate.method == Method::get && request.method == Method::head);
        if (same) {
          route = &candidate;
          request.params = params;
          break;
        }
        // Each method once, however many routes of this path take it.
        const auto allow = [&](std::string_view name) {
          if (std::ranges::find(allowed, name) == allowed.end()) allowed.emplace_back(name);
        };
        allow(method_name(candidate.method));
        if (candidate.method == Method::get) allow("HEAD");
      }
      if (unreadable) {
        auto refusal = Response::text(400, "a path parameter cannot be read\n");
        co_await answer_early(std::move(refusal));
        co_return;
      }
      if (!route && !allowed.empty()) {
        auto refusal = Response::text(405, "this path does not take that method\n");
        std::string list;
        for (const auto& method : allowed) list += (list.empty() ? "" : ", ") + method;
        refusal.set_header("allow", list);
        co_await answer_early(std::move(refusal));
        if (keep_alive && bodiless && !stopping_->requested()) continue;
        co_return;
      }
      if (!route) {
        for (const auto& mounted : site_->routes.mounts()) {
          const auto& prefix = mounted.prefix;
          if (request.path == prefix || request.path.starts_with(prefix + "/")) {
            mount = mounted.handler;
            mount_token = mounted.token;
            request.path = request.path.size() == prefix.size() ? "/" : request.path.substr(prefix.size());
            break;
          }
        }
      }

      if (auto query = read_query(request.query)) {
        request.query_params = std::move(*query);
      } else {
        auto refusal = Response::text(400, "the query string cannot be read\n");
        co_await answer_early(std::move(refusal));
        co_return;
      }

      if (route && route->before_body) {
        if (auto early = route->before_body(request)) {
          co_await answer_early(std::move(*early));
          if (keep_alive && bodiless && !stopping_->requested()) continue;
          co_return;
        }
      }
      const auto too_large = [&] {
        if (route && route->too_large) return route->too_large();
        return Response::text(413, "the body is larger than this route takes\n");
      };

      // The body.
      const Body body = route ? route->body : mount ? Body::raw : Body::none;
      const std::size_t limit = body == Body::json ? kJsonBodyLimit : route ? route->body_limit : kMessageLimit;
      if (auto declared = head_parser.content_length(); declared && *declared > limit) {
        co_await answer_early(too_large());
        co_return;
      }
      if (body == Body::json) {
        const auto type = request.header("content-type");
        if (!type || !json_content_type(*type)) {
          auto refusal = Response::text(415, "the body must be JSON, sent as application/json\n");
        co_await answer_early(std::move(refusal));
          co_return;
        }
      }
      const bool upgrade = route && route->upgrade && beast::websocket::is_upgrade(raw);
      if (upgrade) {
        connection.phase = Connection::Phase::upgraded;
        Upgrade handover{request, head_parser.release(), connection.stream, buffer, connection.handed};
        connection.stream.expires_never();
        if (stopping_->requested()) co_return;
        logger().debug("handed a connection to its WebSocket route method={} path={}", noted.method, noted.path);
        co_await route->upgrade(handover);
        co_return;
      }
      if (!bodiless) {
        // A caller without the token, where it travels outside the body, has
        // none of its body read: it is answered now.
        if (auto refusal = token_refusal(site_->config, request, route ? route->token : mount_token)) {
          co_await answer_early(std::move(*refusal));
          co_return;
        }
        if (const auto expect = request.header("expect"); expect && beast::iequals(*expect, "100-continue")) {
          http::response<http::empty_body> go_on{http::status::continue_, version};
          connection.stream.expires_after(progress(limits_.send));
          co_await http::async_write(connection.stream, go_on, asio::use_awaitable);
        }
        const auto body_ec = co_await read_body(connection, buffer, head_parser, limit, request.body);
        connection.phase = Connection::Phase::handling;
        // A route with its own answer to a body it cannot take gives it for
        // a body cut short too, to a client still listening.
        if (body_ec == http::error::body_limit || (body_ec && route && route->too_large)) {
          co_await answer_early(too_large());
          co_return;
        }
        if (body_ec) co_return;
      }

      // A handler that waits long races its wait with this, on the connection's executor.
      request.client_leaving = [&socket = connection.stream.socket()] { return until_closed_by_client(socket); };
      Response response;
      try {
        if (route) {
          if (route->upgrade && !route->handler) {
            response = Response::text(400, "this path takes WebSocket connections\n");
          } else {
            response = co_await route->handler(request);
          }
        } else if (mount) {
          response = co_await mount(request);
        } else if (site_->config.web_dir) {
          auto job = [dir = *site_->config.web_dir, &none = site_->no_web_client, &request] {
            return static_file(dir, none, request);
          };
          auto read = co_await async::run_blocking(pool_, "the file could not be read", std::move(job));
          response = read                    ? std::move(*read)
                     : read.error().no_thread ? lacking(async::Lack::threads)
                                              : Response::text(500, read.error().message + "\n");
        } else {
          response = without_web_client(site_->no_web_client, request);
        }
      } catch (const std::exception& e) {
        // A descriptor, a thread or memory the system refused is a refusal
        // for now, which the client may try again.
        if (const auto lack = async::lack_of(e)) {
          logger().warn("a request was refused err={}", e.what());
          response = lacking(*lack);
        } else {
          logger().error("a handler failed err={}", e.what());
          response = Response::text(500, "the host could not answer this request\n");
        }
      }
      if (route && route->compress && !response.file && !response.header("content-encoding")) {
        const auto accepts = request.header("accept-encoding");
        const auto type = response.header("content-type");
        if (accepts && should_compress(*accepts, type.value_or(""), response.body.size())) {
          response.body = gzip(response.body);
          response.set_header("content-encoding", "gzip");
          response.set_header("vary", "accept-encoding");
        }
      }
      keep_alive = keep_alive && !stopping_->requested() && !(response.stream && !head);
      co_await write(connection, std::move(response), head, keep_alive, version, noted);
      if (!keep_alive) co_return;
    }
  }

  std::shared_ptr<Site> site_;
  Origins origins_;
  const ConnectionLimits limits_;
  // A descriptor held back for the moment the limit is reached (`refuse_waiting`).
  file::Descriptor spare_ = spare();
  std::shared_ptr<Stopping> stopping_ = std::make_shared<Stopping>();
  async::BlockingPool pool_{8};
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> live_;  // guarded by mutex_
  std::uint64_t next_id_ = 1;                                  // guarded by mutex_
  async::Notify drained_;
};

}  // namespace

std::string announcement(const HostConfig& config, const std::string& name) {
  std::string text;
  text += name + " · serving on " + config.bind.text() + " · packages from " + config.module_registry + "\n";
  text += "Plug another machine into this one: run `corvane plug` there with this line.\n";
  text += config.link() + "\n";
  text += "Add this workspace to a client that speaks MCP with this address:\n";
  text += config.host_url + "/mcp\n";
  return text;
}

void print_link(const Site& site) {
  std::cout << announcement(site.config, site.name) << std::flush;
}

namespace {

// The signals that stop a host, taken from now on: one that comes before the
// wait begins is kept for it, not left to end the process.
std::unique_ptr<asio::signal_set> stop_signals(const asio::any_io_executor& executor, const std::vector<int>& which,
                                               boost::system::error_code& ec) {
  auto signals = std::make_unique<asio::signal_set>(executor);
  for (const int signal : which) {
    if (signals->add(signal, ec); ec) break;
  }
  return signals;
}

// Completes on the first of the signals or, when there is one, the program's
// own stop; at once when the signals cannot be listened for.
asio::awaitable<void> stop_requested(std::unique_ptr<asio::signal_set> signals, boost::system::error_code ec,
                                     std::shared_ptr<async::Notify> asked = nullptr) {
  if (!ec && asked) {
    auto either = co_await (signals->async_wait(asio::redirect_error(asio::use_awaitable, ec)) || asked->wait());
    if (either.index() == 1) ec = {};
  } else if (!ec) {
    co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec == asio::error::operation_aborted) co_return;
  logger().info("shutting down");
}

}  // namespace

asio::awaitable<void> shutdown_signal() {
  boost::system::error_code ec;
  const std::vector<int> which{SIGINT, SIGTERM};
  const auto executor = co_await asio::this_coro::executor;
  auto signals = stop_signals(executor, which, ec);
  co_await stop_requested(std::move(signals), ec);
}

asio::awaitable<Outcome> serve_on(tcp::acceptor listener, std::shared_ptr<Site> site) {
  if (site->start) co_await site->start();
  boost::system::error_code ec;
  const auto bound = listener.local_endpoint(ec);
  if (ec) co_return std::unexpected(Failure{"server stopped unexpectedly", {ec.message()}});
  auto server = std::make_shared<Server>(site, bound.port());
  // Taken before the announcement: whoever stops the host as soon as it has
  // announced itself gets the graceful stop.
  boost::system::error_code signal_ec;
  auto signals = stop_signals(co_await asio::this_coro::executor, site->stop_signals, signal_ec);
  logger().info("workspace host listening bind={} data={}", site->config.bind.text(), site->config.data_dir.string());
  print_link(*site);
  co_await (server->accept(listener) || stop_requested(std::move(signals), signal_ec, site->stop_asked));
  listener.close(ec);
  if (site->stopping) site->stopping();
  co_await server->drain();
  if (site->stop) co_await site->stop();
  co_return Outcome{};
}

std::expected<tcp::acceptor, Failure> listen(const asio::any_io_executor& executor, const SocketAddress& bind) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(bind.address, ec);
  tcp::acceptor listener(executor);
  const tcp::endpoint endpoint(address, bind.port);
  if (!ec) listener.open(endpoint.protocol(), ec);
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(Failure{"could not bind " + bind.text(), {ec.message()}});
  return listener;
}

asio::awaitable<Outcome> serve(std::shared_ptr<Site> site) {
  auto listener = listen(co_await asio::this_coro::executor, site->config.bind);
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  co_return co_await serve_on(std::move(*listener), std::move(site));
}

asio::awaitable<void> refuse_upgrade(Upgrade& upgrade, Response response) {
  auto out = outgoing(std::move(response), false, false, upgrade.raw.version());
  co_await http::async_write(upgrade.stream, out, asio::use_awaitable);
}

void teardown(beast::role_type role, UpgradedStream& stream, beast::error_code& ec) {
  beast::teardown(role, stream.next_layer(), ec);
}

asio::awaitable<WebSocket> accept_websocket(Upgrade& upgrade) {
  WebSocket socket(upgrade.stream);
  // Frames the client sent with the request are read before the connection.
  auto& early = socket.next_layer().buffer();
  early.commit(asio::buffer_copy(early.prepare(upgrade.buffered.size()), upgrade.buffered.data()));
  upgrade.buffered.consume(upgrade.buffered.size());
  socket.read_message_max(kMessageLimit);
  socket.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
  socket.set_option(beast::websocket::stream_base::decorator([](beast::websocket::response_type& response) {
    response.set("cross-origin-opener-policy", "same-origin");
    response.set("cross-origin-embedder-policy", "require-corp");
  }));
  co_await socket.async_accept(upgrade.raw, asio::use_awaitable);
  co_return socket;
}

std::string machine_name() {
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return json::lossy_utf8(buffer);
}

bool json_content_type(std::string_view value) {
  auto media = value.substr(0, value.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  std::string lowered(media);
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered == "application/json" || (lowered.starts_with("application/") && lowered.ends_with("+json"));
}

}  // namespace corvane::host::server
