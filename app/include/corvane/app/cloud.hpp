// The cloud workspace over its canvas WebSocket: how a connection to it is
// asked for (`handshake`), why an exchange with it failed (`CloudError`), and
// the list of its projects for the tray's lend offers (`projects`). The
// greeting itself and the setup's exchanges are in workspace.hpp.
//
// Every exchange is a task of its own on one connection of its own, run to
// completion by a plain thread on the host's runtime; none keeps anything
// after it ends. The bearer goes only into the `authorization` header and
// the hello; no error text repeats it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/app/bearer.hpp"
#include "corvane/app/lending.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/websocket/client.hpp"

namespace corvane::app::cloud {

// How long the cloud has, once the hello is sent, to greet.
inline constexpr std::chrono::seconds kGreetingBound{10};
// How long dialling it may take, the upgrade included.
inline constexpr std::chrono::seconds kDialBound{10};
// The largest message read from it: greater than the host's own frame limit
// for what it reads, since the welcome carries every project's snapshot.
inline constexpr std::size_t kMessageLimit = 64 * 1024 * 1024;

struct CloudError {
  enum class Kind { unreachable, failed };

  Kind kind = Kind::failed;
  std::string address;  // unreachable: the cloud address as the caller passed it
  std::string text;     // unreachable: the transport's explanation; failed: the message

  static CloudError unreachable(std::string address, std::string cause) {
    return {Kind::unreachable, std::move(address), std::move(cause)};
  }
  static CloudError failed(std::string message) { return {Kind::failed, {}, std::move(message)}; }

  // "could not reach {address}: {cause}", or the message.
  std::string what() const;
  friend bool operator==(const CloudError&, const CloudError&) = default;
};

// The WebSocket address of the cloud's "/ws" at `address`, when a bearer may go
// there: white space trimmed and trailing "/" removed, "https://" becomes
// "wss://" and "http://" "ws://" (plain http only to this computer, so that a
// bearer never goes unencrypted to another one), with "/ws" after what
// followed the scheme.
std::expected<websocket::Address, CloudError> socket_of(std::string_view address);

// The connection request for the cloud at `address`: white space trimmed and
// trailing "/" removed, "https://" becomes "wss://" and "http://" "ws://",
// with "/ws" after what followed the scheme, and the header `authorization`
// "Bearer {bearer}". Plain http only to this computer: a bearer never goes
// unencrypted to another one.
std::expected<websocket::Request, CloudError> handshake(std::string_view address, const bearer::Bearer& bearer);

// The cloud's projects in the order its welcome lists them: each project
// record's id, its name ("Untitled" when it has none) and its repository.
// The welcome is waited for on `clock`, within `kGreetingBound`.
boost::asio::awaitable<std::expected<std::vector<lending::CloudProject>, CloudError>> projects(
    std::string address, bearer::Bearer bearer, async::Clock& clock);

// `text` with every occurrence of the bearer's text replaced by "[redacted]".
std::string redacted(std::string text, const bearer::Bearer& bearer);

}  // namespace corvane::app::cloud
