// `HttpAgent`: HTTP/1.1 over Beast, https through OpenSSL. Each connection
// has an event loop of its own that the calling thread runs until the step
// it started is done, so a request blocks its caller alone and every step
// (looking the host up, connecting, the TLS handshake, sending, reading the
// answer) is bounded by the request's deadline.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include "corvane/mcp_tools/client.hpp"

namespace corvane::mcp_tools {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The most bytes of an answer's status line and header fields.
constexpr std::uint32_t header_cap = 64 * 1024;

// Where connections go: a kept connection serves only its own origin.
struct Origin {
  bool secure = false;
  std::string host;  // a name, or an address without brackets
  std::uint16_t port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// How failures name the far end. Never the address itself: its query may
// carry the token.
std::string where(const Origin& origin) {
  const bool v6 = origin.host.find(':') != std::string::npos;
  return (v6 ? "[" + origin.host + "]" : origin.host) + " port " + std::to_string(origin.port);
}

std::string in_ms(std::chrono::milliseconds limit) { return std::to_string(limit.count()) + " ms"; }

// One request's address taken apart.
struct Target {
  Origin origin;
  std::string authority;  // the Host field: host and port as written
  std::string path;       // path and query
};

std::expected<Target, std::string> target_of(const std::string& url) {
  const std::string not_http = "the host's address is not an absolute http or https address";
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(not_http);
  const boost::urls::url_view& address = *parsed;
  Target target;
  if (address.scheme_id() == boost::urls::scheme::https) {
    target.origin.secure = true;
  } else if (address.scheme_id() != boost::urls::scheme::http) {
    return std::unexpected(not_http);
  }
  target.origin.host = address.host_address();
  if (!address.has_authority() || target.origin.host.empty()) return std::unexpected(not_http);
  target.origin.port = target.origin.secure ? 443 : 80;
  if (address.has_port() && !address.port().empty()) {
    target.origin.port = address.port_number();
    if (target.origin.port == 0) return std::unexpected("the host's address has no usable port");
  }
  target.authority = address.encoded_host_and_port();
  target.path = address.encoded_path().empty() ? "/" : std::string(address.encoded_path());
  if (address.has_query()) target.path += "?" + std::string(address.encoded_query());
  return target;
}

bool names_this_machine(std::string_view host) {
  std::string lower(host);
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  if (lower.ends_with('.')) lower.pop_back();
  return lower == "localhost" || lower.ends_with(".localhost");
}

using Endpoints = std::vector<tcp::endpoint>;

// A name looked up by the system's resolver on a thread of its own, so that
// the wait is bounded: a lookup still running at the deadline is left to
// finish alone.
std::expected<Endpoints, std::string> looked_up(const Origin& origin, Clock::time_point deadline,
                                                std::chrono::milliseconds limit) {
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;  // guarded by `mutex`, as the two below
    int status = 0;
    Endpoints found;
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host = origin.host, port = origin.port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* list = nullptr;
      const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
      Endpoints found;
      for (const addrinfo* one = status == 0 ? list : nullptr; one != nullptr; one = one->ai_next) {
        if (one->ai_family != AF_INET && one->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), one->ai_addr, one->ai_addrlen);
        endpoint.resize(one->ai_addrlen);
        endpoint.port(port);
        found.push_back(endpoint);
      }
      if (list != nullptr) ::freeaddrinfo(list);
      {
        std::lock_guard lock(lookup->mutex);
        lookup->status = status;
        lookup->found = std::move(found);
        lookup->finished = true;
      }
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected("could not look up " + origin.host + ": " + e.code().message());
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
    return std::unexpected("could not look up " + origin.host + " within " + in_ms(limit));
  }
  if (lookup->status != 0) return std::unexpected("could not look up " + origin.host + ": " + ::gai_strerror(lookup->status));
  if (lookup->found.empty()) return std::unexpected("could not look up " + origin.host + ": it has no address");
  return std::move(lookup->found);
}

// An address as it stands, "localhost" (and names under it) as this
// machine's loopback without asking anyone, any other name looked up.
std::expected<Endpoints, std::string> endpoints_of(const Origin& origin, Clock::time_point deadline,
                                                   std::chrono::milliseconds limit) {
  boost::system::error_code not_address;
  const auto address = asio::ip::make_address(origin.host, not_address);
  if (!not_address) return Endpoints{tcp::endpoint(address, origin.port)};
  if (names_this_machine(origin.host)) {
    return Endpoints{tcp::endpoint(asio::ip::address_v4::loopback(), origin.port),
                     tcp::endpoint(asio::ip::address_v6::loopback(), origin.port)};
  }
  return looked_up(origin, deadline, limit);
}

using Plain = beast::tcp_stream;
using Secure = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::span_body<const char>>;

// What one sending of a request on one connection came to.
struct Exchanged {
  std::optional<Answer> answer;
  bool keep = false;  // the connection can carry the next request
  // The connection ended before any byte of an answer: a kept connection the
  // host closed meanwhile looks so, and the request may be sent once more.
  bool unanswered = false;
  std::string failure;
};

}  // namespace

// One connection to an origin with the event loop that drives it.
struct HttpAgent::Connection {
  Origin origin;
  std::shared_ptr<ssl::context> tls_context;  // outlives the stream that uses it
  asio::io_context loop{1};
  std::variant<Plain, Secure> stream;
  beast::flat_buffer buffer;

  Connection(Origin origin_, std::shared_ptr<ssl::context> context)
      : origin(std::move(origin_)), tls_context(std::move(context)), stream(plain_or_secure(loop, tls_context)) {}

  Plain& tcp_layer() { return std::visit([](auto& s) -> Plain& { return beast::get_lowest_layer(s); }, stream); }

  // Whether a kept connection still looks open: nothing to read on it, not
  // even the end of the stream.
  bool idle_and_open() {
    pollfd polled{tcp_layer().socket().native_handle(), POLLIN, 0};
    return tcp_layer().socket().is_open() && ::poll(&polled, 1, 0) == 0;
  }

  // Runs the loop until the step started on it is done.
  void finish_step() {
    loop.restart();
    loop.run();
  }

  std::expected<void, std::string> open(Clock::time_point deadline, std::chrono::milliseconds limit) {
    auto endpoints = endpoints_of(origin, deadline, limit);
    if (!endpoints) return std::unexpected(std::move(endpoints.error()));
    Plain& tcp = tcp_layer();
    tcp.expires_at(deadline);
    beast::error_code failed;
    tcp.async_connect(*endpoints, [&](beast::error_code e, const tcp::endpoint&) { failed = e; });
    finish_step();
    if (failed == beast::error::timeout) return std::unexpected("could not connect to " + where(origin) + " within " + in_ms(limit));
    if (failed) return std::unexpected("could not connect to " + where(origin) + ": " + failed.message());
    tcp.socket().set_option(tcp::no_delay(true), failed);  // a request goes out whole at once
    if (auto* secure = std::get_if<Secure>(&stream)) return handshake(*secure, deadline, limit);
    return {};
  }

  // The TLS handshake: the name (or address) sent as SNI where it is a name,
  // the certificate checked against the system's store and for that name.
  std::expected<void, std::string> handshake(Secure& secure, Clock::time_point deadline, std::chrono::milliseconds limit) {
    SSL* native = secure.native_handle();
    boost::system::error_code not_address;
    asio::ip::make_address(origin.host, not_address);
    const bool named = not_address.failed();
    const bool checked = named ? SSL_set_tlsext_host_name(native, origin.host.c_str()) == 1 &&
                                     SSL_set1_host(native, origin.host.c_str()) == 1
                               : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), origin.host.c_str()) == 1;
    if (!checked) return std::unexpected("could not set up TLS for " + where(origin));
    tcp_layer().expires_at(deadline);
    beast::error_code failed;
    secure.async_handshake(ssl::stream_base::client, [&](beast::error_code e) { failed = e; });
    finish_step();
    if (!failed) return {};
    if (failed == beast::error::timeout) {
      return std::unexpected("the TLS handshake with " + where(origin) + " did not end within " + in_ms(limit));
    }
    if (const long verified = SSL_get_verify_result(native); verified != X509_V_OK) {
      return std::unexpected("the certificate of " + where(origin) + " is not trusted: " +
                             X509_verify_cert_error_string(verified));
    }
    return std::unexpected("the TLS handshake with " + where(origin) + " failed: " + failed.message());
  }

  Exchanged exchange(const Request& request, Clock::time_point deadline, std::chrono::milliseconds limit) {
    return std::visit([&](auto& s) { return exchange_on(s, request, deadline, limit); }, stream);
  }

  template <class Stream>
  Exchanged exchange_on(Stream& s, const Request& request, Clock::time_point deadline, std::chrono::milliseconds limit) {
    tcp_layer().expires_at(deadline);
    beast::error_code failed;
    http::async_write(s, request, [&](beast::error_code e, std::size_t) { failed = e; });
    finish_step();
    // A host that refuses a request before its body is in (a body over its
    // limit, a wrong token) answers and closes while the body is still on
    // its way: the send breaks, and the answer the host gave is there to be
    // read all the same. Only a send that ran out of time has none.
    const beast::error_code send_failed = failed;
    if (send_failed == beast::error::timeout) return broken(send_failed, true, limit);
    http::response_parser<http::string_body> parser;
    parser.header_limit(header_cap);
    parser.body_limit(answer_cap);
    http::async_read(s, buffer, parser, [&](beast::error_code e, std::size_t) { failed = e; });
    finish_step();
    const bool unanswered = !parser.got_some() && buffer.size() == 0;
    if (send_failed && unanswered) return broken(send_failed, true, limit);
    const bool over_cap = failed == http::error::body_limit;
    if (failed && !over_cap) return broken(failed, unanswered, limit);
    tcp_layer().expires_never();
    auto& message = parser.get();
    Exchanged done;
    done.answer = Answer{static_cast<std::uint16_t>(std::min(message.result_int(), 999u)), std::move(message.body()),
                         over_cap, false};
    done.keep = !send_failed && !over_cap && parser.is_done() && message.keep_alive();
    return done;
  }

  Exchanged broken(const beast::error_code& failed, bool before_answer, std::chrono::milliseconds limit) const {
    Exchanged done;
    if (failed == beast::error::timeout) {
      done.failure = "no answer from " + where(origin) + " within " + in_ms(limit);
      return done;
    }
    done.unanswered = before_answer;
    if (failed == http::error::end_of_stream || failed == asio::error::eof || failed == ssl::error::stream_truncated ||
        failed == http::error::partial_message) {
      done.failure = "the connection to " + where(origin) + " closed before the whole answer came";
    } else if (failed.category() == beast::error_code(http::error::bad_version).category()) {
      done.failure = "the answer of " + where(origin) + " is not HTTP (" + failed.message() + ")";
    } else {
      done.failure = "the connection to " + where(origin) + " broke: " + failed.message();
    }
    return done;
  }

 private:
  static std::variant<Plain, Secure> plain_or_secure(asio::io_context& loop, const std::shared_ptr<ssl::context>& context) {
    if (context) return std::variant<Plain, Secure>(std::in_place_type<Secure>, loop, *context);
    return std::variant<Plain, Secure>(std::in_place_type<Plain>, loop);
  }
};

// Connections between requests, and the TLS settings every https connection
// of the agent shares.
struct HttpAgent::Idle {
  static constexpr std::size_t kept = 4;
  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> connections;  // guarded by `mutex`
  std::shared_ptr<ssl::context> tls_context;             // guarded by `mutex`; made at the first https request

  // A kept connection to `origin` that still looks open, or none.
  std::unique_ptr<Connection> take(const Origin& origin) {
    std::lock_guard lock(mutex);
    while (true) {
      const auto found = std::ranges::find_if(connections, [&](const auto& c) { return c->origin == origin; });
      if (found == connections.end()) return nullptr;
      std::unique_ptr<Connection> connection = std::move(*found);
      connections.erase(found);
      if (connection->idle_and_open()) return connection;
    }
  }
  void give_back(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(mutex);
    if (connections.size() >= kept) connections.erase(connections.begin());
    connections.push_back(std::move(connection));
  }

  std::expected<std::shared_ptr<ssl::context>, std::string> tls() {
    std::lock_guard lock(mutex);
    if (tls_context) return tls_context;
    try {
      auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
      context->set_default_verify_paths();
      context->set_verify_mode(ssl::verify_peer);
      tls_context = std::move(context);
      return tls_context;
    } catch (const boost::system::system_error& e) {
      return std::unexpected("the system's certificates could not be read for TLS: " + e.code().message());
    }
  }
};

HttpAgent::HttpAgent(std::chrono::milliseconds timeout, std::optional<std::chrono::milliseconds> connect)
    : timeout_(timeout), connect_(connect), idle_(std::make_shared<Idle>()) {}

HostResult<Answer> HttpAgent::send(const std::string& url, const std::string* body) const {
  const auto unreachable = [](std::string text) -> HostResult<Answer> {
    return std::unexpected(HostError::Unreachable{std::move(text)});
  };
  const auto started = Clock::now();
  const auto limit = std::max(timeout_, std::chrono::milliseconds(1));
  const auto deadline = started + limit;
  // The connect limit bounds looking the host up, connecting and the TLS
  // handshake; the overall limit bounds them too.
  const auto connect_limit = connect_ ? std::clamp(*connect_, std::chrono::milliseconds(1), limit) : limit;
  const auto connect_deadline = std::min(deadline, started + connect_limit);

  auto target = target_of(url);
  if (!target) return unreachable(std::move(target.error()));
  Request request(body != nullptr ? http::verb::post : http::verb::get, target->path, 11);
  request.set(http::field::host, target->authority);
  if (body != nullptr) {
    request.set(http::field::content_type, "application/json; charset=utf-8");
    request.body() = std::span<const char>(body->data(), body->size());
  }
  request.prepare_payload();

  try {
    std::unique_ptr<Connection> connection = idle_->take(target->origin);
    const bool kept = connection != nullptr;
    bool repeated = false;
    while (true) {
      if (!connection) {
        std::shared_ptr<ssl::context> tls;
        if (target->origin.secure) {
          auto context = idle_->tls();
          if (!context) return unreachable(std::move(context.error()));
          tls = std::move(*context);
        }
        connection = std::make_unique<Connection>(target->origin, std::move(tls));
        if (auto opened = connection->open(connect_deadline, connect_limit); !opened) {
          return unreachable(std::move(opened.error()));
        }
      }
      Exchanged done = connection->exchange(request, deadline, limit);
      if (done.answer) {
        done.answer->maybe_repeated = repeated;
        if (done.keep) idle_->give_back(std::move(connection));
        return std::move(*done.answer);
      }
      // A kept connection that ended unanswered: the host may have closed it
      // before the request came, or after it took it. Once more on a new one.
      if (kept && !repeated && done.unanswered) {
        connection.reset();
        repeated = true;
        continue;
      }
      return unreachable(std::move(done.failure));
    }
  } catch (const std::exception& e) {
    return unreachable(std::string("no HTTP connection could be made: ") + e.what());
  }
}

}  // namespace corvane::mcp_tools
