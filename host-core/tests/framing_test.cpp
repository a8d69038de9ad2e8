/*
 * Checks how resolve rewrites a batch that asks a question about cards already on a canvas. For a
 * candidate that can be framed it puts a new canvas beside the question, removes the card's old
 * placement and places the card in that frame, all ahead of the question, whose option then names
 * the frame. The tests cover where frames land, which candidates are left alone, which supporting
 * cards come along and where a later object goes. The last one covers RelationIndex, which looks
 * up relations by the object at either end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "composition_scene.hpp"
#include "corvane/host_core/composition.hpp"
#include "corvane/host_core/framing.hpp"

namespace corvane::host_core::composition {
namespace {

using namespace testing;

// Relies on the question being the last op, after the steps that build its frames. It does not
// suit a batch that creates another object after the question.
const QuestionContent& question_in(const std::vector<WorkspaceOp>& ops) {
  return (std::get<WorkspaceOp::CreateObject>(ops.back()).content).get<QuestionContent>();
}

TEST(Framing, AnAlternativeIsLiftedIntoAFrameBesideTheQuestion) {
  Scene scene;
  scene.card("obj_x", "plc_x", Geometry{.x = 0, .y = 0, .width = 260, .height = 120, .z = 4, .rotation = 0},
             {.transient = true});
  struct Case {
    const char* name;
    std::optional<bool> force;
    std::string question_at;
    std::string frame_at;
  };
  // The frame is the 260x120 card plus 8 on each side: 276x136, with its y at -8 so that the
  // centres line up. With force false, the question ends at -288 + 260 = -28, which is 28 from the
  // card, and the frame ends at -324, which is 36 from the question. Settled, those gaps grow to
  // 66 and 146.
  const std::vector<Case> cases = {
      {"force false: the search's spots", false, "(-288, 0, 260x120)", "(-600, -8, 276x136)"},
      {"settled: the frame keeps the related margin from the question", std::nullopt, "(-326, 0, 260x120)",
       "(-748, -8, 276x136)"},
  };
  for (const Case& c : cases) {
    // An unset force is not the same as false: the two take different routes to a position, as the
    // two cases show.
    const auto out = resolve(scene.state, {question("obj_q", {"obj_x"}, {.force = c.force})});
    ASSERT_EQ(out.size(), 4u) << c.name;
    EXPECT_EQ(text_of(placed(out, "obj_q")), c.question_at) << c.name;

    const auto& frame = std::get<WorkspaceOp::CreateObject>(out[0]);
    EXPECT_EQ(frame.label, "obj_x") << c.name;
    EXPECT_EQ(frame.content, ObjectContent(CanvasContent{})) << c.name;
    EXPECT_EQ(frame.fill, std::nullopt) << c.name;
    ASSERT_TRUE(frame.placement) << c.name;
    EXPECT_EQ(frame.placement->container, ObjectId(kCanvas)) << c.name;
    EXPECT_EQ(text_of(frame.placement->geometry), c.frame_at) << c.name;
    EXPECT_EQ(frame.placement->geometry->z, 0) << c.name;
    // The card's old placement was transient. The frame takes that over, while the card's new
    // placement inside it is not transient.
    EXPECT_TRUE(frame.placement->transient) << c.name << ": the alternative's";
    EXPECT_EQ(frame.placement->force, std::nullopt) << c.name;

    EXPECT_EQ(std::get<WorkspaceOp::RemovePlacement>(out[1]).id, PlacementId("plc_x")) << c.name;
    const auto& moved = std::get<WorkspaceOp::PlaceObject>(out[2]);
    EXPECT_EQ(moved.object, ObjectId("obj_x")) << c.name;
    EXPECT_EQ(moved.container, frame.id) << c.name;
    EXPECT_NE(moved.id, PlacementId("plc_x")) << c.name << ": a new placement";
    // The position is in the frame's own coordinates, starting at 28 from its corner, and no
    // longer in the outer canvas's. The card keeps its size and its z of 4, though the frame
    // itself has z 0.
    EXPECT_EQ(moved.geometry, (Geometry{.x = 28, .y = 28, .width = 260, .height = 120, .z = 4})) << c.name;
    EXPECT_FALSE(moved.transient) << c.name;

    // The plain text option stays as it was, in its place; only the candidate gains the frame's
    // id.
    const std::vector<QuestionOption> options = {std::string("neither"), QuestionCandidate{"obj_x", frame.id}};
    EXPECT_EQ(question_in(out).options, options) << c.name;
    EXPECT_EQ(question_in(out).prompt, "which one?") << c.name;
  }
}

TEST(Framing, OptionsThatCannotBeFramedAreCopied) {
  Scene scene;
  scene.object("obj_inner", CanvasContent{});
  scene.card("obj_inner", "plc_inner", box(0, 0), {.recent = false});
  scene.card("obj_pinned", "plc_pinned", box(400, 0), {.pinned = true, .recent = false});
  scene.card("obj_locked", "plc_locked", box(800, 0), {.locked = true, .recent = false});
  scene.object("obj_other", CanvasContent{});
  // The last argument puts this card on obj_other, so it exists but has no appearance on the
  // canvas where the question is asked.
  scene.card("obj_elsewhere", "plc_elsewhere", box(0, 0), {.recent = false}, "obj_other");
  scene.card("obj_x", "plc_x", box(1200, 0), {.recent = false});
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"a canvas", {"obj_inner"}, {"question"}},
      {"a pinned appearance", {"obj_pinned"}, {"question"}},
      {"a locked appearance", {"obj_locked"}, {"question"}},
      {"not on the question's canvas", {"obj_elsewhere"}, {"question"}},
      {"no such object", {"obj_missing"}, {"question"}},
      {"the same object twice: only the first is framed",
       {"obj_x", "obj_x"},
       {"frame 276x136", "remove plc_x", "place obj_x at (28, 28, 260x120)", "question"}},
  };
  for (const Case& c : cases) {
    const WorkspaceOp asked = question("obj_q", c.candidates);
    const auto out = resolve(scene.state, {asked});
    EXPECT_EQ(frame_steps(out), c.steps) << c.name;
    const auto& options = question_in(out).options;
    const auto& given = (std::get<WorkspaceOp::CreateObject>(asked).content).get<QuestionContent>().options;
    ASSERT_EQ(options.size(), given.size()) << c.name;
    // In the single-candidate cases this is the candidate itself, still without a frame. In the
    // last case it is the second obj_x, which stays unframed although the first one got a frame.
    EXPECT_EQ(options.back(), given.back()) << c.name << ": the last option is copied";
  }
}

TEST(Framing, SupportingCardsTravelWithTheirAlternative) {
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::vector<std::pair<std::string, std::string>> supports;  // in the state
    bool batch_relation;  // a supports relation from obj_s to obj_x in the batch too
    std::vector<std::string> steps;
  };
  // A supporting card keeps its offset: obj_s lies 150 below obj_x, so it lands at y 28 + 150 =
  // 178. The frame's size agrees with the cards' 260x270 plus 8 on each side, 276x286, shrunk by
  // 240/286 to 232x240. Where two alternatives share a supporting card, the first takes it and the
  // second gets a frame of the single-card size.
  const std::vector<Case> cases = {
      {"from the alternative to a card",
       {"obj_x"},
       {{"obj_x", "obj_s"}},
       false,
       {"frame 232x240", "remove plc_x", "place obj_x at (28, 28, 260x120)", "remove plc_s",
        "place obj_s at (28, 178, 260x120)", "question"}},
      {"from a card to the alternative, stated in the batch",
       {"obj_x"},
       {},
       true,
       {"frame 232x240", "remove plc_x", "place obj_x at (28, 28, 260x120)", "remove plc_s",
        "place obj_s at (28, 178, 260x120)", "question"}},
      {"a supporting card that is a candidate itself gets its own frame",
       {"obj_x", "obj_s"},
       {{"obj_x", "obj_s"}},
       false,
       {"frame 276x136", "remove plc_x", "place obj_x at (28, 28, 260x120)", "frame 276x136", "remove plc_s",
        "place obj_s at (28, 28, 260x120)", "question"}},
      {"a card lifted with an earlier alternative stays in that frame",
       {"obj_x", "obj_y"},
       {{"obj_s", "obj_x"}, {"obj_s", "obj_y"}},
       false,
       {"frame 232x240", "remove plc_x", "place obj_x at (28, 28, 260x120)", "remove plc_s",
        "place obj_s at (28, 178, 260x120)", "frame 276x136", "remove plc_y", "place obj_y at (28, 28, 260x120)",
        "question"}},
      {"a pinned supporting card stays",
       {"obj_x"},
       {{"obj_x", "obj_pinned"}},
       false,
       {"frame 276x136", "remove plc_x", "place obj_x at (28, 28, 260x120)", "question"}},
      {"a relation of another kind lifts nothing",
       {"obj_x"},
       {},
       false,
       {"frame 276x136", "remove plc_x", "place obj_x at (28, 28, 260x120)", "question"}},
  };
  for (const Case& c : cases) {
    // A fresh scene for each case, because the supports relations are added to its state and would
    // carry over.
    Scene scene;
    scene.card("obj_x", "plc_x", box(0, 0), {.recent = false});
    scene.card("obj_s", "plc_s", box(0, 150), {.recent = false});
    scene.card("obj_y", "plc_y", box(2000, 0), {.recent = false});
    scene.card("obj_pinned", "plc_pinned", box(0, -150), {.pinned = true, .recent = false});
    // Present in all cases, so a plain relation between the two cards must not lift obj_s. The
    // last case has no other relation.
    scene.relation("obj_plain", "obj_x", "obj_s");
    int n = 0;
    // The counter gives each relation an object id of its own.
    for (const auto& [from, to] : c.supports) scene.relation("obj_sup" + std::to_string(n++), from, to, "supports");
    std::vector<WorkspaceOp> ops = {question("obj_q", c.candidates)};
    // Added after the question, yet the card must still be lifted: a relation counts wherever it
    // stands in the batch.
    if (c.batch_relation) ops.push_back(relate("obj_new_sup", "obj_s", "obj_x", "supports"));
    EXPECT_EQ(frame_steps(resolve(scene.state, ops)), c.steps) << c.name;
  }
}

TEST(Framing, ALaterObjectOfTheBatchLandsBesideTheLastFrame) {
  Scene scene;
  scene.card("obj_x", "plc_x", box(0, 0));
  // The frame's centre is at x -600 + 138 = -462. One step of 304 to the other side gives -766,
  // and half the new card's width less gives -896.
  const auto out = resolve(scene.state, {question("obj_q", {"obj_x"}, {.force = false}), create("obj_n", {.force = false})});
  const auto& frame = std::get<WorkspaceOp::CreateObject>(out[0]);
  ASSERT_TRUE(frame.content.holds<CanvasContent>());
  // Around the frame at (-600, -8, 276x136): steps of 304 and 164 from its
  // centre; the question at (-288, 0) takes the spot toward larger x.
  EXPECT_EQ(text_of(placed(out, "obj_n")), "(-896, 0, 260x120)");
}

// The pairs found by either end of a relation are the pairs of the whole
// list that name the object, in the list's order: the state's relations in
// object-id order (of a kind, when one is asked for), then the batch's.
TEST(RelationIndexTest, PairsByEitherEndKeepTheOrderOfTheWholeList) {
  // Relations are added out of id order, so an index that kept insertion order would fail. obj_r2
  // joins obj_c to itself, as the batch's second pair does obj_a, to show that such a pair is
  // listed once.
  Scene scene;
  scene.relation("obj_r3", "obj_a", "obj_b", "supports");
  scene.relation("obj_r1", "obj_b", "obj_a");
  scene.relation("obj_r2", "obj_c", "obj_c", "supports");
  scene.relation("obj_r4", "obj_b", "obj_c", "supports");
  const std::vector<RelationPair> batch{{ObjectId("obj_c"), ObjectId("obj_a")}, {ObjectId("obj_a"), ObjectId("obj_a")}};
  for (const std::optional<std::string>& kind : {std::optional<std::string>(), std::optional<std::string>("supports")}) {
    const RelationIndex index(scene.state, batch, kind);
    const std::vector<RelationPair> all = index.all();
    // Four relations and two batch pairs make 6. Asking for "supports" drops only obj_r1, giving
    // 5: batch pairs carry no kind and are kept either way.
    EXPECT_EQ(all.size(), kind ? 5u : 6u);
    // obj_d is in no relation, so its list must come out empty.
    for (const char* end : {"obj_a", "obj_b", "obj_c", "obj_d"}) {
      std::vector<RelationPair> naming;
      for (const RelationPair& pair : all) {
        if (pair.first == ObjectId(end) || pair.second == ObjectId(end)) naming.push_back(pair);
      }
      EXPECT_EQ(index.touching(ObjectId(end)), naming) << end << (kind ? " supports" : "");
    }
  }
  EXPECT_EQ(explains(scene.state, batch), supports_of(scene.state, batch).all());
  // obj_r2 is the lowest id among the supports relations, so its pair comes first although obj_r3
  // was added earlier.
  EXPECT_EQ(explains(scene.state, batch).front(), RelationPair(ObjectId("obj_c"), ObjectId("obj_c")));
}

}  // namespace
}  // namespace corvane::host_core::composition
