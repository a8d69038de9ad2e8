// One canvas connection as its session task and the message handling see it:
// the socket, the client's cursor and whether a hello was accepted. Private to
// the files that speak to canvas clients.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "canvas_fanout.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/server/canvas.hpp"
#include "corvane/host/server/upgrade.hpp"
#include "corvane/host_core/agent_rules.hpp"
#include "corvane/protocol/message.hpp"

namespace corvane::host::server {

// A client's cursor and identity (`cursor`), and whether a hello was accepted.
struct CanvasSession {
  host_core::rules::Session cursor;
  bool greeted = false;
};

// What every step of one connection reaches; owned by its session task.
struct CanvasConnection {
  std::shared_ptr<Hub> hub;
  const CanvasParts& parts;
  WebSocket& socket;
  Outlet& outlet;  // the broadcasts on their way to this client
  CanvasSession& session;
  std::uint64_t number = 0;
  // The frame being handled was the last one read, and the next is read
  // only once it is handled: no read of the WebSocket layer is on the way,
  // so the layer answers no ping and no close meanwhile.
  bool handling = false;
};

// Sends one message as one text frame; false when the connection failed.
boost::asio::awaitable<bool> send(WebSocket& socket, const protocol::ServerMessage& message);
boost::asio::awaitable<bool> send_text(WebSocket& socket, std::string_view text);

// Closes the connection with a close frame (policy violation) after a
// refusal the client was told of, waiting for the client's close frame.
boost::asio::awaitable<void> close_refused(CanvasConnection& connection);
// Sends `error` with the sentence, then closes as `close_refused`; false.
boost::asio::awaitable<bool> refuse(CanvasConnection& connection, std::string sentence);

// Sends the welcome built from the session's cursor, then the history states;
// false when a send failed. The changes the welcome holds do not follow it.
boost::asio::awaitable<bool> greet(CanvasConnection& connection);

// The hello: the token, the version, the first run, the new cursor, the greeting.
boost::asio::awaitable<bool> handle_hello(CanvasConnection& connection, const protocol::ClientMessage::Hello& message);

// Handles one decoded message; false ends the connection.
boost::asio::awaitable<bool> handle_client_message(CanvasConnection& connection, protocol::ClientMessage message);

}  // namespace corvane::host::server
