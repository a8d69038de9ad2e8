// The one client of outgoing WebSockets: the plug's line to the host it
// lends a folder to, and the desktop program's short exchanges with the
// cloud workspace. A connection is dialled over TCP, or TLS for "wss" with
// the certificate checked against the system's authorities (OpenSSL's
// default places, so SSL_CERT_FILE and SSL_CERT_DIR count) and for the
// address's host name, which goes out as the server name; then upgraded,
// with the caller's headers.
//
// A `Connection` belongs to the task that dialled it: one send (or ping or
// close) and one read may be under way at a time, from tasks of one strand.
// Failures are sentences of the transport; none of them repeats a header's
// value.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/net/header.hpp"
#include "corvane/net/loopback.hpp"

namespace corvane::websocket {

// A WebSocket address as it is dialled.
struct Address {
  bool secure = false;
  std::string host;         // without brackets, for resolving and verifying
  std::string port;         // the address's, else 80 or 443
  std::string host_header;  // as the address writes it, brackets and port included
  std::string target;       // path and query, from "/"
  friend bool operator==(const Address&, const Address&) = default;
};

// The address a "ws" or "wss" URL names; none for another scheme, or when it
// names no host.
std::optional<Address> address_of(std::string_view url);

// Whether a host names this computer: the one rule of the network kit
// (corvane/net/loopback.hpp).
using net::is_loopback;

// Whether the text can stand as a header's value (corvane/net/header.hpp).
using net::header_value;

// What a dial needs: where, the headers of the upgrade, and its limits.
struct Request {
  Address address;
  // Sent with the upgrade, each once, in order; values must be header values.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent = "corvane";
  // One time for the whole dial, from its start: the look-up of the host's
  // name, the connection, TLS and the upgrade's answer. Also the most a
  // closing handshake waits.
  std::chrono::seconds dial_time{30};
  // How the dial's time passes: a sleep of the caller's clock that ends once
  // the given time has gone by (a cancelled one may end or throw). None: a
  // timer of the steady clock.
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
  // A peer from which nothing came for this long, not even the answer to a
  // ping, is taken for gone; it is pinged after half this time of quiet.
  std::chrono::seconds silence{60};
  // The largest message read.
  std::size_t read_limit = 16 * 1024 * 1024;
};

// One message heard, or why there is none.
struct Heard {
  enum class Kind {
    text,    // a text message: `text` holds it
    binary,  // a binary message: `text` holds its bytes
    closed,  // the peer closed the connection
    failed,  // the read failed: `text` says why
  };
  Kind kind = Kind::closed;
  std::string text;
  // failed: the message was larger than the request's read limit.
  bool too_large = false;
};

// Why a dial failed; `declined` is the status the peer turned the upgrade
// away with, 0 when it did not.
struct DialError {
  std::string text;
  unsigned declined = 0;
  friend bool operator==(const DialError&, const DialError&) = default;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Each gives the failure's sentence, or nothing.
  virtual boost::asio::awaitable<std::optional<std::string>> send(std::string_view text) = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> ping() = 0;
  // The next message. Cancellable: a cancelled read ends as failed, and the
  // connection is of no further use.
  virtual boost::asio::awaitable<Heard> hear() = 0;
  // The closing handshake, within the dial time; its failure is dropped.
  virtual boost::asio::awaitable<void> close() = 0;
  // Closes the socket where it stands, without a closing handshake.
  virtual void drop() = 0;
};

using Dialled = std::expected<std::unique_ptr<Connection>, DialError>;

// Dials the request's address: each address its host resolves to in turn,
// TLS for a secure one, then the upgrade with the request's headers. A dial
// whose time runs out fails with "The socket was closed due to a timeout",
// wherever it stands; a look-up still under way then is left to end alone.
boost::asio::awaitable<Dialled> dial(const Request& request);

}  // namespace corvane::websocket
