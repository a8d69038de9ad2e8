// What an upgrade route (a WebSocket endpoint) receives: the request as the
// router read it, and the connection itself. Included only by the files that
// speak WebSocket.
//
// The connection runs on one executor (its event loop's one thread, or a
// strand); the handler must stay on it. When the host stops,
// `request.stopping` is set: the handler should close its socket (code 1001,
// going away) and return. Whatever is still open a second later
// is closed by the server, so a pending read or write ends with an error and
// the handler returns; no handler holds the stop up.
#pragma once

#include <utility>

#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "corvane/file/descriptor.hpp"
#include "corvane/host/server/routes.hpp"

namespace corvane::host::server {

struct Upgrade {
  Request& request;
  boost::beast::http::request<boost::beast::http::empty_body> raw;  // the upgrade request, for the handshake
  boost::beast::tcp_stream& stream;
  // What the client sent behind the request, read with it: its first frames,
  // when it did not wait for the switch.
  boost::beast::flat_buffer& buffered;
  // A route that serves the connection through a socket of its own on
  // another event loop takes the descriptor out of `stream`, so that the
  // loop which accepted the connection is no longer woken by its traffic,
  // and leaves it here: the server shuts it down and closes it wherever it
  // would close `stream` (when the host stops, and once the route returns).
  // None while `stream` holds it.
  file::Descriptor& handed;
};

// The connection as the WebSocket layer reads it: first the bytes that came
// behind the upgrade request, then the connection itself.
class UpgradedStream
    : public boost::beast::buffered_read_stream<boost::beast::tcp_stream&, boost::beast::flat_buffer> {
 public:
  using buffered_read_stream::buffered_read_stream;
};

// Closing the WebSocket closes the connection beneath, as for a plain one.
void teardown(boost::beast::role_type role, UpgradedStream& stream, boost::beast::error_code& ec);
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, UpgradedStream& stream, TeardownHandler&& handler) {
  boost::beast::async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

using WebSocket = boost::beast::websocket::stream<UpgradedStream>;

// Accepts the WebSocket handshake on `upgrade`, with the 16 MiB message limit
// and the server's response headers; the stream answers pings on its own.
boost::asio::awaitable<WebSocket> accept_websocket(Upgrade& upgrade);

// Answers the upgrade request with `response` instead of the switch (a refused
// token, say), with the server's response headers; the connection then ends.
boost::asio::awaitable<void> refuse_upgrade(Upgrade& upgrade, Response response);

}  // namespace corvane::host::server
