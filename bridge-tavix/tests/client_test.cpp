/*
 * Checks the client half of the bridge: where its socket path comes from, how one call is written
 * and its reply read, and how failures turn into bridge errors. Calls go to a fake that gives one
 * prepared answer, which may be a well-formed result, a broken line, a slow one or none. A failure
 * first appears as a CallError, and `map` then turns it into the BridgeError that callers of the
 * bridge see.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/bridge_tavix/client.hpp"
#include "corvane/bridge_tavix/socket.hpp"
#include "corvane/json/json.hpp"
#include "fake_tavix.hpp"
#include "tavix_support.hpp"

namespace corvane::bridge_tavix {
namespace client_test {

using namespace testing;
using protocol::BridgeError;
using std::chrono::milliseconds;

// A named socket wins over a session, and a session over the default path below HOME. An empty
// variable counts as unset, and so does a socket path that is not UTF-8. Without HOME the path
// starts at the root.
TEST(TavixSocket, ThePathComesFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> home, socket, session;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"the socket named", "/home/ada", "/run/t.sock", "work", "/run/t.sock"},
      {"a relative socket stays relative", "/home/ada", "here/t.sock", std::nullopt, "here/t.sock"},
      {"an empty socket is passed over", "/home/ada", "", "work", "/home/ada/.config/tavix/sessions/work/tavix.sock"},
      {"a session", "/home/ada", std::nullopt, "work", "/home/ada/.config/tavix/sessions/work/tavix.sock"},
      {"an empty session is passed over", "/home/ada", std::nullopt, "", "/home/ada/.config/tavix/tavix.sock"},
      {"a socket that is not UTF-8", "/home/ada", "/run/\xff.sock", std::nullopt, "/home/ada/.config/tavix/tavix.sock"},
      {"no home", std::nullopt, std::nullopt, std::nullopt, "/.config/tavix/tavix.sock"},
  };
  for (const auto& c : cases) {
    // The variable called `socket` does not hide the namespace on the next line, because a name in
    // front of `::` is looked up among namespaces and types only.
    Variable home("HOME", c.home), socket("TAVIX_SOCKET_PATH", c.socket), session("TAVIX_SESSION", c.session);
    EXPECT_EQ(socket::from_env().string(), c.path) << c.name;
  }
}

// The pane id is believed only while TAVIX_ENV is exactly "1"; "true" is not enough. An empty pane
// id is the same as none.
TEST(TavixSocket, ThePaneIsKnownOnlyInsideTavix) {
  struct Case {
    std::optional<std::string> inside, pane;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {"1", "w1:p2", "w1:p2"}, {"true", "w1:p2", std::nullopt}, {std::nullopt, "w1:p2", std::nullopt},
      {"1", "", std::nullopt}, {"1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Variable inside("TAVIX_ENV", c.inside), pane("TAVIX_PANE_ID", c.pane);
    const auto label = socket::terminal_label();
    EXPECT_EQ(label ? std::optional(label->text()) : std::nullopt, c.found)
        << c.inside.value_or("unset") << " " << c.pane.value_or("unset");
  }
}

// The scratch directory is declared first, so it outlives the fake whose socket lies in it.
class TavixClient : public ::testing::Test {
 protected:
  // A fake whose one answer is `answer`.
  FakeTavix& answering(Answer answer) {
    fake_.emplace(scratch_ / "tavix.sock", [answer](const json::Value&) { return answer; });
    return *fake_;
  }
  // Works without a fake too: the client is given only the path, which lets a test call it while
  // nobody is listening.
  Client client() const { return Client(scratch_ / "tavix.sock"); }

  Scratch scratch_;
  std::optional<FakeTavix> fake_;
};

TEST_F(TavixClient, ARequestIsOneLineOnItsOwnConnection) {
  auto& fake = answering(result(json::Object{{"ok", true}}));
  // The members are written in the order given, tab_id before label, and the recorded line below
  // depends on that.
  json::Object params{{"tab_id", "t1"}, {"label", "Plan"}};
  const auto answer = client().call_within("tab.rename", std::move(params), milliseconds(10'000));
  ASSERT_TRUE(answer) << answer.error().debug();
  // The caller gets the value of the `result` member, not the whole reply around it.
  EXPECT_EQ(*answer, json::Value(json::Object{{"ok", true}}));
  ASSERT_TRUE(client().call_within("ping", {}, milliseconds(10'000)));
  EXPECT_EQ(fake.requests(),
            (std::vector<std::string>{R"({"id":"corvane","method":"tab.rename","params":{"tab_id":"t1","label":"Plan"}})",
                                      R"({"id":"corvane","method":"ping","params":{}})"}));
}

// Each failure names the method that was called, so the expected sentences start with
// "tab.rename". A reply may lack its line feed if the connection then closes, provided that what
// arrived is complete JSON.
TEST_F(TavixClient, RepliesAndWhatGoesWrongWithThem) {
  struct Case {
    const char* name;
    Answer answer;
    std::expected<json::Value, CallError> outcome;
    // Generous, so that a slow machine does not fail the ordinary cases; only the case that waits
    // for a missing reply shortens it.
    milliseconds limit{10'000};
  };
  using P = CallError::Protocol;
  using T = CallError::Tavix;
  // One byte over the limit. The length is what gets reported, not that a line of blanks is no
  // JSON.
  const std::string too_long(longest_line + 1, ' ');
  // If a reply has both members, the error counts and the result is ignored. An error without a
  // usable code and message is still an error, with the code "error" and an empty message.
  const std::vector<Case> cases = {
      {"a result", Answer::reply(R"({"id":"x","result":[1,2]}   )"), json::Value(json::Array{1, 2})},
      {"a null result", Answer::reply(R"({"result":null})"), json::Value()},
      {"the error wins", Answer::reply(R"({"result":1,"error":{"code":"tab_not_found","message":"no tab t1"}})"),
       std::unexpected(T{{"tab_not_found", "no tab t1"}})},
      {"an error that is no object", Answer::reply(R"({"error":"bad"})"), std::unexpected(T{{"error", ""}})},
      {"an error without texts", Answer::reply(R"({"error":{"code":7,"message":null}})"),
       std::unexpected(T{{"error", ""}})},
      {"an array", Answer::reply("[1]"), std::unexpected(P{"tab.rename: a reply with neither result nor error"})},
      {"a string", Answer::reply(R"("result")"), std::unexpected(P{"tab.rename: a reply with neither result nor error"})},
      {"neither member", Answer::reply(R"({"id":"corvane"})"),
       std::unexpected(P{"tab.rename: a reply with neither result nor error"})},
      {"closed without a word", Answer::close(), std::unexpected(P{"tab.rename: the socket closed without answering"})},
      {"an empty line", Answer::reply(""), std::unexpected(P{"tab.rename: unreadable reply: syntax error"})},
      {"cut short", Answer::cut(R"({"result":{"wo)"),
       std::unexpected(P{"tab.rename: unreadable reply: syntax error"})},
      {"a last line without its line feed", Answer::cut(R"({"result":3})"), json::Value(3)},
      {"no reply in time", Answer::hang(), std::unexpected(P{"tab.rename: no reply within 50 ms"}), milliseconds(50)},
      {"not UTF-8", Answer::reply("{\"result\":\"\xc3\x28\"}"),
       std::unexpected(P{"tab.rename: the reply is not valid UTF-8"})},
      {"longer than 16 MiB", Answer::reply(too_long), std::unexpected(P{"tab.rename: the reply is longer than 16 MiB"})},
  };
  for (const auto& c : cases) {
    Scratch scratch;
    // The handler refers to the case instead of copying it, which holds because the fake is
    // destroyed at the end of each round while the table lives on.
    FakeTavix fake(scratch / "tavix.sock", [&c](const json::Value&) { return c.answer; });
    const auto outcome = Client(fake.socket()).call_within("tab.rename", {}, c.limit);
    if (c.outcome) {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().debug();
      EXPECT_EQ(*outcome, *c.outcome) << c.name;
    } else if (std::holds_alternative<P>(c.outcome.error()) &&
               std::get<P>(c.outcome.error()).detail.find("unreadable reply: ") != std::string::npos) {
      // The parser's own sentence follows; only the start is ours.
      ASSERT_FALSE(outcome) << c.name;
      // Must come before the `std::get` below, which throws if the error is of the other kind.
      ASSERT_TRUE(std::holds_alternative<P>(outcome.error())) << c.name << ": " << outcome.error().debug();
      EXPECT_TRUE(std::get<P>(outcome.error()).detail.starts_with("tab.rename: unreadable reply: "))
          << c.name << ": " << outcome.error().debug();
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), c.outcome.error()) << c.name << ": " << outcome.error().debug();
    }
  }
}

// The reply is 27 bytes long, so at 20 ms a byte it needs about 540 ms against a limit of 100. A
// limit that began anew with each byte would let it through.
TEST_F(TavixClient, ALimitCoversTheWholeReplyNotEachWait) {
  // Every byte comes well within the limit, the whole line never does.
  answering(Answer::trickle(R"({"result":"slowly, slowly"})", milliseconds(20)));
  const auto outcome = client().call_within("agent.list", {}, milliseconds(100));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), CallError(CallError::Protocol{"agent.list: no reply within 100 ms"}));
}

// No fake is started, so the socket file does not exist. The call error holds only the system's
// text; `map` adds the path that was tried.
TEST_F(TavixClient, NobodyListeningIsUnreachable) {
  const auto outcome = client().call_within("ping", {}, milliseconds(10'000));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), CallError(CallError::Unreachable{"No such file or directory"}));
  EXPECT_EQ(client().map(outcome.error()).message(),
            "tavix is not running at " + (scratch_ / "tavix.sock").string() + ": No such file or directory");
}

TEST_F(TavixClient, ASocketServedByAnotherUserIsRefused) {
  auto& fake = answering(result(json::Object{{"type", "pong"}, {"protocol", 20}}));
  // The second argument is the user expected to serve the socket. The fake runs as the test's own
  // user, so one more than that can never match.
  const Client wary(fake.socket(), ::geteuid() + 1);
  const auto outcome = wary.ping();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), CallError(CallError::Unreachable{"the socket is served by another user (uid " +
                                                              std::to_string(::geteuid()) + ")"}));
  // The fake may have recorded nothing or one empty line for the dropped connection. Either will
  // do, as long as no request text reached it.
  EXPECT_TRUE(fake.requests().empty() || fake.requests() == std::vector<std::string>{""})
      << "nothing is said to a stranger";
}

// The five not-found codes listed here all mean that the target is gone. A code the client does
// not know becomes a Protocol error that shows code and message, so nothing tavix said is lost.
TEST(TavixClientMap, EveryFailureHasItsRefusal) {
  // No connection is made in this test. The path holds a byte that is not UTF-8, which the message
  // has to show as U+FFFD.
  const Client client("/run/t\xff.sock");
  struct Case {
    CallError error;
    BridgeError refusal;
  };
  auto tavix = [](std::string code) { return CallError::Tavix{{std::move(code), "it says so"}}; };
  // Codes are compared exactly: a capital letter or a trailing space turns the busy code into an
  // unknown one.
  const std::vector<Case> cases = {
      {CallError::Unreachable{"Connection refused"},
       BridgeError::Unreachable{"tavix", "/run/t\xef\xbf\xbd.sock", "Connection refused"}},
      {CallError::Protocol{"ping: no reply"}, BridgeError::Protocol{"ping: no reply"}},
      {tavix("not_found"), BridgeError::Gone{"it says so"}},
      {tavix("tab_not_found"), BridgeError::Gone{"it says so"}},
      {tavix("pane_not_found"), BridgeError::Gone{"it says so"}},
      {tavix("agent_not_found"), BridgeError::Gone{"it says so"}},
      {tavix("workspace_not_found"), BridgeError::Gone{"it says so"}},
      {tavix("agent_blocked"), BridgeError::Blocked{"it says so"}},
      {tavix("agent_pane_busy"), BridgeError::Busy{"it says so"}},
      {tavix("Agent_pane_busy"), BridgeError::Protocol{"Agent_pane_busy: it says so"}},
      {tavix("agent_pane_busy "), BridgeError::Protocol{"agent_pane_busy : it says so"}},
      {CallError::Tavix{{"error", ""}}, BridgeError::Protocol{"error: "}},
  };
  for (const auto& c : cases) EXPECT_EQ(client.map(c.error), c.refusal) << c.error.debug();
}

// The type is checked as well as the number: a reply of type "ping" is refused even with protocol
// 20. A missing type is shown as null.
TEST_F(TavixClient, PingWantsAPongOfProtocolTwentyOrNewer) {
  struct Case {
    const char* name;
    json::Value answer;
    std::optional<std::string> refusal;
  };
  using json::Object;
  // A protocol that is absent, has a fraction or does not fit is read as 0 and so refused as too
  // old. 2 to the power of 63 is one more than a signed 64-bit integer can hold.
  const std::vector<Case> cases = {
      {"protocol 20", Object{{"type", "pong"}, {"protocol", 20}, {"version", "0.9"}}, std::nullopt},
      {"protocol 21", Object{{"type", "pong"}, {"protocol", 21}}, std::nullopt},
      {"protocol 19", Object{{"type", "pong"}, {"protocol", 19}},
       "tavix speaks socket protocol 19; this build needs 20 or newer"},
      {"no protocol", Object{{"type", "pong"}}, "tavix speaks socket protocol 0; this build needs 20 or newer"},
      {"a fraction", Object{{"type", "pong"}, {"protocol", 20.5}},
       "tavix speaks socket protocol 0; this build needs 20 or newer"},
      {"too large", Object{{"type", "pong"}, {"protocol", std::uint64_t{1} << 63}},
       "tavix speaks socket protocol 0; this build needs 20 or newer"},
      {"not a pong", Object{{"type", "ping"}, {"protocol", 20}}, R"(ping answered "ping")"},
      {"no type", Object{{"protocol", 20}}, "ping answered null"},
  };
  for (const auto& c : cases) {
    Scratch scratch;
    FakeTavix fake(scratch / "tavix.sock", [&c](const json::Value&) { return result(c.answer); });
    const auto answered = Client(fake.socket()).ping();
    if (!c.refusal) {
      ASSERT_TRUE(answered) << c.name << ": " << answered.error().debug();
      // A good ping returns its whole result, so the version, where there is one, is still there
      // for the caller.
      EXPECT_EQ(*answered, c.answer) << c.name;
    } else {
      ASSERT_FALSE(answered) << c.name;
      EXPECT_EQ(answered.error(), CallError(CallError::Protocol{*c.refusal})) << c.name;
    }
  }
}

}  // namespace client_test
}  // namespace corvane::bridge_tavix
