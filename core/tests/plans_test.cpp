// Compensation plans: undo and redo walks past entries that no longer
// apply, the revert of an agent's last completed turn, and restoring an
// object by its appearance or, for an addressed text, by its document.
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/core/store.hpp"
#include "support.hpp"

namespace corvane::core {
namespace plans_test {

using namespace protocol;
using Op = WorkspaceOp;
using Ops = std::vector<WorkspaceOp>;
using testing::ScratchDir;

// The project id is the same in each store opened here; what keeps stores apart is the directory
// they are opened in.
const ProjectId kProject("prj_plans");
const Actor kPerson = Actor::human("web");
const SessionId kSession("ses_agent");
// The actor carries the session, so batches applied as kAgent are the ones a revert asked for
// kSession has to find.
const Actor kAgent = Actor::agent(kSession, RuntimeId("claude"));

// Only x varies, so two geometries compare equal exactly when they were built from the same x.
// That lets a test tell one move from another by a single number.
Geometry at(double x) { return Geometry{.x = x, .y = 0, .width = 10, .height = 10}; }

// The id doubles as label and text, so a test knows a card's original content without keeping it:
// obj_c2 starts with the text "obj_c2". The placement goes into obj_c, which has to exist before
// the card is applied.
Op card(const char* id, const char* placement, double x = 0) {
  return Op::CreateObject{.id = ObjectId(id), .label = id, .content = TextContent{.text = id},
                          .placement = PlacementRequest{.id = PlacementId(placement), .container = ObjectId("obj_c"),
                                                        .geometry = at(x)}};
}

// Gives each test a store of its own that already holds the canvas obj_c. The store sits in an
// optional because it exists only once SetUp has opened it, and because a test may put another in
// its place.
class Planning : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Store::open(dir_.path(), kProject, std::nullopt);
    ASSERT_TRUE(store);
    store_.emplace(std::move(*store));
    // The canvas is an ordinary batch by the person, so it is the oldest entry in the history that
    // the undo tests walk back through.
    apply(kPerson, {Op::CreateObject{.id = ObjectId("obj_c"), .label = "C", .content = CanvasContent{},
                                     .placement = PlacementRequest{.id = PlacementId("plc_c")}}},
          "bch_canvas");
  }
  // Returns the seq of the batch's last event, or 0 when the batch was refused or gave no events.
  // A refusal is recorded as a test failure but does not stop the test, since a function that
  // returns a value cannot use ASSERT. Pass the cause of a plan along with its ops; without it the
  // batch goes in as fresh work.
  std::int64_t apply(const Actor& actor, Ops ops, const char* batch = nullptr,
                     std::optional<CompensationCause> cause = std::nullopt) {
    auto applied = store_->apply_batch(actor, ops, cause, batch ? std::optional(BatchId(batch)) : std::nullopt);
    EXPECT_TRUE(applied) << applied.error().message();
    return applied && !applied->events.empty() ? applied->events.back().seq : 0;
  }
  // Writes the event straight to the log instead of going through apply_batch, to mark where a
  // turn starts or ends between batches. The ASSERT leaves only this helper, so a caller goes on
  // after a failure here.
  void agent_event(AgentEventKind kind) {
    ASSERT_TRUE(store_->log().append(NewEvent{kProject, Timestamp::now(), kAgent, EventPayload::Agent{.event = kind}}));
  }
  Store& store() { return *store_; }

  // Declared before the store so that it is destroyed after it: members go in reverse order, and
  // the store must be closed while its directory still stands.
  ScratchDir dir_;
  std::optional<Store> store_;
};

TEST_F(Planning, UndoPassesOverEntriesThatNoLongerApply) {
  // The canvas from SetUp is plain work, not an undo, so there is nothing to redo yet.
  EXPECT_EQ(store().plan_redo(), std::nullopt);
  apply(kPerson, {card("obj_a", "plc_a")}, "bch_a");
  apply(kPerson, {card("obj_b", "plc_b", 50)}, "bch_b");
  apply(kPerson, {Op::MovePlacement{.id = PlacementId("plc_b"), .geometry = at(90)}}, "bch_move");
  // An agent deletes b: the newest entry can no longer be taken back, and
  // neither can b's creation.
  apply(kAgent, {Op::DeleteObject{.id = ObjectId("obj_b")}});
  // The walk goes back from the newest entry: bch_move needs plc_b, which went with obj_b; bch_b
  // would delete obj_b, already gone; bch_a still applies and is chosen.
  const auto undo = store().plan_undo();
  ASSERT_TRUE(undo);
  EXPECT_EQ(undo->cause, CompensationCause(CompensationCause::Undo{BatchId("bch_a")}));
  EXPECT_EQ(undo->ops, Ops{Op::DeleteObject{.id = ObjectId("obj_a")}});

  // Applied with its cause, it moves to redo; redo plans it back.
  apply(kPerson, undo->ops, "bch_undo", undo->cause);
  const auto redo = store().plan_redo();
  ASSERT_TRUE(redo);
  // The redo names the batch that did the undoing, bch_undo, and not bch_a, the batch first
  // undone.
  EXPECT_EQ(redo->cause, CompensationCause(CompensationCause::Redo{BatchId("bch_undo")}));
  // Stops the test before ops[0] is read from an empty list.
  ASSERT_FALSE(redo->ops.empty());
  EXPECT_TRUE(std::holds_alternative<Op::CreateObject>(redo->ops[0]));
}

TEST_F(Planning, RevertingATurnTakesBackOnlyTheSessionsOperationsInIt) {
  // The person makes both cards before any turn, so the revert may change them back but must not
  // delete them.
  apply(kPerson, {card("obj_b", "plc_b"), card("obj_c2", "plc_c2")});
  // The outer dereference asserts that planning succeeded; the inner empty optional says there is
  // nothing to revert. Having no turn is thus an answer, not an error.
  EXPECT_EQ(*store().plan_revert_turn(kSession), std::nullopt);  // no turn yet
  apply(kAgent, {Op::MovePlacement{.id = PlacementId("plc_b"), .geometry = at(1)}});  // before the turn
  agent_event(AgentEventKind::TurnStarted{});
  apply(kAgent, {card("obj_a", "plc_a")});
  // Falls inside the turn but belongs to the person, so the plan must leave the text "person" on
  // obj_b.
  apply(kPerson, {Op::UpdateObject{.id = ObjectId("obj_b"), .content = TextContent{.text = "person"}}});
  apply(kAgent, {Op::UpdateObject{.id = ObjectId("obj_c2"), .content = TextContent{.text = "agent"}}});
  // Same runtime as kAgent but another session, also inside the turn: the session decides what is
  // reverted, not the runtime.
  apply(Actor::agent(SessionId("ses_other"), RuntimeId("claude")),
        {Op::MovePlacement{.id = PlacementId("plc_b"), .geometry = at(2)}});
  agent_event(AgentEventKind::TurnEnded{});
  apply(kAgent, {Op::MovePlacement{.id = PlacementId("plc_b"), .geometry = at(3)}});  // after the turn
  // A turn started and not ended does not count.
  agent_event(AgentEventKind::TurnStarted{});
  // Lies in the turn left open, so the last completed turn is still the earlier one and obj_late
  // stays out of the plan.
  apply(kAgent, {card("obj_late", "plc_late")});

  const auto plan = store().plan_revert_turn(kSession);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(*plan);
  EXPECT_EQ((*plan)->cause, CompensationCause(CompensationCause::RevertTurn{kSession}));
  // Of the batches above, two are by the session and inside the completed turn: the creation of
  // obj_a, then the update of obj_c2. They are taken back newest first, so the content comes back
  // before the deletion.
  ASSERT_EQ((*plan)->ops.size(), 2u);
  const auto* back = std::get_if<Op::UpdateObject>(&(*plan)->ops[0]);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->id, ObjectId("obj_c2"));
  // The text before the turn, which card() took from the id; the turn had changed it to "agent".
  EXPECT_EQ(back->content, ObjectContent(TextContent{.text = "obj_c2"}));
  EXPECT_EQ((*plan)->ops[1], Op(Op::DeleteObject{.id = ObjectId("obj_a")}));
}

TEST_F(Planning, RestoringByAppearance) {
  // The three cards take their seats in this order, a, b, d. The different x values show later
  // that a's own geometry is restored.
  apply(kPerson, {card("obj_a", "plc_a", 10), card("obj_b", "plc_b", 20), card("obj_d", "plc_d", 30)});
  apply(kPerson, {Op::CreateRelation{.id = ObjectId("obj_rel"), .from = ObjectId("obj_a"), .to = ObjectId("obj_b"),
                                     .kind = RelationKind("supports")}});
  // A copy, taken while the relation still exists; it is needed for the update below and again for
  // the comparison after the relation has been deleted and restored.
  const RelationContent supports = *store().state().relation(ObjectId("obj_rel"));
  apply(kPerson, {Op::UpdateObject{.id = ObjectId("obj_rel"), .content = supports,
                                   .fill = std::optional<std::string>("pink")}});
  // The position to restore from: the relation is pink by now and nothing has been deleted yet.
  const std::int64_t then = store().folded();
  // Deleting a takes its relation along.
  apply(kPerson, {Op::DeleteObject{.id = ObjectId("obj_a")}});
  ASSERT_EQ(store().state().object(ObjectId("obj_rel")), nullptr);

  // Still shown: nothing to restore.
  EXPECT_EQ(*store().plan_restore(ObjectId("obj_b"), then), std::nullopt);
  // A relation whose end is gone: nothing.
  EXPECT_EQ(*store().plan_restore(ObjectId("obj_rel"), then), std::nullopt);

  const auto plan = store().plan_restore(ObjectId("obj_a"), then);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_TRUE(*plan);
  EXPECT_EQ((*plan)->cause, CompensationCause(CompensationCause::Restore{ObjectId("obj_a"), then}));
  // Guards the reads of ops[0] and ops[1]. The seat move is looked up as the last op, so its exact
  // index is left open.
  ASSERT_GE((*plan)->ops.size(), 2u);
  const auto* made = std::get_if<Op::CreateObject>(&(*plan)->ops[0]);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->id, ObjectId("obj_a"));
  // The object is made without a placement because the next op places it, under its old id plc_a
  // and at its old x of 10.
  EXPECT_EQ(made->placement, std::nullopt);
  EXPECT_EQ((*plan)->ops[1], Op(Op::PlaceObject{.id = PlacementId("plc_a"), .object = ObjectId("obj_a"),
                                                .container = ObjectId("obj_c"), .geometry = at(10)}));
  // Back in its seat, before b.
  EXPECT_EQ((*plan)->ops.back(), Op(Op::MoveSeat{.placement = PlacementId("plc_a"), .before = PlacementId("plc_b")}));

  // Once a is back, the relation comes back with an empty label and its paper.
  apply(kPerson, (*plan)->ops, nullptr, (*plan)->cause);
  const auto relation = store().plan_restore(ObjectId("obj_rel"), then);
  // Checks both layers, that planning succeeded and that there is a plan. The same request gave no
  // plan while obj_a was missing.
  ASSERT_TRUE(relation && *relation);
  EXPECT_EQ((*relation)->ops.front(),
            Op(Op::CreateObject{.id = ObjectId("obj_rel"), .label = "", .content = supports, .fill = "pink"}));
}

TEST_F(Planning, RestoringAnObjectWhoseOldPlacementWaitsWithItsCanvasKeepsTheWaitingOne) {
  // A pad on the canvas holds a card and a canvas of its own; the pad's
  // appearance then ends, and their placements wait with it. A restore
  // places the object anew on the canvas above, and the waiting placement
  // still comes back with the pad; the pad's return and the restore are
  // undone as they were made.
  struct Case {
    const char* name;
    const char* object;
    const char* waiting;  // the object's placement kept with the pad
    bool deleted;         // the object is deleted while it waits
  };
  const std::vector<Case> cases = {
      {"a card waiting with the pad", "obj_a", "plc_a", false},
      {"a card deleted while it waited", "obj_a", "plc_a", true},
      {"a canvas waiting with the pad", "obj_inner", "plc_inner", false},
  };
  // A list never moves its elements, so each directory stays where it is while later ones are
  // added, and all of them live until the test ends.
  std::list<ScratchDir> dirs;  // a project of its own for each case
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto opened = Store::open(dirs.emplace_back().path(), kProject, std::nullopt);
    ASSERT_TRUE(opened);
    // Replaces the store of the case before, or SetUp's in the first round. The new project is
    // empty, which is why obj_c is created again below.
    store_.emplace(std::move(*opened));
    const ObjectId object(test.object);
    const PlacementId waiting(test.waiting);
    // The order within the batch matters: obj_c comes before the pad, and the pad before the card
    // and the inner canvas that name it as their container.
    apply(kPerson, {Op::CreateObject{.id = ObjectId("obj_c"), .label = "C", .content = CanvasContent{},
                                     .placement = PlacementRequest{.id = PlacementId("plc_c")}},
                    Op::CreateObject{.id = ObjectId("obj_pad"), .label = "Pad", .content = CanvasContent{},
                                     .placement = PlacementRequest{.id = PlacementId("plc_pad"),
                                                                   .container = ObjectId("obj_c"), .geometry = at(0)}},
                    Op::CreateObject{.id = ObjectId("obj_a"), .label = "a", .content = CodeContent{.text = "a"},
                                     .placement = PlacementRequest{.id = PlacementId("plc_a"),
                                                                   .container = ObjectId("obj_pad"), .geometry = at(0)}},
                    Op::CreateObject{.id = ObjectId("obj_inner"), .label = "Inner", .content = CanvasContent{},
                                     .placement = PlacementRequest{.id = PlacementId("plc_inner"),
                                                                   .container = ObjectId("obj_pad"),
                                                                   .geometry = at(50)}}});
    const std::int64_t then = store().folded();
    apply(kPerson, {Op::EndCanvasAppearance{.id = ObjectId("obj_pad")}});
    if (test.deleted) apply(kPerson, {Op::DeleteObject{.id = object}});
    // A copy by value, since the store's own state moves on. It is what the second undo below has
    // to arrive at.
    const WorkspaceState away = store().state();

    const auto plan = store().plan_restore(object, then);
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_TRUE(*plan);
    apply(kPerson, (*plan)->ops, nullptr, (*plan)->cause);
    const std::vector<PlacementId> restored = store().state().placements_of(object);
    // While the pad is away its waiting placement is not listed, so the restored one stands alone.
    // It needs a new id because the waiting placement keeps its own.
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_NE(restored[0], waiting);
    EXPECT_EQ(store().state().placements.get(restored[0])->container, ObjectId("obj_c"));
    const WorkspaceState restoring = store().state();

    // The pad returns under a new placement id, yet what waited with it comes back under the old
    // ids. The object then has two placements, one on the canvas and one in the pad.
    apply(kPerson, {Op::PlaceObject{.id = PlacementId("plc_pad_back"), .object = ObjectId("obj_pad"),
                                    .container = ObjectId("obj_c"), .geometry = at(0)}});
    EXPECT_EQ(store().state().placements_of(object), (std::vector<PlacementId>{restored[0], waiting}));
    EXPECT_EQ(store().state().placements.get(waiting)->container, ObjectId("obj_pad"));

    // Undo runs backwards: the first round takes back the pad's return and must match the state
    // right after the restore, the second takes back the restore and must match the state before
    // it.
    for (const WorkspaceState* before : {&restoring, &away}) {
      const auto undo = store().plan_undo();
      ASSERT_TRUE(undo);
      apply(kPerson, undo->ops, nullptr, undo->cause);
      EXPECT_EQ(store().state().departed, before->departed);
      EXPECT_EQ(store().state().placements.values(), before->placements.values());
      EXPECT_EQ(store().state().objects.contains(object), before->objects.contains(object));
    }
  }
  // The directories are local to this test while the store is a member that would outlive them, so
  // the store is closed here first.
  store_.reset();
}

TEST_F(Planning, RestoringAnAddressedTextByItsDocument) {
  richtext::Document doc;
  doc.content.push_back(richtext::Paragraph{{richtext::Text{"first", {}}}});
  // Block ids run parallel to the content, one for each block, so p1 is the address of the
  // paragraph just added.
  doc.block_ids.push_back("p1");
  apply(kPerson, {Op::CreateObject{.id = ObjectId("obj_t"), .label = "t", .content = TextContent{.doc = doc},
                                   .placement = PlacementRequest{.id = PlacementId("plc_t"),
                                                                 .container = ObjectId("obj_c"), .geometry = at(0)}}});
  const std::int64_t then = store().folded();
  // An edit names the version it was made against, which is 1 for an object just created. The Put
  // replaces the block at p1 and keeps its address.
  apply(kPerson, {Op::EditText{.id = ObjectId("obj_t"), .base_version = 1,
                               .edits = {richtext::Put{"p1", richtext::Paragraph{{richtext::Text{"second", {}}}}}},
                               .group = "g"}});
  const auto plan = store().plan_restore(ObjectId("obj_t"), then);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_TRUE(*plan);
  // A text with addresses is restored by an edit of its blocks, where a deleted object needs
  // creating and placing again.
  ASSERT_EQ((*plan)->ops.size(), 1u);
  const auto* edit = std::get_if<Op::EditText>(&(*plan)->ops[0]);
  ASSERT_NE(edit, nullptr);
  // The group is built from the position restored from. With the canvas at 1 and the text at 2, it
  // reads "restore-2".
  EXPECT_EQ(edit->group, "restore-" + std::to_string(then));
  // The edit is based on the version as it stands now, not the one at the old position, because it
  // is applied on top of "second".
  EXPECT_EQ(edit->base_version, store().state().object(ObjectId("obj_t"))->version);
  apply(kPerson, (*plan)->ops, nullptr, (*plan)->cause);
  EXPECT_EQ((store().state().object(ObjectId("obj_t"))->content).get<TextContent>().document().content, doc.content);

  // Before it existed it was no text: the source is unavailable.
  const auto missing = store().plan_restore(ObjectId("obj_t"), 1);
  // At position 1 the log holds only the canvas from SetUp. Asking for a text there is an error,
  // unlike the empty plan given when there is nothing to restore.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<StoreError::Invalid>(missing.error()));
  EXPECT_NE(missing.error().message().find("The historical document or a required source is unavailable"),
            std::string::npos);
}

// A card without block addresses gets them from a person's edit, which
// keeps agents' whole rewrites away; undoing the edits gives the card its
// own form back, and agents their rewrite. A run of typing stays one step.
TEST_F(Planning, UndoingTheFirstEditsOfAPlainCardBringsItsFormBack) {
  struct Case {
    const char* name;
    TextContent content;
  };
  // Its block_ids stay empty, which is what makes this document unaddressed.
  richtext::Document unaddressed;
  unaddressed.content.push_back(richtext::Paragraph{{richtext::Text{"plain", {}}}});
  const std::vector<Case> cases = {
      {"plain text", TextContent{.text = "plain"}},
      {"a document without addresses", TextContent{.doc = unaddressed}},
  };
  // Both cases run in the same store, so each card needs ids of its own: obj_p1, then obj_p2.
  int n = 0;
  for (const Case& test : cases) {
    const std::string id = "obj_p" + std::to_string(++n);
    const ObjectId card_id(id);
    // The agent makes the card, so the person's newest entries are the edits that follow.
    apply(kAgent, {Op::CreateObject{.id = card_id, .label = "p", .content = test.content,
                                    .placement = PlacementRequest{.id = PlacementId("plc_" + id),
                                                                  .container = ObjectId("obj_c"), .geometry = at(0)}}});
    // This op is only validated and never applied. It serves as a probe for whether agents may
    // replace the whole text at that moment.
    const Op rewrite = Op::UpdateObject{.id = card_id, .content = TextContent{.text = "the agent's"}};
    ASSERT_TRUE(store().state().validate(rewrite)) << test.name;
    for (const char* word : {"one", "two"}) {
      // The version is read anew in each round because the first edit raises it. The shared group
      // "typing" joins both edits into one step, so a single undo goes back past "one" to the
      // original.
      apply(kPerson, {Op::EditText{.id = card_id, .base_version = store().state().object(card_id)->version,
                                   .edits = {richtext::Put{"legacy-0", richtext::Paragraph{{richtext::Text{word, {}}}}}},
                                   .group = "typing"}});
    }
    EXPECT_FALSE(store().state().validate(rewrite)) << test.name;

    const auto undo = store().plan_undo();
    ASSERT_TRUE(undo) << test.name;
    apply(kPerson, undo->ops, nullptr, undo->cause);
    // Compares the whole content and not just its words: plain text must be plain text again, and
    // the document must again be without addresses.
    EXPECT_EQ(store().state().object(card_id)->content, ObjectContent(test.content)) << test.name;
    EXPECT_TRUE(store().state().validate(rewrite)) << test.name;

    // Redone, the edits and their addresses are back; undone again, the form.
    const auto redo = store().plan_redo();
    ASSERT_TRUE(redo) << test.name;
    apply(kPerson, redo->ops, nullptr, redo->cause);
    EXPECT_EQ(store().state().object(card_id)->content.get<TextContent>().as_markdown(), "two") << test.name;
    EXPECT_FALSE(store().state().validate(rewrite)) << test.name;
    // A second undo after the redo shows that the original form survives the full round and is not
    // lost with the first undo.
    const auto again = store().plan_undo();
    ASSERT_TRUE(again) << test.name;
    apply(kPerson, again->ops, nullptr, again->cause);
    EXPECT_EQ(store().state().object(card_id)->content, ObjectContent(test.content)) << test.name;
  }
}

// A card's reference to a canvas deleted since: the undo of the edit that
// replaced the reference plans that edit's entry (not an older one behind
// it) and puts the reference back; the redo replaces it again.
TEST_F(Planning, UndoGivesBackAReferenceWhoseCanvasIsGone) {
  apply(kPerson, {Op::CreateObject{.id = ObjectId("obj_pad"), .label = "pad", .content = CanvasContent{},
                                   .placement = PlacementRequest{.id = PlacementId("plc_pad"),
                                                                 .container = ObjectId("obj_c"), .geometry = at(50)}}});
  richtext::Document doc;
  doc.content = {richtext::ObjectReference{"obj_pad"}, richtext::Paragraph{{richtext::Text{"words", {}}}}};
  // r1 addresses the reference and p1 the paragraph. The document is created while obj_pad still
  // exists, so the reference is accepted.
  doc.block_ids = {"r1", "p1"};
  apply(kPerson, {Op::CreateObject{.id = ObjectId("obj_t"), .label = "t", .content = TextContent{.doc = doc},
                                   .placement = PlacementRequest{.id = PlacementId("plc_t"),
                                                                 .container = ObjectId("obj_c"), .geometry = at(0)}}});
  apply(kPerson, {Op::DeleteObject{.id = ObjectId("obj_pad")}}, "bch_gone");
  // Returns a copy of the content as it stands at each call, so the value kept in edited is not
  // changed by the undo that follows.
  const auto document = [&] {
    return (store().state().object(ObjectId("obj_t"))->content).get<TextContent>().document().content;
  };
  apply(kPerson, {Op::EditText{.id = ObjectId("obj_t"), .base_version = store().state().object(ObjectId("obj_t"))->version,
                               .edits = {richtext::Put{"r1", richtext::Paragraph{{richtext::Text{"typed", {}}}}}},
                               .group = "g"}},
        "bch_edit");
  const auto edited = document();

  const auto undo = store().plan_undo();
  ASSERT_TRUE(undo);
  // Had the walk passed over this edit because its reference points nowhere, the plan would name
  // an older entry such as bch_gone and bring the canvas back instead.
  EXPECT_EQ(undo->cause, CompensationCause(CompensationCause::Undo{BatchId("bch_edit")}));
  apply(kPerson, undo->ops, nullptr, undo->cause);
  EXPECT_EQ(document(), doc.content);
  // The reference is back while its canvas is still gone, so the undo did not recreate the canvas
  // to make the reference valid.
  ASSERT_EQ(store().state().object(ObjectId("obj_pad")), nullptr);

  const auto redo = store().plan_redo();
  ASSERT_TRUE(redo);
  apply(kPerson, redo->ops, nullptr, redo->cause);
  EXPECT_EQ(document(), edited);

  // The same reference brought in by hand is fresh work, and refused.
  const auto refused = store().apply_batch(
      kPerson,
      {Op::EditText{.id = ObjectId("obj_t"), .base_version = store().state().object(ObjectId("obj_t"))->version,
                    .edits = {richtext::Put{"r1", richtext::ObjectReference{"obj_pad"}}}, .group = "g"}},
      std::nullopt, std::nullopt);
  // The undo above put back this very reference, but it was applied with its cause. This batch has
  // none, so the check on references holds for it.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "document edit refused: reference obj_pad must name an existing component, mini app or canvas");
}

}  // namespace plans_test
}  // namespace corvane::core
