// A run stopped by its caller (the desktop program's end, a person's
// interrupt) ends its session with the closing handshake, wherever the
// session stands: the host hears the close, not the socket merely going.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../../folder/tests/scratch.hpp"
#include "../../websocket/tests/peer.hpp"
#include "corvane/plug/daemon.hpp"
#include "corvane/plug/wire.hpp"

namespace corvane::plug::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using folder::scratch::Dir;
using websocket::testing::Peer;
using websocket::testing::WebSocketPeer;

// Polls `done` for at most `bound` of real time.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Where the host holds the session when it stops the run.
enum class Held {
  greeted,  // it heard the hello and has said nothing yet
  plugged,  // it named the machine, which the plug has kept
};

struct Case {
  Held held;
  const char* what;
};

TEST(Stop, EndsTheSessionWithTheClosingHandshake) {
  for (const Case& c : {Case{Held::greeted, "greeted"}, Case{Held::plugged, "plugged in"}}) {
    SCOPED_TRACE(c.what);
    Dir dir;
    fs::create_directories(dir / "site");
    const fs::path identities = dir / "identities";
    Stop stop;
    std::atomic<bool> ended = false;
    std::atomic<bool> heard_close = false;
    std::atomic<int> greetings = 0;
    WebSocketPeer host([&](Peer& side) {
      if (++greetings > 1) return;  // a session after the stop: none should come
      if (!side.listen()) return;
      if (c.held == Held::plugged) {
        side.say(write_frame(ToMachine{
            to_machine::Plugged{protocol::MachineId("mch_stopped"), protocol::ProjectId("prj_team")}}));
        // Kept once the plug has taken the answer: its session then waits on the host.
        const bool kept = eventually([&] {
          std::error_code missing;
          return fs::exists(identities / "plugs.json", missing);
        });
        if (!kept) return;
      }
      stop.stop();
      while (side.listen()) {
      }
      heard_close = side.heard_close();
      ended = true;
    });

    Plug plug{.folder = dir / "site", .identity_dir = identities};
    std::optional<std::expected<void, PlugError>> ran;
    std::thread running([&] { ran = run(plug, "http://" + host.authority(), stop); });
    running.join();
    ASSERT_TRUE(ran);
    EXPECT_TRUE(*ran) << ran->error().message();
    ASSERT_TRUE(eventually([&] { return ended.load(); })) << "the connection stays open after the run ended";
    EXPECT_TRUE(heard_close) << "the run ended without the closing handshake";
    EXPECT_EQ(greetings, 1);
  }
}

}  // namespace
}  // namespace corvane::plug::daemon
