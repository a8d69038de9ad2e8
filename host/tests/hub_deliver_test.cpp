/*
 * Follows pending intents from the queue to an agent session through a scripted bridge, and checks
 * what is left in the workspace, the session ledger, the handle map, the message stream and the
 * log. A delivery claims the intents first, hands their rendered text to the bridge, and then
 * either acknowledges the claim or releases it. Most tests queue while the session has no handle
 * and tie one afterwards, because queuing for a tied idle session delivers at once. They subscribe
 * only after this setup, so that the messages they compare belong to the step under test. The last
 * tests claim directly and check that quoted files are read again on the machine of their card.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "corvane/folder/views.hpp"
#include "corvane/host/hub/delivery.hpp"
#include "corvane/host/hub/machines.hpp"
#include "corvane/protocol/intent_text.hpp"
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "hub_sessions_support.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Op = WorkspaceOp;

// One project with a binding "b1" of session "s-1" on its default canvas, the
// session recorded connected and idle, and one intent pending for it; the
// session's handle is not tied yet, so nothing was delivered.
class Delivery {
 public:
  Delivery() : bridge_(std::make_shared<ScriptedBridge>("tavix")), over_({"a"}, {bridge_}) {
    over_.apply("prj_a", Actor::system(),
                {Op::BindAgent{.id = BindingId("b1"), .canvas = ObjectId("obj_root_a"), .session = SessionId("s-1")}});
    over_.seed(session_in("s-1", AgentState::idle));
  }

  // The ops go in together with the intent, which is how a test gives the intent edits to carry.
  // The method returns void because ASSERT_TRUE can only leave a void function; a failure there
  // ends this call, not the test that made it.
  void queue(const std::vector<WorkspaceOp>& ops = {}) {
    const std::vector<ObjectId> references;
    const std::vector<ObjectKind> wanted;
    const auto queued = run(over_.io(), over_.hub().queue_intent(ProjectId("prj_a"), Actor::human(), std::nullopt,
                                                                  BindingId("b1"), references, wanted,
                                                                  AskPayload{.text = "look at this"}, ops,
                                                                  std::nullopt));
    ASSERT_TRUE(queued) << queued.error().message();
  }
  // Runs the event loop until the delivery has ended, so callers can check the outcome straight
  // away.
  void deliver() { run(over_.io(), over_.hub().delivery().deliver_idle(ProjectId("prj_a"), SessionId("s-1"))); }
  std::vector<std::string> statuses() {
    return over_.read("prj_a", [](const reducer::WorkspaceState& state) {
      std::vector<std::string> out;
      for (const auto& intent : state.intents) {
        const auto status = json::to_text(intent->status);
        // The JSON text of a status is a quoted string, and this cuts off both quotes: "pending"
        // with its quotes has 9 characters, and the 7 from position 1 are the bare word.
        out.push_back(status.substr(1, status.size() - 2));
      }
      return out;
    });
  }
  std::string state() {
    const auto record = over_.record("s-1");
    // A session without a record is told apart from one whose record has no state, as word_of
    // still gives a word for the latter.
    return record ? word_of(record->state) : "no record";
  }

  SessionHub& over() { return over_; }
  ScriptedBridge& bridge() { return *bridge_; }

 private:
  // Declared before over_ because members are built in the order of their declaration, and over_
  // takes this bridge in its constructor.
  std::shared_ptr<ScriptedBridge> bridge_;
  SessionHub over_;
};

TEST(HubDeliver, WhatEachBridgeAnswerLeavesBehind) {
  struct Case {
    std::string name;
    std::function<void(Delivery&)> arrange;
    std::vector<std::string> statuses;  // of the one intent
    std::vector<std::string> messages;
    std::string state;
    // Whether the session still has its handle afterwards. Among the refusals only Gone drops it;
    // the others keep it, so a later delivery can use it again.
    bool tied_after;
  };
  const auto tie = [](Delivery& d) { d.over().tie("s-1", BridgeKey::host(0), "h-1"); };
  // Makes an arrange step that ties the handle and then scripts the refusal. The inner lambda
  // copies both captures, since `refusal` is a parameter that is gone by the time the step runs.
  const auto refusing = [tie](BridgeError refusal) {
    return [tie, refusal](Delivery& d) {
      tie(d);
      d.bridge().with([&](auto& script) { script.deliver_refusal = refusal; });
    };
  };
  const std::vector<std::string> nothing;
  const std::vector<std::string> released_as = {"intent_updated claimed", "intent_updated pending"};
  // What a refusal must publish, in order: the intent is claimed, goes back to pending, and then
  // the session's new state is told. For "working" this ends with the line "session_updated s-1
  // working".
  const auto released_then = [&](std::string state) {
    auto lines = released_as;
    lines.push_back("session_updated s-1 " + state);
    return lines;
  };
  // The first three rows never reach a bridge: nothing is claimed, no message goes out, and the
  // session stays idle. In the refusals, Blocked, Busy and Gone each tell something about the
  // session and become blocked, working and none. The remaining ones say nothing about it, so its
  // state becomes unknown.
  const std::vector<Case> cases{
      {"no handle", [](Delivery&) {}, {"pending"}, nothing, "idle", false},
      {"a handle of a bridge that is not there",
       [](Delivery& d) { d.over().tie("s-1", BridgeKey::host(3), "h-1"); }, {"pending"}, nothing, "idle", true},
      {"a handle of a machine that is not plugged",
       [](Delivery& d) { d.over().tie("s-1", BridgeKey{MachineId("mch_far"), 0}, "h-1"); }, {"pending"}, nothing,
       "idle", true},
      {"the bridge takes the text",
       tie,
       {"delivered"},
       {"intent_updated claimed", "intent_updated delivered", "transcript_changed s-1"},
       "idle",
       true},
      {"blocked", refusing(BridgeError::Blocked{"a dialog"}), {"pending"}, released_then("blocked"), "blocked", true},
      {"busy", refusing(BridgeError::Busy{"typing"}), {"pending"}, released_then("working"), "working", true},
      {"gone", refusing(BridgeError::Gone{"closed"}), {"pending"}, released_then("none"), "none", false},
      {"unreachable", refusing(BridgeError::Unreachable{"tavix", "/tmp/tavix.sock", "no socket"}), {"pending"},
       released_then("unknown"), "unknown", true},
      {"no kind", refusing(BridgeError::NoKind{RuntimeId("claude")}), {"pending"}, released_then("unknown"),
       "unknown", true},
      {"sign in", refusing(BridgeError::SignIn{RuntimeId("claude"), "run claude login"}), {"pending"},
       released_then("unknown"), "unknown", true},
      {"protocol", refusing(BridgeError::Protocol{"garbled"}), {"pending"}, released_then("unknown"), "unknown",
       true},
      {"the delivery task dies",
       [tie](Delivery& d) {
         tie(d);
         d.bridge().with([](auto& script) { script.deliver_dies = true; });
       },
       {"pending"},
       released_then("unknown"),
       "unknown",
       true},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, as a row changes the session's state and may drop its handle.
    Delivery d;
    d.queue();
    // Comes after the queuing on purpose: with the handle tied first, queue() itself would
    // deliver, and the messages would be gone before the subscription starts.
    c.arrange(d);
    auto subscription = d.over().hub().messages.subscribe();
    d.deliver();
    EXPECT_EQ(d.statuses(), c.statuses) << c.name;
    EXPECT_EQ(drain_status(subscription), c.messages) << c.name;
    EXPECT_EQ(d.state(), c.state) << c.name;
    EXPECT_EQ(d.over().entry("s-1").has_value(), c.tied_after) << c.name;
  }
}

TEST(HubDeliver, OnlyAConnectedIdleSessionOutsideATurnIsServed) {
  struct Case {
    std::string name;
    SessionInfo record;
  };
  // Both special records are idle in every other respect, so only the one changed flag can be what
  // holds the delivery back.
  auto not_connected = session_in("s-1", AgentState::idle);
  not_connected.connected = false;
  auto in_turn = session_in("s-1", AgentState::idle);
  in_turn.in_turn = true;
  const std::vector<Case> cases{
      {"working", session_in("s-1", AgentState::working)},
      {"blocked", session_in("s-1", AgentState::blocked)},
      {"no state", session_in("s-1", std::nullopt)},
      {"not connected", not_connected},
      {"in a turn", in_turn},
  };
  for (const auto& c : cases) {
    Delivery d;
    // The coroutine's lambda is a temporary whose captures must outlive it. They do, because run()
    // drives the coroutine to its end within this same expression.
    run(d.over().io(), [&]() -> asio::awaitable<void> {
      auto host = co_await d.over().hub().lock_host();
      // The fixture has already recorded s-1 as connected and idle, so the ledger is replaced by
      // an empty one before the row's record goes in. The host stays locked from the first step to
      // the last.
      host->sessions() = host_core::SessionLedger();
      host->sessions().seed(c.record);
    }());
    d.queue();
    d.over().tie("s-1", BridgeKey::host(0), "h-1");
    auto subscription = d.over().hub().messages.subscribe();
    d.deliver();
    EXPECT_EQ(d.statuses(), std::vector<std::string>{"pending"}) << c.name;
    EXPECT_TRUE(drain_status(subscription).empty()) << c.name;
    // The three checks together show that the session is turned down before anything is claimed. A
    // claim that was made and released would also end as pending, but it would leave messages
    // behind.
    EXPECT_TRUE(d.bridge().with([](auto& script) { return script.delivered.empty(); })) << c.name;
  }
}

TEST(HubDeliver, TheBridgeGetsTheRenderedTextAndTheLogSaysWhatHappened) {
  CapturedLog log;
  Delivery d;
  d.queue();
  d.over().tie("s-1", BridgeKey::host(0), "h-1");
  d.deliver();
  const auto delivered = d.bridge().with([](auto& script) { return script.delivered; });
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].first, SessionHandle("h-1"));
  // Searched for rather than compared, because the bridge gets the rendered form of the intent and
  // not just the person's words.
  EXPECT_NE(delivered[0].second.find("look at this"), std::string::npos) << delivered[0].second;
  EXPECT_NE(log.text().find("info delivered pending intents to an idle session session=s-1 handle=h-1 delivered=1"),
            std::string::npos)
      << log.text();

  // A second fixture under the same captured log. Its text holds lines from both deliveries, so
  // each check looks for one whole sentence.
  Delivery dying;
  dying.queue();
  dying.over().tie("s-1", BridgeKey::host(0), "h-1");
  dying.bridge().with([](auto& script) { script.deliver_dies = true; });
  dying.deliver();
  // A delivery task that dies is reported as an unexpected answer from the bridge and handled like
  // a refusal, so its claim is released too.
  EXPECT_NE(log.text().find("info the bridge refused the delivery; releasing the claim err=the bridge answered "
                            "unexpectedly: the delivery task did not finish session=s-1 handle=h-1"),
            std::string::npos)
      << log.text();
}

// A caller that stops waiting while the bridge takes the text (a stop, a
// refresh cut short) leaves the delivery to end on its own: its claim is
// acknowledged, or released on a refusal, never left claimed.
TEST(HubDeliver, ADeliveryItsCallerStopsWaitingForStillEndsItsClaim) {
  // Pairs the status that must be reached with the bridge's answer: no refusal ends as delivered,
  // and Busy puts the intent back to pending.
  const std::vector<std::pair<std::string, std::optional<BridgeError>>> cases{
      {"delivered", std::nullopt},
      {"pending", BridgeError::Busy{"typing"}},
  };
  for (const auto& [status, refusal] : cases) {
    Delivery d;
    d.queue();
    d.over().tie("s-1", BridgeKey::host(0), "h-1");
    std::promise<void> go_on;
    // Atomic because the scripted bridge sets it from another thread. It cannot be the loop's own
    // thread, which has to go on running while the bridge waits for the promise.
    std::atomic<bool> delivering = false;
    // The future is shared so that the lambda holding it can be copied; a plain future can only be
    // moved and could not be kept in a copyable callable.
    d.bridge().with([&, going = go_on.get_future().share()](auto& script) {
      script.deliver_refusal = refusal;
      script.while_delivering = [&delivering, going] {
        delivering = true;
        going.wait();
      };
    });
    auto subscription = d.over().hub().messages.subscribe();
    // Draining takes the messages out of the subscription, so the lines are gathered here across
    // polls. Otherwise a line read in one round would be lost to the next.
    std::vector<std::string> heard;
    asio::cancellation_signal stop;
    bool ended = false;
    asio::co_spawn(d.over().io(), d.over().hub().delivery().deliver_idle(ProjectId("prj_a"), SessionId("s-1")),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
    // The stop must fall while the bridge is holding the text. Sent earlier, it could end the call
    // before anything was claimed.
    ASSERT_TRUE(async::testing::run_until(d.over().io(), [&] { return delivering.load(); })) << status;
    stop.emit(asio::cancellation_type::terminal);
    // The caller has to come back while the bridge is still held. This proves that it really
    // stopped waiting, and that what follows is finished without it.
    ASSERT_TRUE(async::testing::run_until(d.over().io(), [&] { return ended; })) << status;
    // Only now can the bridge answer, so the claim has to be ended by work that outlives the
    // cancelled call.
    go_on.set_value();
    const std::string last = "intent_updated " + status;
    EXPECT_TRUE(async::testing::run_until(d.over().io(), [&] {
      for (auto& line : drain_status(subscription)) heard.push_back(std::move(line));
      // The claim is announced first, as "intent_updated claimed". That matches neither expected
      // line, so the wait goes on until the claim has really ended.
      return std::ranges::find(heard, last) != heard.end();
    })) << status;
    EXPECT_EQ(d.statuses(), std::vector<std::string>{status}) << status;
  }
}

TEST(HubDeliver, AnIdleSessionWithNothingPendingHearsNothing) {
  CapturedLog log;
  Delivery d;
  d.over().tie("s-1", BridgeKey::host(0), "h-1");
  auto subscription = d.over().hub().messages.subscribe();
  d.deliver();
  EXPECT_TRUE(drain_status(subscription).empty());
  // The log must be quiet as well: a delivery of no intents may not be reported as one.
  EXPECT_EQ(log.text().find("delivered"), std::string::npos) << log.text();
}

TEST(HubDeliver, QueuingForATiedIdleSessionDeliversBeforeTheAnswer) {
  Delivery d;
  // Tied before the queuing, the reverse of the other tests, and deliver() is never called. The
  // intent must already be delivered when queue_intent returns.
  d.over().tie("s-1", BridgeKey::host(0), "h-1");
  d.queue();
  EXPECT_EQ(d.statuses(), std::vector<std::string>{"delivered"});
}

TEST(HubDeliver, ANewStateIsNotedAndIdleServesEveryProjectThatBindsTheSession) {
  const auto bridge = std::make_shared<ScriptedBridge>("tavix");
  SessionHub over({"a", "b"}, {bridge});
  for (const std::string letter : {"a", "b"}) {
    over.apply("prj_" + letter, Actor::system(),
               {Op::BindAgent{.id = BindingId("b-" + letter), .canvas = ObjectId("obj_root_" + letter),
                              .session = SessionId("s-1")}});
  }
  // Recorded as working, so the two intents queued below stay pending until the session is noted
  // idle.
  over.seed(session_in("s-1", AgentState::working));
  const std::vector<ObjectId> references;
  const std::vector<ObjectKind> wanted;
  const std::vector<WorkspaceOp> ops;
  // Queued for b before a, so that the order of delivery checked at the end cannot be mistaken for
  // the order of queuing.
  for (const std::string letter : {"b", "a"}) {
    const auto queued = run(over.io(), over.hub().queue_intent(ProjectId("prj_" + letter), Actor::human(),
                                                                std::nullopt, BindingId("b-" + letter), references,
                                                                wanted, AskPayload{.text = "in " + letter}, ops,
                                                                std::nullopt));
    ASSERT_TRUE(queued) << queued.error().message();
  }
  over.tie("s-1", BridgeKey::host(0), "h-1");
  auto subscription = over.hub().messages.subscribe();

  // The answer tells whether the state changed. Noting the state already on record gives false,
  // publishes nothing and serves nothing.
  EXPECT_FALSE(run(over.io(), over.hub().delivery().note_state(SessionId("s-1"), AgentState::working)));
  EXPECT_TRUE(drain_status(subscription).empty());

  // A change to a state other than idle is announced but starts no delivery, even though the
  // handle is tied and two intents are waiting.
  EXPECT_TRUE(run(over.io(), over.hub().delivery().note_state(SessionId("s-1"), AgentState::blocked)));
  EXPECT_EQ(drain_status(subscription), std::vector<std::string>{"session_updated s-1 blocked"});

  EXPECT_TRUE(run(over.io(), over.hub().delivery().note_state(SessionId("s-1"), AgentState::idle)));
  // Eight lines: the new state first, then claimed, delivered and transcript_changed for each of
  // the two projects, and one more transcript_changed at the end. The state has to come first, so
  // that a listener hears of the idle session before its intents move.
  EXPECT_EQ(drain_status(subscription),
            (std::vector<std::string>{"session_updated s-1 idle", "intent_updated claimed",
                                      "intent_updated delivered", "transcript_changed s-1", "intent_updated claimed",
                                      "intent_updated delivered", "transcript_changed s-1",
                                      "transcript_changed s-1"}));
  const auto delivered = bridge->with([](auto& script) { return script.delivered; });
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_NE(delivered[0].second.find("in a"), std::string::npos) << "project order: a first";
  EXPECT_NE(delivered[1].second.find("in b"), std::string::npos);
}

// Quote re-reads: a person's note on a file card quotes a passage; claiming
// reads the file again on the card's machine.
class Quoting {
 public:
  // A card of `path` on `machine` with a note quoting `quoted` under `hash`.
  Quoting(const std::string& path, std::optional<MachineId> machine, const std::string& hash, bool quote = true) {
    // Card and quote get the same hash, so what the claim later finds is compared with the file as
    // it was when the note was made.
    FileContent card{.path = path, .hash = hash, .machine = std::move(machine)};
    d_.over().apply("prj_a", Actor::system(),
                    {Op::CreateObject{.id = ObjectId("obj_file"), .label = "notes", .content = card,
                                      .placement = PlacementRequest{.id = PlacementId("plc_file"),
                                                                    .container = ObjectId("obj_root_a")}}});
    AnnotationContent note{.target = ObjectId("obj_file"), .text = "is this right?"};
    if (quote) note.quote = FileQuote{.hash = hash, .text = "hello"};
    // The note is created by the same call that queues the intent, so the intent carries it as an
    // annotated edit; the tests find that edit in the claimed batch.
    d_.queue({Op::CreateObject{.id = ObjectId("obj_note"), .label = "note", .content = note}});
  }

  // Claims as the agent of session s-1 without going through a bridge, so no handle is needed. An
  // error is reported as a failure and turned into an empty answer, which leaves callers one
  // optional to check.
  std::optional<IntentBatch> claim() {
    auto claimed = run(d_.over().io(), d_.over().hub().delivery().claim_intents(
                                           ProjectId("prj_a"), Actor::agent(SessionId("s-1"), RuntimeId("claude"))));
    EXPECT_TRUE(claimed) << claimed.error().message();
    return claimed ? *claimed : std::nullopt;
  }
  Delivery& delivery() { return d_; }

 private:
  Delivery d_;
};

// An empty answer can be what the edit really holds, so a batch without an annotated edit is
// reported as a failure of its own. Otherwise a test expecting no value would pass for the wrong
// reason.
std::optional<bool> file_changed_of(const IntentBatch& batch) {
  for (const auto& intent : batch.intents) {
    for (const auto& edit : intent.edits) {
      if (const auto* annotated = std::get_if<AnnotatedEdit>(&edit)) return annotated->file_changed;
    }
  }
  ADD_FAILURE() << "no annotated edit in the batch";
  return std::nullopt;
}

TEST(HubDeliver, QuotesAreReadAgainOnTheMachineOfTheirCard) {
  ScratchDir files;
  const auto path = (files.path() / "notes.md").string();
  { std::ofstream(path) << "hello\n"; }
  // Taken through the same view function that the folder code offers, so the test does not need to
  // know how a file's hash is made.
  const auto hash = folder::view(FileContent{.path = path}).hash;
  ASSERT_FALSE(hash.empty());

  struct Case {
    std::string name;
    std::optional<MachineId> machine;
    std::function<void(Quoting&)> arrange;
    // Has three outcomes: false when the file still has the quoted hash, true when it differs or
    // is gone, and no value when the card's machine cannot be asked.
    std::optional<bool> file_changed;
  };
  const std::vector<Case> cases{
      {"unchanged on this computer", std::nullopt, [](Quoting&) {}, false},
      {"changed on this computer", std::nullopt, [&](Quoting&) { std::ofstream(path) << "hello again\n"; }, true},
      {"deleted on this computer", std::nullopt, [&](Quoting&) { fs::remove(path); }, true},
      {"unchanged on the plugged computer of the card", MachineId("mch_far"),
       [&](Quoting& q) {
         // Not on this computer's disk: only the card's machine can tell.
         q.delivery().over().hub().machines().plugged.with([&](auto& machines) {
           // This machine answers for /far/notes.md with the quoted hash, so the result is false.
           // Looking on this computer would find no such file and give true, as in the row where
           // the file was deleted.
           machines.emplace(MachineId("mch_far"),
                            std::make_shared<ViewingMachine>(
                                MachineId("mch_far"),
                                std::map<std::string, FileView>{
                                    {"/far/notes.md", FileView{.status = FileStatus::ok, .hash = hash}}}));
         });
       },
       false},
      {"on a computer whose plug is not open", MachineId("mch_far"), [](Quoting&) {}, std::nullopt},
  };
  // The rows share one file, and some of them change or delete it, so its first content is written
  // back before each round.
  for (const auto& c : cases) {
    { std::ofstream(path) << "hello\n"; }
    Quoting q(c.machine ? "/far/notes.md" : path, c.machine, hash);
    // Runs after the note was queued and before the claim, which is when a file may change under a
    // quote.
    c.arrange(q);
    const auto batch = q.claim();
    ASSERT_TRUE(batch) << c.name;
    EXPECT_EQ(file_changed_of(*batch), c.file_changed) << c.name;
    // The text must be rendered after the quotes were read again. Rendered earlier, it could
    // disagree with the edits handed out in the same batch.
    EXPECT_EQ(batch->rendered, render_intents(batch->intents)) << c.name;
    // The stored edit keeps what it had.
    const auto stored = q.delivery().over().read("prj_a", [](const reducer::WorkspaceState& state) {
      return std::get<AnnotatedEdit>(state.intents[0].edits[0]).file_changed;
    });
    // What was found is put only into the claimed batch. The state built from the log keeps no
    // value, so a later claim starts from a fresh read and not from an old answer.
    EXPECT_EQ(stored, std::nullopt) << c.name;
  }
}

TEST(HubDeliver, ANoteWithoutAQuoteIsNotReadAgain) {
  ScratchDir files;
  // The path names a file that does not exist. Reading it would give true, like the deleted file
  // above, so having no value shows that no read took place.
  Quoting q((files.path() / "missing.md").string(), std::nullopt, "abc", false);
  const auto batch = q.claim();
  ASSERT_TRUE(batch);
  EXPECT_EQ(file_changed_of(*batch), std::nullopt);
}

}  // namespace
}  // namespace corvane::host
