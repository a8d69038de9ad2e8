/*
 * Drives the app's shell through a Desk of test doubles: a press, an open, a drop or a hub message
 * goes in, and what comes out is read from the platform's call list, its windows and dialogs, the
 * tray's menu and the captured log. Two kinds of progress are stepped by hand: the test clock
 * moves when a test advances it, and work meant for the main thread waits until run_handed_over
 * runs it and returns how much ran. The follower and the tasks run beside the test, so it catches
 * up with them through eventually before it moves the clock or counts.
 */
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "corvane/async/broadcast.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/async/notify.hpp"
#include "corvane/host/hub.hpp"
#include "support.hpp"
#include "update_fixture.hpp"

namespace corvane::app {
namespace {

using platform::Policy;
using testing::Desk;
using testing::entry;
using testing::eventually;

// Ends in a slash, so the expected addresses append their paths without one: kRoot + "p/prj_abc".
const std::string kRoot = "http://127.0.0.1:4517/";

// The calls noted after the first `before`, which a test takes as the list's size just before it
// acts. The list is held in a local so that both iterators belong to one vector; `before` must not
// exceed its size.
std::vector<std::string> calls_after(const Desk& desk, std::size_t before) {
  auto calls = desk.platform.calls();
  return {calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()};
}

// ---- The snapshot ----

TEST(AppState, ReadsTheFoldersAndLaunchAtLogin) {
  Desk desk;
  shell::add(*desk.app, desk.folder("one"));
  struct Case {
    std::optional<bool> login;
    bool shown;
  };
  // The platform's answer has three states and the menu two: an answer of "cannot tell" is shown
  // as unchecked, like a plain no.
  for (const auto& c : {Case{true, true}, Case{false, false}, Case{std::nullopt, false}}) {
    desk.platform.login = c.login;
    const auto state = desk.app->read();
    ASSERT_TRUE(state);
    ASSERT_EQ(state->folders.size(), 1u);
    EXPECT_EQ(state->folders[0].name, "one");
    EXPECT_TRUE(state->offers.empty());
    EXPECT_FALSE(state->account);
    EXPECT_EQ(state->start_at_login, c.shown);
  }
}

TEST(AppState, AHostThatDoesNotAnswerInTimeLeavesTheMenuAsItWas) {
  Desk desk;
  testing::CapturedLog log;
  // A runtime nothing runs: the read is waited for within its bound only.
  boost::asio::io_context stalled;
  // A copy, so that swapping the runtime leaves the desk's own app with the one that works.
  auto running = desk.app->running;
  // Nobody calls run() on `stalled`, so what is posted to it stays queued. It is declared before
  // the runtime and the app built on it, and so is destroyed after them.
  running.runtime = std::make_shared<host::Runtime>(stalled.get_executor());
  auto app = std::make_shared<shell::App>(shell::App::Parts{.platform = desk.platform,
                                                            .running = running,
                                                            .session = nullptr,
                                                            .tasks = desk.tasks,
                                                            .clock = desk.clock,
                                                            .read_bound = std::chrono::milliseconds(20)});
  // Makes the platform differ from the empty menu. Had the read gone through, the refresh would
  // have set start_at_login, and the comparison with an empty State below would fail.
  desk.platform.login = true;
  EXPECT_FALSE(app->read());
  shell::refresh(*app);
  EXPECT_NE(log.text().find("warning the menu could not be read: the host did not answer in time"), std::string::npos)
      << log.text();
  EXPECT_EQ(desk.menus_given(), 0);
  EXPECT_EQ(app->menu, menu::State{});
}

// ---- Refreshing the menu ----

TEST(Refresh, RedrawsOnlyWhenWhatTheMenuShowsChanged) {
  Desk desk;
  testing::CapturedLog log;
  shell::refresh(*desk.app);
  EXPECT_EQ(desk.menus_given(), 0) << "an empty host shows what the empty state showed";

  // The one difference from the recorded snapshot, which is why the redraw is logged with no
  // folders.
  desk.platform.login = true;
  shell::refresh(*desk.app);
  EXPECT_EQ(desk.menus_given(), 1);
  EXPECT_TRUE(entry(desk.tray_menu(), "start-at-login")->checked);
  EXPECT_NE(log.text().find("debug the menu was redrawn folders=0"), std::string::npos) << log.text();

  shell::refresh(*desk.app);
  EXPECT_EQ(desk.menus_given(), 1);
}

TEST(Refresh, ATrayThatRefusesTheMenuStillRecordsTheSnapshot) {
  Desk desk;
  testing::CapturedLog log;
  desk.platform.refuse_tray_menu = true;
  desk.platform.login = true;
  shell::refresh(*desk.app);
  EXPECT_NE(log.text().find("warning the menu could not be redrawn err=the tray refused the menu"), std::string::npos)
      << log.text();
  EXPECT_TRUE(desk.app->menu.start_at_login);
  // The tray would take a menu again, but a refresh compares with the recorded snapshot, not with
  // what the tray last accepted. With login still on, the two are equal and nothing is sent.
  desk.platform.refuse_tray_menu = false;
  shell::refresh(*desk.app);
  EXPECT_EQ(desk.menus_given(), 0) << "the snapshot was kept, so nothing changed";
}

TEST(Refresh, FromAnotherThreadTheTrayIsGivenItsMenuOnTheMainThread) {
  Desk desk;
  desk.platform.login = true;
  // Joined before anything is counted, so the zero below is no race: the refresh has returned, and
  // its menu sits in the queue until this thread runs it.
  std::thread([&] { shell::refresh(*desk.app); }).join();
  EXPECT_EQ(desk.menus_given(), 0);
  EXPECT_EQ(desk.platform.run_handed_over(), 1);
  EXPECT_EQ(desk.menus_given(), 1);
}

// ---- Following the host ----

// Publishes `count` messages of the hub's broadcast, as host traffic would.
void publish(Desk& desk, int count) {
  for (int i = 0; i < count; ++i) {
    // A kind of message that changes nothing the menu shows, so refreshes can be counted apart
    // from redraws. `enabled` alternates, starting with true at i = 0.
    desk.hub->publish(protocol::ServerMessage{protocol::server::LiveModeChanged{.enabled = i % 2 == 0}});
  }
}

TEST(Following, ABurstCostsOneRefreshAfterTheQuietWait) {
  Desk desk;
  shell::follow(*desk.app);
  publish(desk, 1);
  // The follower must be asleep before the clock is moved. Time advanced earlier would be lost on
  // it: its wait would start from the later time and still need the full length.
  ASSERT_TRUE(eventually([&] { return desk.clock->sleepers() == 1; }));
  publish(desk, 100);  // while the follower waits
  EXPECT_EQ(desk.platform.run_handed_over(), 0);
  // Probes the edge of the 250 ms wait: at 249 nothing has been handed over, and the one
  // millisecond more below ends it.
  desk.clock->advance(std::chrono::milliseconds(249));
  EXPECT_EQ(desk.platform.run_handed_over(), 0);
  desk.clock->advance(std::chrono::milliseconds(1));
  int refreshes = 0;
  // run_handed_over gives what that one call ran, and eventually may ask many times, so the counts
  // are summed. Looking at the last answer alone could miss a refresh or hide a second one.
  ASSERT_TRUE(eventually([&] { return (refreshes += desk.platform.run_handed_over()) >= 1; }));
  // The burst was taken whole: the follower waits for the next message.
  ASSERT_TRUE(eventually([&] { return desk.clock->sleepers() == 0; }));
  EXPECT_EQ(refreshes, 1);
  // Nothing the menu shows changed: the tray was left alone.
  EXPECT_EQ(desk.menus_given(), 0);
}

TEST(Following, MoreThanTheBroadcastHoldsCostsTwoRefreshes) {
  Desk desk;
  shell::follow(*desk.app);
  publish(desk, 1);
  ASSERT_TRUE(eventually([&] { return desk.clock->sleepers() == 1; }));
  // More than the broadcast keeps, unlike the 100 above, so one round does not finish the burst: a
  // second quiet wait and refresh follow the first, and then no more.
  publish(desk, 1000);
  int refreshes = 0;
  // A round is sleep, advance, refresh, in that order. The sum must reach 1 in the first round and
  // 2 in the second before the next step, so the clock is not moved while a refresh is still due.
  for (int wait = 0; wait < 2; ++wait) {
    ASSERT_TRUE(eventually([&] { return desk.clock->sleepers() == 1; })) << "wait " << wait;
    desk.clock->advance(shell::kQuiet);
    ASSERT_TRUE(eventually([&] { return (refreshes += desk.platform.run_handed_over()) >= wait + 1; }));
  }
  // With no sleeper left the follower is back at waiting for a message, so no third refresh is on
  // its way and the exact count can be checked.
  ASSERT_TRUE(eventually([&] { return desk.clock->sleepers() == 0; }));
  EXPECT_EQ(refreshes, 2);
}

TEST(Following, ANewFolderIsInTheRebuiltMenu) {
  Desk desk;
  shell::follow(*desk.app);
  // Runs the coroutine on the host's runtime and blocks here for its answer, for twenty seconds at
  // most. The lambda holds the hub and the path by value, so work that outlasted the bound would
  // not refer to this frame.
  const auto made = desk.app->running.runtime->run<std::expected<menu::Folder, folders::AddFolderError>>(
      [hub = desk.hub, path = desk.folder("fresh")] { return folders::add_folder(hub, path); },
      std::chrono::seconds(20));
  // Two layers can fail: the outer value says whether the run gave an answer, the inner one
  // whether the host took the folder.
  ASSERT_TRUE(made && *made);
  // The test publishes nothing itself: adding the folder is what sends the message that wakes the
  // follower.
  ASSERT_TRUE(eventually([&] { return desk.clock->sleepers() == 1; }));
  desk.clock->advance(shell::kQuiet);
  ASSERT_TRUE(eventually([&] { return desk.platform.run_handed_over() >= 1; }));
  const auto item = entry(desk.tray_menu(), "folder:" + (*made)->project.text());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->label, "fresh");
}

// At the program's end the follower ends wherever it waits (for the hub's
// next message, parked in the broadcast, or in its quiet wait), and lets the
// app state go, and with it the hub, whose host waits for exactly that.
TEST(Following, EndsWithTheShellsTasksWhereverItWaits) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "in its quiet wait" : "waiting for a message");
    Desk desk;
    shell::follow(*desk.app);
    publish(desk, 1);
    ASSERT_TRUE(eventually([&] { return desk.clock->sleepers() == 1; }));
    // Lets one whole round pass, after which the follower is parked in the broadcast. In the other
    // case it is left asleep on a clock that nobody will advance, so the stop alone can end it.
    if (!quiet) {
      desk.clock->advance(shell::kQuiet);
      ASSERT_TRUE(eventually([&] { return desk.platform.run_handed_over() >= 1; }));
      ASSERT_TRUE(eventually([&] { return desk.clock->sleepers() == 0; }));
    }
    desk.tasks.stop();
    // Taken after the stop and before the reset: the desk's pointer should then be the last owner.
    // If the follower's frame still existed with its own reference, the weak pointer would not
    // expire.
    const std::weak_ptr<shell::App> app = desk.app;
    desk.app.reset();
    EXPECT_TRUE(app.expired()) << "the follower still holds the app state";
    EXPECT_EQ(desk.hub->messages.subscribers(), 0u);
  }
}

// ---- The shell's own tasks ----

boost::asio::awaitable<void> sleeps_an_hour(std::shared_ptr<int> /*held*/) {
  // A real clock, so the wait is a timer on the loop, and an hour long so that within the test it
  // ends by cancellation or not at all. The clock lives in the coroutine's frame, as long as the
  // sleep that uses it.
  async::SteadyClock clock;
  co_await clock.sleep(std::chrono::hours(1));
}

// Waits in the notification's queue, which the tests here never signal. `held` is taken by value,
// so the frame owns a reference and gives it back when the frame is destroyed.
boost::asio::awaitable<void> waits_for(std::shared_ptr<int> /*held*/, std::shared_ptr<async::Notify> notify) {
  co_await notify->wait();
}

// The frame owns the subscription too, so the broadcast's subscriber count shows whether the frame
// is gone.
boost::asio::awaitable<void> receives(std::shared_ptr<int> /*held*/, async::Subscription<int> receiver) {
  (void)co_await receiver.receive();
}

// A task that takes its cancellation as an error of its wait, and waits again.
boost::asio::awaitable<void> waits_again(std::shared_ptr<int> /*held*/, std::shared_ptr<async::Notify> notify) {
  // Swallowing the first wait's error brings the task to a second wait. A stop that cancelled one
  // wait and did no more would leave it parked there, holding its reference.
  try {
    co_await notify->wait();
  } catch (const std::exception&) {
  }
  co_await notify->wait();
}

// The co_return after the throw is not reached, but it makes this a coroutine. Without it the
// exception would leave the call fails() itself, before a task existed to carry it.
boost::asio::awaitable<void> fails() {
  throw std::runtime_error("boom");
  co_return;
}

// The tasks end at their waits on the loop (a timer of its own) and off it (a
// notification's queue, the hub's kind of broadcast), where a wait would
// otherwise stay parked, holding what its task holds, after the loop ended.
TEST(Tasks, StopEndsEveryTaskAtItsWaitOnAndOffTheLoop) {
  testing::CapturedLog log;
  auto notify = std::make_shared<async::Notify>();
  async::Broadcast<int> broadcast;
  // Counts live frames: 1 for this variable and 1 for a task's copy, so 5 while the four tasks
  // below run and 1 again once their frames are destroyed.
  auto held = std::make_shared<int>(0);
  shell::Tasks tasks;
  tasks.start(sleeps_an_hour(held));
  tasks.start(waits_for(held, notify));
  tasks.start(receives(held, broadcast.subscribe()));
  tasks.start(waits_again(held, notify));
  ASSERT_TRUE(eventually([&] { return broadcast.subscribers() == 1; }));
  EXPECT_EQ(tasks.running(), 4u);
  tasks.stop();
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_EQ(held.use_count(), 1) << "a task still holds what it was given";
  EXPECT_EQ(broadcast.subscribers(), 0u);
  // Once stopped, a task is dropped unstarted.
  tasks.start(waits_for(held, notify));
  // The call to waits_for had already made a frame with its copy of `held` before start saw it. A
  // count of 1 shows that start destroyed that frame and did not merely leave it unrun.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(tasks.running(), 0u);
  const auto logged = log.text();
  // A cancelled wait surfaces inside its task as an exception. An ordinary stop must not report
  // that as a failed task, nor report having run out of time.
  EXPECT_EQ(logged.find("did not end in time"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("failed"), std::string::npos) << logged;
}

TEST(Tasks, AnErrorThatEscapesATaskIsLogged) {
  testing::CapturedLog log;
  shell::Tasks tasks;
  tasks.start(fails());
  // The task must have run to its throw before the stop, or the stop could end it before there was
  // an error to log.
  ASSERT_TRUE(eventually([&] { return tasks.running() == 0; }));
  tasks.stop();
  EXPECT_NE(log.text().find("a task of the app failed err=boom"), std::string::npos) << log.text();
}

// A task that blocks the loop's very thread until it is let go.
boost::asio::awaitable<void> blocks_the_loop(std::shared_ptr<std::latch> blocking, std::shared_ptr<std::latch> let_go) {
  // Tells the test that the loop's thread is inside the task. The wait after it is a plain
  // blocking one, not a co_await, so the loop cannot run anything else, a cancellation included.
  blocking->count_down();
  let_go->wait();
  co_return;
}

// Whatever blocks the loop, the stop keeps its bound and says that it left
// the loop to end alone.
TEST(Tasks, StopKeepsItsBoundWhileTheLoopIsBlocked) {
  // Shared, because the loop is left running past the stop: the task's frame keeps both latches
  // alive even if this test has returned.
  auto blocking = std::make_shared<std::latch>(1);
  auto let_go = std::make_shared<std::latch>(1);
  auto tasks = std::make_unique<shell::Tasks>();
  tasks->start(blocks_the_loop(blocking, let_go));
  // Without this the stop could come before the task has blocked the loop, and would then prove
  // nothing.
  blocking->wait();
  // Called from a thread of its own, so a stop that ignored its 20 ms shows as a failed check
  // after five seconds, not as a test that hangs.
  auto stopping = std::async(std::launch::async, [&] { return tasks->stop(std::chrono::milliseconds(20)); });
  const bool in_time = stopping.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Must come before the assertion. A failed ASSERT returns from the test, and the destructor of a
  // future from std::async blocks until its function ends, which an unbounded stop would not do
  // while the loop is held.
  let_go->count_down();
  ASSERT_TRUE(in_time) << "the stop waited for the loop";
  EXPECT_FALSE(stopping.get()) << "the loop was left running";
  // What is left standing is the program's end's to drop: it ends the process.
  (void)tasks.release();
}

// ---- Menu actions and windows ----

TEST(MenuActions, OpenMakesTheMainWindowOnceAndThenBringsItForward) {
  Desk desk;
  // Both ids open the same window at the same address when there is none; a fresh desk for each
  // keeps the first one's window from being reused by the second.
  for (const auto* id : {"open", "settings"}) {
    Desk fresh;
    shell::pressed(*fresh.app, id);
    EXPECT_EQ(fresh.platform.calls().back(), "open main " + kRoot) << id;
    const auto window = fresh.platform.window("main");
    ASSERT_TRUE(window) << id;
    EXPECT_EQ(window->spec, (platform::WindowSpec{.label = "main",
                                                  .address = kRoot,
                                                  .own_scheme = false,
                                                  .title = "Corvane",
                                                  .inner = {1280, 860},
                                                  .min_inner = platform::Size{640, 480},
                                                  .resizable = true}))
        << id;
    EXPECT_EQ(fresh.platform.policies(), std::vector<Policy>{Policy::regular}) << id;
  }

  shell::pressed(*desk.app, "open");
  (void)desk.platform.navigate("main", "http://127.0.0.1:4517/p/elsewhere");
  const auto before = desk.platform.calls().size();
  shell::pressed(*desk.app, "settings");
  // No "navigate" among the calls: an existing window stays on the page it was showing. The policy
  // comes first and the focus last, once the window is no longer minimised and is shown.
  EXPECT_EQ(calls_after(desk, before),
            (std::vector<std::string>{"policy regular", "unminimise main", "show main", "focus main"}));
  EXPECT_EQ(desk.platform.window("main")->address, "http://127.0.0.1:4517/p/elsewhere") << "no reload";
}

TEST(MenuActions, AFolderOpensItsProjectsPage) {
  Desk desk;
  shell::pressed(*desk.app, "folder:prj_abc");
  EXPECT_EQ(desk.platform.window("main")->address, kRoot + "p/prj_abc");
  const auto before = desk.platform.calls().size();
  shell::pressed(*desk.app, "folder:prj_xyz");
  // Unlike a plain open, a folder has a page of its own to show, so the existing window is sent
  // there before it is brought forward.
  EXPECT_EQ(calls_after(desk, before),
            (std::vector<std::string>{"policy regular", "navigate main " + kRoot + "p/prj_xyz", "unminimise main",
                                      "show main", "focus main"}));
  // Leading slashes, however many, make one.
  Desk other;
  ASSERT_TRUE(shell::open(*other.app, "///p/prj_abc"));
  EXPECT_EQ(other.platform.window("main")->address, kRoot + "p/prj_abc");
}

TEST(MenuActions, AWindowThatCannotBeMadeIsLogged) {
  Desk desk;
  testing::CapturedLog log;
  desk.platform.refuse_windows = true;
  shell::pressed(*desk.app, "open");
  EXPECT_NE(log.text().find("error the window could not be opened err=the window could not be made"),
            std::string::npos)
      << log.text();
  // The policy is not put back when the window fails; that one request is all the platform
  // records.
  EXPECT_EQ(desk.platform.policies(), std::vector<Policy>{Policy::regular}) << "asked for before the window";
}

TEST(MenuActions, IdsThatAreNotTheMenusDoNothing) {
  Desk desk;
  // Ids are matched exactly: "OPEN" differs in case, "folder" lacks its colon, "lend:" names no
  // project, and "lend:prj_cloud" finds no offer in this desk's empty menu.
  for (const auto* id : {"OPEN", "account", "sign-in", "", "folder", "lend:", "lend:prj_cloud", "quit"}) {
    const auto before = desk.platform.calls().size();
    shell::pressed(*desk.app, id);
    EXPECT_TRUE(calls_after(desk, before).empty()) << id;
  }
}

TEST(MenuActions, StartAtLoginTogglesAndTheMenuFollows) {
  struct Case {
    std::optional<bool> now;
    bool refuse;
    std::string call;
    bool checked;
  };
  // The refused case still expects the call: the change is tried, the platform says no, and the
  // menu ends on what the platform still reports, which is off.
  const std::vector<Case> cases{
      {true, false, "start at login off", false},
      {false, false, "start at login on", true},
      {std::nullopt, false, "start at login on", true},  // cannot tell: on
      {false, true, "start at login on", false},
  };
  for (const auto& c : cases) {
    Desk desk;
    testing::CapturedLog log;
    desk.platform.login = c.now;
    desk.platform.refuse_login_change = c.refuse;
    {
      std::lock_guard lock(desk.app->menu_lock);
      // Set to the opposite of the expected end, so the check cannot pass on a value left alone.
      // It also shows where the toggle starts from: in the refused case the menu says on, the
      // platform says off, and the call is "on", so the platform's answer counts and not the
      // menu's.
      desk.app->menu.start_at_login = !c.checked;  // what the menu showed
    }
    shell::pressed(*desk.app, "start-at-login");
    const auto calls = desk.platform.calls();
    EXPECT_NE(std::ranges::find(calls, c.call), calls.end()) << c.call;
    EXPECT_EQ(desk.app->menu.start_at_login, c.checked) << c.call;
    EXPECT_EQ(log.text().find("start at login could not be changed") != std::string::npos, c.refuse) << log.text();
  }
}

// "Check for updates" starts a check: with the build's own settings there is
// nothing to check; with an update offered, the newer build is installed
// through the platform's install step and the menu waits for none of it.
TEST(MenuActions, CheckForUpdatesChecksAndInstallsThroughThePlatform) {
  Desk desk;
  testing::UpdateWorld world;
  world.offer_update();
  // Set before update_settings is called, since the settings take their bundle from the platform's
  // resources.
  desk.platform.resources = world.bundle();
  auto built = shell::update_settings(desk.platform);
  EXPECT_EQ(built.bundle, world.bundle());
  built.endpoint.clear();  // as a default build has it

  auto settings = world.settings();
  // The update world supplies the endpoint and the build on offer, but the swap is the shell's
  // own, so that installing goes through the platform and is noted in its calls.
  settings.swap = built.swap;
  struct Case {
    const char* name;
    updates::Settings settings;
    std::string logged;
    testing::Files bundle;
  };
  // The order matters: both cases look at the same bundle on disk, and the second replaces it. Run
  // first, it would leave the other without the old files it expects.
  for (const auto& c : {Case{"a build without an endpoint", built,
                             "info this build has no update endpoint; nothing to check", testing::kOldBundle},
                        Case{"an update offered", settings, "info installing an update version=1.1.0",
                             testing::kNewBundle}}) {
    testing::CapturedLog log;
    auto checks = std::make_shared<updates::Checks>(c.settings, desk.clock);
    auto app = std::make_shared<shell::App>(shell::App::Parts{.platform = desk.platform,
                                                              .running = desk.app->running,
                                                              .session = nullptr,
                                                              .tasks = desk.tasks,
                                                              .clock = desk.clock,
                                                              .updates = checks});
    const auto before = desk.platform.calls().size();
    shell::pressed(*app, "check-for-updates");
    // The press returns without waiting for the check, so the log, the files and the calls are
    // settled only after this.
    checks->wait();
    EXPECT_EQ(checks->started(), 1u) << c.name;
    // Compares the whole log, so a stray warning or a second line fails as well as a missing one.
    EXPECT_EQ(log.text(), c.logged + "\n") << c.name;
    EXPECT_EQ(testing::files_in(world.bundle()), c.bundle) << c.name;
    const auto calls = calls_after(desk, before);
    if (c.bundle == testing::kNewBundle) {
      EXPECT_EQ(calls, std::vector<std::string>{"install bundle " + world.bundle().string()}) << c.name;
    } else {
      EXPECT_TRUE(calls.empty()) << c.name;
    }
  }
}

TEST(MenuActions, TheLendConfirmationNeedsAnOfferAndACloud) {
  Desk desk;
  {
    std::lock_guard lock(desk.app->menu_lock);
    // The offer is placed in the menu state directly, under its lock, because a press looks it up
    // there. The id after "lend:" is the cloud project's, prj_cloud, not the local prj_local.
    desk.app->menu.offers = {lending::Match{.folder = "/work/site", .project = "prj_local",
                                            .cloud = protocol::ProjectId("prj_cloud"), .cloud_name = "Team site",
                                            .remote = "git@example.org:team/site.git"}};
  }
  shell::pressed(*desk.app, "lend:prj_cloud");
  EXPECT_TRUE(desk.platform.dialogs().empty()) << "no cloud address";
  testing::Setting empty("CORVANE_CLOUD_URL", "");
  shell::pressed(*desk.app, "lend:prj_cloud");
  EXPECT_TRUE(desk.platform.dialogs().empty()) << "an empty cloud address is none";

  testing::Setting cloud("CORVANE_CLOUD_URL", "https://cloud.example");
  shell::pressed(*desk.app, "lend:prj_other");
  EXPECT_TRUE(desk.platform.dialogs().empty()) << "no such offer";
  shell::pressed(*desk.app, "lend:prj_cloud");
  const auto dialogs = desk.platform.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0], (platform::Dialog{
                            .title = "Lend a folder",
                            .message = "Lend this folder to Team site?\n\n/work/site\n\nIt matches that project's "
                                       "repository:\ngit@example.org:team/site.git\n\n             While it is lent, "
                                       "this machine answers that project's reads of the folder and brings its "
                                       "agents to it. You can stop at any time.",
                            .accept = "Lend",
                            .decline = "Not now"}));
  const auto before = desk.platform.calls().size();
  // Answering is a separate step: the press has returned and the dialog stayed open until now.
  // Declining makes no further call on the platform.
  EXPECT_TRUE(desk.platform.answer_dialog(false));
  EXPECT_TRUE(calls_after(desk, before).empty());
}

TEST(MenuActions, AFolderPickedInTheChooserBecomesAProjectInTheMenu) {
  Desk desk;
  testing::CapturedLog log;
  shell::pressed(*desk.app, "add-folder");
  EXPECT_EQ(desk.platform.folder_choosers(), std::vector<std::string>{"Add a folder"});
  // An empty answer is a chooser closed without a choice: no folder is added and the next press
  // opens a new chooser.
  ASSERT_TRUE(desk.platform.choose_folder(std::nullopt));
  EXPECT_TRUE(desk.records().empty());

  shell::pressed(*desk.app, "add-folder");
  const auto picked = desk.folder("picked");
  ASSERT_TRUE(desk.platform.choose_folder(picked));
  const auto records = desk.records();
  ASSERT_EQ(records.size(), 1u);
  // The log names the canonical path, so the expected text is made canonical too; a temporary
  // folder reached through a symbolic link would otherwise not match.
  EXPECT_NE(log.text().find("info a folder was added folder=" + std::filesystem::canonical(picked).string()),
            std::string::npos)
      << log.text();
  // The chooser's answer came on a thread of its own: the tray takes the menu on the main thread.
  EXPECT_EQ(desk.platform.run_handed_over(), 1);
  EXPECT_EQ(entry(desk.tray_menu(), "folder:" + records[0].id.text())->label, "picked");
}

TEST(Windows, TheSignInAndSetupWindows) {
  Desk desk;
  ASSERT_TRUE(shell::open_the_code(*desk.app));
  EXPECT_EQ(desk.platform.window("sign-in")->spec, (platform::WindowSpec{.label = "sign-in",
                                                                         .address = "corvanesignin://code",
                                                                         .own_scheme = true,
                                                                         .title = "Sign in",
                                                                         .inner = {420, 340},
                                                                         .min_inner = std::nullopt,
                                                                         .resizable = false}));
  auto before = desk.platform.calls().size();
  ASSERT_TRUE(shell::open_the_code(*desk.app));
  // An open sign-in window is sent to its address again, so the code page loads afresh, while the
  // setup window below keeps its page. Neither is unminimised, as the main window is.
  EXPECT_EQ(calls_after(desk, before), (std::vector<std::string>{"policy regular", "navigate sign-in corvanesignin://code",
                                                                 "show sign-in", "focus sign-in"}));

  ASSERT_TRUE(shell::open_setup_window(*desk.app));
  EXPECT_EQ(desk.platform.window("setup")->spec, (platform::WindowSpec{.label = "setup",
                                                                       .address = "corvanesetup://localhost/setup",
                                                                       .own_scheme = true,
                                                                       .title = "Corvane",
                                                                       .inner = {480, 600},
                                                                       .min_inner = platform::Size{400, 480},
                                                                       .resizable = true}));
  before = desk.platform.calls().size();
  ASSERT_TRUE(shell::open_setup_window(*desk.app));
  EXPECT_EQ(calls_after(desk, before),
            (std::vector<std::string>{"policy regular", "show setup", "focus setup"}))
      << "brought forward, not reloaded";
}

TEST(Windows, ACloudCanvasCarriesTheBearerOnlyInTheFragment) {
  Desk desk;
  const setup::Claimed claimed{.runtime = "claude", .project = "prj_team", .canvas = "obj_board"};
  // None, one or three trailing slashes give the same address, because they are trimmed before
  // "/p/" is joined on.
  for (const auto* cloud : {"https://cloud.example/", "https://cloud.example///", "https://cloud.example"}) {
    Desk fresh;
    ASSERT_TRUE(shell::open_cloud(*fresh.app, cloud, "s3cret", claimed)) << cloud;
    // The part after "#" is not sent in an HTTP request, so the bearer reaches the page in the
    // window without appearing in the address the server is asked for.
    EXPECT_EQ(fresh.platform.window("main")->address, "https://cloud.example/p/prj_team/obj_board#token=s3cret")
        << cloud;
  }
  // The address is parsed before anything is touched, so a bad one comes back as an error with no
  // policy set and no window made.
  const auto unparsable = shell::open_cloud(*desk.app, "no scheme here", "s3cret", claimed);
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message, "the canvas's address");
  EXPECT_TRUE(desk.platform.policies().empty()) << "the policy is left as it was";

  // Puts a host page in the main window first, so the cloud canvas below has to take over a window
  // that already exists rather than make its own.
  ASSERT_TRUE(shell::open(*desk.app, std::nullopt));
  const auto before = desk.platform.calls().size();
  ASSERT_TRUE(shell::open_cloud(*desk.app, "https://cloud.example", "s3cret", claimed));
  EXPECT_EQ(calls_after(desk, before),
            (std::vector<std::string>{"policy regular",
                                      "navigate main https://cloud.example/p/prj_team/obj_board#token=s3cret keeping nothing",
                                      "show main", "focus main"}));
  // Its view keeps nothing on disk, a new window's as the one it replaced;
  // the host's pages again keep what pages keep.
  EXPECT_EQ(desk.platform.window("main")->keeping, platform::Keeping::nothing);
  Desk fresh;
  ASSERT_TRUE(shell::open_cloud(*fresh.app, "https://cloud.example", "s3cret", claimed));
  EXPECT_EQ(fresh.platform.window("main")->spec.keeping, platform::Keeping::nothing);
  ASSERT_TRUE(shell::open(*desk.app, "/p/prj_abc"));
  EXPECT_EQ(desk.platform.window("main")->keeping, platform::Keeping::pages_data);
}

// Once the host has stopped, the program says so once, and the main window
// shows its page that says so wherever it would show the host's, which
// could only fail to load: at once where it shows them, and at every later
// open. A cloud canvas it shows stays.
TEST(Windows, OnceTheHostHasStoppedTheMainWindowSaysSoInsteadOfTheHostsPages) {
  // The fake gives "page:" as the address of a window that was handed a page's text instead of an
  // address; the title then tells which page it is.
  const auto stopped_page = [](const Desk& desk) {
    const auto window = desk.platform.window("main");
    return window && window->address == "page:" && window->page.find("<title>Corvane: the host has stopped</title>") !=
                                                        std::string::npos;
  };
  Desk desk;
  testing::CapturedLog log;
  ASSERT_TRUE(shell::open(*desk.app, "/p/prj_abc"));
  shell::host_has_stopped(*desk.app);
  shell::host_has_stopped(*desk.app);
  EXPECT_TRUE(stopped_page(desk));
  const std::string said = "the host has stopped; the program runs on without it until it is quit";
  EXPECT_NE(log.text().find("warning " + said), std::string::npos) << log.text();
  // The first and the last place the text is found are the same, so it occurs once although the
  // shell was told twice.
  EXPECT_EQ(log.text().find(said), log.text().rfind(said)) << "said once: " << log.text();

  // Each turn first moves the window back to the host's root, so the page found afterwards must
  // come from this open and not from the turn before. A missing path stands for the root.
  for (const auto& path : {std::optional<std::string>("/p/prj_xyz"),
                                                 std::optional<std::string>()}) {
    (void)desk.platform.navigate("main", kRoot);
    ASSERT_TRUE(shell::open(*desk.app, path));
    EXPECT_TRUE(stopped_page(desk)) << path.value_or("the root");
  }
  // A window opened afresh.
  desk.platform.destroy("main");
  shell::pressed(*desk.app, "folder:prj_abc");
  EXPECT_TRUE(stopped_page(desk));
  // `spec` keeps what the window was made with, not what it shows now: a new window is made blank
  // and then handed the page.
  EXPECT_EQ(desk.platform.window("main")->spec.address, "about:blank");

  // The page says how to quit: from the tray menu where it shows, else with
  // the termination signal to this process.
  EXPECT_NE(desk.platform.window("main")->page.find("quit Corvane from its tray menu"), std::string::npos);
  Desk unseen;
  // With no tray showing there is no menu to quit from, so the page must give the command instead.
  // The shell runs inside the test's process, which is why getpid() gives the number to expect.
  unseen.platform.tray_hosted = false;
  ASSERT_TRUE(shell::open(*unseen.app, std::nullopt));
  shell::host_has_stopped(*unseen.app);
  const auto page = unseen.platform.window("main")->page;
  EXPECT_NE(page.find("<code>kill " + std::to_string(::getpid()) + "</code>"), std::string::npos) << page;
  EXPECT_EQ(page.find("tray menu"), std::string::npos) << page;

  // A cloud canvas in the main window stays as it is.
  Desk cloud;
  const setup::Claimed claimed{.runtime = "claude", .project = "prj_team", .canvas = "obj_board"};
  ASSERT_TRUE(shell::open_cloud(*cloud.app, "https://cloud.example", "s3cret", claimed));
  // The canvas comes from the cloud and not from the stopped host, so the window's address must
  // stay exactly as it was.
  shell::host_has_stopped(*cloud.app);
  EXPECT_EQ(cloud.platform.window("main")->address, "https://cloud.example/p/prj_team/obj_board#token=s3cret");
}

TEST(Windows, ADestroyedWindowMakesTheProgramAnAccessoryAgain) {
  Desk desk;
  ASSERT_TRUE(shell::open(*desk.app, std::nullopt));
  ASSERT_TRUE(shell::open_setup_window(*desk.app));
  shell::destroyed(*desk.app, "main");
  // One "regular" for each window opened, then "accessory" from the destroyed one.
  EXPECT_EQ(desk.platform.policies(), (std::vector<Policy>{Policy::regular, Policy::regular, Policy::accessory}))
      << "accessory again, although another window is open";
  EXPECT_FALSE(shell::exit_requested(std::nullopt)) << "the last window closing never ends the program";
  // Zero is still an exit code: the decision rests on whether a code was given, not on its value,
  // so a test for a nonzero code would wrongly hold the program open.
  EXPECT_TRUE(shell::exit_requested(0));
}

TEST(Windows, DroppedFoldersAreAddedInOrderAndTheRestCounted) {
  Desk desk;
  testing::CapturedLog log;
  const auto file = desk.folder("loose") / "file.txt";
  std::ofstream(file) << "x";
  // The names are out of alphabetical order and a file stands between the folders, so the records
  // show that the order of the drop is kept and that a file does not end the adding.
  shell::dropped(*desk.app, {desk.folder("second"), file, desk.folder("first")});
  const auto records = desk.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "second");
  EXPECT_EQ(records[1].name, "first");
  EXPECT_NE(log.text().find("debug dropped, and not folders count=1"), std::string::npos) << log.text();

  testing::CapturedLog only_files;
  // The same file twice counts as two: what is counted is dropped paths, not distinct ones.
  shell::dropped(*desk.app, {file, file});
  EXPECT_EQ(desk.records().size(), 2u);
  EXPECT_NE(only_files.text().find("dropped, and not folders count=2"), std::string::npos);
}

TEST(Windows, AFolderTheHostRefusesIsLoggedAndTheMenuStays) {
  Desk desk;
  testing::CapturedLog log;
  const auto missing = desk.dir.path() / "nowhere";
  shell::add(*desk.app, missing);
  EXPECT_NE(log.text().find("warning the folder was refused err=" + missing.string() +
                            " is not a folder on this machine folder=" + missing.string()),
            std::string::npos)
      << log.text();
  // A refused folder leads to no refresh, neither queued for the main thread nor given straight to
  // the tray.
  EXPECT_EQ(desk.platform.run_handed_over(), 0);
  EXPECT_EQ(desk.menus_given(), 0);
}

}  // namespace
}  // namespace corvane::app
