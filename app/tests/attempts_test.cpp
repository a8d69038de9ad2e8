/*
 * Checks RouterAttempts through whole exchanges: a test scripts the router's replies by method and
 * path, calls face, claim or complete, then compares the value or error returned and often the
 * requests the router recorded. The attempt's id becomes part of the path, and claim and complete
 * also take a bearer. The last tests use a router that gives no answer, or an address or
 * certificate the client must refuse, and expect the unreachable kind.
 */
#include "corvane/app/attempts.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_router.hpp"

namespace corvane::app::attempts {
namespace {

using namespace std::chrono_literals;
using setup::AttemptError;
using testing::ScriptedRouter;
using Reply = ScriptedRouter::Reply;

const std::string kId = "sat_0123456789abcdef0123456789abcdef";
const std::string kPath = "/api/setup/attempts/" + kId;
// Has neither `id` nor `session`, so it reads as a claim but not as a face. Some cases below cut
// off its last character, the closing brace, to append a session.
const std::string kClaimed =
    R"({"runtime":"claude","project":"prj_cloud001","canvas":"obj_canvas01","binding":"bnd_1","surface":"desktop"})";

TEST(RouterAttempts, ReadsAFaceAndClaimsAndCompletesWithTheBearer) {
  ScriptedRouter router;
  // `more` is a field the face does not have and `expired` is left out: the first must be ignored
  // and the second read as false.
  router.script("GET", kPath, {{200, R"({"id":")" + kId + R"(","runtime":"codex","state":"open","more":1})"}});
  router.script("POST", kPath + "/claim", {{200, kClaimed}});
  router.script("POST", kPath + "/complete", {{200, "{}"}});
  // The trailing slashes have to go, since the paths appended to the base begin with a slash of
  // their own.
  auto attempts = RouterAttempts::at(router.base() + "///");
  EXPECT_EQ(attempts.base(), router.base());

  EXPECT_EQ(attempts.face(kId), (setup::AttemptFace{kId, "codex", "open", false}));
  EXPECT_EQ(attempts.claim(kId, setup::Bearer("bearer-1")),
            (setup::Claimed{"claude", "prj_cloud001", "obj_canvas01", "bnd_1", setup::Surface::desktop, std::nullopt}));
  EXPECT_TRUE(attempts.complete(kId, setup::Bearer("bearer-1"), setup::SessionId("ses_1")));

  const auto requests = router.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(router.asked(),
            (std::vector<std::string>{"GET " + kPath, "POST " + kPath + "/claim", "POST " + kPath + "/complete"}));
  // The requests stand in the order of the calls; the face, at index 0, is asked for without a
  // bearer.
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[1].header("authorization"), "Bearer bearer-1");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].body, "{}");
  EXPECT_EQ(requests[2].header("authorization"), "Bearer bearer-1");
  EXPECT_EQ(requests[2].body, R"({"session":"ses_1"})");
}

// Gives the same reply to face and to claim, because the two need different fields: a face needs
// `id`, a claim needs `project`. A body that is good for one is refused by the other, with the
// missing field named.
TEST(RouterAttempts, ReadsEveryAnswerAsTheRouterMeantIt) {
  struct Case {
    Reply reply;
    std::string face;   // what `face` gave, as its debug form or the runtime
    std::string claim;  // the same for `claim`: the session, or "none"
  };
  const std::string face = R"({"id":")" + kId + R"(","runtime":"claude","state":"claimed"})";
  // 403, 404, 409 and 410 have kinds of their own, even when the body carries text. The other
  // failures become Refused with the body's `error`, or with the status when there is no such
  // text: 500 with an empty error gives "the router answered 500". The second case answers with id
  // "x" although kId was asked for, and is still read.
  const std::vector<Case> cases = {
      {{200, face}, "claude not expired", "Refused(\"the router's answer was not an attempt: missing field `project`\")"},
      {{200, R"({"id":"x","runtime":"claude","state":"open","expired":true})"}, "claude expired",
       "Refused(\"the router's answer was not an attempt: missing field `project`\")"},
      {{200, kClaimed.substr(0, kClaimed.size() - 1) + R"(,"session":null})"},
       "Refused(\"the router's answer was not an attempt: missing field `id`\")", "session none"},
      {{200, kClaimed.substr(0, kClaimed.size() - 1) + R"(,"session":"ses_9"})"},
       "Refused(\"the router's answer was not an attempt: missing field `id`\")", "session ses_9"},
      {{403, R"({"error":"guests cannot"})"}, "Guest", "Guest"},
      {{404, ""}, "NotFound", "NotFound"},
      {{409, ""}, "OtherComputer", "OtherComputer"},
      {{410, "gone"}, "Expired", "Expired"},
      {{500, R"({"error":"the router is being mended"})"}, "Refused(\"the router is being mended\")",
       "Refused(\"the router is being mended\")"},
      {{500, R"({"error":""})"}, "Refused(\"the router answered 500\")", "Refused(\"the router answered 500\")"},
      {{502, "<html>bad gateway</html>"}, "Refused(\"the router answered 502\")", "Refused(\"the router answered 502\")"},
      {{301, ""}, "Refused(\"the router answered 301\")", "Refused(\"the router answered 301\")"},
  };
  for (const auto& c : cases) {
    ScriptedRouter router;
    router.script("GET", kPath, {c.reply});
    router.script("POST", kPath + "/claim", {c.reply});
    auto attempts = RouterAttempts::at(router.base());
    const auto faced = attempts.face(kId);
    // Folds a face or an error into one string, so that one column of the table covers both
    // outcomes.
    const std::string face_said =
        faced ? faced->runtime + (faced->expired ? " expired" : " not expired") : faced.error().debug();
    EXPECT_EQ(face_said, c.face) << c.reply.status << " " << c.reply.body;
    const auto claimed = attempts.claim(kId, setup::Bearer("b"));
    const std::string claim_said =
        claimed ? "session " + (claimed->session ? std::string(claimed->session->text()) : std::string("none"))
                : claimed.error().debug();
    EXPECT_EQ(claim_said, c.claim) << c.reply.status << " " << c.reply.body;
  }
}

TEST(RouterAttempts, ACompletionNeedsAJsonAnswer) {
  ScriptedRouter router;
  // The replies are used up in this order, one for each call to complete, so the calls below must
  // keep theirs.
  router.script("POST", kPath + "/complete", {{200, ""}, {200, "{}"}, {204, ""}, {409, ""}});
  auto attempts = RouterAttempts::at(router.base());
  const auto empty = attempts.complete(kId, setup::Bearer("b"), setup::SessionId("s"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, AttemptError::Kind::refused);
  EXPECT_TRUE(empty.error().text.starts_with("the router's answer was not an attempt: ")) << empty.error().text;
  // Some reason has to follow the prefix; its wording is left open.
  EXPECT_GT(empty.error().text.size(), std::string("the router's answer was not an attempt: ").size());
  EXPECT_TRUE(attempts.complete(kId, setup::Bearer("b"), setup::SessionId("s")));
  // The 204 is a success status but has no body to read as JSON, so it does not count as
  // completed.
  EXPECT_FALSE(attempts.complete(kId, setup::Bearer("b"), setup::SessionId("s")));
  EXPECT_EQ(attempts.complete(kId, setup::Bearer("b"), setup::SessionId("s")).error(),
            AttemptError::of(AttemptError::Kind::other_computer));
}

TEST(RouterAttempts, PutsAnyIdIntoTheAddressAsOnePathSegment) {
  ScriptedRouter router;
  auto attempts = RouterAttempts::at(router.base());
  (void)attempts.face("../../admin?x=1#y");
  (void)attempts.claim("a/b c", setup::Bearer("b"));
  // A slash, question mark or hash left as it is would turn the id into more segments, a query or
  // a fragment, and the request would ask for another path.
  EXPECT_EQ(router.asked(), (std::vector<std::string>{"GET /api/setup/attempts/..%2F..%2Fadmin%3Fx%3D1%23y",
                                                      "POST /api/setup/attempts/a%2Fb%20c/claim"}));
}

TEST(RouterAttempts, NoAnswerIsUnreachable) {
  struct Case {
    std::string name;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"a stall", Reply{.stall = true}},
      {"a closed connection", Reply{.close = true}},
  };
  for (const auto& c : cases) {
    ScriptedRouter router;
    router.script("GET", kPath, {c.reply});
    // The short limit keeps the stalled case from holding up the tests.
    auto attempts = RouterAttempts::at(router.base(), 300ms);
    const auto faced = attempts.face(kId);
    ASSERT_FALSE(faced) << c.name;
    EXPECT_EQ(faced.error().kind, AttemptError::Kind::unreachable) << c.name;
    EXPECT_FALSE(faced.error().text.empty()) << c.name;
  }
}

TEST(RouterAttempts, SendsTheBearerOnlyOverHttpsOrToThisComputer) {
  // Plain http to another computer is refused before anything is sent.
  auto attempts = RouterAttempts::at("http://cloud.corvane.test", 2s);
  const auto claimed = attempts.claim(kId, setup::Bearer("bearer-secret"));
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().kind, AttemptError::Kind::unreachable);
  // Error texts may be shown or logged, so the bearer must not turn up in them.
  EXPECT_EQ(claimed.error().text.find("bearer-secret"), std::string::npos) << claimed.error().text;
}

TEST(RouterAttempts, TrustsOnlyCertificatesTheSystemsAuthoritiesSigned) {
  // https on loopback with a certificate from an authority made for this test, which no
  // system authority signed: nothing reaches the server, the bearer least of all.
  const auto authority_file = std::filesystem::temp_directory_path() /
                              ("corvane-attempts-authority-" + std::to_string(::getpid()) + ".pem");
  // The process id in the file's name keeps test runs going on at the same time from sharing one
  // file.
  http::testing::TestAuthority authority(authority_file);
  ScriptedRouter router(&authority);
  router.script("POST", kPath + "/claim", {{200, kClaimed}});
  auto attempts = RouterAttempts::at(router.base(), 5s);
  const auto claimed = attempts.claim(kId, setup::Bearer("bearer-secret"));
  // Removed before the assertions, because a failing ASSERT returns from the test at once and
  // would leave the file behind.
  std::filesystem::remove(authority_file);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().kind, AttemptError::Kind::unreachable);
  EXPECT_TRUE(router.requests().empty());
}

}  // namespace
}  // namespace corvane::app::attempts
