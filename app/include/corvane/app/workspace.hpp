// The setup's exchanges with the cloud workspace: the greeting every one of
// them begins with (`greeted`), where a claimed agent goes (`destination`,
// `read_destination`), and one client message sent with its answer waited
// for (`say`).
//
// Each exchange owns its connection and holds no lock; several may run at
// once. Waits are on the caller's clock. See cloud.hpp for the errors.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/app/bearer.hpp"
#include "corvane/app/cloud.hpp"
#include "corvane/app/setup_types.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/protocol/message.hpp"
#include "corvane/websocket/client.hpp"

namespace corvane::app::workspace {

using cloud::CloudError;

// A greeted connection, with what its welcome held of projects and sessions.
struct Greeting {
  std::unique_ptr<websocket::Connection> connection;
  std::vector<protocol::WorkspaceSnapshot> snapshots;
  std::vector<protocol::SessionInfo> sessions;
};

// Dials the cloud, says hello with the bearer as its token, and reads until
// the welcome: an "error" before it fails with its message, the end of the
// connection with "{} closed without a greeting", and no welcome within
// `cloud::kGreetingBound` on `clock` as unreachable. Frames that are not a
// server message, and the other messages, are skipped.
boost::asio::awaitable<std::expected<Greeting, CloudError>> greeted(std::string address, bearer::Bearer bearer,
                                                                   async::Clock& clock);

// Whether the claimed binding was found on the claimed canvas, and with
// which session: none, no binding; holding none, a binding without a
// session; holding one, the binding's session.
using BindingSession = std::optional<std::optional<protocol::SessionId>>;

// Gone when the canvas was not found; otherwise found, bound when the
// binding was, and live with the binding's session when it is connected.
setup::Destination read_destination(bool canvas_found, const BindingSession& binding,
                                    const std::set<protocol::SessionId>& connected);

// Where the claimed agent goes: gone when the welcome lists no such project,
// or lists it as moved away; else what `read_destination` makes of its
// objects, bindings and connected sessions (the welcome's and the
// project's).
boost::asio::awaitable<std::expected<setup::Destination, CloudError>> destination(std::string address,
                                                                                 bearer::Bearer bearer,
                                                                                 setup::Claimed claimed,
                                                                                 async::Clock& clock);

// How the workspace took a message: accepted unless `refusal` holds its words.
struct Said {
  std::optional<std::string> refusal;
  friend bool operator==(const Said&, const Said&) = default;
};

// Sends `message` once greeted and reads, for at most `wait` after the send,
// until "applied" for `project` (accepted) or a "refused" or "error" (refused
// with its message). A wait that runs out, and a connection that ends or
// fails meanwhile, count as accepted.
boost::asio::awaitable<std::expected<Said, CloudError>> say(std::string address, bearer::Bearer bearer,
                                                           protocol::ClientMessage message, protocol::ProjectId project,
                                                           std::chrono::milliseconds wait, async::Clock& clock);

}  // namespace corvane::app::workspace
