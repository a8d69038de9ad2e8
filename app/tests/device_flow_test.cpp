/*
 * Runs the device sign-in against a scripted HTTP router on loopback, first one request at a time
 * and then as a whole. The DeviceRouter tests call ask and poll directly and check what is sent
 * and how each answer is read. The DeviceSignIn tests run sign_in_until on a test clock, so an
 * hour of polling passes without being waited for, and check the pauses, the number of polls and
 * the error or bearer it ends with. Replies have to be scripted before the sign-in starts, and the
 * notes and pauses are read once it has ended.
 */
#include "corvane/app/device_flow.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_router.hpp"
#include "setup_world.hpp"

namespace corvane::app::device_flow {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedRouter;
using Reply = ScriptedRouter::Reply;

// Leaves out the complete address, the interval and the lifetime, so the tests that use it also
// run on the defaults: a poll every 5 seconds and a life of 1800.
const std::string kCode =
    R"({"device_code":"dev-secret","user_code":"WDJB-MJHT","verification_uri":"https://router.test/device"})";
const std::string kPending = R"({"error":"authorization_pending"})";
const std::string kSlowDown = R"({"error":"slow_down"})";
const std::string kGranted = R"({"access_token":"bearer-issued","token_type":"Bearer"})";

// The person waiting, as the sign-in sees them.
struct NotedWaiting final : setup::Waiting {
  // Both calls write to one list under different first words, so a comparison with it checks their
  // order as well as their text.
  std::vector<std::string> noted;
  void show(const DeviceCode& code) override { noted.push_back("show " + code.user_code); }
  void open_browser(const std::string& address) override { noted.push_back("open " + address); }
};

// A sign-in on its own thread, the test clock moved on to the end of each pause; the pauses'
// lengths in order.
struct SignedIn {
  // Starts as a failure with a text of its own, so a sign-in that never ran cannot be taken for
  // one that ended by itself.
  std::expected<bearer::Bearer, SignInError> answer = std::unexpected(SignInError::failed("not run"));
  std::vector<std::chrono::seconds> pauses;
};

// Runs the whole sign-in and returns once it is over. The sign-in sees time only through the clock
// and the pause function passed here, which is why the lengths in pauses are exact. The stop given
// by default never ends it, so the router's script has to come to an answer that does, or the code
// has to expire.
SignedIn sign_in_driven(const Router& router, NotedWaiting& waiting, const Stop& stop = [] { return false; }) {
  async::TestClock clock;
  SignedIn signed_in;
  auto ran = testing::drive(clock, [&] {
    signed_in.answer = sign_in_until(
        router, waiting, stop,
        [&](std::chrono::seconds pause) {
          // Noted before the wait, so the list also holds a last pause that ends in a stop or an
          // expiry instead of a poll.
          signed_in.pauses.push_back(pause);
          clock.wait_for(pause);
        },
        clock);
    // The work given to drive returns a setup outcome. This one only fills that place and is
    // dropped below; the real answer leaves through signed_in.
    return setup::Outcome{setup::outcome::Paused{}};
  });
  (void)ran;
  return signed_in;
}

TEST(DeviceRouter, AsksForACodeAndPollsWithItsDeviceCode) {
  ScriptedRouter server;
  server.script("POST", "/device/code", {{200, kCode}});
  server.script("POST", "/device/token", {{400, kPending}, {200, kGranted}});
  // The two slashes must be gone from the base, or the paths joined to it would not match the
  // scripted ones.
  const auto router = Router::at(server.base() + "//");
  EXPECT_EQ(router.base(), server.base());
  const auto code = router.ask();
  ASSERT_TRUE(code) << code.error().what();
  EXPECT_EQ(*code, (DeviceCode{"dev-secret", "WDJB-MJHT", "https://router.test/device", std::nullopt, std::nullopt,
                               std::nullopt}));
  // The code named neither, so these are the defaults and not values read from the answer.
  EXPECT_EQ(code->expiry(), 1800s);
  EXPECT_EQ(code->poll_interval(), 5s);
  // Two polls with the same code take the scripted replies in order: pending first, then the
  // grant.
  EXPECT_EQ(router.poll(*code), (Poll{Poll::Kind::pending, {}}));
  EXPECT_EQ(router.poll(*code), (Poll{Poll::Kind::issued, "bearer-issued"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The bodies are compared as text, so the order of the members counts too.
  EXPECT_EQ(requests[0].body, R"({"client_id":"corvane-desktop","scope":"openid profile email"})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].body,
            R"({"grant_type":"urn:ietf:params:oauth:grant-type:device_code","device_code":"dev-secret",)"
            R"("client_id":"corvane-desktop"})");
}

TEST(DeviceRouter, ReadsEachCodeAnswer) {
  struct Case {
    Reply reply;
    std::string said;
  };
  // A description from the router is passed on as it stands; without one the text is built from
  // the error's name, and an answer that is not JSON leaves only the status to tell. The "not
  // json" case gives just the start of the text, since the JSON reader's own words follow it.
  const std::vector<Case> cases = {
      {{200, R"({"device_code":"d","user_code":"u"})"}, "the router's code was not one: missing field `verification_uri`"},
      {{200, "not json"}, "the router's code was not one: "},
      {{400, R"({"error":"invalid_client","error_description":"This app is not known."})"}, "This app is not known."},
      {{400, R"({"error":"invalid_client"})"}, "the router refused the code: invalid_client"},
      {{503, "<html>down</html>"}, "the router answered 503 when asked for a code"},
  };
  for (const auto& c : cases) {
    ScriptedRouter server;
    server.script("POST", "/device/code", {c.reply});
    const auto code = Router::at(server.base()).ask();
    ASSERT_FALSE(code) << c.reply.body;
    EXPECT_EQ(code.error().kind, SignInError::Kind::failed) << c.reply.body;
    // Compares the beginning only, which is enough for the cases whose text ends in the JSON
    // reader's words.
    EXPECT_TRUE(code.error().what().starts_with(c.said)) << code.error().what();
  }
}

TEST(DeviceRouter, ReadsEachTokenAnswer) {
  using K = Poll::Kind;
  struct Case {
    Reply reply;
    Poll poll;
  };
  // The four errors the flow knows become kinds with no text, even when a description came along,
  // as with "too late". Other errors fail with the description, or else with the error's name. A
  // 201 with a token counts as a grant just as a 200 does. In the last cases the escapes stand in
  // raw strings, so it is the JSON reader that turns them into control characters, and the check
  // has to look at the decoded token.
  const std::vector<Case> cases = {
      {{400, kPending}, {K::pending, {}}},
      {{400, kSlowDown}, {K::slow_down, {}}},
      {{400, R"({"error":"access_denied"})"}, {K::denied, {}}},
      {{400, R"({"error":"expired_token","error_description":"too late"})"}, {K::expired, {}}},
      {{400, R"({"error":"invalid_grant","error_description":"That code was used."})"}, {K::failed, "That code was used."}},
      {{400, R"({"error":"invalid_grant"})"}, {K::failed, "the router said invalid_grant"}},
      {{500, "oops"}, {K::failed, "the router answered 500"}},
      {{200, R"({"token_type":"Bearer"})"}, {K::failed, "the router granted a token it did not send"}},
      {{201, kGranted}, {K::issued, "bearer-issued"}},
      // A token has to go into a header as it is: none, or one that would end the header, is no token.
      {{200, R"({"access_token":""})"}, {K::failed, "the router granted a token it did not send"}},
      {{200, R"({"access_token":"TOK\u0000\r\nX-Evil: 1"})"},
       {K::failed, "the router granted a token that is not a header value"}},
      {{200, R"({"access_token":"TOK\u007f"})"}, {K::failed, "the router granted a token that is not a header value"}},
  };
  const DeviceCode code{"d", "u", "https://router.test/device", {}, {}, {}};
  for (const auto& c : cases) {
    ScriptedRouter server;
    server.script("POST", "/device/token", {c.reply});
    EXPECT_EQ(Router::at(server.base()).poll(code), c.poll) << c.reply.body;
  }
}

TEST(DeviceRouter, AnUnreachableRouterIsNamedByItsAddress) {
  std::string base;
  {
    // The server lives only for this block while its address is copied out, so the request below
    // goes to a port that nobody serves any more.
    ScriptedRouter gone;
    base = gone.base();
  }
  // The added slash shows that the error names the trimmed base and not the address as it was
  // given.
  const auto code = Router::at(base + "/").ask();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().kind, SignInError::Kind::unreachable);
  EXPECT_TRUE(code.error().what().starts_with("could not reach " + base + ": ")) << code.error().what();
}

TEST(DeviceSignIn, PollsEveryIntervalGrowingAfterEachSlowDown) {
  ScriptedRouter server;
  server.script("POST", "/device/code", {{200, kCode}});
  // The pause comes before each poll, and a slow_down adds 5 seconds for good: 5 pending, 5
  // slowed, 10 pending, 10 slowed, 15 granted. A pending answer leaves the interval as it is.
  server.script("POST", "/device/token",
                {{400, kPending}, {400, kSlowDown}, {400, kPending}, {400, kSlowDown}, {200, kGranted}});
  NotedWaiting waiting;
  const auto signed_in = sign_in_driven(Router::at(server.base()), waiting);
  ASSERT_TRUE(signed_in.answer) << signed_in.answer.error().what();
  EXPECT_EQ(signed_in.answer->text(), "bearer-issued");
  EXPECT_EQ(signed_in.pauses, (std::vector<std::chrono::seconds>{5s, 5s, 10s, 10s, 15s}));
  EXPECT_EQ(waiting.noted, (std::vector<std::string>{"show WDJB-MJHT", "open https://router.test/device"}));
}

TEST(DeviceSignIn, OpensTheCompleteAddressAndTakesTheCodesOwnInterval) {
  ScriptedRouter server;
  // The complete address already carries the code, so it is opened in place of the plain one. The
  // code is still shown to the person.
  server.script("POST", "/device/code",
                {{200, R"({"device_code":"d","user_code":"KQXR","verification_uri":"https://router.test/device",)"
                       R"("verification_uri_complete":"https://router.test/device?code=KQXR","interval":2,)"
                       R"("expires_in":600})"}});
  server.script("POST", "/device/token", {{400, kPending}, {200, kGranted}});
  NotedWaiting waiting;
  const auto signed_in = sign_in_driven(Router::at(server.base()), waiting);
  ASSERT_TRUE(signed_in.answer);
  EXPECT_EQ(signed_in.pauses, (std::vector<std::chrono::seconds>{2s, 2s}));
  EXPECT_EQ(waiting.noted, (std::vector<std::string>{"show KQXR", "open https://router.test/device?code=KQXR"}));
}

TEST(DeviceSignIn, EndsAsTheRouterSays) {
  struct Case {
    std::vector<Reply> tokens;
    SignInError error;
  };
  // The first case has a pending answer ahead of the refusal, so an ending is also seen on a later
  // poll. Only the failed one carries the router's words.
  const std::vector<Case> cases = {
      {{{400, kPending}, {400, R"({"error":"access_denied"})"}}, SignInError::declined()},
      {{{400, R"({"error":"expired_token"})"}}, SignInError::expired()},
      {{{400, R"({"error":"server_error","error_description":"Try later."})"}}, SignInError::failed("Try later.")},
  };
  for (const auto& c : cases) {
    ScriptedRouter server;
    server.script("POST", "/device/code", {{200, kCode}});
    server.script("POST", "/device/token", c.tokens);
    NotedWaiting waiting;
    const auto signed_in = sign_in_driven(Router::at(server.base()), waiting);
    ASSERT_FALSE(signed_in.answer);
    EXPECT_EQ(signed_in.answer.error(), c.error) << c.error.what();
  }
}

// However the router words a code's interval and lifetime, the sign-in polls at most once a
// second and at least once an hour, and the lifetime ends the sign-in only once it is over.
TEST(DeviceSignIn, TheCodesIntervalAndLifetimeAreKeptWithinBounds) {
  struct Case {
    std::string members;  // the code's members beside the three it must have
    int polls;            // in a driven minute
    SignInError ended;    // stopped: still waiting when the minute was over
  };
  // Polling every 5 seconds gives 11 polls, at 5 to 55, as the stop comes first at 60. An interval
  // of 0 is raised to 1 and gives 59; the huge ones are cut to an hour, so the minute ends within
  // the first pause. 64-bit nanoseconds hold at most 9223372036 seconds, so a lifetime of
  // 10000000000 would overflow if it were converted unchecked. With 3 and 30 the poll at 30 is
  // still made, the tenth, and the code is over at 33.
  const std::vector<Case> cases = {
      {R"("interval":5,"expires_in":600)", 11, SignInError::stopped()},
      {R"("interval":0)", 59, SignInError::stopped()},
      {R"("interval":18446744073709551615)", 0, SignInError::stopped()},
      {R"("interval":1000000000000)", 0, SignInError::stopped()},
      {R"("expires_in":18446744073709551615)", 11, SignInError::stopped()},
      {R"("expires_in":1000000000000)", 11, SignInError::stopped()},
      {R"("expires_in":10000000000)", 11, SignInError::stopped()},
      {R"("expires_in":0)", 0, SignInError::expired()},
      {R"("interval":3,"expires_in":30)", 10, SignInError::expired()},
  };
  for (const auto& c : cases) {
    ScriptedRouter server;
    server.script("POST", "/device/code",
                  {{200, R"({"device_code":"d","user_code":"u","verification_uri":"https://router.test/device",)" +
                             c.members + "}"}});
    // One pending reply has to serve each poll of the minute, so only the stop or the lifetime can
    // end the sign-in.
    server.script("POST", "/device/token", {{400, kPending}});
    NotedWaiting waiting;
    async::TestClock clock;
    const auto start = clock.now();
    // Goes up only while the minute lasts, because the time is compared first. It bounds a sign-in
    // for which the clock does not move.
    int asked = 0;
    // A minute of the clock; a sign-in that polls without pausing is stopped after 300 polls.
    const auto stop = [&] { return clock.now() - start >= 60s || ++asked > 300; };
    std::expected<bearer::Bearer, SignInError> answer = std::unexpected(SignInError::failed("not run"));
    (void)testing::drive(clock, [&] {
      answer = sign_in_until(
          Router::at(server.base()), waiting, stop, [&](std::chrono::seconds pause) { clock.wait_for(pause); }, clock);
      return setup::Outcome{setup::outcome::Paused{}};
    });
    // The request for the code is in the same list, so only the token posts are counted.
    const auto polls = std::ranges::count(server.asked(), std::string("POST /device/token"));
    EXPECT_EQ(polls, c.polls) << c.members;
    ASSERT_FALSE(answer) << c.members;
    EXPECT_EQ(answer.error(), c.ended) << c.members << ": " << answer.error().what();
  }

  // Slowed down near the longest interval, it stays there.
  ScriptedRouter server;
  // 3598 and the 5 added would be 3603, which is cut to 3600, and the second slow_down changes
  // nothing. The lifetime of a day is far longer than the three pauses together, so it does not
  // end the sign-in first.
  server.script("POST", "/device/code",
                {{200, R"({"device_code":"d","user_code":"u","verification_uri":"https://router.test/device",)"
                       R"("interval":3598,"expires_in":86400})"}});
  server.script("POST", "/device/token", {{400, kSlowDown}, {400, kSlowDown}, {400, R"({"error":"access_denied"})"}});
  NotedWaiting waiting;
  const auto signed_in = sign_in_driven(Router::at(server.base()), waiting);
  EXPECT_EQ(signed_in.answer.error(), SignInError::declined());
  EXPECT_EQ(signed_in.pauses, (std::vector<std::chrono::seconds>{3598s, 3600s, 3600s}));
}

TEST(DeviceSignIn, ACodeThatOutlivesItsLifetimeExpiresBeforeAnotherPoll) {
  ScriptedRouter server;
  server.script("POST", "/device/code",
                {{200, R"({"device_code":"d","user_code":"u","verification_uri":"https://r.test/","expires_in":12})"}});
  server.script("POST", "/device/token", {{400, kPending}});
  NotedWaiting waiting;
  const auto signed_in = sign_in_driven(Router::at(server.base()), waiting);
  ASSERT_FALSE(signed_in.answer);
  EXPECT_EQ(signed_in.answer.error(), SignInError::expired());
  // Polled at 5 and 10 s; at 15 s the code had expired.
  EXPECT_EQ(server.asked(), (std::vector<std::string>{"POST /device/code", "POST /device/token",
                                                      "POST /device/token"}));
}

TEST(DeviceSignIn, AStopBeforeTheStartSendsNothing) {
  ScriptedRouter server;
  NotedWaiting waiting;
  // Nothing is scripted on the router, as the stop has to be asked before the first request and
  // before the person is shown anything.
  const auto signed_in = sign_in_driven(Router::at(server.base()), waiting, [] { return true; });
  EXPECT_EQ(signed_in.answer.error(), SignInError::stopped());
  EXPECT_TRUE(server.asked().empty());
  EXPECT_TRUE(waiting.noted.empty());
}

TEST(DeviceSignIn, AStopDuringTheWaitEndsBeforeTheNextPoll) {
  ScriptedRouter server;
  server.script("POST", "/device/code", {{200, kCode}});
  server.script("POST", "/device/token", {{400, kPending}});
  NotedWaiting waiting;
  int asked = 0;
  // The first three asks let the sign-in go on and the fourth ends it. With one ask ahead of each
  // request, that lets out the code and two polls.
  const auto signed_in = sign_in_driven(Router::at(server.base()), waiting, [&] { return ++asked > 3; });
  EXPECT_EQ(signed_in.answer.error(), SignInError::stopped());
  EXPECT_EQ(server.asked().size(), 3u);  // the code and two polls
}

// The address is checked before the code is shown, so the person sees nothing of a sign-in that
// cannot go on. The last address has no scheme at all and is refused like those with a wrong one.
TEST(DeviceSignIn, OpensNoAddressThatIsNotAWebPage) {
  for (const std::string address : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "router.test"}) {
    ScriptedRouter server;
    server.script("POST", "/device/code",
                  {{200, R"({"device_code":"d","user_code":"u","verification_uri":")" + address + R"("})"}});
    NotedWaiting waiting;
    const auto signed_in = sign_in_driven(Router::at(server.base()), waiting);
    ASSERT_FALSE(signed_in.answer) << address;
    EXPECT_EQ(signed_in.answer.error().what(), "the router's confirmation page is not an http or https address");
    EXPECT_TRUE(waiting.noted.empty()) << address;
  }
}

TEST(DeviceSignIn, NoTextItMakesHoldsTheDeviceCodeOrTheToken) {
  ScriptedRouter server;
  server.script("POST", "/device/code", {{200, kCode}});
  server.script("POST", "/device/token", {{400, R"({"error":"weird"})"}});
  NotedWaiting waiting;
  const auto signed_in = sign_in_driven(Router::at(server.base()), waiting);
  ASSERT_FALSE(signed_in.answer);
  // The whole text is compared, so nothing may stand in it beside the router's own word for the
  // error.
  EXPECT_EQ(signed_in.answer.error().what(), "the router said weird");
  for (const auto& noted : waiting.noted) EXPECT_EQ(noted.find("dev-secret"), std::string::npos) << noted;
}

}  // namespace
}  // namespace corvane::app::device_flow
