// Applying logged events: agent sessions, the life of intents and claims,
// transcript links, and replaying one log into equal states.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apply_fixture.hpp"

namespace corvane::reducer::apply_testing {
namespace {

namespace ops = protocol::ops;
namespace agent_event = protocol::agent_event;
using protocol::ClaimId;
using protocol::EventPayload;
using protocol::HumanIntent;
using protocol::IntentId;
using protocol::IntentStatus;
using protocol::SessionId;
using protocol::SessionInfo;
using protocol::WorkspaceEvent;

// One number serves as both sequence number and time, so event(..., 7) is the seventh entry,
// logged at second(7). The helpers below build on this one and differ in the payload and in who
// speaks.
WorkspaceEvent event(EventPayload payload, Actor actor, int at) {
  return WorkspaceEvent{.seq = at, .project = kProject, .actor = std::move(actor), .at = second(at), .payload = std::move(payload)};
}
// The kind says what happened but not to which session; the reducer takes that from the actor, so
// agent("ses_a") is what ties the event to the record of ses_a.
WorkspaceEvent agent_says(protocol::AgentEventKind kind, Actor actor, int at) {
  return event(protocol::payload::Agent{.event = std::move(kind)}, std::move(actor), at);
}
// Label and origin are optional because a repeated start with neither must clear both in the
// record. The runtime is the same one the fixture's agent() carries.
agent_event::SessionStarted started(std::optional<std::string> label, std::optional<std::string> origin = {}) {
  return {.runtime = protocol::RuntimeId("claude"), .origin = std::move(origin), .label = std::move(label),
          .capabilities = protocol::Capabilities::none()};
}

// Gives null when the session has no record. The tests look the record up again after applying
// more events instead of relying on an earlier pointer staying valid.
const SessionInfo* session(const Scene& scene, const char* id) { return scene.state.sessions.find(SessionId(id)); }

// Follows one session through start, turn, end and a second start. Each event gets its own second,
// so the checks can tell started_at, which stays at 1, from last_seen_at, which moves with the
// events.
TEST(ApplyAgentEvents, SessionRecords) {
  Scene scene;
  scene.state.apply(agent_says(started("first", "terminal"), agent("ses_a"), 1));
  const SessionInfo* info = session(scene, "ses_a");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->runtime, protocol::RuntimeId("claude"));
  EXPECT_EQ(info->label, "first");
  EXPECT_EQ(info->origin, "terminal");
  EXPECT_TRUE(info->connected);
  EXPECT_FALSE(info->in_turn);
  EXPECT_EQ(info->started_at, second(1));
  EXPECT_EQ(info->last_seen_at, second(1));
  EXPECT_EQ(info->capabilities, protocol::Capabilities::none());

  // The session ends with its turn still open and no TurnEnded in between, so ending the session
  // has to clear in_turn by itself.
  scene.state.apply(agent_says(agent_event::TurnStarted{}, agent("ses_a"), 2));
  scene.state.apply(agent_says(agent_event::SessionEnded{}, agent("ses_a"), 3));
  info = session(scene, "ses_a");
  EXPECT_FALSE(info->connected);
  EXPECT_FALSE(info->in_turn);
  EXPECT_EQ(info->last_seen_at, second(3));

  // The record outlives the end of the session, so a turn can still be opened on it. This turn at
  // 4 is what the check after the second start finds still open at 5.
  scene.state.apply(agent_says(agent_event::TurnStarted{}, agent("ses_a"), 4));
  // Started again while in a turn: first seen and in-turn stay, the label
  // goes with the event (none clears it).
  scene.state.apply(agent_says(started(std::nullopt), agent("ses_a"), 5));
  info = session(scene, "ses_a");
  EXPECT_EQ(info->started_at, second(1));
  EXPECT_TRUE(info->in_turn);
  EXPECT_TRUE(info->connected);
  EXPECT_EQ(info->label, std::nullopt);
  EXPECT_EQ(info->origin, std::nullopt);
  EXPECT_EQ(info->last_seen_at, second(5));

  // A plain turn end, this time with the session still connected, closes the turn and also counts
  // as a sighting.
  scene.state.apply(agent_says(agent_event::TurnEnded{}, agent("ses_a"), 6));
  EXPECT_FALSE(session(scene, "ses_a")->in_turn);
  EXPECT_EQ(session(scene, "ses_a")->last_seen_at, second(6));
}

// The session is named by the actor, so a start spoken by a person or the system has no session to
// record. Comparing the whole state also shows that nothing else, such as the activity, has moved.
TEST(ApplyAgentEvents, OnlyAnAgentSpeaksForASession) {
  for (const Actor& actor : {person(), system_actor()}) {
    Scene scene;
    const WorkspaceState before = scene.state;
    EXPECT_EQ(scene.state.apply(agent_says(started("x"), actor, 1)), WorkspaceDelta{});
    EXPECT_EQ(scene.state, before);
  }
}

// Of the agent events, a start is what opens a record. An end or a turn start from a session
// without one must not make a half-filled record, which would lack the runtime and capabilities
// that a start brings.
TEST(ApplyAgentEvents, EventsOfUnknownSessionsChangeNoRecord) {
  Scene scene;
  for (const protocol::AgentEventKind& kind :
       {protocol::AgentEventKind(agent_event::SessionEnded{}), protocol::AgentEventKind(agent_event::TurnStarted{})}) {
    scene.state.apply(agent_says(kind, agent("ses_new"), 1));
  }
  EXPECT_TRUE(scene.state.sessions.empty());
}

// Arrivals are cleared for the whole workspace, not per session: the canvas came from ses_a, while
// the turn that ends belongs to a session without a record. The empty delta shows that the
// clearing is not reported to whoever reads deltas.
TEST(ApplyAgentEvents, AnyTurnEndClearsArrivals) {
  Scene scene;
  scene.run(canvas("obj_c", "plc_c", "obj_root"), agent("ses_a"));
  // Without this the later check for empty arrivals would also pass if the canvas had never been
  // counted as an arrival.
  ASSERT_TRUE(scene.arrived("plc_c"));
  WorkspaceDelta delta = scene.state.apply(agent_says(agent_event::TurnEnded{}, agent("ses_unknown"), 10));
  EXPECT_TRUE(scene.state.arrivals.empty());
  EXPECT_TRUE(scene.state.sessions.empty());
  EXPECT_EQ(delta, WorkspaceDelta{});
}

// Builds equal intents for equal ids, with a fixed creation time, so a test can compare a stored
// intent with a freshly built one. The status is left at its default, which the tests expect to
// read as pending.
HumanIntent intent(std::string id) {
  HumanIntent made;
  made.id = IntentId(std::move(id));
  made.project = kProject;
  made.canvas = kRoot;
  made.payload = protocol::AskPayload{.text = "go"};
  made.created_at = second(0);
  return made;
}
WorkspaceEvent queued(std::string id, int at) {
  return event(protocol::payload::IntentQueued{.intent = intent(std::move(id))}, person(), at);
}
// The ids are taken as given and need not belong to queued intents; a test below relies on
// claiming a missing one.
WorkspaceEvent claimed(std::string claim, std::vector<std::string> ids, int at) {
  protocol::payload::IntentClaimed payload{.claim = ClaimId(std::move(claim))};
  for (auto& id : ids) payload.intents.emplace_back(id);
  return event(payload, agent(), at);
}
// Delivery and release name only the claim. Which intents they affect comes from the list the
// state kept when the claim was applied, so a claim has to be applied first to have an effect.
WorkspaceEvent delivered(std::string claim, int at) {
  return event(protocol::payload::IntentDelivered{.claim = ClaimId(std::move(claim))}, agent(), at);
}
WorkspaceEvent released(std::string claim, int at) {
  return event(protocol::payload::IntentReleased{.claim = ClaimId(std::move(claim))}, agent(), at);
}

// Dereferences the lookup, so the intent must be in the state. For an id that may be missing,
// check the pointer from intent() instead.
IntentStatus status(const Scene& scene, const char* id) { return scene.state.intent(IntentId(id))->status; }

// The scenery is built by the system and leaves no pending edits, so the single one counted here
// comes from the relation the person drew. Queuing empties the list whatever the intent itself
// carries.
TEST(ApplyIntentEvents, QueuingHandsOverThePendingEdits) {
  Scene scene;
  scene.build({canvas("obj_c", "plc_c", "obj_root"), card("obj_a", "plc_a", "obj_c")});
  scene.run(relate("obj_r", "obj_a", "obj_c"), person());
  ASSERT_EQ(scene.state.pending_edits.size(), 1u);
  WorkspaceDelta delta = scene.state.apply(queued("int_1", 20));
  EXPECT_TRUE(scene.state.pending_edits.empty()) << "even though the intent's own edits are empty";
  ASSERT_EQ(scene.state.intents.size(), 1u);
  EXPECT_EQ(scene.state.intents[0], intent("int_1")) << "appended as logged";
  EXPECT_EQ(delta, WorkspaceDelta{});
}

// Two intents are queued and one is claimed, so int_2 shows that a claim touches only the intents
// it lists.
TEST(ApplyIntentEvents, ClaimThenDeliver) {
  Scene scene;
  scene.state.apply(queued("int_1", 1));
  scene.state.apply(queued("int_2", 2));
  scene.state.apply(claimed("clm_1", {"int_1", "int_missing"}, 3));
  EXPECT_EQ(status(scene, "int_1"), IntentStatus::claimed);
  EXPECT_EQ(status(scene, "int_2"), IntentStatus::pending);
  ASSERT_NE(scene.state.claims.find(ClaimId("clm_1")), nullptr);
  EXPECT_EQ(texts(*scene.state.claims.find(ClaimId("clm_1"))), (Strings{"int_1", "int_missing"}))
      << "a missing intent is claimed all the same";

  // Delivery goes through the claim's list, stamps the event's time on the intent it finds, passes
  // over int_missing without creating it, and then drops the claim.
  scene.state.apply(delivered("clm_1", 4));
  EXPECT_EQ(status(scene, "int_1"), IntentStatus::delivered);
  EXPECT_EQ(scene.state.intent(IntentId("int_1"))->delivered_at, second(4));
  EXPECT_EQ(scene.state.intent(IntentId("int_missing")), nullptr);
  EXPECT_TRUE(scene.state.claims.empty());

  // Since delivery removed clm_1, a late release finds no list to work from and cannot put int_1
  // back to pending.
  const WorkspaceState after_delivery = scene.state;
  scene.state.apply(released("clm_1", 5));
  scene.state.apply(delivered("clm_unknown", 6));
  EXPECT_EQ(scene.state, after_delivery) << "a closed or unknown claim changes nothing";
}

// Here int_1 sits in two claims. Delivering clm_3 marks it delivered; releasing clm_2 then walks
// both its ids but returns only int_2, because release looks at the status and not just at the
// list. Otherwise int_1 could be handed out a second time.
TEST(ApplyIntentEvents, ReleaseReturnsOnlyWhatIsStillClaimed) {
  Scene scene;
  for (const char* id : {"int_1", "int_2"}) scene.state.apply(queued(id, 1));
  scene.state.apply(claimed("clm_2", {"int_1", "int_2"}, 2));
  scene.state.apply(claimed("clm_3", {"int_1"}, 3));
  scene.state.apply(delivered("clm_3", 4));
  scene.state.apply(released("clm_2", 5));
  EXPECT_EQ(status(scene, "int_1"), IntentStatus::delivered) << "a delivered intent stays delivered";
  EXPECT_EQ(status(scene, "int_2"), IntentStatus::pending);
  EXPECT_TRUE(scene.state.claims.empty());
}

// The second list takes the place of the first and is not merged with it. int_2 was never queued,
// so the check is about the claim's list alone.
TEST(ApplyIntentEvents, AClaimUnderAnEarlierIdIsReplaced) {
  Scene scene;
  scene.state.apply(queued("int_1", 1));
  scene.state.apply(claimed("clm_1", {"int_1"}, 2));
  scene.state.apply(claimed("clm_1", {"int_2"}, 3));
  EXPECT_EQ(texts(*scene.state.claims.find(ClaimId("clm_1"))), Strings{"int_2"});
}

// Links are held by session. Both events name ses_a and differ only in path and time, so the path
// shows which of them was kept.
TEST(ApplyTranscriptEvents, TheFirstLinkStands) {
  Scene scene;
  auto linked = [](std::string path, int at) {
    return event(protocol::payload::TranscriptLinked{.link = {.session = SessionId("ses_a"),
                                                              .runtime = protocol::RuntimeId("claude"),
                                                              .path = std::move(path),
                                                              .hash = "abc"}},
                 agent(), at);
  };
  scene.state.apply(linked("/first.jsonl", 1));
  scene.state.apply(linked("/second.jsonl", 2));
  EXPECT_EQ(scene.state.transcripts.find(SessionId("ses_a"))->path, "/first.jsonl");
}

// The event is applied directly, so the scene's own clock stays at 0 and second(42) can only have
// come from the event. The agent as actor also makes the new placement an arrival.
TEST(ApplyOpEvents, AnOperationIsAppliedWithTheEventsActorAndTime) {
  Scene scene;
  WorkspaceDelta delta =
      scene.state.apply(event(protocol::payload::Op{.op = canvas("obj_c", "plc_c", "obj_root"),
                                                    .batch = protocol::BatchId("bch_1")},
                              agent("ses_a"), 42));
  EXPECT_EQ(object_ids(delta.objects), Strings{"obj_c"});
  EXPECT_EQ(scene.object("obj_c")->provenance.actor, agent("ses_a"));
  EXPECT_EQ(scene.object("obj_c")->updated_at, second(42));
  EXPECT_TRUE(scene.arrived("plc_c"));
}

// A log touching every kind of event and most families of operations.
std::vector<WorkspaceEvent> a_day_of_work() {
  // Builds the same 24 events on each call. Their order matters: later entries rely on objects,
  // claims and removals made by earlier ones, and the copy test below splits the list by position.
  std::vector<WorkspaceEvent> log;
  int t = 0;
  // Both helpers advance the shared counter, so times rise by one second through the log however
  // the two kinds are mixed.
  auto op = [&](WorkspaceOp o, Actor actor = person()) {
    log.push_back(event(protocol::payload::Op{.op = std::move(o)}, std::move(actor), ++t));
  };
  // Overwrites the time the event was built with, which is why the calls below pass 0.
  auto other = [&](WorkspaceEvent e) {
    e.at = second(++t);
    log.push_back(std::move(e));
  };
  other(agent_says(started("helper", "terminal"), agent("ses_a"), 0));
  other(agent_says(agent_event::TurnStarted{}, agent("ses_a"), 0));
  op(canvas("obj_c", "plc_c", "obj_root"), agent("ses_a"));
  op(card("obj_a", "plc_a", "obj_c", true), agent("ses_a"));
  op(card("obj_b", "plc_b", "obj_c"), agent("ses_a"));
  // The inner canvas and its card are set up for later: the canvas's appearance is ended and it is
  // then placed again under another placement id, which should bring plc_x back.
  op(canvas("obj_n", "plc_n", "obj_c"), agent("ses_a"));
  op(card("obj_x", "plc_x", "obj_n"), agent("ses_a"));
  op(relate("obj_r", "obj_a", "obj_b"));
  op(group("obj_g", {"plc_a", "plc_b"}));
  op(ops::MoveSeat{.placement = PlacementId("plc_b"), .before = PlacementId("plc_a")});
  op(ops::BindAgent{.id = protocol::BindingId("bnd_1"), .canvas = ObjectId("obj_c"), .session = SessionId("ses_a")},
     system_actor());
  other(agent_says(agent_event::TurnEnded{}, agent("ses_a"), 0));
  op(create("obj_note", protocol::AnnotationContent{.target = ObjectId("obj_b"), .text = "hm"}));
  other(queued("int_1", 0));
  other(claimed("clm_1", {"int_1"}, 0));
  op(ops::DeliverAnnotation{.id = ObjectId("obj_note")}, system_actor());
  other(delivered("clm_1", 0));
  op(ops::EndCanvasAppearance{.id = ObjectId("obj_n")});
  op(ops::RemovePlacement{.id = PlacementId("plc_a")});
  op(ops::PlugMachine{.machine = protocol::MachineId("mch_1"), .name = "laptop", .folder = "/w"}, system_actor());
  op(ops::SetProjectName{.name = "Day"});
  // Has to follow the end of the canvas's appearance above, since it is this new placement that
  // restores the nested card.
  op(place("plc_n2", "obj_n", "obj_c"));
  // Comes after the relation, group, seat move and annotation that refer to obj_b, so the deletion
  // meets an object that others point to.
  op(ops::DeleteObject{.id = ObjectId("obj_b")});
  other(event(protocol::payload::TranscriptLinked{.link = {.session = SessionId("ses_a"), .path = "/t"}}, agent(),
              0));
  return log;
}

TEST(Replay, TheSameLogGivesEqualStates) {
  const std::vector<WorkspaceEvent> log = a_day_of_work();
  WorkspaceState first = WorkspaceState::empty(kProject, kRoot);
  WorkspaceState second_run = WorkspaceState::empty(kProject, kRoot);
  std::vector<WorkspaceDelta> first_deltas;
  // Deltas are kept from the first run and compared event by event in the second, so a difference
  // is reported at the index where it first appears and not only in the final state.
  for (const WorkspaceEvent& e : log) first_deltas.push_back(first.apply(e));
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(second_run.apply(log[i]), first_deltas[i]) << "event " << i;
  }
  EXPECT_EQ(first, second_run);
  EXPECT_EQ(first.snapshot(), second_run.snapshot());
  EXPECT_EQ(first.floor_at(99), second_run.floor_at(99));
  EXPECT_TRUE(first.placements.consistent());

  // The log did something worth comparing.
  EXPECT_EQ(first.objects.find(ObjectId("obj_b")), nullptr);
  // These checks guard against an empty success: two states would also be equal if apply did
  // nothing at all.
  EXPECT_NE(first.placements.get(PlacementId("plc_x")), nullptr) << "the nested card came back";
  EXPECT_EQ(first.intents[0].status, IntentStatus::delivered);
  EXPECT_EQ(first.recorded_name, "Day");
}

TEST(Replay, ApplyingToACopyLeavesTheOriginal) {
  const std::vector<WorkspaceEvent> log = a_day_of_work();
  WorkspaceState original = WorkspaceState::empty(kProject, kRoot);
  // Applies the first 19 of the 24 events and leaves the last five for the copy. Writing i + 5 <
  // size avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 5 < log.size(); ++i) original.apply(log[i]);
  const WorkspaceState kept = original;
  const protocol::WorkspaceSnapshot kept_snapshot = original.snapshot();
  WorkspaceState staged = original;
  // The last five plug a machine, name the project, place the inner canvas again, delete obj_b and
  // link a transcript. They change several parts of the state, each of which must be separate from
  // the original's.
  for (std::size_t i = log.size() - 5; i < log.size(); ++i) staged.apply(log[i]);
  EXPECT_NE(staged, original);
  // kept is a copy just as staged is, so the snapshot taken before staging is compared too, as a
  // second view of the original.
  EXPECT_EQ(original, kept);
  EXPECT_EQ(original.snapshot(), kept_snapshot);
}

}  // namespace
}  // namespace corvane::reducer::apply_testing
