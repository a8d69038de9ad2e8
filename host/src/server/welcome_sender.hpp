// Sending a message written in pieces, the welcome and catch-ups: the bytes
// go out a stretch at a time, and the packed texts among them are inflated
// into rooms that are kept for the next message: the first, short stretch's
// on the connection's own thread, every later one's on the blocking pool,
// in a few jobs side by side, while the stretch before it is written.
// Private to the files that speak to canvas clients.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/async/blocking.hpp"
#include "corvane/host/server/upgrade.hpp"
#include "corvane/json/writer.hpp"

namespace corvane::host::server {

// How a message in pieces goes out.
enum class Framing {
  // One frame, its header written past the WebSocket layer straight to the
  // socket, then its payload. Only while the layer writes nothing of its
  // own: no read of it is on the way (a read answers pings and closes), and
  // nothing else of the connection writes until it returns.
  one_frame,
  // Through the layer, a frame for each stretch: for when a read may be on
  // the way, whose answers to pings then go between the frames.
  frames,
};

// Sends each of `texts` as a text message of its own, in order: with
// `Framing::one_frame` their frames are written straight to the socket
// together, in as few calls as it takes them. False when the connection
// failed.
boost::asio::awaitable<bool> send_texts(WebSocket& socket, std::span<const std::string> texts, Framing framing);

// Sends `pieces` as one text message; false when the connection failed.
boost::asio::awaitable<bool> send_pieces(WebSocket& socket, async::BlockingPool& pool,
                                         const std::vector<json::Piece>& pieces, Framing framing);

}  // namespace corvane::host::server
