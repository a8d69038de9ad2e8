// The canvas clients' side of the host: the `/ws` route, where each browser tab
// holds one WebSocket session that greets it, forwards every broadcast change
// and handles its messages.
//
// Creating projects and starting sessions are the hub's own operations; a
// program may put its own creation in front of the hub's through
// `CanvasParts`. No Beast here.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane/host/server/routes.hpp"
#include "corvane/protocol/message.hpp"

namespace corvane::host {
class Hub;
}

namespace corvane::host::server {

// The number of the next canvas connection: 1, 2, 3, ... in the order
// connections start, never reused while the process runs.
inline std::atomic<std::uint64_t> CONNECTIONS{1};

struct CanvasParts {
  // Creates a project for a person; the creation's failure sentence otherwise.
  // Empty: the hub's `create_project`.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(Hub&, const protocol::ClientMessage::CreateProject&)>
      create_project;
  // The event loops canvas connections may be served on, each run by one
  // thread (`Site::loops`); empty: each is served where it was accepted.
  std::vector<boost::asio::any_io_executor> loops;
};

// Adds GET /ws: a WebSocket upgrade whose connection runs one canvas session.
// A plain GET is refused.
void add_canvas_route(Routes& routes, std::shared_ptr<Hub> hub, CanvasParts parts = {});

}  // namespace corvane::host::server
