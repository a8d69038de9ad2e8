#include "corvane/websocket/client.hpp"

#include <exception>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include "dial.hpp"

namespace corvane::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace ws = beast::websocket;
using asio::ip::tcp;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The TLS settings of one dial: the system's authorities. Made before the
// stream that uses it, and dropped after it.
struct Tls {
  Tls() : context(ssl::context::tls_client) {
    boost::system::error_code no_authorities;
    context.set_default_verify_paths(no_authorities);  // then nothing verifies, and the handshake fails
  }
  ssl::context context;
};

template <class Stream>
class Line final : public Connection {
 public:
  template <class... Args>
  explicit Line(std::unique_ptr<Tls> tls, Args&&... args)
      : tls_(std::move(tls)), socket_(std::forward<Args>(args)...) {}

  ws::stream<Stream>& socket() { return socket_; }

  // The upgrade; the failure's text, or nothing. A status the peer turned
  // the upgrade away with goes to `declined`.
  asio::awaitable<std::optional<std::string>> upgrade(const Request& request, unsigned& declined) {
    socket_.set_option(ws::stream_base::decorator(
        [agent = request.user_agent, headers = request.headers](ws::request_type& upgrade) {
          upgrade.set(beast::http::field::user_agent, agent);
          for (const auto& [name, value] : headers) upgrade.set(name, value);
        }));
    // The dial's own deadline bounds the upgrade; the handshake time set
    // after it bounds the closing handshake.
    socket_.set_option(ws::stream_base::timeout{ws::stream_base::none(), request.silence, true});
    socket_.read_message_max(request.read_limit);
    ws::response_type response;
    auto [failed] = co_await socket_.async_handshake(response, request.address.host_header, request.address.target,
                                                     kAsTuple);
    if (failed == ws::error::upgrade_declined) {
      declined = response.result_int();
      co_return "the host answered " + std::to_string(response.result_int()) + " " + std::string(response.reason());
    }
    if (failed) co_return failed.message();
    socket_.set_option(ws::stream_base::timeout{request.dial_time, request.silence, true});
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<std::string>> send(std::string_view text) override {
    socket_.text(true);
    auto [failed, written] = co_await socket_.async_write(asio::buffer(text.data(), text.size()), kAsTuple);
    if (failed) co_return failed.message();
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<std::string>> ping() override {
    auto [failed] = co_await socket_.async_ping(ws::ping_data{}, kAsTuple);
    if (failed) co_return failed.message();
    co_return std::nullopt;
  }

  asio::awaitable<Heard> hear() override {
    buffer_.consume(buffer_.size());
    auto [failed, read] = co_await socket_.async_read(buffer_, kAsTuple);
    if (failed == ws::error::closed || failed == asio::error::eof) co_return Heard{};
    if (failed) co_return Heard{Heard::Kind::failed, failed.message(), failed == ws::error::message_too_big};
    const auto kind = socket_.got_text() ? Heard::Kind::text : Heard::Kind::binary;
    co_return Heard{kind, beast::buffers_to_string(buffer_.data())};
  }

  asio::awaitable<void> close() override {
    co_await socket_.async_close(ws::close_code::normal, kAsTuple);  // its failure is dropped
    drop();
  }

  void drop() override {
    beast::error_code ignored;
    beast::get_lowest_layer(socket_).socket().close(ignored);
  }

 private:
  std::unique_ptr<Tls> tls_;
  ws::stream<Stream> socket_;
  beast::flat_buffer buffer_;
};

using PlainLine = Line<beast::tcp_stream>;
using SecureLine = Line<beast::ssl_stream<beast::tcp_stream>>;

DialError failure(std::string text) { return DialError{std::move(text), 0}; }

DialError timed_out() { return failure(beast::error_code(beast::error::timeout).message()); }

// A look-up under way, which may outlive the dial that waits for it.
struct Looking {
  explicit Looking(const asio::any_io_executor& executor) : woken(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer woken;  // cancelled once `looked` is set, or the dial's time ran out
  std::optional<detail::Looked> looked;
};

// One dial's steps and the deadline that ends them.
struct Dialling {
  std::shared_ptr<Looking> looking;
  Connection* line = nullptr;  // once made
  std::optional<Dialled> settled;  // once the steps have ended; the deadline no longer counts then
  bool expired = false;

  // Stops the wait for the look-up and closes the socket, so that whatever
  // step stands ends at once. The race's cancellation reaches the step too;
  // the close also ends one that does not heed it.
  void expire() {
    if (settled) return;
    expired = true;
    if (looking) looking->woken.cancel();
    if (line) line->drop();
  }
};

template <class L>
asio::awaitable<Dialled> upgraded(std::unique_ptr<L> line, const Request& request, Dialling& dialling) {
  unsigned declined = 0;
  auto failed = co_await line->upgrade(request, declined);
  if (dialling.expired) co_return std::unexpected(timed_out());
  if (failed) co_return std::unexpected(DialError{std::move(*failed), declined});
  co_return std::unique_ptr<Connection>(std::move(line));
}

// The look-up holds its own copy of the function, which may run on after
// the dial that called it.
asio::awaitable<detail::Looked> look_up(detail::Lookup lookup, std::string host, std::string port) {
  co_return co_await lookup(std::move(host), std::move(port));
}

asio::awaitable<Dialled> steps(const Request& request, const detail::Lookup& lookup, Dialling& dialling) {
  const Address& address = request.address;
  const auto executor = co_await asio::this_coro::executor;
  auto looking = std::make_shared<Looking>(executor);
  dialling.looking = looking;
  asio::co_spawn(executor, look_up(lookup, address.host, address.port),
                 [looking](std::exception_ptr thrown, detail::Looked looked) {
                   if (thrown) looked.first = asio::error::host_not_found;
                   looking->looked = std::move(looked);
                   looking->woken.cancel();
                 });
  co_await looking->woken.async_wait(kAsTuple);
  if (dialling.expired || !looking->looked) co_return std::unexpected(timed_out());
  auto [unresolved, endpoints] = std::move(*looking->looked);
  dialling.looking.reset();
  if (unresolved) co_return std::unexpected(failure(unresolved.message()));

  if (!address.secure) {
    auto line = std::make_unique<PlainLine>(nullptr, executor);
    dialling.line = line.get();
    auto [unconnected, endpoint] = co_await beast::get_lowest_layer(line->socket()).async_connect(endpoints, kAsTuple);
    if (dialling.expired) co_return std::unexpected(timed_out());
    if (unconnected) co_return std::unexpected(failure(unconnected.message()));
    co_return co_await upgraded(std::move(line), request, dialling);
  }

  auto tls = std::make_unique<Tls>();
  auto& context = tls->context;
  auto line = std::make_unique<SecureLine>(std::move(tls), executor, context);
  dialling.line = line.get();
  auto [unconnected, endpoint] = co_await beast::get_lowest_layer(line->socket()).async_connect(endpoints, kAsTuple);
  if (dialling.expired) co_return std::unexpected(timed_out());
  if (unconnected) co_return std::unexpected(failure(unconnected.message()));
  auto& secured = line->socket().next_layer();
  boost::system::error_code not_an_address;
  asio::ip::make_address(address.host, not_an_address);
  // The name goes along so that a host serving several names picks this one's certificate.
  if (not_an_address && SSL_set_tlsext_host_name(secured.native_handle(), address.host.c_str()) != 1) {
    co_return std::unexpected(failure("the host's name cannot be sent to it"));
  }
  secured.set_verify_mode(ssl::verify_peer);
  secured.set_verify_callback(ssl::host_name_verification(address.host));
  auto [refused] = co_await secured.async_handshake(ssl::stream_base::client, kAsTuple);
  if (dialling.expired) co_return std::unexpected(timed_out());
  if (refused) co_return std::unexpected(failure(refused.message()));
  co_return co_await upgraded(std::move(line), request, dialling);
}

asio::awaitable<void> settle(const Request& request, const detail::Lookup& lookup, Dialling& dialling) {
  dialling.settled = co_await steps(request, lookup, dialling);
}

asio::awaitable<void> deadline(const Request& request, Dialling& dialling) {
  if (request.sleep) {
    co_await request.sleep(request.dial_time);
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor, request.dial_time);
    co_await timer.async_wait(kAsTuple);
  }
  dialling.expire();
}

}  // namespace

std::optional<Address> address_of(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return std::nullopt;
  const auto scheme = url->scheme();
  if (scheme != "ws" && scheme != "wss") return std::nullopt;
  Address address;
  address.secure = scheme == "wss";
  address.host = url->host_address();
  address.port = url->has_port() ? std::string(url->port()) : address.secure ? "443" : "80";
  address.host_header = std::string(url->encoded_host_and_port());
  address.target = std::string(url->encoded_resource());
  if (address.target.empty() || address.target.front() != '/') address.target.insert(0, "/");
  return address;
}

namespace detail {

asio::awaitable<Looked> system_lookup(std::string host, std::string port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [failed, endpoints] = co_await resolver.async_resolve(host, port, kAsTuple);
  co_return Looked{failed, std::move(endpoints)};
}

asio::awaitable<Dialled> dial(const Request& request, Lookup lookup) {
  using namespace asio::experimental::awaitable_operators;
  for (const auto& [name, value] : request.headers) {
    if (!header_value(value)) co_return std::unexpected(failure("the " + name + " header is not a header value"));
  }
  // Both end before the race does: the deadline's end closes what the steps
  // wait on, and the steps' end cancels the deadline's sleep. Steps that
  // settled just before the deadline came keep their outcome.
  Dialling dialling;
  co_await (settle(request, lookup, dialling) || deadline(request, dialling));
  if (!dialling.settled) co_return std::unexpected(timed_out());
  co_return std::move(*dialling.settled);
}

}  // namespace detail

asio::awaitable<Dialled> dial(const Request& request) { co_return co_await detail::dial(request, detail::system_lookup); }

}  // namespace corvane::websocket
