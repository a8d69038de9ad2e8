// Applying batches through the store: recorded ids, the skip table, refused
// batches that leave everything as it was (the file included), events and
// inverses, carried batches, absorbed events, compensation filtering, and a
// removing batch checked near what it reached against the whole sweep.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/core/store.hpp"
#include "scribe.hpp"
#include "support.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using namespace protocol;
using Op = WorkspaceOp;
using Ops = std::vector<WorkspaceOp>;
using testing::ScratchDir;
using testing::sqlite3;

const ProjectId kProject("prj_main");
const Actor kPerson = Actor::human("web");
// The kind of actor matters: in these tests a person's batches can be undone, while an agent's
// leave the undo stack alone.
const Actor kAgent = Actor::agent(SessionId("ses_1"), RuntimeId("claude"));

// Called a second time on the same directory it stands for a restart, because everything the new
// store knows then comes from the file.
Store opened(const fs::path& dir) {
  auto store = Store::open(dir, kProject, std::nullopt);
  EXPECT_TRUE(store) << store.error().message();
  return std::move(*store);
}

// Only x varies, so one number tells the geometries in these tests apart.
Geometry at(double x) { return Geometry{.x = x, .y = 10, .width = 100, .height = 50}; }

// A canvas with two cards, in one batch.
Ops scene() {
  // The canvas stands first because both cards name it as their container. Later tests count on
  // the cards' places, plc_a at 0 and plc_b at 200, and on plc_a being seated before plc_b.
  return {
      Op::CreateObject{.id = ObjectId("obj_canvas"), .label = "Canvas", .content = CanvasContent{},
                       .placement = PlacementRequest{.id = PlacementId("plc_canvas")}},
      Op::CreateObject{.id = ObjectId("obj_a"), .label = "a", .content = TextContent{.text = "a"},
                       .placement = PlacementRequest{.id = PlacementId("plc_a"), .container = ObjectId("obj_canvas"),
                                                     .geometry = at(0)}},
      Op::CreateObject{.id = ObjectId("obj_b"), .label = "b", .content = TextContent{.text = "b"},
                       .placement = PlacementRequest{.id = PlacementId("plc_b"), .container = ObjectId("obj_canvas"),
                                                     .geometry = at(200)}},
  };
}

// The database as SQL text. Equal dumps before and after a call show that the call logged nothing.
std::string dump(const fs::path& dir) {
  return sqlite3(dir / "workspace.db", ".dump");
}

// The state, the batch memory and both ledger stacks as one text, in the form a checkpoint has.
// The seq is fixed at 0 so that two texts differ only by content.
std::string whole(const Store& store) {
  auto [undo, redo] = store.ledger().stacks();
  return json::to_text(CheckpointPayload{.state = reducer::StateCheckpoint::of(store.state(), 0),
                                         .batches = store.batches().in_order(),
                                         .undo = std::move(undo),
                                         .redo = std::move(redo)});
}

// Each test begins with scene() applied by a person as bch_scene, so the undo stack already holds
// that one batch.
class Applying : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.emplace(opened(dir_.path()));
    auto made = store_->apply_batch(kPerson, scene(), std::nullopt, BatchId("bch_scene"));
    // A fatal failure here keeps the test body from running on a store without its scene.
    ASSERT_TRUE(made) << made.error().message();
  }
  Store& store() { return *store_; }

  ScratchDir dir_;
  // Optional so that a test can close the store with reset() and open the same directory again.
  // Declared after dir_, it is destroyed first, while the directory still exists.
  std::optional<Store> store_;
};

// Follows one batch into each place that should know of it: the events, the inverse, the delta,
// the batch memory, the undo stack, the folded seq and the file.
TEST_F(Applying, ABatchIsLoggedInOrderAndRecorded) {
  auto moved = store().apply_batch(kPerson,
                                   {Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(50)},
                                    Op::MoveProject{.project = kProject}, Op::MovePlacement{.id = PlacementId("plc_b"), .geometry = at(70)}},
                                   std::nullopt, BatchId("bch_move"));
  ASSERT_TRUE(moved) << moved.error().message();
  // The project already stands last: its move changes nothing and is skipped.
  ASSERT_EQ(moved->events.size(), 2u);
  EXPECT_LT(moved->events[0].seq, moved->events[1].seq);
  // Two events may bear the same time, so times may be equal where the seqs must rise.
  EXPECT_LE(moved->events[0].at, moved->events[1].at);
  EXPECT_EQ(moved->batch, BatchId("bch_move"));
  // The inverse runs backwards: the last operation is taken back first, plc_b to 200 and then
  // plc_a to 0, the places scene() gave them.
  EXPECT_EQ(moved->inverse, (Ops{Op::MovePlacement{.id = PlacementId("plc_b"), .geometry = at(200)},
                                 Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(0)}}));
  EXPECT_EQ(moved->delta.placements.size(), 2u);
  EXPECT_TRUE(store().batches().contains(BatchId("bch_move")));
  EXPECT_EQ(store().ledger().undo().back().batch, BatchId("bch_move"));
  EXPECT_EQ(store().folded(), moved->events.back().seq);
  // Asks the file itself: two rows bear the id, because the skipped project move left none.
  EXPECT_EQ(sqlite3(dir_.db(), "SELECT count(*) FROM events WHERE payload LIKE '%bch_move%';"), "2\n");

  // An agent's batch is logged and applied but gives nothing to undo.
  ASSERT_TRUE(store().apply_batch(kAgent, {Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(90)}},
                                  std::nullopt, std::nullopt));
  EXPECT_EQ(store().ledger().undo().back().batch, BatchId("bch_move"));
}

TEST_F(Applying, DuplicateIdsAreRefusedOnlyOnceSomethingWasLogged) {
  const Ops move{Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(5)}};
  ASSERT_TRUE(store().apply_batch(kPerson, move, std::nullopt, BatchId("bch_twice")));
  const std::string before = dump(dir_.path());
  // Refused with the sentence, even when the batch is invalid besides.
  for (const Ops& ops : {move, Ops{Op::DeleteObject{.id = ObjectId("obj_none")}}}) {
    auto again = store().apply_batch(kPerson, ops, std::nullopt, BatchId("bch_twice"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), StoreError(StoreError::AlreadyApplied{BatchId("bch_twice")}));
    EXPECT_EQ(again.error().message(), "batch bch_twice is already recorded");
  }
  EXPECT_EQ(dump(dir_.path()), before);

  // A batch that changes nothing logs nothing, and its id stays free.
  auto idle = store().apply_batch(kPerson, move, std::nullopt, BatchId("bch_idle"));
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->events.empty());
  EXPECT_FALSE(store().batches().contains(BatchId("bch_idle")));
  // Moving to 6 is a real change, so now the id is used up. The loop after reopening counts on
  // finding it taken.
  ASSERT_TRUE(store().apply_batch(kPerson, {Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(6)}},
                                  std::nullopt, BatchId("bch_idle")));

  // Reopening rebuilds the memory from the log.
  store_.reset();
  Store reopened = opened(dir_.path());
  for (const char* id : {"bch_scene", "bch_twice", "bch_idle"}) {
    auto refused = reopened.apply_batch(kPerson, move, std::nullopt, BatchId(id));
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().message(), std::string("batch ") + id + " is already recorded");
  }
}

// A refusal is held against three views: the file, the store's content in memory and the folded
// seq. One of them alone could miss a half-applied batch.
TEST_F(Applying, ARefusedBatchLeavesEverythingAsItWas) {
  // Taken once, before the loop, so that each case is compared with the same picture and no change
  // can creep in between cases.
  const std::string file = dump(dir_.path());
  const std::string memory = whole(store());
  const std::int64_t folded = store().folded();
  struct Case {
    const char* name;
    Ops ops;
    std::string error;
  };
  // In the first case a valid move stands before the failing delete, so the test shows that the
  // move does not stay behind. The other two fail on their only operation.
  const std::vector<Case> cases = {
      {"the second operation is invalid",
       {Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(1)}, Op::DeleteObject{.id = ObjectId("obj_none")}},
       "no such object: obj_none"},
      {"an unknown project moves", {Op::MoveProject{.project = ProjectId("prj_nowhere")}},
       "this host does not serve project prj_nowhere"},
      {"before names an unknown project", {Op::MoveProject{.project = kProject, .before = ProjectId("prj_gone")}},
       "this host does not serve project prj_gone"},
  };
  for (const Case& test : cases) {
    auto refused = store().apply_batch(kPerson, test.ops, std::nullopt, BatchId("bch_refused"));
    ASSERT_FALSE(refused) << test.name;
    EXPECT_EQ(refused.error().message(), test.error) << test.name;
    EXPECT_EQ(dump(dir_.path()), file) << test.name;
    EXPECT_EQ(whole(store()), memory) << test.name;
    EXPECT_EQ(store().folded(), folded) << test.name;
  }
  // The id of a refused batch stays free.
  EXPECT_TRUE(store().apply_batch(kPerson, {Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(1)}},
                                  std::nullopt, BatchId("bch_refused")));
}

TEST_F(Applying, OperationsThatChangeNothingAreSkipped) {
  struct Case {
    const char* name;
    Ops ops;
    // How many events the batch should give. At 0 the undo stack must not grow either.
    std::size_t logged;
  };
  // The cases share one store and their order matters: the fifth logs the dismissal of r, which
  // the last then finds already made. In the fifth itself the second dismissal sees the first, so
  // one event is logged instead of two.
  const std::vector<Case> cases = {
      {"a move to the same geometry", {Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(0)}}, 0},
      {"a seat where it stands", {Op::MoveSeat{.placement = PlacementId("plc_a"), .before = PlacementId("plc_b")}}, 0},
      {"a seat already last", {Op::MoveSeat{.placement = PlacementId("plc_b")}}, 0},
      {"erasing a missing stroke", {Op::EraseStroke{.id = ObjectId("obj_none")}}, 0},
      {"a dismissal twice in one batch",
       {Op::DismissSuggestion{.repo = "r"}, Op::DismissSuggestion{.repo = "r"}}, 1},
      {"a dismissal already logged", {Op::DismissSuggestion{.repo = "r"}}, 0},
  };
  for (const Case& test : cases) {
    // Read anew for each case, so the check compares the stack just before and just after that one
    // batch.
    const std::size_t undo = store().ledger().undo().size();
    auto applied = store().apply_batch(kPerson, test.ops, std::nullopt, std::nullopt);
    ASSERT_TRUE(applied) << test.name << ": " << applied.error().message();
    EXPECT_EQ(applied->events.size(), test.logged) << test.name;
    if (test.logged == 0) {
      EXPECT_EQ(store().ledger().undo().size(), undo) << test.name;
    }
  }
  // A placement without geometry is never skipped as unchanged: it goes on
  // to validation.
  auto canvas = store().apply_batch(kPerson, {Op::MovePlacement{.id = PlacementId("plc_canvas"), .geometry = {}}},
                                    std::nullopt, std::nullopt);
  // A refusal passes, and so does a logged event. Only a success without events would mean that
  // the operation was skipped.
  EXPECT_FALSE(canvas && canvas->events.empty());
}

// Both moves are the same. Once the first has put prj_second before prj_main, the second finds
// nothing to change, so one event is expected. Judged by the order before the batch, both would
// have been logged.
TEST_F(Applying, ProjectMovesSeeTheOrderEarlierOnesMade) {
  // Opening a store registers its project, which is all that is wanted here: prj_second enters the
  // same file and the temporary store goes away at once.
  ASSERT_TRUE(Store::open(dir_.path(), ProjectId("prj_second"), std::nullopt));
  auto moved = store().apply_batch(kPerson,
                                   {Op::MoveProject{.project = ProjectId("prj_second"), .before = kProject},
                                    Op::MoveProject{.project = ProjectId("prj_second"), .before = kProject}},
                                   std::nullopt, std::nullopt);
  ASSERT_TRUE(moved) << moved.error().message();
  ASSERT_EQ(moved->events.size(), 1u);
  // A project move is logged under the global scope, as scope_of decides, although it was applied
  // through the store of prj_main.
  EXPECT_EQ(moved->events[0].project, ProjectId("prj_global"));
  // Logged under the global scope: no observation for the ledger.
  EXPECT_EQ(store().ledger().undo().back().batch, BatchId("bch_scene"));
  std::vector<ProjectId> order;
  const auto projects = store().log().projects();
  ASSERT_TRUE(projects);
  for (const RegisteredProject& p : *projects) order.push_back(p.id);
  // The new order is read back through the log, so the move reached the list of registered
  // projects and not only the event.
  EXPECT_EQ(order, (std::vector<ProjectId>{ProjectId("prj_second"), kProject}));
}

// Follows the rule in Store::still_here: once the state says the project has moved, an ordinary
// batch is refused with the place it went to, and a batch holding its own move back passes.
TEST_F(Applying, AProjectThatLeftRefusesBatchesUntilItComesBack) {
  ASSERT_TRUE(store().apply_batch(kPerson, {Op::MoveProjectOutOfHost{.project = kProject, .into = Place::Cloud{}}},
                                  std::nullopt, std::nullopt));
  auto refused = store().apply_batch(kPerson, {Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(3)}},
                                     std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "prj_main is not on this host any more; it is in the cloud");
  EXPECT_TRUE(store().apply_batch(kPerson, {Op::MoveProjectIntoHost{.project = kProject}}, std::nullopt, std::nullopt));
}

// take_batch has three answers, and each is met here: a result when the batch is taken, an empty
// optional when it was taken before, and an error when one of its operations is invalid.
TEST_F(Applying, CarriedBatches) {
  const Op move = Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(300)};
  // The first event carries a cause, the undo of bch_scene. The second carries neither a batch nor
  // a cause, so it belongs to bch_far only by travelling with it.
  CarriedBatch carried{
      .batch = BatchId("bch_far"),
      .events = {CarriedEvent{.at = Timestamp("2020-01-01T00:00:00.000Z"), .actor = kPerson,
                              .payload = EventPayload::Op{.op = move, .batch = BatchId("bch_far"),
                                                          .cause = CompensationCause::Undo{BatchId("bch_scene")}}},
                 CarriedEvent{.at = Timestamp("2020-01-01T00:00:01.000Z"), .actor = kPerson,
                              .payload = EventPayload::Op{.op = Op::DismissSuggestion{.repo = "far"}}}}};
  auto taken = store().take_batch(carried);
  ASSERT_TRUE(taken) << taken.error().message();
  ASSERT_TRUE(*taken);
  ASSERT_EQ((*taken)->events.size(), 2u);
  // Logged whole under this project, at the carried times.
  for (const WorkspaceEvent& event : (*taken)->events) EXPECT_EQ(event.project, kProject);
  EXPECT_EQ((*taken)->events[0].at, Timestamp("2020-01-01T00:00:00.000Z"));
  // Recorded by the cause it carries, as a replay of the log records it.
  EXPECT_TRUE(store().ledger().undo().empty());
  ASSERT_EQ(store().ledger().redo().size(), 1u);
  EXPECT_EQ(store().ledger().redo().back().batch, BatchId("bch_far"));
  // Taken once.
  const std::string file = dump(dir_.path());
  auto again = store().take_batch(carried);
  // A batch sent again is a success with nothing in it, not an error, and the unchanged dump shows
  // that nothing was logged twice.
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(dump(dir_.path()), file);

  // Agent and intent events are not validated; what names nothing of this
  // project is left out instead of reaching the log.
  CarriedBatch talk{
      .batch = BatchId("bch_talk"),
      .events = {CarriedEvent{.actor = kAgent, .payload = EventPayload::Agent{.event = AgentEventKind::TurnStarted{}}},
                 CarriedEvent{.actor = kAgent, .payload = EventPayload::IntentClaimed{
                                                   .claim = ClaimId("clm_far"), .intents = {IntentId("int_none")}}},
                 CarriedEvent{.actor = kAgent, .payload = EventPayload::IntentDelivered{.claim = ClaimId("clm_far")}},
                 CarriedEvent{.actor = kAgent, .payload = EventPayload::IntentReleased{.claim = ClaimId("clm_x")}}}};
  // Claims as they stand before the batch, to show that the events left out did not touch them
  // either.
  const std::string claims = json::to_text(reducer::StateCheckpoint::of(store().state(), 0).claims);
  auto spoken = store().take_batch(talk);
  ASSERT_TRUE(spoken) << spoken.error().message();
  ASSERT_TRUE(*spoken);
  // Only the started turn is left. int_none is no intent of this project, so the claim on it falls
  // away, the delivery names that same claim, and clm_x was not claimed here.
  EXPECT_EQ((*spoken)->events.size(), 1u);
  EXPECT_TRUE((*spoken)->inverse.empty());
  EXPECT_EQ(json::to_text(reducer::StateCheckpoint::of(store().state(), 0).claims), claims);

  // An invalid carried operation refuses the whole batch.
  auto invalid = store().take_batch(CarriedBatch{
      .batch = BatchId("bch_bad"),
      .events = {CarriedEvent{.actor = kPerson, .payload = EventPayload::Op{.op = Op::DeleteObject{ObjectId("obj_x")}}}}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "no such object: obj_x");
}

// A host that took carried batches holds what a reopened store holds: the
// same undo and redo stacks (the causes the batches carry decide), and the
// ids of batches whose events named none, so a page sent again after a
// restart is not taken twice.
TEST_F(Applying, CarriedBatchesLeaveWhatAReopenedStoreReads) {
  // batch is the id the event itself names, which is apart from the id of the CarriedBatch around
  // it. Leaving it out makes an event that names none.
  const auto op = [](Op what, std::optional<BatchId> batch, std::optional<CompensationCause> cause = std::nullopt,
                     Actor actor = kPerson) {
    return CarriedEvent{.at = Timestamp("2020-01-01T00:00:00.000Z"), .actor = std::move(actor),
                        .payload = EventPayload::Op{.op = std::move(what), .batch = std::move(batch),
                                                    .cause = std::move(cause)}};
  };
  const Op one = Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(300)};
  const Op two = Op::MovePlacement{.id = PlacementId("plc_b"), .geometry = at(400)};
  // Takes two back: 200 is where scene() put plc_b.
  const Op back = Op::MovePlacement{.id = PlacementId("plc_b"), .geometry = at(200)};
  // The order of the page matters: bch_undo names bch_two as its cause, so bch_two has to be taken
  // before it.
  const std::vector<CarriedBatch> page = {
      {.batch = BatchId("bch_one"), .events = {op(one, BatchId("bch_one"))}},
      {.batch = BatchId("bch_two"), .events = {op(two, BatchId("bch_two"))}},
      {.batch = BatchId("bch_undo"),
       .events = {op(back, BatchId("bch_undo"), CompensationCause::Undo{BatchId("bch_two")})}},
      // Events that name no batch travel under ids their sender made up.
      {.batch = BatchId("bch_seq_9"),
       .events = {CarriedEvent{.actor = kAgent, .payload = EventPayload::Agent{.event = AgentEventKind::TurnStarted{}}}}},
      {.batch = BatchId("bch_seq_10"),
       .events = {op(Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(500)}, std::nullopt, std::nullopt,
                     kAgent)}},
  };
  for (const CarriedBatch& carried : page) {
    auto taken = store().take_batch(carried);
    ASSERT_TRUE(taken && *taken) << carried.batch.text();
  }
  const std::string live = whole(store());
  // Undoing bch_two leaves one thing to redo. The agent's move in bch_seq_10 comes later and does
  // not clear it.
  EXPECT_EQ(store().ledger().redo().size(), 1u);
  store_.reset();
  store_.emplace(opened(dir_.path()));
  // Compares what take_batch kept in memory with what opening reads from the file. A batch id or a
  // stack entry that only one side knew would make the texts differ.
  EXPECT_EQ(whole(store()), live);

  const std::string file = dump(dir_.path());
  for (const CarriedBatch& carried : page) {
    // The two bch_seq batches are the hard part: their events came in without a batch id, yet the
    // reopened store has to recognise them.
    auto again = store().take_batch(carried);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(*again) << carried.batch.text();
  }
  EXPECT_EQ(dump(dir_.path()), file);
}

// Absorbing changes the store in memory without writing to its log, which the equal dumps show.
TEST_F(Applying, AbsorbedEventsAreAppliedAndRemembered) {
  // Seq 999 lies far beyond what this file holds, so folded() reaching it below shows that it
  // follows the event and not the file.
  const WorkspaceEvent event{.seq = 999, .project = ProjectId("prj_global"), .actor = kPerson,
                             .at = Timestamp::now(),
                             .payload = EventPayload::Op{.op = Op::DismissSuggestion{.repo = "x"},
                                                         .batch = BatchId("bch_elsewhere")}};
  const std::string file = dump(dir_.path());
  store().absorb({event});
  EXPECT_TRUE(store().batches().contains(BatchId("bch_elsewhere")));
  EXPECT_EQ(store().folded(), 999);
  EXPECT_EQ(dump(dir_.path()), file);  // nothing logged
  // Without events there is no change to tell of, so the delta lists no objects.
  EXPECT_TRUE(store().absorb({}).objects.empty());
}

TEST_F(Applying, CompensationsKeepWhatStillApplies) {
  // The scene's text object stands at version 1. This edit puts a paragraph x into it, which gives
  // the later removal something to remove.
  ASSERT_TRUE(store().apply_batch(kPerson,
                                  {Op::EditText{.id = ObjectId("obj_a"), .base_version = 1,
                                                .edits = {richtext::Put{"x", richtext::Paragraph{{richtext::Text{"x", {}}}}}},
                                                .group = "g"}},
                                  std::nullopt, std::nullopt));
  // plc_a still stands at 0 and the stroke does not exist, so neither operation would change
  // anything and both are dropped.
  EXPECT_TRUE(store().survivors_of({Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(0)},
                                    Op::EraseStroke{.id = ObjectId("obj_none")}})
                  .empty());
  const std::uint32_t version = store().state().object(ObjectId("obj_a"))->version;
  // The edit was written against version 1 and comes back based on the object's current version,
  // as the check below asks. The delete of a missing object is dropped without failing the rest.
  const Ops survivors = store().survivors_of(
      {Op::EditText{.id = ObjectId("obj_a"), .base_version = 1, .edits = {richtext::Remove{"x"}}, .group = "g"},
       Op::DeleteObject{.id = ObjectId("obj_none")}});
  ASSERT_EQ(survivors.size(), 1u);
  EXPECT_EQ(std::get<Op::EditText>(survivors[0]).base_version, version);

  // In scene() plc_b is the last seat on the canvas, so nothing follows it; plc_a is followed by
  // plc_b.
  EXPECT_EQ(seat_after(store().state(), *store().state().placements.get(PlacementId("plc_b")), store().state(),
                       ObjectId("obj_canvas")),
            std::nullopt);
  EXPECT_EQ(seat_after(store().state(), *store().state().placements.get(PlacementId("plc_a")), store().state(),
                       ObjectId("obj_canvas")),
            PlacementId("plc_b"));
  // The content decides: the same canvas is kept as the container for a text but given up for a
  // folder.
  EXPECT_EQ(store().surviving_container(store().state(), ObjectId("obj_canvas"), TextContent{}), ObjectId("obj_canvas"));
  EXPECT_EQ(store().surviving_container(store().state(), ObjectId("obj_canvas"), FolderContent{}), std::nullopt);
}

}  // namespace
}  // namespace corvane::core
