/*
 * Tests the account session: what it resumes from the bearer store, what it keeps there, and how a
 * device-flow sign-in ends when it succeeds, is refused by the store or is stopped. Most cases
 * pair an in-memory store with a scripted router and a test clock, so no real time passes in the
 * pauses; one uses the real keychain, and one a keychain that gets no threads. sign_in_driven runs
 * the sign-in for the cases that need it.
 */
#include "corvane/app/account.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "corvane/app/keychain.hpp"
#include "memory_bearers.hpp"
#include "refusals.hpp"
#include "scripted_router.hpp"
#include "setup_world.hpp"

namespace corvane::app::account {
namespace {

using namespace std::chrono_literals;
using bearer::Bearer;
using testing::MemoryBearers;
using testing::ScriptedRouter;

// The answer names no polling interval, so the flow falls back on its default; the stopped run
// below counts on 5 s for its first pause.
const std::string kCode =
    R"({"device_code":"dev-secret","user_code":"WDJB-MJHT","verification_uri":"https://router.test/device"})";

struct QuietWaiting final : setup::Waiting {
  void show(const device_flow::DeviceCode&) override {}
  void open_browser(const std::string&) override {}
};

// The session's sign-in on a thread of its own, the clock moved on through its pauses (see
// testing::drive for `at_pause`).
std::expected<Bearer, device_flow::SignInError> sign_in_driven(Session& session, async::TestClock& clock,
                                                               const async::Stop& cancel,
                                                               const std::function<bool(int)>& at_pause = {}) {
  QuietWaiting waiting;
  // Starts as a failure, so a sign-in that never ran cannot pass for one that succeeded.
  std::expected<Bearer, device_flow::SignInError> signed_in = std::unexpected(device_flow::SignInError::failed("not run"));
  testing::drive(
      clock,
      [&] {
        signed_in = session.sign_in(waiting, cancel);
        // drive wants a setup outcome from what it runs; this one only fills the place, and the
        // real result leaves through `signed_in`.
        return setup::Outcome{setup::outcome::Paused{}};
      },
      at_pause);
  return signed_in;
}

TEST(AccountSession, ResumesWhatTheStoreKeepsForItsRouterAddress) {
  auto bearers = std::make_shared<MemoryBearers>();
  async::TestClock clock;
  ASSERT_TRUE(bearers->keep("https://router.test", Bearer("kept")));
  // The slashes at the end are dropped from the base, so the bearer kept under the address without
  // them is found.
  auto session = Session::resume(device_flow::Router::at("https://router.test///"), bearers, clock);
  EXPECT_TRUE(session->signed_in());
  EXPECT_EQ(session->bearer(), Bearer("kept"));
  EXPECT_EQ(session->router().base(), "https://router.test");
  EXPECT_EQ(session->account(), std::nullopt);
  EXPECT_TRUE(session->lending().empty());

  // Another form of the address is another router.
  auto other = Session::resume(device_flow::Router::at("https://router.test/api"), bearers, clock);
  EXPECT_FALSE(other->signed_in());
  EXPECT_EQ(other->bearer(), std::nullopt);
  EXPECT_EQ(other->account(), std::nullopt);
}

TEST(AccountSession, KeepsInTheStoreFirstAndHoldsOnlyWhatWasKept) {
  auto bearers = std::make_shared<MemoryBearers>();
  async::TestClock clock;
  auto session = Session::resume(device_flow::Router::at("https://router.test"), bearers, clock);
  ASSERT_TRUE(session->keep(Bearer("first")));
  ASSERT_TRUE(session->keep(Bearer("second")));
  EXPECT_EQ(session->bearer(), Bearer("second"));
  EXPECT_EQ(bearers->read("https://router.test"), Bearer("second"));

  // From here on the store refuses. The session must go on holding "second": were it to take
  // "third" before the store had answered, the two would differ and the next launch would resume
  // another bearer.
  bearers->refusing = "the keyring is locked";
  const auto kept = session->keep(Bearer("third"));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().what(), "the keychain refused: the keyring is locked");
  EXPECT_EQ(session->bearer(), Bearer("second"));
  EXPECT_EQ(bearers->read("https://router.test"), Bearer("second"));
}

TEST(AccountSession, SignsInByTheDeviceFlowAndKeepsTheBearer) {
  ScriptedRouter server;
  server.script("POST", "/device/code", {{200, kCode}});
  // The first poll is told to wait and the second gets the token, so the sign-in has to go through
  // more than one pause.
  server.script("POST", "/device/token", {{400, R"({"error":"authorization_pending"})"}, {200, R"({"access_token":"issued"})"}});
  auto bearers = std::make_shared<MemoryBearers>();
  async::TestClock clock;
  auto session = Session::resume(device_flow::Router::at(server.base()), bearers, clock);
  const auto signed_in = sign_in_driven(*session, clock, async::Stop());
  ASSERT_TRUE(signed_in) << signed_in.error().what();
  EXPECT_EQ(*signed_in, Bearer("issued"));
  EXPECT_EQ(session->bearer(), Bearer("issued"));
  EXPECT_EQ(bearers->read(server.base()), Bearer("issued"));
}

TEST(AccountSession, ASignInTheStoreWillNotKeepFailsAndStaysSignedOut) {
  ScriptedRouter server;
  server.script("POST", "/device/code", {{200, kCode}});
  server.script("POST", "/device/token", {{200, R"({"access_token":"issued"})"}});
  auto bearers = std::make_shared<MemoryBearers>();
  // Set before the session is resumed, so the store refuses from the start, while the router
  // itself issues the token without trouble.
  bearers->refusing = "no Secret Service answers on this session's bus";
  async::TestClock clock;
  auto session = Session::resume(device_flow::Router::at(server.base()), bearers, clock);
  const auto signed_in = sign_in_driven(*session, clock, async::Stop());
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error(),
            device_flow::SignInError::failed(
                "the sign-in could not be kept: the keychain refused: no Secret Service answers on this session's bus"));
  // The issued token must not stay in the session either; it would work until the program ended
  // and then be lost.
  EXPECT_FALSE(session->signed_in());
}

TEST(AccountSession, AStoppedRunEndsItsSignInAtOnce) {
  ScriptedRouter server;
  server.script("POST", "/device/code", {{200, kCode}});
  server.script("POST", "/device/token", {{400, R"({"error":"authorization_pending"})"}});
  async::TestClock clock;
  auto session = Session::resume(device_flow::Router::at(server.base()), std::make_shared<MemoryBearers>(), clock);
  // The stop is raised from inside the drive, at a pause, so the test does not depend on how fast
  // the threads run.
  async::Stop cancel;
  // At the second pause the run is stopped: the wait ends at once, before its end.
  const auto signed_in = sign_in_driven(*session, clock, cancel, [&](int pause) {
    if (pause < 2) return true;
    cancel.raise();
    return false;
  });
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error(), device_flow::SignInError::stopped());
  // Only the first pause was waited out in full; the second ended without the clock moving on.
  EXPECT_EQ(clock.now(), async::Clock::TimePoint{} + 5s);
  // One request for the code and one poll for the token, which was told to wait. A third would
  // mean that the stopped run had polled again.
  EXPECT_EQ(server.asked().size(), 2u);
}

TEST(AccountOnBus, ResumesASessionFromTheKeychain) {
  // Needs a running, unlocked Secret Service, so without the variable the case is skipped and not
  // failed.
  const char* kind = std::getenv("CORVANE_TEST_SECRET_SERVICE");
  if (!kind || std::string(kind) != "unlocked") GTEST_SKIP() << "runs in secret_service.sh unlocked";
  async::TestClock clock;
  const std::string router = "https://resume.corvane.test";
  {
    // The session and its keychain end with this block, so the second session can have the bearer
    // only from the service.
    auto first = Session::resume(device_flow::Router::at(router), std::make_shared<bearer::Keychain>(10s), clock);
    EXPECT_FALSE(first->signed_in());
    ASSERT_TRUE(first->keep(Bearer("kept-across-launches")));
  }
  auto next = Session::resume(device_flow::Router::at(router + "/"), std::make_shared<bearer::Keychain>(10s), clock);
  EXPECT_EQ(next->bearer(), Bearer("kept-across-launches"));
  // Takes the entry out again; left behind, it would make the next run on the same keyring find
  // the first session already signed in.
  ASSERT_TRUE(bearer::Keychain(10s).forget(router));
}

// On the setup's road: a keychain whose calls the system gives no thread
// resumes no bearer, and a sign-in it cannot keep fails with the keychain's
// sentence, the session signed out.
TEST(ThreadsRefused, TheSetupsSignInWhoseKeychainGetsNoThreadFailsWithItsSentence) {
  NEEDS_REFUSALS();
  ScriptedRouter server;
  server.script("POST", "/device/code", {{200, kCode}});
  server.script("POST", "/device/token", {{200, R"({"access_token":"issued"})"}});
  async::TestClock clock;
  auto session = Session::resume(device_flow::Router::at(server.base()),
                                 std::make_shared<testing::KeychainWithoutThreads>(), clock);
  // A keychain that cannot be read does not stop the session from being made; it only starts
  // signed out.
  EXPECT_FALSE(session->signed_in());
  const auto signed_in = sign_in_driven(*session, clock, async::Stop());
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error(),
            device_flow::SignInError::failed("the sign-in could not be kept: the keychain refused: " + testing::no_thread()));
  EXPECT_FALSE(session->signed_in());
}

}  // namespace
}  // namespace corvane::app::account
