/*
 * Checks how the app talks to a cloud over a WebSocket: building the handshake, waiting for the
 * welcome, reading projects and an agent's destination out of it, and sending one message. In most
 * tests a lambda plays the cloud's side with listen and say, while the client call runs through
 * Exchanges and takes its clock, so time limits pass without real waiting. The client speaks first
 * with a hello, the cloud answers with a welcome, and only then can a further message go out; the
 * lambdas must follow that order.
 */
#include "corvane/app/cloud.hpp"

#include <gtest/gtest.h>

#include "../../http/tests/loopback_socket.hpp"
#include "cloud_world.hpp"
#include "corvane/app/workspace.hpp"

namespace corvane::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bearer::Bearer;
using cloud::CloudError;
using testing::Exchanges;
using testing::Peer;
using testing::WebSocketPeer;
using workspace::Said;

// This text is looked for in the header and the hello, and must be missing from error texts.
const Bearer kBearer("brr_s3cret");

// Plain http is accepted here only because the peers listen on this computer.
std::string address_of(const WebSocketPeer& peer) { return "http://" + peer.authority(); }

// Flattens a request or an error into one line, so the table can compare both as text: "wss
// cloud.example 443 /base/ws" is scheme, host, port and target.
std::string described(const std::expected<websocket::Request, CloudError>& request) {
  if (!request) return "error: " + request.error().what();
  const auto& address = request->address;
  return (address.secure ? "wss " : "ws ") + address.host + " " + address.port + " " + address.target;
}

TEST(Handshake, TheWebSocketAddressAndWhatIsRefused) {
  struct Case {
    const char* address;
    std::string made;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4517/", "ws 127.0.0.1 4517 /ws"},
      {"  https://cloud.example/base/// \n", "wss cloud.example 443 /base/ws"},
      {"https://cloud.example:8443", "wss cloud.example 8443 /ws"},
      {"http://localhost:9", "ws localhost 9 /ws"},
      {"http://[::1]:9", "ws ::1 9 /ws"},
      {"ftp://cloud.example", "error: ftp://cloud.example is not a host's address"},
      {"cloud.example", "error: cloud.example is not a host's address"},
      {"HTTPS://cloud.example", "error: HTTPS://cloud.example is not a host's address"},
      {"https://", "error: https: is not a host's address"},
      // The bearer never goes unencrypted to another computer.
      {"http://cloud.example", "error: http://cloud.example is not an https address, and plain http goes only to this "
                               "computer"},
      {"http://10.0.0.2:4517/", "error: http://10.0.0.2:4517 is not an https address, and plain http goes only to "
                                "this computer"},
  };
  for (const auto& c : cases) EXPECT_EQ(described(cloud::handshake(c.address, kBearer)), c.made) << c.address;

  const auto request = cloud::handshake("https://cloud.example", kBearer);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->headers, (std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer brr_s3cret"}}));
  // A line break would end the header early, and 0x7f is a control character; neither may stand in
  // a header value. The error does not quote the bearer.
  for (const char* bearer : {"a\nb", "a\rb", "a\x7f"}) {
    EXPECT_EQ(described(cloud::handshake("https://cloud.example", Bearer(bearer))),
              "error: the bearer is not a header value");
  }
}

TEST(Greeting, TheHelloCarriesTheBearerAndOnlyTheWelcomeCounts) {
  // Declared before the peer, whose lambda refers to it, so that it is destroyed after the peer.
  std::promise<std::string> hello;
  WebSocketPeer peer([&](Peer& cloud) {
    // The fallback text fulfils the promise even if no hello comes; the test then fails on the
    // comparison instead of waiting on the future.
    hello.set_value(cloud.header("authorization") + " " + cloud.listen().value_or("nothing"));
    // Three messages that are no welcome: bytes that are not UTF-8, an unknown type, and a known
    // type that means nothing here. The client has to pass over them and go on waiting.
    cloud.say("\xff\xfe not text", true);
    cloud.say("{\"type\":\"nonsense\"}");
    cloud.say(testing::server_text(protocol::server::Pong{}));
    cloud.say(testing::welcome({testing::project("prj_one", "One")}, {testing::session("ses_a", true)}));
    (void)cloud.listen();
  });
  Exchanges exchanges;
  auto greeting = exchanges.run<std::expected<workspace::Greeting, CloudError>>(
      [&] { return workspace::greeted(address_of(peer), kBearer, exchanges.clock); });
  ASSERT_TRUE(greeting) << greeting.error().what();
  EXPECT_EQ(hello.get_future().get(),
            "Bearer brr_s3cret {\"type\":\"hello\",\"protocol_version\":\"0\",\"token\":\"brr_s3cret\"}");
  ASSERT_EQ(greeting->snapshots.size(), 1u);
  EXPECT_EQ(greeting->snapshots[0].project.text(), "prj_one");
  ASSERT_EQ(greeting->sessions.size(), 1u);
  // The greeting hands its connection to the caller along with what the welcome said.
  EXPECT_TRUE(greeting->connection);
}

// Each peer fails at another point: before the WebSocket opens, after the hello, or with an answer
// that cannot be used. The whole error text is compared, so a change of wording in the client
// shows up here.
TEST(Greeting, EveryWayItFailsAndNoneRepeatsTheBearer) {
  WebSocketPeer closes([](Peer& cloud) {
    (void)cloud.listen();
    cloud.close();
  });
  WebSocketPeer errs([](Peer& cloud) {
    (void)cloud.listen();
    // The cloud's own error text repeats the bearer, so the client has to blank it out before
    // passing the text on.
    cloud.say(testing::server_text(protocol::server::Error{"the token brr_s3cret is not ours"}));
    (void)cloud.listen();
  });
  // The second function answers the opening request with a status, so the WebSocket never opens
  // and the first function has nothing to do.
  WebSocketPeer turns_away([](Peer&) {}, [](const Peer&) { return 403; });
  WebSocketPeer too_large([](Peer& cloud) {
    (void)cloud.listen();
    // One byte over the limit: 64 MiB is 67108864 bytes, and this message has 67108865.
    cloud.say(std::string(64 * 1024 * 1024 + 1, ' '));
    (void)cloud.listen();
  });
  http::testing::ClosedPort nobody;
  const std::string refused_port = "http://127.0.0.1:" + std::to_string(nobody.port());

  struct Case {
    std::string address;
    std::string error;
  };
  const std::vector<Case> cases = {
      {address_of(closes), address_of(closes) + " closed without a greeting"},
      {address_of(errs), "the token [redacted] is not ours"},
      {address_of(turns_away), "could not reach " + address_of(turns_away) + ": the host answered 403 Forbidden"},
      {refused_port, "could not reach " + refused_port + ": Connection refused"},
      {"ftp://x", "ftp://x is not a host's address"},
      {address_of(too_large), "the cloud sent a message larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    Exchanges exchanges;
    auto greeting = exchanges.run<std::expected<workspace::Greeting, CloudError>>(
        [&] { return workspace::greeted(c.address, kBearer, exchanges.clock); });
    ASSERT_FALSE(greeting) << c.address;
    EXPECT_EQ(greeting.error().what(), c.error) << c.address;
  }
}

TEST(Greeting, ACloudThatNeverGreetsIsGivenUpAfterTenSeconds) {
  // Goes on reading without a word, so the connection stays open and only the time limit can end
  // the wait.
  WebSocketPeer silent([](Peer& cloud) {
    while (cloud.listen()) {
    }
  });
  // Started rather than run, so that the test can move the clock while the call is still waiting.
  Exchanges exchanges;
  auto greeting = exchanges.start<std::expected<workspace::Greeting, CloudError>>(
      [&] { return workspace::greeted(address_of(silent), kBearer, exchanges.clock); });
  exchanges.advance(9999ms);
  // The 50 ms are real time, a short look to see that the call has not given up at 9999 ms. One
  // more millisecond on the test's clock reaches the limit of 10 s.
  EXPECT_EQ(greeting.wait_for(50ms), std::future_status::timeout);
  exchanges.clock.advance(1ms);
  ASSERT_EQ(greeting.wait_for(10s), std::future_status::ready);
  const auto failed = greeting.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "could not reach " + address_of(silent) + ": it sent no greeting within 10 s");
}

TEST(Projects, EachSnapshotGivesOneInTheWelcomesOrder) {
  WebSocketPeer peer([](Peer& cloud) {
    (void)cloud.listen();
    // prj_b is put before prj_a so that a sorted list would fail the test. The second project is
    // given no name or repository, and is listed as "Untitled" with none.
    cloud.say(testing::welcome({testing::project("prj_b", "Bee", "git@host:team/b.git"), testing::project("prj_a")}));
    (void)cloud.listen();
  });
  Exchanges exchanges;
  auto listed = exchanges.run<std::expected<std::vector<lending::CloudProject>, CloudError>>(
      [&] { return cloud::projects(address_of(peer), kBearer, exchanges.clock); });
  ASSERT_TRUE(listed) << listed.error().what();
  EXPECT_EQ(*listed, (std::vector<lending::CloudProject>{
                         {protocol::ProjectId("prj_b"), "Bee", "git@host:team/b.git"},
                         {protocol::ProjectId("prj_a"), "Untitled", std::nullopt},
                     }));
}

// Works on plain values, with no cloud involved. The second field of Found tells whether the agent
// is bound to the canvas; the first holds its session only when that session is connected.
TEST(Destination, ReadFromTheCanvasTheBindingAndItsSession) {
  using setup::destination::Found;
  using setup::destination::Gone;
  const protocol::SessionId live("ses_live");
  const std::set<protocol::SessionId> connected{live};
  struct Case {
    bool canvas;
    // Two kinds of nothing are told apart: std::nullopt means there is no binding, while an empty
    // optional inside means a binding without a session.
    workspace::BindingSession binding;
    setup::Destination read;
  };
  // The first case has a live session and still reads Gone, since a missing canvas outweighs the
  // binding. A session outside `connected`, such as ses_gone, is dropped but the agent still
  // counts as bound.
  const std::vector<Case> cases = {
      {false, std::optional<protocol::SessionId>(live), Gone{}},
      {true, std::nullopt, Found{std::nullopt, false}},
      {true, std::optional<protocol::SessionId>(), Found{std::nullopt, true}},
      {true, std::optional<protocol::SessionId>(protocol::SessionId("ses_gone")), Found{std::nullopt, true}},
      {true, std::optional<protocol::SessionId>(live), Found{live, true}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(workspace::read_destination(cases[i].canvas, cases[i].binding, connected), cases[i].read) << "case " << i;
  }
}

TEST(Destination, WhereTheClaimedAgentGoes) {
  using setup::destination::Found;
  using setup::destination::Gone;
  // Project, canvas and binding must all match in the welcome; the cases below break one at a
  // time.
  const setup::Claimed claimed{.runtime = "claude", .project = "prj_team", .canvas = "obj_board", .binding = "bnd_a"};
  auto team = [](std::vector<protocol::AgentBinding> bindings) {
    return testing::project("prj_team", "Team", std::nullopt, {"obj_board"}, std::move(bindings));
  };
  // Still has the right canvas, so moved_to alone makes it Gone.
  auto moved = team({});
  moved.moved_to = protocol::Place{protocol::place::Cloud{}};
  // Its session is listed in the project and not in the welcome's own list, which shows that both
  // lists are searched for connected sessions.
  auto with_sessions = team({testing::binding("bnd_a", "prj_team", "obj_board", "ses_b")});
  with_sessions.sessions = {testing::session("ses_b", true)};
  struct Case {
    std::string name;
    std::string welcome;
    setup::Destination found;
  };
  const std::vector<Case> cases = {
      {"no such project", testing::welcome({testing::project("prj_other")}), Gone{}},
      {"moved away", testing::welcome({moved}), Gone{}},
      {"no such canvas", testing::welcome({testing::project("prj_team", "Team", std::nullopt, {"obj_other"})}), Gone{}},
      {"not bound", testing::welcome({team({})}), Found{std::nullopt, false}},
      {"bound on another canvas", testing::welcome({team({testing::binding("bnd_a", "prj_team", "obj_other")})}),
       Found{std::nullopt, false}},
      {"bound, its session not connected",
       testing::welcome({team({testing::binding("bnd_a", "prj_team", "obj_board", "ses_a")})},
                        {testing::session("ses_a", false)}),
       Found{std::nullopt, true}},
      {"live by the welcome's sessions",
       testing::welcome({team({testing::binding("bnd_a", "prj_team", "obj_board", "ses_a")})},
                        {testing::session("ses_a", true)}),
       Found{protocol::SessionId("ses_a"), true}},
      {"live by the project's sessions", testing::welcome({with_sessions}), Found{protocol::SessionId("ses_b"), true}},
  };
  for (const auto& c : cases) {
    WebSocketPeer peer([&](Peer& cloud) {
      (void)cloud.listen();
      cloud.say(c.welcome);
      (void)cloud.listen();
    });
    Exchanges exchanges;
    auto found = exchanges.run<std::expected<setup::Destination, CloudError>>(
        [&] { return workspace::destination(address_of(peer), kBearer, claimed, exchanges.clock); });
    ASSERT_TRUE(found) << c.name << ": " << found.error().what();
    EXPECT_EQ(*found, c.found) << c.name;
  }
}

// A cloud that greets, reads the one message and then says `then`.
std::function<void(Peer&)> greets_then(std::promise<std::string>& heard, std::vector<std::string> then) {
  // `heard` is held by reference and has to outlive the peer, while `then` is moved into the
  // lambda. The promise can be set only once, so one returned function serves one connection.
  return [&heard, then = std::move(then)](Peer& cloud) {
    (void)cloud.listen();
    cloud.say(testing::welcome({}));
    heard.set_value(cloud.listen().value_or("nothing"));
    for (const auto& text : then) {
      // "close" is not sent as text: it ends the connection at that point of the script.
      if (text == "close") {
        cloud.close();
        return;
      }
      cloud.say(text);
    }
    // Holds the connection open until the client leaves; returning here could look like the cloud
    // hanging up instead of staying silent.
    while (cloud.listen()) {
    }
  };
}

TEST(Say, TheAnswerToOneMessage) {
  const protocol::ProjectId team("prj_team");
  auto applied = [](const char* project) {
    return testing::server_text(protocol::server::Applied{.project = protocol::ProjectId(project)});
  };
  const auto refused = testing::server_text(protocol::server::Refused{protocol::BatchId("bch_x"), "not on this canvas"});
  struct Case {
    std::string name;
    std::vector<std::string> then;
    Said said;
  };
  // An empty Said means the message was accepted, and one with text carries the cloud's objection.
  // A change applied to prj_other says nothing about prj_team, so the client reads on and finds
  // the refusal. A connection that ends without an answer counts as accepted.
  const std::vector<Case> cases = {
      {"applied", {applied("prj_team")}, Said{}},
      {"another project's change, then a refusal", {applied("prj_other"), refused}, Said{"not on this canvas"}},
      {"an error", {testing::server_text(protocol::server::Error{"sign in to claude first"})},
       Said{"sign in to claude first"}},
      {"the connection ends", {"close"}, Said{}},
  };
  const protocol::ClientMessage message{protocol::client::SpawnSession{.project = team, .canvas = protocol::ObjectId("obj_board")}};
  for (const auto& c : cases) {
    std::promise<std::string> heard;
    WebSocketPeer peer(greets_then(heard, c.then));
    Exchanges exchanges;
    auto said = exchanges.run<std::expected<Said, CloudError>>(
        [&] { return workspace::say(address_of(peer), kBearer, message, team, 10s, exchanges.clock); });
    ASSERT_TRUE(said) << c.name << ": " << said.error().what();
    EXPECT_EQ(*said, c.said) << c.name;
    // The cloud must hear the message exactly as its JSON text, as the first thing after the
    // welcome.
    EXPECT_EQ(heard.get_future().get(), json::to_text(message)) << c.name;
  }
}

TEST(Say, ACloudThatAnswersNothingAcceptsOnceTheWaitIsOver) {
  std::promise<std::string> heard;
  WebSocketPeer peer(greets_then(heard, {}));
  Exchanges exchanges;
  const protocol::ProjectId team("prj_team");
  auto said = exchanges.start<std::expected<Said, CloudError>>([&] {
    return workspace::say(address_of(peer), kBearer, protocol::ClientMessage{protocol::client::Ping{}}, team, 60s,
                          exchanges.clock);
  });
  (void)heard.get_future().get();
  // By now the cloud has heard the message, so the greeting is over and its limit of 10 s no
  // longer applies. What is timed is the 60 s wait for an answer: still open after 59 s, over one
  // second later.
  exchanges.advance(59s);
  EXPECT_EQ(said.wait_for(50ms), std::future_status::timeout);
  exchanges.clock.advance(1s);
  ASSERT_EQ(said.wait_for(10s), std::future_status::ready);
  const auto answer = said.get();
  ASSERT_TRUE(answer);
  // Silence gives a value and not an error, the same empty Said as an applied change.
  EXPECT_EQ(*answer, Said{});
}

}  // namespace
}  // namespace corvane::app
