// What the cloud connection's tests share: a cloud of the test's own (a
// WebSocket peer on loopback scripted per test), welcomes made of a few
// projects, and exchanges run on a loop thread over a driven clock.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../../websocket/tests/peer.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/json/json.hpp"
#include "corvane/protocol/message.hpp"
#include "support.hpp"

namespace corvane::app::testing {

using websocket::testing::Peer;
using websocket::testing::WebSocketPeer;

// A project's snapshot with its name and repository, one canvas per id, and
// the bindings given.
inline protocol::WorkspaceSnapshot project(const std::string& id, std::optional<std::string> name = std::nullopt,
                                           std::optional<std::string> repo = std::nullopt,
                                           const std::vector<std::string>& canvases = {},
                                           std::vector<protocol::AgentBinding> bindings = {}) {
  protocol::WorkspaceSnapshot snapshot;
  snapshot.project = protocol::ProjectId(id);
  snapshot.project_record = protocol::Project{.id = protocol::ProjectId(id), .name = std::move(name),
                                              .repo = std::move(repo)};
  for (const auto& canvas : canvases) {
    protocol::ObjectContent content{protocol::CanvasContent{}};
    snapshot.objects.push_back(protocol::WorkspaceObject{.id = protocol::ObjectId(canvas),
                                                         .project = protocol::ProjectId(id),
                                                         .kind = content.kind(),
                                                         .label = canvas,
                                                         .content = std::move(content),
                                                         .version = 1});
  }
  snapshot.bindings = std::move(bindings);
  return snapshot;
}

inline protocol::AgentBinding binding(const std::string& id, const std::string& project, const std::string& canvas,
                                      std::optional<std::string> session = std::nullopt) {
  protocol::AgentBinding made;
  made.id = protocol::BindingId(id);
  made.project = protocol::ProjectId(project);
  made.canvas = protocol::ObjectId(canvas);
  if (session) made.session = protocol::SessionId(*session);
  return made;
}

inline protocol::SessionInfo session(const std::string& id, bool connected) {
  protocol::SessionInfo info;
  info.id = protocol::SessionId(id);
  info.runtime = protocol::RuntimeId("claude");
  info.connected = connected;
  return info;
}

inline std::string welcome(std::vector<protocol::WorkspaceSnapshot> snapshots,
                           std::vector<protocol::SessionInfo> sessions = {}) {
  protocol::server::Welcome greeting;
  greeting.protocol_version = "0";
  greeting.snapshots = std::move(snapshots);
  greeting.sessions = std::move(sessions);
  return json::to_text(protocol::ServerMessage{std::move(greeting)});
}

inline std::string server_text(protocol::ServerMessage message) { return json::to_text(message); }

// Exchanges run on a loop of their own, their waits on a driven clock.
struct Exchanges {
  template <class T>
  std::future<T> start(std::function<boost::asio::awaitable<T>()> work) {
    return boost::asio::co_spawn(loop.executor(), work(), boost::asio::use_future);
  }
  template <class T>
  T run(std::function<boost::asio::awaitable<T>()> work) {
    auto done = start<T>(std::move(work));
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return done.get();
  }
  // Waits until the exchange is parked on the clock, then moves the clock on.
  void advance(std::chrono::milliseconds by) {
    EXPECT_TRUE(eventually([&] { return clock.sleepers() >= 1; }));
    clock.advance(by);
  }

  async::TestClock clock;
  LoopThread loop;
};

}  // namespace corvane::app::testing
