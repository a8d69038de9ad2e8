// Whole setup runs against a router and attempt service of our own on loopback: the real
// attempts client and the account session with its device-flow sign-in, beside the fake
// prerequisites, workspace and shell, on the driven clock.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/app/account.hpp"
#include "corvane/app/attempts.hpp"
#include "corvane/app/setup.hpp"
#include "memory_bearers.hpp"
#include "scripted_router.hpp"
#include "setup_world.hpp"

namespace corvane::app::testing::setup_router {
namespace {

using Reply = ScriptedRouter::Reply;

const std::string kPath = "/api/setup/attempts/" + std::string(kAttempt);
const std::string kFace = R"({"id":")" + std::string(kAttempt) + R"(","runtime":"codex","state":"open"})";
// No session is named here, so the run has to start one through the workspace and wait until it is
// live before it can complete the attempt.
const std::string kClaimed =
    R"({"runtime":"codex","project":"prj_cloud001","canvas":"obj_canvas01","binding":"bnd_1","surface":"browser"})";
// The reply gives no interval, so polling begins at the 5 s that the device flow standard sets as
// its default.
const std::string kCode = R"({"device_code":"dev-secret","user_code":"WDJB-MJHT",)"
                          R"("verification_uri":"https://router.test/device","expires_in":300})";
const std::string kPending = R"({"error":"authorization_pending"})";
const std::string kUnreachable = "Corvane couldn't be reached. Check your internet connection, then try again.";

// A world whose attempts and account are the real ones, over `server`.
struct CloudWorld {
  // The limit bounds each client's exchanges with the router in real time, as neither client takes
  // it from the driven clock. The default is ample for loopback; the stalled cases pass a short
  // one.
  explicit CloudWorld(std::chrono::milliseconds limit = std::chrono::seconds(30))
      : attempts(attempts::RouterAttempts::at(server.base(), limit)),
        session(account::Session::resume(device_flow::Router::at(server.base(), limit), bearers, world.clock)) {
    world.shell.calls = &world.calls;
  }

  // Plays one setup to its end. The sender goes to the fake shell, which presses the scripted acts
  // as the person would, while the receiver stays in this frame and so outlives the run that reads
  // from it. The result carries the outcome and the driven time spent waiting.
  Ran run(std::vector<Act> acts = {}) {
    auto [sender, receiver] = setup::make_acts();
    world.shell.acts = std::move(acts);
    world.shell.person.emplace(std::move(sender));
    const setup::Contracts contracts{attempts, *session, world.prerequisites, world.workspace, world.shell};
    return drive(world.clock, [&] {
      return setup::run(kAttempt, contracts, receiver, world.cancel, world.timings, world.clock);
    });
  }

  // Order matters: members are built as declared, and the attempts client and the session need the
  // server's address, the clock and the bearers to exist already. Destruction runs backwards, so
  // the session goes before the clock and server it was built on.
  ScriptedRouter server;
  World world;
  std::shared_ptr<MemoryBearers> bearers = std::make_shared<MemoryBearers>();
  attempts::RouterAttempts attempts;
  std::unique_ptr<account::Session> session;
};

TEST(SetupAgainstTheRouter, SignsInClaimsAndConnects) {
  CloudWorld cloud;
  cloud.server.script("GET", kPath, {{200, kFace}});
  cloud.server.script("POST", "/device/code", {{200, kCode}});
  // Replies are used in order, one a poll. The first pending keeps the 5 s pause, slow_down adds 5
  // s to it, and the second pending keeps the longer pause, so the token is granted on the fourth
  // poll, 30 s in.
  cloud.server.script("POST", "/device/token",
                      {{400, kPending}, {400, R"({"error":"slow_down"})"}, {400, kPending},
                       {200, R"({"access_token":"bearer-issued"})"}});
  cloud.server.script("POST", kPath + "/claim", {{200, kClaimed}});
  cloud.server.script("POST", kPath + "/complete", {{200, "{}"}});
  // Wall time is only printed at the end, never asserted, so a slow machine cannot fail the test.
  const auto started = std::chrono::steady_clock::now();
  auto ran = cloud.run();
  const auto wall = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(std::holds_alternative<setup::outcome::Connected>(ran.outcome)) << setup::debug(ran.outcome);
  // Polls after 5, 5, 10 and 10 s; the agent's session live after one pause of 1 s.
  EXPECT_EQ(ran.waited, std::chrono::seconds(31));
  EXPECT_EQ(cloud.session->bearer(), Bearer("bearer-issued"));
  // The bearer is also stored under the router's base address, not just held by the session in
  // memory.
  EXPECT_EQ(cloud.bearers->read(cloud.server.base()), Bearer("bearer-issued"));
  EXPECT_EQ(cloud.server.asked(),
            (std::vector<std::string>{"GET " + kPath, "POST /device/code", "POST /device/token", "POST /device/token",
                                      "POST /device/token", "POST /device/token", "POST " + kPath + "/claim",
                                      "POST " + kPath + "/complete"}));
  const auto requests = cloud.server.requests();
  // Index 6 is the claim: the face and the device code come first, then four token polls at 2 to
  // 5. Index 7 is the completion.
  EXPECT_EQ(requests[6].header("authorization"), "Bearer bearer-issued");
  EXPECT_EQ(requests[7].body, R"({"session":"ses_live"})");
  // The person is shown the user code; the device code stays out of the view.
  EXPECT_EQ(cloud.world.shell.views[2], (View{screen::Confirm{"codex", "WDJB-MJHT"}}));
  EXPECT_EQ(std::count(cloud.world.calls.begin(), cloud.world.calls.end(), "open https://router.test/device"), 1);
  EXPECT_EQ(cloud.world.shell.views.back(), (View{screen::Done{"codex"}}));
  std::printf("a whole setup run: %.1f ms of wall time beside %lld s of driven waits\n",
              std::chrono::duration<double, std::milli>(wall).count(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(ran.waited).count()));
}

TEST(SetupAgainstTheRouter, EachAnswerOfTheRouterEndsTheRunAsThePersonWouldExpect) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::vector<Reply>>> scripts;
    View last_but_one;  // the view the person answered "later" to, or the run's end
    std::string outcome;
  };
  const auto face = std::pair<std::string, std::vector<Reply>>{"GET " + kPath, {{200, kFace}}};
  const auto code = std::pair<std::string, std::vector<Reply>>{"POST /device/code", {{200, kCode}}};
  // One pending reply comes first, so the refusal meets a run that is already polling.
  const auto token = [](std::string body) {
    return std::pair<std::string, std::vector<Reply>>{"POST /device/token", {{400, kPending}, {400, std::move(body)}}};
  };
  const auto claim = [](Reply reply) {
    return std::pair<std::string, std::vector<Reply>>{"POST " + kPath + "/claim", {std::move(reply)}};
  };
  const auto granted = std::pair<std::string, std::vector<Reply>>{
      "POST /device/token", {{200, R"({"access_token":"b"})"}}};
  // Each row scripts only the routes its run gets to. A 404 on the face, or a 403, 409 or 410 on
  // the claim, ends the run as unavailable, while a refused sign-in, a 500 or a stall leaves a
  // failed screen that could be tried again. The runtime is nullopt where the face was never read,
  // since nothing has named it yet.
  const std::vector<Case> cases = {
      {"declined", {face, code, token(R"({"error":"access_denied"})")},
       screen::Failed{"codex", setup::Step::account,
                      "This computer wasn't connected. You can try again whenever you're ready."},
       "Paused"},
      {"expired code", {face, code, token(R"({"error":"expired_token"})")},
       screen::Failed{"codex", setup::Step::account, "The code expired before it was confirmed. Try again for a new one."},
       "Paused"},
      {"a guest account", {face, code, granted, claim({403, R"({"error":"guests cannot claim"})"})},
       screen::Unavailable{"codex", "Sign in to your Corvane account to connect this computer."},
       "Unavailable(\"Sign in to your Corvane account to connect this computer.\")"},
      {"claimed by another computer", {face, code, granted, claim({409, ""})},
       screen::Unavailable{"codex", "This setup is being finished on another computer."},
       "Unavailable(\"This setup is being finished on another computer.\")"},
      {"gone", {face, code, granted, claim({410, ""})},
       screen::Unavailable{"codex", "This setup has expired. Start it again from your canvas."},
       "Unavailable(\"This setup has expired. Start it again from your canvas.\")"},
      {"an unknown link", {{"GET " + kPath, {{404, ""}}}},
       screen::Unavailable{std::nullopt, "This setup link isn't one Corvane knows. Start again from your canvas."},
       "Unavailable(\"This setup link isn't one Corvane knows. Start again from your canvas.\")"},
      {"a 500 on the face", {{"GET " + kPath, {{500, R"({"error":"the router is being mended"})"}}}},
       screen::Failed{std::nullopt, setup::Step::link, R"(Refused("the router is being mended"))"}, "Paused"},
      {"a 500 on the claim", {face, code, granted, claim({500, R"({"error":"claims are closed today"})"})},
       screen::Failed{"codex", setup::Step::link, "claims are closed today"}, "Paused"},
      {"a 500 without words", {face, code, granted, claim({500, "{}"})},
       screen::Failed{"codex", setup::Step::link, "the router answered 500"}, "Paused"},
      {"a stalled face", {{"GET " + kPath, {Reply{.stall = true}}}},
       screen::Failed{std::nullopt, setup::Step::link, kUnreachable}, "Paused"},
      {"a stalled sign-in", {face, {"POST /device/code", {Reply{.stall = true}}}},
       screen::Failed{"codex", setup::Step::account, kUnreachable}, "Paused"},
  };
  for (const auto& c : cases) {
    // A fresh world for each row keeps scripts, views and a stored bearer from leaking into the
    // next. The 300 ms limit is what ends the stalled rows quickly.
    CloudWorld cloud(std::chrono::milliseconds(300));
    for (const auto& [route, replies] : c.scripts) {
      // Splits at the first space: "POST /device/code" becomes the method "POST" and the path
      // "/device/code".
      const auto space = route.find(' ');
      cloud.server.script(route.substr(0, space), route.substr(space + 1), replies);
    }
    // A failed screen waits for the person, so without this act those rows would have nothing to
    // end them.
    auto ran = cloud.run({Act::later});
    EXPECT_EQ(setup::debug(ran.outcome), c.outcome) << c.name;
    const auto& views = cloud.world.shell.views;
    const bool paused = c.outcome == "Paused";
    ASSERT_GE(views.size(), paused ? 2u : 1u) << c.name;
    // A paused run shows one more view after the failed screen, so the expected view is the second
    // from the end; an unavailable run ends on it. The size check above must come first, as
    // indexing back by two needs two views.
    EXPECT_EQ(paused ? views.end()[-2] : views.back(), c.last_but_one) << c.name;
    // The sign-in check is tied to the row's name, so it bears on "declined" alone; rename the row
    // and this line must follow.
    EXPECT_FALSE(cloud.session->signed_in() && c.name == "declined") << c.name;
  }
}

}  // namespace
}  // namespace corvane::app::testing::setup_router
