// The desktop's sides of the setup and starting one: the contracts over a
// cloud of the test's own, and setups begun, superseded, left and begun again
// on the fake platform.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "cloud_host.hpp"
#include "corvane/app/pending.hpp"
#include "corvane/app/setup_sides.hpp"
#include "corvane/bridge_acp/toolchain.hpp"
#include "corvane/plug/daemon.hpp"
#include "memory_bearers.hpp"
#include "refusals.hpp"
#include "scripted_router.hpp"
#include "setup_world.hpp"

namespace corvane::app::setup_desk_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bridge_acp::PrepareError;
using testing::Cloud;
using testing::eventually;

const bearer::Bearer kBearer("brr_s3cret");
constexpr const char* kFirst = "sat_00000000000000000000000000000001";
constexpr const char* kSecond = "sat_00000000000000000000000000000002";

// A desk whose app holds a session signed in with `kBearer`.
struct SignedIn {
  SignedIn() { EXPECT_TRUE(session->keep(kBearer)); }

  async::TestClock session_clock;
  std::shared_ptr<account::Session> session = account::Session::resume(
      device_flow::Router::at("https://router.test"), std::make_shared<testing::MemoryBearers>(), session_clock);
  testing::Desk desk{session};
};

TEST(SetupSides, ProvisioningErrorsAndTheBindingsBatch) {
  struct Case {
    PrepareError error;
    setup::Failure failure;
  };
  const std::vector<Case> cases = {
      {PrepareError::cancelled(), setup::Failure::cancelled()},
      {PrepareError::not_installed("claude"), {"claude is not installed on this computer yet", false}},
      {PrepareError::download("Node", "the connection was reset"),
       {"the download of Node did not finish: the connection was reset", false}},
      {PrepareError::sign_in("claude", "it was closed"), {"signing in to claude did not finish: it was closed", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::failure_of(c.error), c.failure) << c.failure.message;

  for (const auto& [binding, batch] : std::vector<std::pair<std::string, std::string>>{
           {"bnd_abcdefgh", "bch_setupabcdefgh"}, {"abcdefgh", "bch_setupabcdefgh"}, {"bnd_bnd_x", "bch_setupx"},
           {"xbnd_y", "bch_setupxbnd_y"}}) {
    EXPECT_EQ(shell::setup_batch(binding), batch) << binding;
  }
}

TEST(SetupSides, TheWorkspaceLendsBindsAndStartsOverTheCloud) {
  Cloud cloud({testing::project("prj_team", "Team", std::nullopt, {"obj_board"})});
  SignedIn signed_in;
  auto& desk = signed_in.desk;
  shell::CloudWorkspace workspace(desk.app, cloud.address() + "/");
  const setup::Claimed claimed{.runtime = "claude", .project = "prj_team", .canvas = "obj_board",
                               .binding = "bnd_abcdefgh", .surface = setup::Surface::desktop};
  const setup::StartRefusal plugging{setup::StartRefusal::Kind::plugging,
                                     "this computer is still plugging into the project"};

  auto found = workspace.destination(kBearer, claimed);
  ASSERT_TRUE(found) << found.error();
  const setup::Destination unbound = setup::destination::Found{std::nullopt, false};
  EXPECT_EQ(*found, unbound);
  EXPECT_EQ(workspace.start(kBearer, claimed), std::unexpected(plugging)) << "nothing is lent yet";

  // The folder under the data directory, lent once; a project id that is no id names no folder.
  EXPECT_EQ(workspace.lend(kBearer, "../prj_team"), std::unexpected(std::string("../prj_team is not a project id")));
  ASSERT_TRUE(workspace.lend(kBearer, "prj_team"));
  const auto folder = fs::canonical(desk.hub->config.data_dir / "projects" / "prj_team");
  ASSERT_TRUE(eventually([&] { return cloud.hello().has_value(); }));
  EXPECT_EQ(cloud.hello()->folder, folder.string());
  ASSERT_EQ(cloud.hello()->bridges.size(), 1u);
  EXPECT_EQ(cloud.hello()->bridges[0].name, "acp");
  ASSERT_TRUE(workspace.lend(kBearer, "prj_team"));
  EXPECT_EQ(cloud.plugs(), 1);
  EXPECT_EQ(shell::CloudWorkspace::lent_folder(*desk.app, "prj_team"), folder);
  ASSERT_TRUE(eventually(
      [&] { return plug::daemon::machine_identity(desk.hub->config.data_dir, cloud.address(), folder).has_value(); }));

  const auto refused = testing::server_text(protocol::server::Refused{protocol::BatchId("bch_x"), "no such canvas"});
  const auto applied = testing::server_text(protocol::server::Applied{.project = protocol::ProjectId("prj_team")});
  const auto first = testing::server_text(protocol::server::Error{"sign in to claude first"});
  cloud.answer_with({refused, applied, first, applied});
  EXPECT_EQ(workspace.bind(kBearer, claimed), std::unexpected(std::string("no such canvas")));
  EXPECT_TRUE(workspace.bind(kBearer, claimed));
  EXPECT_EQ(workspace.start(kBearer, claimed),
            std::unexpected(setup::StartRefusal{setup::StartRefusal::Kind::sign_in_first, "sign in to claude first"}));
  EXPECT_TRUE(workspace.start(kBearer, claimed));
  const auto said = cloud.said();
  ASSERT_EQ(said.size(), 4u);
  EXPECT_EQ(said[0],
            R"({"type":"apply_ops","project":"prj_team","ops":[{"op":"bind_agent","id":"bnd_abcdefgh","canvas":"obj_board"}],"batch":"bch_setupabcdefgh"})");
  EXPECT_EQ(said[3],
            R"({"type":"spawn_session","project":"prj_team","canvas":"obj_board","binding":"bnd_abcdefgh","runtime":"claude","machine":"mch_lent"})");
  signed_in.session->end_lending(10s);
}

TEST(SetupSides, TheWorkspaceWithoutASession) {
  testing::Desk desk;
  shell::CloudWorkspace workspace(desk.app, "https://cloud.example");
  EXPECT_EQ(workspace.lend(kBearer, "prj_team"), std::unexpected(std::string("this computer is not signed in")));
  EXPECT_FALSE(fs::exists(desk.hub->config.data_dir / "projects"));
}

TEST(SetupSides, TheShellShowsOpensTheBrowserAndFinishes) {
  testing::Desk desk;
  testing::CapturedLog log;
  const async::Stop run;
  shell::SetupShell shell(desk.app, "https://cloud.example/", kFirst, run);
  shell.show(setup::screen::Starting{"claude"});
  EXPECT_EQ(desk.app->setup.view, std::nullopt) << "the page is about no attempt";
  // The run current, as a begun setup makes it: its attempt and its stop flag.
  desk.app->setup.attempt = kFirst;
  desk.app->setup.cancel = run;
  desk.app->setup.latest = run;
  shell.show(setup::screen::Starting{"claude"});
  EXPECT_EQ(desk.app->setup.view, setup::View{setup::screen::Starting{"claude"}});

  shell.open_browser("https://router.test/device");
  desk.platform.refuse_addresses = true;
  std::thread([&] { shell.open_browser("https://router.test/again"); }).join();
  EXPECT_EQ(desk.platform.run_handed_over(), 1) << "handed to the main thread";
  const auto calls = desk.platform.calls();
  EXPECT_NE(std::ranges::find(calls, "open address https://router.test/device"), calls.end());
  EXPECT_NE(log.text().find("error the browser could not be opened err=nothing opens that address"),
            std::string::npos)
      << log.text();

  setup::Claimed claimed{.runtime = "claude", .project = "prj_team", .canvas = "obj_board", .binding = "bnd_a",
                         .surface = setup::Surface::browser};
  ASSERT_TRUE(shell::open_setup_window(*desk.app));
  shell.finished(claimed, kBearer);
  EXPECT_FALSE(desk.platform.has_window("setup"));
  EXPECT_FALSE(desk.platform.has_window("main")) << "the canvas is the browser's";

  claimed.surface = setup::Surface::desktop;
  ASSERT_TRUE(shell::open_setup_window(*desk.app));
  shell.finished(claimed, kBearer);
  EXPECT_FALSE(desk.platform.has_window("setup"));
  EXPECT_EQ(desk.platform.window("main")->address, "https://cloud.example/p/prj_team/obj_board#token=brr_s3cret");

  // The person closed the setup window already: only the canvas.
  const auto before = desk.platform.calls().size();
  shell.finished(claimed, kBearer);
  const auto after = desk.platform.calls();
  EXPECT_EQ(std::count(after.begin() + static_cast<std::ptrdiff_t>(before), after.end(), "close setup"), 0);
  EXPECT_EQ(after.back(), "focus main");
}

// ---- Starting a setup ----

std::optional<pending::Pending> pending_of(const testing::Desk& desk) { return pending::read(desk.hub->config.data_dir); }

TEST(StartingASetup, WithoutACloudTheSetupIsUnavailable) {
  testing::Desk desk;
  shell::begin_setup(*desk.app, kFirst);
  EXPECT_EQ(pending_of(desk), (pending::Pending{kFirst, std::nullopt, false}));
  EXPECT_TRUE(desk.platform.has_window("setup"));
  const setup::View unavailable{setup::screen::Unavailable{std::nullopt, "This copy of Corvane has no account to sign in to."}};
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(desk.app->setup_lock);
    return desk.app->setup.view == unavailable;
  }));
  // Retry reaches no run, and changes nothing.
  const auto before = desk.platform.calls().size();
  shell::pressed_in_setup(*desk.app, setup::Act::retry);
  EXPECT_EQ(desk.platform.calls().size(), before);
  EXPECT_EQ(pending_of(desk), (pending::Pending{kFirst, std::nullopt, false}));
}

// A pending setup that cannot be written is said, and the setup runs as without.
TEST(StartingASetup, APendingSetupThatCannotBeWrittenIsLogged) {
  testing::Desk desk;
  // What the pending setup is written to first stands there as a folder.
  std::filesystem::create_directories(desk.hub->config.data_dir / "setup.json.part" / "in the way");
  testing::CapturedLog log;
  shell::begin_setup(*desk.app, kFirst);
  EXPECT_TRUE(desk.platform.has_window("setup"));
  EXPECT_EQ(pending_of(desk), std::nullopt);
  EXPECT_NE(log.text().find("warning the pending setup could not be written err="), std::string::npos) << log.text();
}

// How many setup runs have ended so far.
int runs_ended(testing::CapturedLog& log) {
  const auto text = log.text();
  int count = 0;
  for (auto at = text.find("the setup run ended"); at != std::string::npos; at = text.find("the setup run ended", at + 1)) {
    ++count;
  }
  return count;
}

// A cloud whose attempts are there but cannot be read: each run waits on its
// "failed" screen for the person.
struct Waiting {
  Waiting() : address("CORVANE_CLOUD_URL", router.base()) {
    for (const char* attempt : {kFirst, kSecond}) {
      router.script("GET", std::string("/api/setup/attempts/") + attempt, {{503, R"({"error":"not now"})"}});
    }
  }
  bool shows_failed() {
    std::lock_guard lock(signed_in.desk.app->setup_lock);
    return signed_in.desk.app->setup.view &&
           std::holds_alternative<setup::screen::Failed>(*signed_in.desk.app->setup.view);
  }
  std::string view() {
    std::lock_guard lock(signed_in.desk.app->setup_lock);
    return signed_in.desk.app->setup.view ? json::to_text(*signed_in.desk.app->setup.view) : "no view";
  }
  int ended(testing::CapturedLog& log) const { return runs_ended(log); }

  testing::ScriptedRouter router;
  SignedIn signed_in;  // its desk unsets the cloud's address: set after it
  testing::Setting address;
};

TEST(StartingASetup, OneRunAtATimeSupersededLeftAndBegunAgain) {
  Waiting world;
  testing::CapturedLog log;
  auto& desk = world.signed_in.desk;
  auto& app = *desk.app;
  shell::begin_setup(app, kFirst);
  ASSERT_TRUE(eventually([&] { return world.shows_failed(); })) << world.view();

  // The same link again: its window comes forward; no second run, no second write.
  fs::remove(desk.hub->config.data_dir / "setup.json");
  auto before = desk.platform.calls().size();
  shell::begin_setup(app, kFirst);
  auto calls = desk.platform.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
            (std::vector<std::string>{"policy regular", "show setup", "focus setup"}));
  EXPECT_EQ(pending_of(desk), std::nullopt);

  // Another attempt supersedes it: the first ends paused, and leaves the newer attempt's pending setup alone.
  shell::begin_setup(app, kSecond);
  EXPECT_EQ(pending_of(desk), (pending::Pending{kSecond, std::nullopt, false}));
  ASSERT_TRUE(eventually([&] { return world.ended(log) == 1; }));
  EXPECT_NE(log.text().find("the setup run ended outcome=Paused"), std::string::npos) << log.text();
  {
    std::lock_guard lock(app.setup_lock);
    EXPECT_FALSE(app.setup.view && std::holds_alternative<setup::screen::Paused>(*app.setup.view))
        << "the superseded run's last view is not the page's";
  }
  EXPECT_EQ(pending_of(desk), (pending::Pending{kSecond, std::nullopt, false}));
  {
    std::lock_guard lock(app.setup_lock);
    EXPECT_EQ(app.setup.attempt, kSecond);
    EXPECT_TRUE(app.setup.act) << "the newer run keeps its act";
  }
  ASSERT_TRUE(eventually([&] { return world.shows_failed(); }));

  // Later: the run ends paused, and the pending setup says so.
  shell::pressed_in_setup(app, setup::Act::later);
  ASSERT_TRUE(eventually([&] { return world.ended(log) == 2; }));
  EXPECT_EQ(pending_of(desk), (pending::Pending{kSecond, std::nullopt, true}));
  {
    std::lock_guard lock(app.setup_lock);
    EXPECT_FALSE(app.setup.act);
    EXPECT_FALSE(app.setup.cancel);
    EXPECT_EQ(app.setup.attempt, kSecond);
  }
  before = desk.platform.calls().size();
  shell::pressed_in_setup(app, setup::Act::later);
  EXPECT_EQ(desk.platform.calls().size(), before) << "later after the run ended does nothing";

  // Retry begins it again.
  shell::pressed_in_setup(app, setup::Act::retry);
  EXPECT_EQ(pending_of(desk), (pending::Pending{kSecond, std::nullopt, false}));
  ASSERT_TRUE(eventually([&] { return world.shows_failed(); }));
  shell::destroyed(app, "setup");
  ASSERT_TRUE(eventually([&] { return world.ended(log) == 3; }));
  EXPECT_EQ(pending_of(desk), (pending::Pending{kSecond, std::nullopt, true}));
}

// Holds a call of the run until the test lets it go on.
struct Gate {
  std::promise<void> entered;
  std::promise<void> released;
  std::shared_future<void> let_go = released.get_future().share();

  void pass() {
    entered.set_value();
    EXPECT_EQ(let_go.wait_for(10s), std::future_status::ready) << "the gate was never opened";
  }
};

// A superseded run whose claim, or whose sign-in before it, answers once the
// newer run has begun: the claim carries a live session, so the run finishes
// as connected, and nothing it does reaches the newer run's window, its
// pending setup, the main window or the browser. The newer run may be of
// another attempt, or of the same attempt begun again after another, and may
// have ended before the older one answers.
TEST(StartingASetup, ASupersededRunThatFinishesLeavesTheNewerOneAlone) {
  enum class Held { claim, sign_in };
  struct Case {
    std::string name;
    Held held;
    std::vector<const char*> begun;  // after the older run, in order: the last is the newer run
    bool newer_ended = false;        // the newer run ends ("later") before the older one answers
  };
  const std::vector<Case> cases = {
      {"held at its claim", Held::claim, {kSecond}},
      {"held at its sign-in", Held::sign_in, {kSecond}},
      {"its attempt begun again", Held::claim, {kSecond, kFirst}},
      {"its attempt begun again, and that run ended", Held::claim, {kSecond, kFirst}, true},
  };
  for (const auto& c : cases) {
    const std::string& name = c.name;
    const std::string newer = c.begun.back();
    Waiting world;
    // The newer run waits on its "failed" screen; tried again, its attempt has expired.
    world.router.script("GET", "/api/setup/attempts/" + newer,
                        {{503, R"({"error":"not now"})"},
                         {200, R"({"id":")" + newer + R"(","runtime":"claude","state":"open","expired":true})"}});
    testing::CapturedLog log;
    auto& desk = world.signed_in.desk;
    auto& app = *desk.app;
    ASSERT_TRUE(desk.platform.run(platform::Handlers{.destroyed = [&](const std::string& label) {
                                    shell::destroyed(app, label);
                                  }},
                                  {}));

    // The older run, current as a begun setup is.
    Gate gate;
    struct HeldAttempts final : setup::Attempts {
      Gate* gate = nullptr;
      std::expected<setup::AttemptFace, setup::AttemptError> face(const std::string& attempt) override {
        return setup::AttemptFace{attempt, "claude", "open", false};
      }
      std::expected<setup::Claimed, setup::AttemptError> claim(const std::string&, const setup::Bearer&) override {
        if (gate) gate->pass();
        return setup::Claimed{"claude", "prj_team", "obj_board", "bnd_a", setup::Surface::desktop,
                              setup::SessionId("ses_older")};
      }
      std::expected<void, setup::AttemptError> complete(const std::string&, const setup::Bearer&,
                                                        const setup::SessionId&) override {
        return {};
      }
    } attempts;
    struct HeldAccount final : setup::Account {
      Gate* gate = nullptr;
      std::optional<setup::Bearer> bearer() const override {
        return gate ? std::nullopt : std::optional<setup::Bearer>(kBearer);
      }
      std::expected<setup::Bearer, setup::SignInError> sign_in(setup::Waiting& waiting, const async::Stop&) override {
        gate->pass();
        waiting.show(setup::DeviceCode{"device-secret", "OLDR-CODE", "https://router.test/older", {}, {}, {}});
        waiting.open_browser("https://router.test/older");
        return kBearer;
      }
    } account;
    (c.held == Held::claim ? attempts.gate : account.gate) = &gate;
    testing::Calls calls;
    testing::FakePrerequisites prerequisites;
    testing::FakeWorkspace workspace;
    prerequisites.calls = &calls;
    workspace.calls = &calls;
    auto [sender, acts] = setup::make_acts();
    const async::Stop cancel;
    {
      std::lock_guard lock(app.setup_lock);
      app.setup.attempt = kFirst;
      app.setup.act = std::move(sender);
      app.setup.cancel = cancel;
    }
    shell::SetupShell older_shell(desk.app, world.router.base(), kFirst, cancel);
    auto older = std::async(std::launch::async, [&] {
      const setup::Contracts contracts{attempts, account, prerequisites, workspace, older_shell};
      return setup::run(kFirst, contracts, acts, cancel, setup::Timings{}, *desk.clock);
    });
    ASSERT_EQ(gate.entered.get_future().wait_for(10s), std::future_status::ready) << name;

    for (std::size_t i = 0; i < c.begun.size(); ++i) {
      shell::begin_setup(app, c.begun[i]);
      // Each run begun here supersedes the one begun before it, which ends.
      ASSERT_TRUE(eventually([&] { return world.ended(log) == static_cast<int>(i); })) << name << ": " << log.text();
      ASSERT_TRUE(eventually([&] { return world.shows_failed(); })) << name << ": " << world.view();
    }
    if (c.newer_ended) {
      shell::pressed_in_setup(app, setup::Act::later);
      ASSERT_TRUE(eventually([&] { return world.ended(log) == static_cast<int>(c.begun.size()); }))
          << name << ": " << log.text();
    }
    const auto shown = world.view();
    const auto begun = desk.platform.calls().size();
    gate.released.set_value();
    ASSERT_EQ(older.wait_for(10s), std::future_status::ready) << name;
    const auto outcome = older.get();
    ASSERT_TRUE(std::holds_alternative<setup::outcome::Connected>(outcome)) << name << ": " << setup::debug(outcome);
    desk.platform.run_handed_over();

    const auto calls_since = desk.platform.calls();
    const std::vector<std::string> after(calls_since.begin() + static_cast<std::ptrdiff_t>(begun), calls_since.end());
    EXPECT_EQ(std::ranges::find(after, "close setup"), after.end()) << name;
    EXPECT_EQ(std::ranges::find(after, "open address https://router.test/older"), after.end()) << name;
    EXPECT_TRUE(desk.platform.has_window("setup")) << name;
    EXPECT_FALSE(desk.platform.has_window("main")) << name << ": the older run's canvas";
    if (c.newer_ended) {
      // The page keeps the newer run's last view, the pending setup its paused one.
      EXPECT_EQ(world.view(), shown) << name;
      EXPECT_EQ(pending_of(desk), (pending::Pending{newer, std::nullopt, true})) << name;
      std::lock_guard lock(app.setup_lock);
      EXPECT_EQ(app.setup.attempt, newer) << name;
      EXPECT_FALSE(app.setup.act) << name;
      EXPECT_FALSE(app.setup.cancel) << name;
      continue;
    }
    {
      std::lock_guard lock(app.setup_lock);
      EXPECT_EQ(app.setup.attempt, newer) << name;
      EXPECT_TRUE(app.setup.act) << name;
      ASSERT_TRUE(app.setup.cancel) << name;
      EXPECT_FALSE(app.setup.cancel->raised()) << name << ": the newer run was told to stop";
    }
    EXPECT_TRUE(world.shows_failed()) << name << ": " << world.view();
    EXPECT_EQ(pending_of(desk), (pending::Pending{newer, std::nullopt, false})) << name;

    // The newer run goes on to its own end, on the person's word.
    const int before = world.ended(log);
    shell::pressed_in_setup(app, setup::Act::retry);
    ASSERT_TRUE(eventually([&] { return world.ended(log) == before + 1; })) << name << ": " << log.text();
    EXPECT_NE(log.text().find("the setup run ended outcome=Unavailable"), std::string::npos) << name << ": " << log.text();
    EXPECT_EQ(world.view(),
              R"({"screen":"unavailable","runtime":null,"message":"This setup has expired. Start it again from your canvas."})")
        << name;
    EXPECT_EQ(pending_of(desk), std::nullopt) << name;
  }
}

// Links in the order a, b, a: the run of a begun again ends first, and the
// first run of a, whose read of the attempt is answered only then, changes
// nothing: the page keeps the last run's view, and the pending setup stays as
// that run left it (removed, the attempt having expired).
TEST(StartingASetup, AnOlderRunOfAnAttemptBegunAgainChangesNothingOnceTheNewerOneEnded) {
  SignedIn signed_in;
  auto& desk = signed_in.desk;
  auto& app = *desk.app;
  testing::CapturedLog log;
  auto router = std::make_unique<testing::ScriptedRouter>();
  router->script("GET", std::string("/api/setup/attempts/") + kFirst,
                 {{.stall = true},
                  {200, std::string(R"({"id":")") + kFirst + R"(","runtime":"claude","state":"open","expired":true})"}});
  router->script("GET", std::string("/api/setup/attempts/") + kSecond, {{503, R"({"error":"not now"})"}});
  testing::Setting address("CORVANE_CLOUD_URL", router->base());
  const auto view = [&] {
    std::lock_guard lock(app.setup_lock);
    return app.setup.view ? json::to_text(*app.setup.view) : "no view";
  };

  shell::begin_setup(app, kFirst);
  ASSERT_TRUE(eventually([&] { return router->requests().size() == 1; }));
  shell::begin_setup(app, kSecond);
  shell::begin_setup(app, kFirst);
  // The second attempt's run and the first's begun again end; the first run still waits for its answer.
  ASSERT_TRUE(eventually([&] { return runs_ended(log) == 2; })) << log.text();
  ASSERT_TRUE(eventually([&] { return view().find("expired") != std::string::npos; })) << view();
  EXPECT_EQ(pending_of(desk), std::nullopt);
  const auto shown = view();
  const auto calls = desk.platform.calls().size();

  // Its answer comes: the cloud is out of reach.
  router.reset();
  ASSERT_TRUE(eventually([&] { return runs_ended(log) == 3; })) << log.text();
  desk.platform.run_handed_over();
  EXPECT_EQ(view(), shown);
  EXPECT_EQ(pending_of(desk), std::nullopt);
  EXPECT_EQ(desk.platform.calls().size(), calls);
  std::lock_guard lock(app.setup_lock);
  EXPECT_EQ(app.setup.attempt, kFirst);
  EXPECT_FALSE(app.setup.act);
  EXPECT_FALSE(app.setup.cancel);
}

TEST(StartingASetup, TheProgramsEndStopsTheRunAndKeepsItsSetupForTheNextStart) {
  Waiting world;
  testing::CapturedLog log;
  auto& desk = world.signed_in.desk;
  shell::begin_setup(*desk.app, kFirst);
  ASSERT_TRUE(eventually([&] { return world.shows_failed(); }));
  shell::end_setup(*desk.app);
  ASSERT_TRUE(eventually([&] { return world.ended(log) == 1; }));
  EXPECT_EQ(pending_of(desk), (pending::Pending{kFirst, std::nullopt, false}));
  EXPECT_EQ(pending::to_resume_at_launch(desk.hub->config.data_dir), kFirst);
}

// The program's end waits for the run's thread before the platform it
// reaches goes: at most its bound, on the clock, while the run is inside an
// exchange that does not end, and only until the run has ended.
TEST(StartingASetup, TheProgramsEndWaitsForTheRunWithinItsBound) {
  SignedIn signed_in;
  auto& desk = signed_in.desk;
  testing::CapturedLog log;
  auto router = std::make_unique<testing::ScriptedRouter>();
  router->script("GET", std::string("/api/setup/attempts/") + kFirst, {{.stall = true}});
  testing::Setting address("CORVANE_CLOUD_URL", router->base());
  EXPECT_TRUE(shell::setup_runs_ended(*desk.app, 5s)) << "no run, nothing to wait for";
  shell::begin_setup(*desk.app, kFirst);
  ASSERT_TRUE(eventually([&] { return router->requests().size() == 1; }));
  shell::end_setup(*desk.app);

  auto waited = std::async(std::launch::async, [&] { return shell::setup_runs_ended(*desk.app, 5s); });
  ASSERT_TRUE(eventually([&] { return desk.clock->sleepers() == 1; }));
  desk.clock->advance(5s);
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waited.get()) << "the run is still inside its exchange";

  // The exchange ends: so does the run, and the wait with it.
  waited = std::async(std::launch::async, [&] { return shell::setup_runs_ended(*desk.app, 5s); });
  router.reset();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  EXPECT_NE(log.text().find("the setup run ended"), std::string::npos) << log.text();
}

TEST(StartingASetup, LinksBeginASetupOrAreLoggedAsNotTaken) {
  testing::Desk desk;
  testing::CapturedLog log;
  testing::Setting address("CORVANE_CLOUD_URL", "https://cloud.example");
  shell::took_link(*desk.app, std::string("corvane://setup?origin=https://other.example&attempt=") + kFirst);
  shell::took_link(*desk.app, "https://example.org/");
  EXPECT_NE(log.text().find("warning a link was not taken refused=that setup link was made for "
                            "https://other.example, and this app signs in to https://cloud.example"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("warning a link was not taken refused=that is not a link Corvane opens"),
            std::string::npos);
  EXPECT_TRUE(desk.platform.calls().empty() || !desk.platform.has_window("setup"));
  EXPECT_EQ(pending_of(desk), std::nullopt);

  // From another thread, the setup begins on the main thread's next turn.
  std::thread([&] {
    shell::took_link(*desk.app, std::string("corvane://setup?origin=https://cloud.example/&attempt=") + kFirst);
  }).join();
  EXPECT_EQ(pending_of(desk), std::nullopt);
  EXPECT_EQ(desk.platform.run_handed_over(), 1);
  EXPECT_EQ(pending_of(desk), (pending::Pending{kFirst, std::nullopt, false}));
  EXPECT_TRUE(desk.platform.has_window("setup"));
}

// The setup's prerequisites run the agents' programs to their end, their
// output read by two threads: a program whose reading the system gives no
// thread is not started, at once, and the program does not run on.
TEST(ThreadsRefused, AProgramTheSetupRunsWhoseOutputGetsNoThreadIsNotStarted) {
  NEEDS_REFUSALS();
  struct Row {
    const char* name;
    int passing;  // the reader threads that start
  };
  for (const Row& row : {Row{"no reader", 0}, Row{"one reader of two", 1}}) {
    const process::Command command{.program = "sh", .args = {"-c", "sleep 30"}};
    const std::atomic<bool> never = false;
    const auto began = std::chrono::steady_clock::now();
    std::expected<bridge_acp::Ran, bridge_acp::Stopped> ran = bridge_acp::Ran{};
    {
      testing::ThreadsRefused refused(row.passing);
      ran = bridge_acp::run_to_end(command, 20s, never);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << row.name << ": the program was waited for";
    ASSERT_FALSE(ran) << row.name;
    EXPECT_EQ(ran.error(), (bridge_acp::Stopped{bridge_acp::Stopped::Kind::not_started, testing::no_thread()}))
        << row.name;
  }
}

}  // namespace
}  // namespace corvane::app::setup_desk_test
