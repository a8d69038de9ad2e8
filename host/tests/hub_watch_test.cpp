/*
 * Checks how a hub follows its bridge and records agent events, with a scripted bridge in place of
 * a real one. Watch runs the hub's watch loop: an event given to the bridge passes through that
 * loop into the session records and the ledger and comes out as messages to subscribers. Events
 * leaves the loop out and records agent events directly, with a folder and a spawn record prepared
 * beforehand where a test needs them. Watch's helpers let pending work settle before they return,
 * so a test can read the outcome at once; start has to come before report.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "hub_sessions_support.hpp"

#include "corvane/host/hub/bridges.hpp"
#include "corvane/host/hub/sessions.hpp"

namespace corvane::host {
namespace hub_watch_test {

namespace fs = std::filesystem;
using namespace testing;
using Op = WorkspaceOp;

// Builds one line of a bridge's listing. The bridge calls the runtime "claude", while the hub's
// records know it as "claude-code"; some tests below depend on that translation.
BridgeSession listed(const std::string& handle, const std::string& session, AgentState state) {
  return BridgeSession{.handle = SessionHandle(handle), .runtime = RuntimeId("claude"), .session = SessionId(session),
                       .state = state};
}

// The bridge watch on a hub whose one bridge lists session "s-1" at "h-1",
// working; the session is bound on the default canvas of "prj_a".
class Watch {
 public:
  // The bridge is declared before the hub and so exists when the hub is given it. Its listing is
  // scripted before the watch starts, because the watch's first act is a refresh that reads it.
  Watch() : bridge_(std::make_shared<ScriptedBridge>("tavix")), over_({"a"}, {bridge_}) {
    bridge_->with([](auto& script) { script.listing = std::vector{listed("h-1", "s-1", AgentState::working)}; });
    // Ties the session to binding b1, through which the intents queued below reach it.
    over_.apply("prj_a", Actor::system(),
                {Op::BindAgent{.id = BindingId("b1"), .canvas = ObjectId("obj_root_a"), .session = SessionId("s-1")}});
  }
  // The loop works on the hub and listens to stop_, so it has to end before those members are
  // destroyed.
  ~Watch() { stop(); }

  void start() {
    // The loop does not finish by itself; stop_ is the way to end it. Settling lets it subscribe
    // and do its first refresh before the test goes on.
    loop_ = async::testing::spawn(over_.io(), over_.hub().bridges().run_watch(), &stop_);
    over_.settle();
  }
  // Does nothing when the loop was never started or has already ended, so a test may call it and
  // leave the destructor to call it again. Emitting only asks for the end; settling lets the
  // coroutine unwind.
  void stop() {
    if (loop_ && !loop_->done) {
      stop_.emit(asio::cancellation_type::terminal);
      async::testing::settle(over_.io());
    }
  }
  // Hands the event to the bridge and returns once the hub has worked through it, with its
  // messages already waiting for the subscriber.
  void report(BridgeEvent event) {
    bridge_->report_event(std::move(event));
    over_.settle();
  }
  // How often the bridge was asked for its sessions. The count goes up by one with each refresh,
  // so the tests use it to see whether one took place.
  int listings() { return bridge_->with([](auto& script) { return script.listings; }); }
  // Queues one ask for b1 from a human. The state of s-1 decides what follows: while it is working
  // the ask waits, and when it is idle the ask is delivered at once.
  void queue_intent() {
    const std::vector<ObjectId> references;
    const std::vector<ObjectKind> wanted;
    const std::vector<WorkspaceOp> ops;
    const auto queued = run(over_.io(), over_.hub().queue_intent(ProjectId("prj_a"), Actor::human(), std::nullopt,
                                                                  BindingId("b1"), references, wanted,
                                                                  AskPayload{.text = "hello"}, ops, std::nullopt));
    ASSERT_TRUE(queued) << queued.error().message();
  }

  ScriptedBridge& bridge() { return *bridge_; }
  SessionHub& over() { return over_; }
  // Null until start; afterwards it tells whether the watch has ended.
  const std::shared_ptr<async::testing::Outcome>& loop() { return loop_; }

 private:
  std::shared_ptr<ScriptedBridge> bridge_;
  SessionHub over_;
  asio::cancellation_signal stop_;
  std::shared_ptr<async::testing::Outcome> loop_;
};

TEST(HubWatch, TheWatchSubscribesEveryBridgeOnceAndRefreshesFirst) {
  Watch w;
  w.start();
  EXPECT_EQ(w.bridge().with([](auto& script) { return script.watches; }), 1);
  EXPECT_EQ(w.listings(), 1);
  EXPECT_TRUE(w.over().entry("s-1"));
  // A watch that had ended would also show one subscription and one listing, so this makes sure
  // that it still waits for events.
  EXPECT_FALSE(w.loop()->done);

  // The first watch already holds the bridge, so this one has nothing to subscribe to and returns
  // without being stopped.
  auto second = async::testing::spawn(w.over().io(), w.over().hub().bridges().run_watch());
  w.over().settle();
  EXPECT_TRUE(second->succeeded()) << "a second watch ends at once";
  EXPECT_EQ(w.bridge().with([](auto& script) { return script.watches; }), 1);
}

TEST(HubWatch, ABridgeReportingIdleServesTheSessionAndTellsTheTranscriptLast) {
  Watch w;
  w.start();
  w.queue_intent();  // working: nothing is delivered yet
  auto subscription = w.over().hub().messages.subscribe();
  w.report(BridgeEvent::StateChanged{SessionHandle("h-1"), AgentState::idle});
  // The order is the point: the new state goes out first, then the waiting ask is claimed and
  // delivered, and the transcript is told last, so a client that reads it again finds the delivery
  // in it.
  EXPECT_EQ(drain_status(subscription),
            (std::vector<std::string>{"session_updated s-1 idle", "intent_updated claimed", "intent_updated delivered",
                                      "transcript_changed s-1", "transcript_changed s-1"}));

  // Idle is already the recorded state and no ask is waiting, so there is nothing to change and
  // nothing to tell.
  w.report(BridgeEvent::StateChanged{SessionHandle("h-1"), AgentState::idle});
  EXPECT_TRUE(drain_status(subscription).empty()) << "the same state again";

  w.queue_intent();  // idle and tied: delivered at once
  // Throws away the messages of that delivery, so the next check sees only what blocking causes:
  // the state alone, with no delivery and no transcript.
  drain_status(subscription);
  w.report(BridgeEvent::StateChanged{SessionHandle("h-1"), AgentState::blocked});
  EXPECT_EQ(drain_status(subscription), std::vector<std::string>{"session_updated s-1 blocked"});
}

TEST(HubWatch, AStateForAnUnknownHandleRefreshesInstead) {
  Watch w;
  w.start();
  w.report(BridgeEvent::StateChanged{SessionHandle("h-other"), AgentState::idle});
  // One listing comes from the start and one from this event. The unknown handle's state is given
  // to no session, and s-1 stays working because the listing still says so.
  EXPECT_EQ(w.listings(), 2);
  EXPECT_EQ(w.over().record("s-1")->state, AgentState::working);
}

TEST(HubWatch, AGoneSessionLosesItsTieAndItsState) {
  Watch w;
  w.start();
  // Emptied before the event because a known handle's going leads to a refresh, and a listing that
  // still held s-1 would tie it again.
  w.bridge().with([](auto& script) { script.listing = std::vector<BridgeSession>{}; });
  w.report(BridgeEvent::Gone{SessionHandle("h-1")});
  EXPECT_FALSE(w.over().entry("s-1"));
  // The tie is dropped but the record stays: it is still found, without a state and marked as not
  // connected.
  EXPECT_EQ(w.over().record("s-1")->state, std::nullopt);
  EXPECT_FALSE(w.over().record("s-1")->connected);
  EXPECT_EQ(w.listings(), 2);

  w.report(BridgeEvent::Gone{SessionHandle("h-unknown")});
  EXPECT_EQ(w.listings(), 2) << "a gone handle nobody knows changes nothing";
}

TEST(HubWatch, ADetectedSessionAlwaysRefreshes) {
  Watch w;
  w.start();
  w.report(BridgeEvent::Detected{});
  w.report(BridgeEvent::Detected{SessionHandle("h-9")});
  // One listing from the start and one for each of the two events, whether or not a handle was
  // named.
  EXPECT_EQ(w.listings(), 3);
}

TEST(HubWatch, CommandsAreRecordedSavedAndPublishedEveryTime) {
  Watch w;
  w.start();
  auto subscription = w.over().hub().messages.subscribe();
  const std::vector<RuntimeCommand> commands{{.name = "review", .description = "review the change", .scope = "user"}};
  // Commands for a handle that is tied to no session have no record to go to, so nothing is
  // published.
  w.report(BridgeEvent::Commands{SessionHandle("h-unknown"), commands});
  EXPECT_TRUE(drain_status(subscription).empty());

  // With the old file gone, the ledger read below has to come from the commands.
  remove_ledger_file(w.over().hub());
  // The second round sends the same commands and is still told to clients, unlike a repeated
  // state, which is dropped.
  for (int i = 0; i < 2; ++i) {
    w.report(BridgeEvent::Commands{SessionHandle("h-1"), commands});
    EXPECT_EQ(drain_status(subscription), std::vector<std::string>{"session_updated s-1 working"}) << i;
  }
  const auto saved = written_ledger(w.over().hub());
  ASSERT_TRUE(saved.get(SessionId("s-1"))) << "the ledger the commands changed is saved";
  EXPECT_EQ(saved.get(SessionId("s-1"))->commands, commands);
  // Saved under the hub's own word, although the bridge listed the session as "claude".
  EXPECT_EQ(saved.get(SessionId("s-1"))->runtime, RuntimeId("claude-code"));
}

TEST(HubWatch, AnAgentEventIsRecordedUnderTheRuntimesWord) {
  Watch w;
  w.start();
  auto subscription = w.over().hub().messages.subscribe();
  // Kept in a variable because it is reported twice: the batch id must be the same both times for
  // the second to count as a repeat.
  const BridgeEvent started = BridgeEvent::Agent{
      .project = ProjectId("prj_a"),
      .runtime = RuntimeId("claude"),
      .event = AgentEvent{.protocol_version = "0",
                          .session = SessionId("s-new"),
                          .kind = AgentEventKind::SessionStarted{.runtime = RuntimeId("claude"),
                                                                 .capabilities = Capabilities::full()}},
      .batch = BatchId("bch_start")};
  w.report(started);
  EXPECT_EQ(w.over().record("s-new")->runtime, RuntimeId("claude-code"));
  // Starting a session says nothing about what it is doing, so the message shows "none" where a
  // state would stand.
  EXPECT_EQ(drain_status(subscription), std::vector<std::string>{"session_updated s-new none"});

  // The batch is already known, so the event is dropped before it changes or tells anything.
  w.report(started);  // the same batch again
  EXPECT_TRUE(drain_status(subscription).empty());

}

// Agent events reported over the agent API, and sessions that announce
// themselves from a directory a start prepared.
class Events {
 public:
  // Without a bridge in the hub the scripted one still exists, so listings can be asked either way
  // and then stays 0.
  explicit Events(bool with_bridge = true)
      : bridge_(std::make_shared<ScriptedBridge>("tavix")),
        over_({"a"}, with_bridge ? std::vector<std::shared_ptr<Bridge>>{bridge_} : std::vector<std::shared_ptr<Bridge>>{}) {
    // A real folder inside the fixture's directory; tests use it as the place a session announces
    // itself from.
    origin_ = (over_.dir() / "canvases" / "notes").string();
    fs::create_directories(origin_);
  }

  // Records one event and gives back the session's record. An error fails the test; an empty
  // answer without an error means that the batch had been recorded before.
  std::optional<SessionInfo> record(const std::string& session, AgentEventKind kind, const std::string& batch) {
    auto recorded = run(over_.io(), over_.hub().sessions().record_agent_event(SessionId(session), RuntimeId("claude-code"),
                                                                    ProjectId("prj_a"), std::move(kind),
                                                                    BatchId(batch), std::nullopt));
    EXPECT_TRUE(recorded) << recorded.error().message();
    return recorded ? *recorded : std::nullopt;
  }
  // A session start that names the prepared folder as its origin. The origin is what makes the hub
  // look for a spawn record or a project there.
  AgentEventKind started_here() const {
    return AgentEventKind::SessionStarted{.runtime = RuntimeId("claude-code"), .origin = origin_,
                                          .capabilities = Capabilities::full()};
  }
  // Writes down that a session was spawned for the origin folder. It has to run before the session
  // announces itself, since the record is looked up at that moment.
  void spawned(Spawned record) {
    ASSERT_TRUE(SpawnLedger::record(over_.data_dir(), origin_, std::move(record)));
  }
  // Returns a copy of the binding, so the result stays usable after read has finished with the
  // workspace state. An unknown id gives an empty result.
  std::optional<AgentBinding> binding(const std::string& id) {
    return over_.read("prj_a", [&](const reducer::WorkspaceState& state) -> std::optional<AgentBinding> {
      const auto* found = state.bindings.find(BindingId(id));
      return found ? std::optional(*found) : std::nullopt;
    });
  }
  int listings() { return bridge_->with([](auto& script) { return script.listings; }); }

  SessionHub& over() { return over_; }
  const std::string& origin() const { return origin_; }

 private:
  std::shared_ptr<ScriptedBridge> bridge_;
  SessionHub over_;
  std::string origin_;
};

TEST(HubAgentEvents, EventsWithoutAnOriginAreNotedAndNothingMore) {
  const std::vector<std::pair<std::string, AgentEventKind>> kinds{
      {"turn started", AgentEventKind::TurnStarted{}},
      {"turn ended", AgentEventKind::TurnEnded{}},
      {"session ended", AgentEventKind::SessionEnded{}},
      {"started without origin", AgentEventKind::SessionStarted{.runtime = RuntimeId("claude-code")}},
  };
  for (const auto& [name, kind] : kinds) {
    // A new hub for each kind: they share the batch id "bch_1", which on one hub would turn every
    // case after the first into a repeat.
    Events e;
    const auto info = e.record("s-1", kind, "bch_1");
    EXPECT_TRUE(info) << name;
    EXPECT_EQ(e.listings(), 0) << name << ": no refresh";
    // The same batch is reported again on the same hub, which gives an empty record and no error.
    EXPECT_FALSE(e.record("s-1", kind, "bch_1")) << name << ": a repeated batch records nothing";
  }
}

// A bridge's moments of one session folded side by side on two threads:
// whatever order their changes took, the last record told is the one the
// ledger holds, so no client is left showing an older one. Each change is
// told under the host lock that saw it; told once the lock was free, two of
// them could go out in the other order.
TEST(HubAgentEvents, TheLastRecordToldOfASessionIsTheOneItHolds) {
  // The loops outlive the threads and the hub: what the hub left waiting on
  // one of them may still be woken from the other.
  asio::io_context loops[2];
  // No bridge and no watch: the test calls the fold itself, which lets two threads enter it at the
  // same time.
  Events e(false);
  auto subscription = e.over().hub().messages.subscribe();
  constexpr int kEach = 150;
  const auto report = [&](asio::io_context& io, std::string side, bool starts) {
    run(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        // The sides oppose each other at every step. At the last one, i = 149, side "one" ends a
        // turn and side "other" starts one, so the record's final state depends on which thread
        // came last. The side is also part of the batch id; with equal ids half of the events
        // would be dropped as repeats.
        AgentEventKind kind = (i % 2 == 0) == starts ? AgentEventKind{AgentEventKind::TurnStarted{}}
                                                     : AgentEventKind{AgentEventKind::TurnEnded{}};
        // Made before it is awaited: temporaries in the awaited call would
        // be destroyed twice by this compiler's coroutines.
        BridgeEvent event = BridgeEvent::Agent{
            .project = ProjectId("prj_a"),
            .runtime = RuntimeId("claude"),
            .event = AgentEvent{.protocol_version = "0", .session = SessionId("s-1"), .kind = std::move(kind)},
            .batch = BatchId("bch_" + side + std::to_string(i))};
        co_await e.over().hub().bridges().fold_event(BridgeKey::host(0), std::move(event));
      }
    }());
  };
  std::thread one(report, std::ref(loops[0]), "one", true);
  std::thread other(report, std::ref(loops[1]), "other", false);
  one.join();
  other.join();
  // Runs what the threads left waiting on either loop, so that the last messages are out before
  // they are read.
  for (auto& io : loops) async::testing::settle(io);

  // Only the newest record matters, so each one read replaces the one before it.
  std::optional<SessionInfo> last;
  while (auto received = subscription.try_receive()) {
    if (!*received) continue;  // lagged: the newest messages are still there
    if (const auto* told = std::get_if<protocol::server::SessionUpdated>(&(**received)->message())) last = told->session;
  }
  ASSERT_TRUE(last);
  // The whole record is compared, so any field that was told late or out of order would show.
  EXPECT_EQ(*last, *e.over().record("s-1"));
}

TEST(HubAgentEvents, AStartFromAFolderNobodyPreparedIsFiledAndRefreshes) {
  for (const bool with_bridge : {true, false}) {
    Events e(with_bridge);
    // Gives the project the origin as its folder. With no spawn record to go by, that path is what
    // files the session under prj_a.
    e.over().apply("prj_a", Actor::system(), {Op::SetProjectContext{.path = e.origin()}});
    const auto info = e.record("s-1", e.started_here(), "bch_1");
    ASSERT_TRUE(info) << with_bridge;
    EXPECT_EQ(info->projects, std::vector<ProjectId>{ProjectId("prj_a")}) << with_bridge;
    // The start leads to one refresh, which reaches the bridge if there is one; without a bridge
    // the event must still be recorded.
    EXPECT_EQ(e.listings(), with_bridge ? 1 : 0) << with_bridge;
  }
}

TEST(HubAgentEvents, ASessionAnnouncingFromASpawnedDirectoryIsAttachedToItsBinding) {
  struct Case {
    std::string name;
    std::optional<std::string> binding_directory;
    std::optional<std::string> reported;
    // The origin lies in a directory that exists only once a case is running, so the table cannot
    // spell it out.
    std::optional<std::string> directory_after;  // empty text: the origin
    std::string warning;
  };
  // Together the rows say that the announcing session is attached whatever the record names, that
  // a binding's own directory wins over the origin, and that only a different reported session
  // causes a warning.
  const std::vector<Case> cases{
      {"a binding without a directory", std::nullopt, "s-1", "", ""},
      {"a record without a session", std::nullopt, std::nullopt, "", ""},
      {"a binding with its own directory", "/work/elsewhere", "s-1", "/work/elsewhere", ""},
      {"a record of another session", std::nullopt, "s-other", "",
       "warning the session announcing from a spawned directory is not the one the bridge reported announced=s-1 "
       "reported=s-other"},
  };
  for (const auto& c : cases) {
    // A new log for each case, so a warning from one row cannot be found in the next.
    CapturedLog log;
    Events e;
    e.over().apply("prj_a", Actor::system(),
                   {Op::BindAgent{.id = BindingId("b1"), .canvas = ObjectId("obj_root_a"),
                                  .directory = c.binding_directory}});
    // Starts without a session, as for a spawn whose session the bridge has not reported; the next
    // line fills it in for the other rows.
    Spawned record{.canvas = ObjectId("obj_root_a"), .binding = BindingId("b1"), .project = ProjectId("prj_a")};
    if (c.reported) record.session = SessionId(*c.reported);
    e.spawned(record);
    ASSERT_TRUE(e.record("s-1", e.started_here(), "bch_1")) << c.name;
    const auto binding = e.binding("b1");
    ASSERT_TRUE(binding) << c.name;
    // Holds for the "s-other" row too: the session that announced itself is bound, and the
    // mismatch is only logged.
    EXPECT_EQ(binding->session, SessionId("s-1")) << c.name;
    EXPECT_EQ(binding->directory, c.directory_after->empty() ? std::optional(e.origin()) : c.directory_after)
        << c.name;
    if (c.warning.empty()) {
      EXPECT_EQ(log.text().find("warning"), std::string::npos) << c.name << ": " << log.text();
    } else {
      EXPECT_NE(log.text().find(c.warning), std::string::npos) << c.name << ": " << log.text();
    }
  }
}

TEST(HubAgentEvents, ARecordOfAnotherProjectOrBindingAttachesNothing) {
  for (const auto& project : {std::optional<std::string>(), std::optional<std::string>("prj_a")}) {
    CapturedLog log;
    Events e;
    // No project: "prj_default", which this host does not serve; "prj_a":
    // no binding "b-missing" there.
    e.spawned(Spawned{.canvas = ObjectId("obj_root_a"),
                      .binding = BindingId("b-missing"),
                      .project = project.transform([](const auto& text) { return ProjectId(text); })});
    // The spawn record leads nowhere, yet the start is recorded like any other and no warning is
    // written.
    EXPECT_TRUE(e.record("s-1", e.started_here(), "bch_1"));
    EXPECT_EQ(log.text().find("warning"), std::string::npos) << log.text();
  }
}

}  // namespace hub_watch_test
}  // namespace corvane::host
