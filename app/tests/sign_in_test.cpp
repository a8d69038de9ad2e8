// The menu sign-in against a router of our own on loopback: the code held
// for the sign-in page and shown in its window, the browser sent to the
// confirmation page, the bearer kept, and the menu's account line; every
// ending logged. The flow's pauses wait on the desk's driven clock.
#include <algorithm>
#include <future>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_bearers.hpp"
#include "refusals.hpp"
#include "scripted_router.hpp"
#include "support.hpp"

namespace corvane::app {
namespace {

using Reply = testing::ScriptedRouter::Reply;
using testing::Desk;
using testing::entry;
using testing::eventually;

const std::string kCode =
    R"({"device_code":"dev-secret","user_code":"WDJB-MJHT","verification_uri":"https://router.test/device",)"
    R"("verification_uri_complete":"https://router.test/device?code=WDJB-MJHT","interval":2})";
const std::string kConfirmAt = "https://router.test/device?code=WDJB-MJHT";
const std::string kPending = R"({"error":"authorization_pending"})";
const std::string kGranted = R"({"access_token":"bearer-issued","token_type":"Bearer"})";

// A router, a bearer store (in memory, or `store`) and a desk whose app
// holds a session over them.
struct SignInDesk {
  testing::ScriptedRouter router;
  std::shared_ptr<testing::MemoryBearers> bearers = std::make_shared<testing::MemoryBearers>();
  std::shared_ptr<async::TestClock> session_clock = std::make_shared<async::TestClock>();
  Desk desk;

  explicit SignInDesk(std::shared_ptr<bearer::Bearers> store = nullptr)
      : desk(shell::resume_session(device_flow::Router::at(router.base()), store ? std::move(store) : bearers,
                                   session_clock)) {}

  // Waits until the sign-in's thread parks in its pause, then moves the
  // clock to the pause's end.
  void through_a_pause() {
    std::stop_source never;
    auto end = desk.clock->next_wait(never.get_token());
    ASSERT_TRUE(end) << "the sign-in did not pause";
    desk.clock->advance(*end - desk.clock->now());
  }
  // Runs what the sign-in's thread handed to the main thread, once
  // something has been handed over; how many ran.
  int handed_over(int at_least = 1) {
    int ran = 0;
    eventually([&] {
      ran += desk.platform.run_handed_over();
      return ran >= at_least;
    });
    return ran;
  }
  std::optional<std::string> kept() {
    auto bearer = bearers->read(router.base());
    if (!bearer) return std::nullopt;
    return bearer->text();
  }
  std::optional<device_flow::DeviceCode> held() {
    std::lock_guard lock(desk.app->code_lock);
    return desk.app->code;
  }
  std::string page() {
    return shell::signin_protocol(*desk.app, platform::SchemeRequest{.method = "GET",
                                                                      .address = "corvanesignin://code",
                                                                      .from_its_window = true})
        .body;
  }
  std::vector<std::string> calls_since(std::size_t before) const {
    auto calls = desk.platform.calls();
    return {calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()};
  }
};

bool logged(testing::CapturedLog& log, const std::string& line) {
  return log.text().find(line + "\n") != std::string::npos;
}

TEST(MenuSignIn, WithoutASessionNothingHappens) {
  Desk desk;
  const auto before = desk.platform.calls().size();
  shell::pressed(*desk.app, "sign-in");
  desk.app->jobs.stop(shell::kEndBound);
  EXPECT_EQ(desk.platform.calls().size(), before);
  EXPECT_EQ(desk.platform.run_handed_over(), 0);
}

// The code is held for the page and its window opened, the browser sent to
// the confirmation page; once the router issues the bearer it is kept, the
// code goes, the window is asked to close and the rebuilt menu says
// "Signed in" where it offered "Sign in…".
TEST(MenuSignIn, TheCodeShownTheBearerKeptAndTheMenuSignedIn) {
  SignInDesk world;
  auto& desk = world.desk;
  world.router.script("POST", "/device/code", {{200, kCode}});
  world.router.script("POST", "/device/token", {{400, kPending}, {200, kGranted}});
  testing::CapturedLog log;
  ASSERT_TRUE(entry(shell::build(*desk.app, desk.app->menu), "sign-in")->enabled);
  const auto menus = desk.menus_given();

  const auto before = desk.platform.calls().size();
  shell::pressed(*desk.app, "sign-in");
  EXPECT_TRUE(eventually([&] { return world.held().has_value(); }));
  EXPECT_EQ(world.held()->user_code, "WDJB-MJHT");
  EXPECT_EQ(world.handed_over(2), 2);
  EXPECT_EQ(world.calls_since(before), (std::vector<std::string>{"policy regular", "open sign-in corvanesignin://code",
                                                                 "open address " + kConfirmAt}));
  const auto page = world.page();
  EXPECT_NE(page.find(">WDJB-MJHT<"), std::string::npos) << page;
  EXPECT_EQ(page.find("dev-secret"), std::string::npos);

  world.through_a_pause();  // pending
  world.through_a_pause();  // issued
  EXPECT_EQ(world.handed_over(), 1);
  EXPECT_EQ(world.kept(), "bearer-issued");
  EXPECT_TRUE(desk.app->session->signed_in());
  EXPECT_FALSE(world.held());
  EXPECT_EQ(world.page(), "") << "the page after the sign-in ended";
  EXPECT_FALSE(desk.platform.has_window("sign-in"));
  const auto calls = world.calls_since(before);
  EXPECT_NE(std::ranges::find(calls, "close sign-in"), calls.end());
  EXPECT_EQ(desk.menus_given(), menus + 1);
  EXPECT_EQ(entry(desk.tray_menu(), "sign-in"), std::nullopt);
  const auto account = entry(desk.tray_menu(), "account");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->label, "Signed in");
  EXPECT_FALSE(account->enabled);
  EXPECT_TRUE(logged(log, "info signed in")) << log.text();
  EXPECT_EQ(log.text().find("bearer-issued"), std::string::npos) << "the bearer is never logged";
  EXPECT_EQ(world.router.asked(),
            (std::vector<std::string>{"POST /device/code", "POST /device/token", "POST /device/token"}));
}

// A flow that ends without a bearer says why; the code goes and the window
// is asked to close, and the menu keeps offering "Sign in…" unrebuilt.
TEST(MenuSignIn, ASignInThatDoesNotFinishSaysWhy) {
  struct Case {
    const char* name;
    std::vector<Reply> tokens;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"declined", {{400, kPending}, {400, R"({"error":"access_denied"})"}},
       "warning the sign-in did not finish err=the sign-in was declined"},
      {"expired", {{400, R"({"error":"expired_token"})"}},
       "warning the sign-in did not finish err=the code expired before it was confirmed"},
      {"refused", {{400, R"({"error":"invalid_client","error_description":"this client is unknown"})"}},
       "warning the sign-in did not finish err=this client is unknown"},
  };
  for (const auto& c : cases) {
    SignInDesk world;
    auto& desk = world.desk;
    world.router.script("POST", "/device/code", {{200, kCode}});
    world.router.script("POST", "/device/token", c.tokens);
    testing::CapturedLog log;
    const auto menus = desk.menus_given();
    shell::pressed(*desk.app, "sign-in");
    EXPECT_EQ(world.handed_over(2), 2) << c.name;
    ASSERT_TRUE(desk.platform.has_window("sign-in")) << c.name;
    for (std::size_t i = 0; i < c.tokens.size(); ++i) world.through_a_pause();
    EXPECT_EQ(world.handed_over(), 1) << c.name;
    EXPECT_TRUE(logged(log, c.logged)) << c.name << ": " << log.text();
    EXPECT_FALSE(world.held()) << c.name;
    EXPECT_FALSE(desk.platform.has_window("sign-in")) << c.name;
    EXPECT_EQ(desk.menus_given(), menus) << c.name;
    EXPECT_EQ(world.kept(), std::nullopt) << c.name;
  }
}

// The code's own lifetime runs out while the person has not confirmed.
TEST(MenuSignIn, TheCodeExpiresAfterItsLifetime) {
  SignInDesk world;
  world.router.script("POST", "/device/code",
                      {{200, R"({"device_code":"d","user_code":"U","verification_uri":"https://router.test/d",)"
                             R"("expires_in":5,"interval":2})"}});
  world.router.script("POST", "/device/token", {{400, kPending}});
  testing::CapturedLog log;
  shell::pressed(*world.desk.app, "sign-in");
  for (int i = 0; i < 3; ++i) world.through_a_pause();  // 2 s, 4 s, then 6 s: past the 5 s
  world.handed_over(3);
  EXPECT_TRUE(logged(log, "warning the sign-in did not finish err=the code expired before it was confirmed"))
      << log.text();
  EXPECT_EQ(world.router.asked().size(), 3u) << "a code and two polls";
}

// A keychain that refuses leaves the session signed out: the menu is read
// again and still offers "Sign in…".
TEST(MenuSignIn, ABearerTheKeychainRefusesIsNotKept) {
  SignInDesk world;
  auto& desk = world.desk;
  world.router.script("POST", "/device/code", {{200, kCode}});
  world.router.script("POST", "/device/token", {{200, kGranted}});
  world.bearers->refusing = "the collection is locked";
  testing::CapturedLog log;
  const auto menus = desk.menus_given();
  shell::pressed(*desk.app, "sign-in");
  world.handed_over(2);
  world.through_a_pause();
  world.handed_over();
  EXPECT_TRUE(logged(log, "error the sign-in could not be kept err=the keychain refused: the collection is locked"))
      << log.text();
  EXPECT_FALSE(desk.app->session->signed_in());
  EXPECT_EQ(desk.menus_given(), menus) << "nothing the menu shows changed";
  EXPECT_TRUE(entry(shell::build(*desk.app, desk.app->menu), "sign-in"));
  EXPECT_EQ(desk.app->menu.account, std::nullopt);
}

// Neither a window that cannot be made, nor a browser that does not open,
// nor the person closing the window stops the flow.
TEST(MenuSignIn, TheFlowGoesOnWithoutItsWindowOrTheBrowser) {
  for (const bool closed_by_the_person : {false, true}) {
    SignInDesk world;
    auto& desk = world.desk;
    world.router.script("POST", "/device/code", {{200, kCode}});
    world.router.script("POST", "/device/token", {{400, kPending}, {200, kGranted}});
    desk.platform.refuse_windows = !closed_by_the_person;
    desk.platform.refuse_addresses = !closed_by_the_person;
    testing::CapturedLog log;
    shell::pressed(*desk.app, "sign-in");
    world.handed_over(2);
    if (closed_by_the_person) {
      desk.platform.destroy("sign-in");
    } else {
      EXPECT_TRUE(logged(log, "error the code could not be shown err=the window could not be made")) << log.text();
      EXPECT_TRUE(logged(log, "error the browser could not be opened err=nothing opens that address")) << log.text();
    }
    world.through_a_pause();
    world.through_a_pause();
    world.handed_over();
    EXPECT_EQ(world.kept(), "bearer-issued") << closed_by_the_person;
    EXPECT_EQ(entry(desk.tray_menu(), "account")->label, "Signed in") << closed_by_the_person;
  }
}

// Two sign-ins at once: each code replaces the one held, and the first to
// end clears it and closes the window.
TEST(MenuSignIn, TwoAtOnceShareTheCodeSlot) {
  SignInDesk world;
  auto& desk = world.desk;
  world.router.script("POST", "/device/code",
                      {{200, kCode}, {200, R"({"device_code":"d2","user_code":"SECOND","verification_uri":)"
                                           R"("https://router.test/device","interval":2})"}});
  world.router.script("POST", "/device/token", {{400, R"({"error":"access_denied"})"}, {400, kPending}});
  shell::pressed(*desk.app, "sign-in");
  EXPECT_TRUE(eventually([&] { return world.held().has_value(); }));
  shell::pressed(*desk.app, "sign-in");
  EXPECT_TRUE(eventually([&] { return world.held() && world.held()->user_code == "SECOND"; }));
  world.handed_over(4);
  world.through_a_pause();  // one of them is declined
  world.handed_over();
  EXPECT_FALSE(world.held());
  EXPECT_FALSE(desk.platform.has_window("sign-in"));
  // The program's end stops the other in its pause.
  desk.app->jobs.stop(shell::kEndBound);
}

// The program's end stops a sign-in whose request the router never answers,
// within a moment, and well within its bound.
TEST(MenuSignIn, TheProgramsEndStopsASignInInItsRequest) {
  SignInDesk world;
  world.router.script("POST", "/device/code", {{.stall = true}});
  testing::CapturedLog log;
  shell::pressed(*world.desk.app, "sign-in");
  ASSERT_TRUE(eventually([&] { return world.router.requests().size() == 1; }));
  auto stopping = std::async(std::launch::async, [&] { return world.desk.app->jobs.stop(shell::kEndBound); });
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the request held the stop";
  EXPECT_TRUE(stopping.get());
  EXPECT_TRUE(logged(log, "warning the sign-in did not finish err=the sign-in was stopped before it finished"))
      << log.text();
}

// The program's end stops a sign-in in its pause at once.
TEST(MenuSignIn, TheProgramsEndStopsASignIn) {
  SignInDesk world;
  world.router.script("POST", "/device/code", {{200, kCode}});
  world.router.script("POST", "/device/token", {{400, kPending}});
  testing::CapturedLog log;
  shell::pressed(*world.desk.app, "sign-in");
  std::stop_source never;
  ASSERT_TRUE(world.desk.clock->next_wait(never.get_token()));
  world.desk.app->jobs.stop(shell::kEndBound);
  EXPECT_TRUE(logged(log, "warning the sign-in did not finish err=the sign-in was stopped before it finished"))
      << log.text();
  EXPECT_EQ(world.router.asked(), std::vector<std::string>{"POST /device/code"});
  shell::pressed(*world.desk.app, "sign-in");
  EXPECT_EQ(world.router.asked().size(), 1u) << "no sign-in starts once the program ends";
}

// A sign-in the system gives no thread says so, and the program runs on: the
// next "Sign in…" signs in.
TEST(ThreadsRefused, AMenuSignInWithoutAThreadSaysSoAndTheNextOneSignsIn) {
  NEEDS_REFUSALS();
  SignInDesk world;
  auto& desk = world.desk;
  world.router.script("POST", "/device/code", {{200, kCode}});
  world.router.script("POST", "/device/token", {{200, kGranted}});
  testing::CapturedLog log;
  const auto before = desk.platform.calls().size();
  {
    testing::ThreadsRefused refused;
    shell::pressed(*desk.app, "sign-in");
  }
  EXPECT_TRUE(logged(log, "error the sign-in could not be started err=" + testing::no_thread())) << log.text();
  EXPECT_EQ(desk.platform.calls().size(), before);
  EXPECT_FALSE(world.held());
  EXPECT_TRUE(world.router.asked().empty());

  shell::pressed(*desk.app, "sign-in");
  world.handed_over(2);
  world.through_a_pause();
  world.handed_over();
  EXPECT_EQ(world.kept(), "bearer-issued");
  EXPECT_EQ(entry(desk.tray_menu(), "account")->label, "Signed in");
}

// The keychain's call that the system gives no thread is a refusal like the
// keychain's others: the bearer is not kept, the sign-in ends and says why.
TEST(ThreadsRefused, AMenuSignInWhoseKeychainGetsNoThreadIsNotKept) {
  NEEDS_REFUSALS();
  SignInDesk world(std::make_shared<testing::KeychainWithoutThreads>());
  auto& desk = world.desk;
  world.router.script("POST", "/device/code", {{200, kCode}});
  world.router.script("POST", "/device/token", {{200, kGranted}});
  testing::CapturedLog log;
  shell::pressed(*desk.app, "sign-in");
  world.handed_over(2);
  world.through_a_pause();
  world.handed_over();
  EXPECT_TRUE(logged(log, "error the sign-in could not be kept err=the keychain refused: " + testing::no_thread()))
      << log.text();
  EXPECT_FALSE(desk.app->session->signed_in());
  EXPECT_FALSE(world.held());
  EXPECT_FALSE(desk.platform.has_window("sign-in"));
  EXPECT_TRUE(entry(shell::build(*desk.app, desk.app->menu), "sign-in"));
}

}  // namespace
}  // namespace corvane::app
