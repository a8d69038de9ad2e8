/*
 * Drives the hub's session refresh against scripted bridges and checks how sessions are tied,
 * recorded, published and ended. A test sets what a bridge lists, runs refresh_sessions() and
 * compares the handle map, the session's record and the messages drained from a subscription taken
 * beforehand. The map follows the bridges that answered, while a session counts as gone only when
 * the listings could be had and none names it. Refreshes run one after another, since each
 * replaces the map from its own listing. The last test runs the same judgement at start, where the
 * spawn ledger also links folders to the sessions started in them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "corvane/host/hub/bridges.hpp"
#include "corvane/host/hub/machines.hpp"
#include "corvane/host/hub/sessions.hpp"
#include "corvane/host/spawn_ledger.hpp"
#include "corvane/log/log.hpp"
#include "hub_sessions_support.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Op = WorkspaceOp;

// Without `session` the entry stands for a bridge that knows its handle but not the session behind
// it; without `directory` the hub has no folder by which to file the session under a project.
BridgeSession listed(const std::string& handle, std::optional<std::string> session, AgentState state,
                     std::optional<std::string> directory = std::nullopt) {
  BridgeSession out{.handle = SessionHandle(handle), .runtime = RuntimeId("claude"),
                    .directory = std::move(directory), .state = state};
  if (session) out.session = SessionId(*session);
  return out;
}

// A hub with this computer's bridge "tavix" and, when asked, a plugged
// computer "mch_far" with its own bridge.
class Refresh {
 public:
  // Only the own bridge is handed to the hub. The far one can be scripted from the beginning, but
  // no refresh asks it until plug_far() has run.
  Refresh()
      : own_(std::make_shared<ScriptedBridge>("tavix")), far_(std::make_shared<ScriptedBridge>("far")), over_({"a"}, {own_}) {}

  // The far bridge is the only one of its machine and so has index 0: its ties read "mch_far/0",
  // beside "mch_host/0" for the own bridge.
  void plug_far() {
    over_.hub().machines().plugged.with([&](auto& machines) {
      machines.emplace(MachineId("mch_far"),
                       std::make_shared<PluggedFake>(MachineId("mch_far"), std::vector<std::shared_ptr<Bridge>>{far_}));
    });
  }
  void refresh() {
    run(over_.io(), over_.hub().bridges().refresh_sessions());
    over_.settle();  // the watch_sessions posted on the pool
  }
  void list(ScriptedBridge& bridge, std::vector<BridgeSession> sessions) {
    bridge.with([&](auto& script) { script.listing = std::move(sessions); });
  }
  // Writes each tie as "machine/bridge handle", for example "mch_host/0 h-1". Tests compare the
  // whole map, so a stray tie fails them as well as a missing one.
  std::map<std::string, std::string> handles() {
    return over_.hub().bridges().handles.with([](const auto& map) {
      std::map<std::string, std::string> out;
      for (const auto& [session, entry] : map) {
        out[session.text()] = entry.first.machine.text() + "/" + std::to_string(entry.first.bridge) + " " +
                              entry.second.text();
      }
      return out;
    });
  }
  // Makes a working session known to the hub without tying it to a bridge, as a session left from
  // earlier would be. The working state is there so that its loss shows when a refresh finds the
  // session gone.
  void discover(const std::string& session) {
    run(over_.io(), [&]() -> asio::awaitable<void> {
      auto host = co_await over_.hub().lock_host();
      host->sessions().discover(SessionId(session), RuntimeId("claude-code"), std::nullopt, std::nullopt,
                                std::nullopt);
      host->sessions().set_state(SessionId(session), AgentState::working);
    }());
  }

  ScriptedBridge& own() { return *own_; }
  ScriptedBridge& far() { return *far_; }
  SessionHub& over() { return over_; }

 private:
  // Both bridges have to stay above `over_`: members are built in the order they are declared, and
  // the hub's constructor is given `own_`.
  std::shared_ptr<ScriptedBridge> own_;
  std::shared_ptr<ScriptedBridge> far_;
  SessionHub over_;
};

TEST(HubRefresh, WithoutAnyBridgeNothingChanges) {
  SessionHub over;
  // The key names bridge 0 of a hub that has none. The tie is a mere map entry, and the refresh
  // must leave it alone: with no bridge to ask, a missing listing says nothing about the session.
  over.tie("s-1", BridgeKey::host(0), "h-1");
  run(over.io(), [&]() -> asio::awaitable<void> {
    auto host = co_await over.hub().lock_host();
    host->sessions().discover(SessionId("s-1"), RuntimeId("claude-code"), std::nullopt, std::nullopt, std::nullopt);
  }());
  auto subscription = over.hub().messages.subscribe();
  run(over.io(), over.hub().bridges().refresh_sessions());
  EXPECT_TRUE(over.entry("s-1"));
  EXPECT_TRUE(over.record("s-1")->connected);
  EXPECT_TRUE(drain_status(subscription).empty());
}

TEST(HubRefresh, AListedSessionIsTiedRecordedAndPublishedOnce) {
  Refresh r;
  r.list(r.own(), {listed("h-1", "s-1", AgentState::working)});
  auto subscription = r.over().hub().messages.subscribe();
  r.refresh();
  EXPECT_EQ(r.handles(), (std::map<std::string, std::string>{{"s-1", "mch_host/0 h-1"}}));
  const auto record = r.over().record("s-1");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->connected);
  // The bridge lists the runtime as "claude", while the record carries "claude-code".
  EXPECT_EQ(record->runtime, RuntimeId("claude-code"));
  EXPECT_EQ(record->state, AgentState::working);
  EXPECT_EQ(drain_status(subscription), std::vector<std::string>{"session_updated s-1 working"});
  // The bridge is told on the blocking pool, which a loaded machine may not
  // have run yet: give it a bounded number of further rounds.
  for (int round = 0; round < 250 && r.own().with([](auto& script) { return script.watched.empty(); }); ++round) {
    r.over().settle();
  }
  // One call with one handle: the bridge was told once, and only of the session it listed.
  EXPECT_EQ(r.own().with([](auto& script) { return script.watched; }),
            std::vector<std::vector<SessionHandle>>{{SessionHandle("h-1")}});
  ASSERT_TRUE(written_ledger(r.over().hub()).get(SessionId("s-1")));

  // Nothing changed at the bridge: nothing is written or published.
  remove_ledger_file(r.over().hub());
  // The ledger file was removed just before, so a needless write by this second refresh would show
  // as the file coming back.
  r.refresh();
  EXPECT_TRUE(drain_status(subscription).empty());
  EXPECT_FALSE(ledger_file_exists(r.over().hub()));
}

TEST(HubRefresh, AHandleListedWithoutItsSessionKeepsItsTie) {
  Refresh r;
  // Seeded as idle and listed as working, so the state read at the end shows that the listing
  // found its session through the handle alone.
  r.over().seed(session_in("s-9", AgentState::idle));
  r.over().tie("s-9", BridgeKey::host(0), "h-9");
  r.list(r.own(), {listed("h-9", std::nullopt, AgentState::working)});
  r.refresh();
  EXPECT_EQ(r.handles(), (std::map<std::string, std::string>{{"s-9", "mch_host/0 h-9"}}));
  EXPECT_EQ(r.over().record("s-9")->state, AgentState::working);
}

// This computer's bridge is taken first and the plugged one after it, so "h-2" replaces "h-1". The
// record's machine has to follow the tie, not stay with the first listing.
TEST(HubRefresh, ASessionListedTwiceIsTiedToTheLaterListing) {
  Refresh r;
  r.plug_far();
  r.list(r.own(), {listed("h-1", "s-1", AgentState::idle)});
  r.list(r.far(), {listed("h-2", "s-1", AgentState::idle)});
  r.refresh();
  EXPECT_EQ(r.handles(), (std::map<std::string, std::string>{{"s-1", "mch_far/0 h-2"}}));
  EXPECT_EQ(r.over().record("s-1")->machine, MachineId("mch_far"));
}

TEST(HubRefresh, ASessionNoBridgeListsIsGone) {
  Refresh r;
  // No bridge is tied to this session, and the own bridge answers with an empty list. That is a
  // real answer, unlike a failed listing, so the session is taken as ended.
  r.discover("s-2");
  auto subscription = r.over().hub().messages.subscribe();
  r.refresh();
  const auto record = r.over().record("s-2");
  EXPECT_FALSE(record->connected);
  EXPECT_EQ(record->state, std::nullopt);
  EXPECT_EQ(drain_status(subscription), std::vector<std::string>{"session_updated s-2 none"});

  r.refresh();  // already gone: nothing to tell
  EXPECT_TRUE(drain_status(subscription).empty());
}

// A failed listing is no evidence that a session ended, so the record stays connected and nothing
// is published. The tie still goes, because the new map holds just what the bridges did list.
TEST(HubRefresh, ASessionOfABridgeThatCouldNotListIsNotGoneButLosesItsTie) {
  CapturedLog log;
  // The line looked for below is logged at debug level, so the hub's part is opened to debug while
  // the rest stays at info.
  log::configure("info,corvane_host::hub=debug");
  Refresh r;
  r.discover("s-3");
  r.over().tie("s-3", BridgeKey::host(0), "h-3");
  r.own().with([](auto& script) { script.listing = std::unexpected(BridgeError::Unreachable{"tavix", "sock", "down"}); });
  auto subscription = r.over().hub().messages.subscribe();
  r.refresh();
  EXPECT_TRUE(r.over().record("s-3")->connected);
  EXPECT_TRUE(drain_status(subscription).empty());
  EXPECT_TRUE(r.handles().empty());
  EXPECT_NE(log.text().find("debug the bridge could not list its sessions err=tavix is not running at sock: down "
                            "bridge=tavix"),
            std::string::npos)
      << log.text();
  // Goes back to the environment's settings, so that the debug level does not carry over into
  // later tests of the same process.
  log::configure_from_env();
}

TEST(HubRefresh, ANewSessionWithAFolderIsFiledBeforeItIsPublished) {
  Refresh r;
  const auto folder = (r.over().dir() / "work").string();
  fs::create_directories(folder);
  r.over().apply("prj_a", Actor::system(), {Op::SetProjectContext{.path = folder}});
  // "s-4" runs in a folder below the project's own, which is enough to file it there; "s-5" names
  // no folder and stays without a project.
  r.list(r.own(), {listed("h-4", "s-4", AgentState::working, folder + "/sub"), listed("h-5", "s-5", AgentState::working)});
  auto subscription = r.over().hub().messages.subscribe();
  r.refresh();
  EXPECT_EQ(r.over().record("s-4")->projects, std::vector<ProjectId>{ProjectId("prj_a")});
  EXPECT_TRUE(r.over().record("s-5")->projects.empty());
  // One message for each session: had "s-4" been published before it was filed, the filing would
  // need a second one.
  EXPECT_EQ(drain_status(subscription),
            (std::vector<std::string>{"session_updated s-4 working", "session_updated s-5 working"}));
}

TEST(HubRefresh, RefreshesTakeTurnsSoAStartedSessionKeepsItsTie) {
  // The first refresh lists before the session is started and holds its
  // listing until the start has tied the session; the start's own refresh
  // must not list, or replace the map, before the first is done.
  Refresh r;
  std::promise<void> release;
  auto released = release.get_future().share();
  r.own().with([&](auto& script) {
    // Runs on a pool thread, after the bridge has copied its listing and let go of its lock. The
    // wait is limited to 10 s so that a test that stops early cannot hold that thread for good.
    script.while_listing = [released] { released.wait_for(std::chrono::seconds(10)); };
  });
  auto first = async::testing::spawn(r.over().io(), r.over().hub().bridges().refresh_sessions());
  // The plain settle() waits for the pool to fall idle, which it cannot do while the listing is
  // held.
  r.over().settle_while_held();
  ASSERT_FALSE(first->done);

  // The start: its bridge now lists the session, and the hub ties it.
  r.list(r.own(), {listed("h-new", "s-new", AgentState::working)});
  // The first refresh copied its empty listing before this point, so its answer will not name
  // "s-new". Were it applied last, this tie would be lost.
  r.over().tie("s-new", BridgeKey::host(0), "h-new");
  auto second = async::testing::spawn(r.over().io(), r.over().hub().bridges().refresh_sessions());
  r.over().settle_while_held();
  // The bridge counts a listing as soon as it is asked, so a count of 1 means that the second
  // refresh has not reached it at all.
  EXPECT_EQ(r.own().with([](auto& script) { return script.listings; }), 1) << "the second waits for the first";

  r.own().with([](auto& script) { script.while_listing = nullptr; });
  release.set_value();
  ASSERT_TRUE(async::testing::run_until(r.over().io(), [&] { return first->done && second->done; }));
  // The second refresh has the last word, and its listing names "s-new", so the tie stands
  // whatever the first one's empty answer did to the map.
  EXPECT_EQ(r.handles(), (std::map<std::string, std::string>{{"s-new", "mch_host/0 h-new"}}));
}

// At start, a record that an agent made for itself through hooks of its own,
// from a folder cut for a start through a bridge, ends with that start's
// session once no bridge lists it; one whose start runs on stays, and so does
// one from a folder no start cut (a person's own terminal, say).
TEST(HubRefresh, AtStartARecordFromAStartsFolderEndsWithThatStartsSession) {
  Refresh r;
  const fs::path ended_start = r.over().dir() / "canvases" / "plan";
  const fs::path running_start = r.over().dir() / "canvases" / "notes";
  const fs::path own = r.over().dir() / "work";
  for (const auto& folder : {ended_start / "sub", running_start, own}) fs::create_directories(folder);
  // Enters a folder in the spawn ledger as cut for a canvas, then adds the session started in it.
  // Ids are built from the session's name: "s-running" gets the handle "h-s-running", which the
  // bridge's listing below has to match.
  const auto started_in = [&](const fs::path& folder, const std::string& session) {
    const auto data_dir = r.over().data_dir();
    ASSERT_TRUE(SpawnLedger::record(data_dir, folder,
                                    Spawned{.canvas = ObjectId("obj_" + session), .binding = BindingId("bnd_" + session),
                                            .project = ProjectId("prj_a")}));
    ASSERT_TRUE(SpawnLedger::record_start(data_dir, ProjectId("prj_a"), folder, RuntimeId("claude"), "tavix",
                                          Started{.handle = SessionHandle("h-" + session), .session = SessionId(session)}));
  };
  started_in(ended_start, "s-ended");
  started_in(running_start, "s-running");
  // The last run's bridge listed both starts' sessions; this one lists only the second.
  r.discover("s-ended");
  r.discover("s-running");
  r.list(r.own(), {listed("h-s-running", "s-running", AgentState::working)});
  // Four agents known through hooks alone: in the ended start's folder, in a subfolder of it, in
  // the running start's folder, and in a folder that the spawn ledger does not know. No bridge
  // lists any of them, so the folder alone decides which of them end.
  const std::vector<std::pair<std::string, fs::path>> hooked{{"agent-of-ended", ended_start},
                                                             {"agent-below-ended", ended_start / "sub"},
                                                             {"agent-of-running", running_start},
                                                             {"agent-of-own", own}};
  run(r.over().io(), [&]() -> asio::awaitable<void> {
    auto host = co_await r.over().hub().lock_host();
    for (const auto& [session, folder] : hooked) {
      host->sessions().note(SessionId(session), RuntimeId("claude-code"),
                            AgentEventKind::SessionStarted{.runtime = RuntimeId("claude-code"),
                                                           .origin = folder.string(),
                                                           .capabilities = Capabilities::full()});
      // Puts each agent in a turn, so that ending one has to clear both flags in the table below,
      // and one that stays must keep both.
      host->sessions().note(SessionId(session), RuntimeId("claude-code"), AgentEventKind::TurnStarted{});
    }
  }());

  // The hub's step for its own start, called here in place of refresh().
  run(r.over().io(), r.over().hub().sessions().end_sessions_of_the_last_run());
  std::map<std::string, std::pair<bool, bool>> now;  // connected, in a turn
  for (const std::string session : {"s-ended", "s-running", "agent-of-ended", "agent-below-ended", "agent-of-running",
                                    "agent-of-own"}) {
    const auto record = r.over().record(session);
    ASSERT_TRUE(record) << session;
    now[session] = {record->connected, record->in_turn};
  }
  // "s-running" is connected but not in a turn, since no turn was noted for it.
  // "agent-below-ended" shows that a start's folder covers its subfolders too.
  EXPECT_EQ(now, (std::map<std::string, std::pair<bool, bool>>{{"s-ended", {false, false}},
                                                               {"s-running", {true, false}},
                                                               {"agent-of-ended", {false, false}},
                                                               {"agent-below-ended", {false, false}},
                                                               {"agent-of-running", {true, true}},
                                                               {"agent-of-own", {true, true}}}));
  // The end has to reach the ledger file as well as the record in memory.
  EXPECT_EQ(written_ledger(r.over().hub()).get(SessionId("agent-of-ended"))->connected, false);
}

}  // namespace
}  // namespace corvane::host
