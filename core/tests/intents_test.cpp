// Intents and agent events through the store: queuing a person's action as
// one batch with the intent last, binding checks, claims routed to the
// session that fills the binding, releases and acknowledgements, agent
// reports with their batch ids, transcript links and question answers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/core/store.hpp"
#include "support.hpp"

namespace corvane::core {
namespace intents_test {

using namespace protocol;
using Op = WorkspaceOp;
using testing::ScratchDir;
using testing::sqlite3;

// Drives a store on a scratch directory through the life of an intent and the reports an agent
// sends back. The fixture builds a canvas with one card and binds the agent's session to that
// canvas; the tests then queue intents through one helper and follow them from pending to claimed
// to delivered. Results are checked in what the calls return, in the store's state and in the
// database itself. A claim finds an intent only once it has been queued with the binding, and a
// release or acknowledgement needs the id which that claim gave.
const ProjectId kProject("prj_intents");
const Actor kPerson = Actor::human("web");
const SessionId kSession("ses_agent");
// Carries the same session that SetUp binds to obj_c, which is what lets its claims find the
// intents queued with bnd_1.
const Actor kAgent = Actor::agent(kSession, RuntimeId("claude"));

class Intents : public ::testing::Test {
 protected:
  // The order inside the batch matters: the card's placement names obj_c as its container and the
  // binding names it as its canvas, so the canvas comes first. A fatal failure here keeps the test
  // body from running.
  void SetUp() override {
    auto store = Store::open(dir_.path(), kProject, std::nullopt);
    ASSERT_TRUE(store);
    store_.emplace(std::move(*store));
    auto made = store_->apply_batch(
        kPerson,
        {Op::CreateObject{.id = ObjectId("obj_c"), .label = "C", .content = CanvasContent{},
                          .placement = PlacementRequest{.id = PlacementId("plc_c")}},
         Op::CreateObject{.id = ObjectId("obj_a"), .label = "a", .content = TextContent{.text = "a"},
                          .placement = PlacementRequest{.id = PlacementId("plc_a"), .container = ObjectId("obj_c"),
                                                        .geometry = Geometry{.width = 10, .height = 10}}},
         Op::BindAgent{.id = BindingId("bnd_1"), .canvas = ObjectId("obj_c"), .session = kSession}},
        std::nullopt, std::nullopt);
    ASSERT_TRUE(made) << made.error().message();
  }
  // Queues an intent as kPerson, with obj_a and an empty edits payload in each call. With the
  // defaults the batch has no operations before the intent, and no batch id is asked for.
  StoreResult<Store::QueuedIntent> queue(std::optional<BindingId> binding, const ObjectId& canvas,
                                         std::vector<WorkspaceOp> ops = {}, std::optional<BatchId> batch = {}) {
    return store_->queue_intent_batch(kPerson, canvas, binding, {ObjectId("obj_a")}, {}, EditsPayload{}, ops, batch);
  }
  Store& store() { return *store_; }

  // Declared before store_, so it is destroyed after it: the store is gone before its directory
  // object is.
  ScratchDir dir_;
  // Optional so that a test can close the store with reset() and put a reopened one in its place.
  std::optional<Store> store_;
};

TEST_F(Intents, AnActionIsOneBatchWithTheIntentLast) {
  auto queued = queue(BindingId("bnd_1"), ObjectId("obj_c"),
                      {Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = Geometry{.x = 5, .width = 10, .height = 10}}},
                      BatchId("bch_act"));
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_EQ(queued->batch, BatchId("bch_act"));
  // One placement was moved, and the intent adds none of its own to the delta.
  EXPECT_EQ(queued->delta.placements.size(), 1u);
  EXPECT_EQ(queued->intent.status, IntentStatus::pending);
  // The LIKE finds the batch id anywhere in the payload text, so two rows show that the move and
  // the intent both carry it, and ordering by seq shows the intent was logged after the move.
  EXPECT_EQ(sqlite3(dir_.db(), "SELECT json_extract(payload, '$.kind') FROM events WHERE payload LIKE '%bch_act%' ORDER BY seq;"),
            "op\nintent_queued\n");
  EXPECT_NE(store().state().intent(queued->intent.id), nullptr);
  EXPECT_EQ(store().ledger().undo().back().batch, BatchId("bch_act"));

  // This second call brings no operations at all and is still refused: the id alone decides, not
  // what the batch holds.
  auto again = queue(BindingId("bnd_1"), ObjectId("obj_c"), {}, BatchId("bch_act"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "batch bch_act is already recorded");
}

TEST_F(Intents, TheLoggedEventsComeBackWithTheirScopesAndSequenceNumbers) {
  // What the batch logs under the global scope is for the other stores to
  // absorb, so the call gives back every event as the log holds it.
  auto queued = queue(std::nullopt, ObjectId("obj_c"),
                      {Op::MoveComponentTemplateGlobal{.id = ObjectId("obj_gauge"), .label = "Gauge",
                                                       .template_ = ComponentTemplateContent{.name = "gauge"},
                                                       .version = 1},
                       Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = Geometry{.x = 5, .width = 10, .height = 10}}},
                      BatchId("bch_wide"));
  ASSERT_TRUE(queued) << queued.error().message();
  // Built in the same form as the query below, "seq project kind" with one event to a line, so a
  // single string comparison covers numbers, scopes, kinds and order.
  std::string seen;
  for (const WorkspaceEvent& event : queued->events) {
    seen += std::to_string(event.seq) + " " + event.project.text() + " " +
            (std::holds_alternative<payload::IntentQueued>(event.payload) ? "intent_queued" : "op") + "\n";
  }
  EXPECT_EQ(seen, sqlite3(dir_.db(), "SELECT seq || ' ' || project || ' ' || json_extract(payload, '$.kind') FROM events "
                                     "WHERE payload LIKE '%bch_wide%' ORDER BY seq;"));
  // Two operations and the intent. The template move stands first in the batch, so the front event
  // is the one under the global scope.
  ASSERT_EQ(queued->events.size(), 3u);
  EXPECT_EQ(queued->events.front().project, global_project());
  EXPECT_EQ(queued->events.front().actor, kPerson);
}

TEST_F(Intents, TheBindingMustBeLiveAndOnTheCanvas) {
  // The dump is the whole database as SQL text; finding it unchanged at the end shows that the
  // refused calls wrote nothing.
  const std::string file = sqlite3(dir_.db(), ".dump");
  struct Case {
    const char* name;
    BindingId binding;
    ObjectId canvas;
    std::string error;
  };
  // The second case names a canvas the fixture never made, yet the refusal is about the binding:
  // bnd_1 is live but belongs to obj_c.
  const std::vector<Case> cases = {
      {"not live", BindingId("bnd_gone"), ObjectId("obj_c"),
       "binding invariant violated: intent names binding bnd_gone, which is not live"},
      {"another canvas", BindingId("bnd_1"), ObjectId("obj_other"),
       "binding invariant violated: intent spoken in obj_other names binding bnd_1, which is obj_c's"},
  };
  for (const Case& test : cases) {
    auto refused = queue(test.binding, test.canvas);
    ASSERT_FALSE(refused) << test.name;
    EXPECT_EQ(refused.error().message(), test.error) << test.name;
  }
  EXPECT_EQ(sqlite3(dir_.db(), ".dump"), file);
}

TEST_F(Intents, ClaimsReleasesAndAcknowledgements) {
  ASSERT_TRUE(queue(BindingId("bnd_1"), ObjectId("obj_c")));
  ASSERT_TRUE(queue(std::nullopt, ObjectId("obj_c")));  // without a binding: never claimed here
  // The outer result says whether the call worked, the inner optional whether there was anything
  // to claim. A person gets nothing, and so does an agent of the same runtime in another session:
  // the session counts, not the runtime.
  EXPECT_EQ(*store().claim_intents(kPerson), std::nullopt);
  EXPECT_EQ(*store().claim_intents(Actor::agent(SessionId("ses_other"), RuntimeId("claude"))), std::nullopt);

  auto claimed = store().claim_intents(kAgent);
  ASSERT_TRUE(claimed && *claimed);
  // Two intents are pending, but the one queued without a binding is left out.
  ASSERT_EQ((*claimed)->intents.size(), 1u);
  EXPECT_EQ((*claimed)->intents[0].status, IntentStatus::claimed);
  EXPECT_FALSE((*claimed)->rendered.empty());
  EXPECT_EQ(*store().claim_intents(kAgent), std::nullopt);  // nothing pending for it any more

  // Giving the claim back makes its intent pending again. Without this step the next claim would
  // come back empty, as the one just above did.
  auto released = store().release_claim(kAgent, (*claimed)->claim);
  ASSERT_TRUE(released);
  ASSERT_EQ(released->size(), 1u);
  EXPECT_EQ((*released)[0].status, IntentStatus::pending);

  auto second = store().claim_intents(kAgent);
  ASSERT_TRUE(second && *second);
  auto acknowledged = store().ack_claim(kAgent, (*second)->claim);
  ASSERT_TRUE(acknowledged);
  ASSERT_EQ(acknowledged->size(), 1u);
  EXPECT_EQ((*acknowledged)[0].status, IntentStatus::delivered);
  EXPECT_TRUE((*acknowledged)[0].delivered_at.has_value());

  // Acknowledging a claim the store does not know is no error: the answer is an empty list and the
  // database stays as it was.
  const std::string file = sqlite3(dir_.db(), ".dump");
  EXPECT_TRUE(store().ack_claim(kAgent, ClaimId("clm_unknown"))->empty());
  EXPECT_EQ(sqlite3(dir_.db(), ".dump"), file);
}

// An agent that took only part of what it claimed (an answer it consumed
// itself): the rest is pending again, for the session's next turn, and a
// reopened store reads the same.
TEST_F(Intents, AcknowledgingPartOfAClaimLeavesTheRestPending) {
  // Kept in the order of queuing, so that position i in the status lists below is the i-th intent
  // queued.
  std::vector<IntentId> ids;
  for (int i = 0; i < 3; ++i) {
    auto queued = queue(BindingId("bnd_1"), ObjectId("obj_c"));
    ASSERT_TRUE(queued);
    ids.push_back(queued->intent.id);
  }
  // Reads the status through the state without a null check, so each id must still be known there;
  // delivered intents are, as the later calls show.
  const auto statuses = [&](const Store& of) {
    std::vector<IntentStatus> out;
    for (const IntentId& id : ids) out.push_back(of.state().intent(id)->status);
    return out;
  };
  using enum IntentStatus;

  auto first = store().claim_intents(kAgent);
  ASSERT_TRUE(first && *first);
  ASSERT_EQ((*first)->intents.size(), 3u);
  // Only ids[1] is delivered. An id that is not part of the claim is passed over and does not make
  // the call fail.
  auto acknowledged = store().ack_claim(kAgent, (*first)->claim,
                                        std::vector<IntentId>{ids[1], IntentId("int_not_claimed")});
  ASSERT_TRUE(acknowledged) << acknowledged.error().message();
  ASSERT_EQ(acknowledged->size(), 3u);  // every intent of the claim, as it stands now
  EXPECT_EQ(statuses(store()), (std::vector<IntentStatus>{pending, delivered, pending}));
  EXPECT_TRUE(store().state().intent(ids[1])->delivered_at.has_value());
  // The claim ends as a whole even when only part of it was taken; the rest needs a new claim.
  EXPECT_TRUE(store().state().claims.empty());

  // Closes the first store before the directory is opened again, so the statuses checked next come
  // from what was written to disk.
  store_.reset();
  auto reopened = Store::open(dir_.path(), kProject, std::nullopt);
  ASSERT_TRUE(reopened);
  store_.emplace(std::move(*reopened));
  EXPECT_EQ(statuses(store()), (std::vector<IntentStatus>{pending, delivered, pending}));

  // The rest is handed over at the next claim; taking none of it gives it
  // all back, and taking all of it is a plain acknowledgement.
  auto next = store().claim_intents(kAgent);
  ASSERT_TRUE(next && *next);
  // The two left over are ids[0] and ids[2].
  ASSERT_EQ((*next)->intents.size(), 2u);
  // An empty list is not the same as leaving the argument out: here nothing is delivered, while
  // the calls without a list deliver the whole claim.
  ASSERT_TRUE(store().ack_claim(kAgent, (*next)->claim, std::vector<IntentId>{}));
  EXPECT_EQ(statuses(store()), (std::vector<IntentStatus>{pending, delivered, pending}));
  auto last = store().claim_intents(kAgent);
  ASSERT_TRUE(last && *last);
  // The ids are given in reverse order, which makes no difference to the outcome.
  ASSERT_TRUE(store().ack_claim(kAgent, (*last)->claim, std::vector<IntentId>{ids[2], ids[0]}));
  EXPECT_EQ(statuses(store()), (std::vector<IntentStatus>{delivered, delivered, delivered}));
}

TEST_F(Intents, AgentEventsTranscriptsAndAnswers) {
  EXPECT_FALSE(*store().has_recorded_turns(kSession));
  auto started = store().record_agent_event(kSession, "claude", AgentEventKind::SessionStarted{.runtime = RuntimeId("claude")},
                                            BatchId("bch_ev"), Timestamp("2026-01-01T00:00:00.000Z"));
  ASSERT_TRUE(started && *started);
  EXPECT_TRUE((*started)->connected);
  EXPECT_EQ((*started)->started_at, Timestamp("2026-01-01T00:00:00.000Z"));
  // The batch id was used by the session's start, so a different kind of event under it is refused
  // as well.
  auto twice = store().record_agent_event(kSession, "claude", AgentEventKind::TurnStarted{}, BatchId("bch_ev"), {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "batch bch_ev is already recorded");
  ASSERT_TRUE(store().record_agent_event(kSession, "claude", AgentEventKind::TurnEnded{}, {}, {}));
  EXPECT_TRUE(*store().has_recorded_turns(kSession));
  // Reporting on a session that was never started succeeds but has no session to give back.
  EXPECT_EQ(*store().record_agent_event(SessionId("ses_new"), "codex", AgentEventKind::TurnEnded{}, {}, {}),
            std::nullopt);

  const TranscriptLink link{.session = kSession, .runtime = RuntimeId("claude"), .path = "/t", .hash = "h"};
  // True when the link is new, false when the identical link is already there, so repeating the
  // call does no harm.
  EXPECT_TRUE(*store().link_transcript(link));
  EXPECT_FALSE(*store().link_transcript(link));

  // An object that is not a question gives no answer at all, whereas a question nobody has
  // answered, checked at the end, gives a value with answered set to false.
  EXPECT_EQ(store().question_answer(ObjectId("obj_a")), std::nullopt);
  ASSERT_TRUE(store().apply_batch(kPerson, {Op::CreateObject{.id = ObjectId("obj_q"), .label = "q",
                                                              .content = QuestionContent{.prompt = "why?"},
                                                              .placement = PlacementRequest{
                                                                  .id = PlacementId("plc_q"), .container = ObjectId("obj_c"),
                                                                  .geometry = Geometry{.width = 10, .height = 10}}}},
                                  std::nullopt, std::nullopt));
  EXPECT_EQ(store().question_answer(ObjectId("obj_q")), (AgentAskAnswer{.object = ObjectId("obj_q"), .answered = false}));
}

}  // namespace intents_test
}  // namespace corvane::core
