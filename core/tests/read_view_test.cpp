// The agent read view: objects without ink, relations or groups; ink
// summarised per canvas with the union of its rectangles; details for named
// objects and canvases; open questions and intents not yet delivered.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/core/store.hpp"
#include "corvane/ink_codec/points_blob.hpp"
#include "support.hpp"

namespace corvane::core {
namespace read_view_test {

using namespace protocol;
using Op = WorkspaceOp;

const ProjectId kProject("prj_view");

// Each stroke is two points on a diagonal, so its points span a box 10 wide and 20 high with (x,
// y) as the top left corner. All strokes go on obj_c, which puts them in a single ink summary.
Op stroke(const char* id, double x, double y) {
  const std::vector<ink_codec::InkPoint> points = {{.x = x, .y = y, .pressure = 0.5},
                                                   {.x = x + 10, .y = y + 20, .pressure = 0.5}};
  return Op::CreateStroke{.stroke = {.id = ObjectId(id), .canvas = ObjectId("obj_c"),
                                     .stroke = InkContent{.color = "red", .width = 2, .points = *ink_codec::encode(points)}}};
}

TEST(AgentReadView, ObjectsInkQuestionsAndIntents) {
  // Declared before the store so that it is destroyed after it; the directory object outlives the
  // store opened on its path.
  testing::ScratchDir scratch;
  auto store = Store::open(scratch.path(), kProject, std::nullopt);
  ASSERT_TRUE(store);
  const Geometry spot{.x = 1, .y = 2, .width = 30, .height = 40};
  // One batch builds the whole scene. The canvas comes first because the card, the question and
  // the strokes all name obj_c, and the relation follows the two objects it joins.
  auto made = store->apply_batch(
      Actor::agent(SessionId("ses_1"), RuntimeId("claude")),
      {Op::CreateObject{.id = ObjectId("obj_c"), .label = "C", .content = CanvasContent{},
                        .placement = PlacementRequest{.id = PlacementId("plc_c")}},
       Op::CreateObject{.id = ObjectId("obj_a"), .label = "a", .content = TextContent{.text = "# A"}, .fill = "yellow",
                        .placement = PlacementRequest{.id = PlacementId("plc_a"), .container = ObjectId("obj_c"),
                                                      .geometry = spot}},
       Op::CreateObject{.id = ObjectId("obj_q"), .label = "q", .content = QuestionContent{.prompt = "why?"},
                        .placement = PlacementRequest{.id = PlacementId("plc_q"), .container = ObjectId("obj_c"),
                                                      .geometry = spot}},
       Op::CreateRelation{.id = ObjectId("obj_r"), .from = ObjectId("obj_a"), .to = ObjectId("obj_q"),
                          .kind = RelationKind("supports")},
       stroke("obj_s1", 0, 0), stroke("obj_s2", 100, 50), stroke("obj_s3", -20, 10)},
      std::nullopt, std::nullopt);
  ASSERT_TRUE(made) << made.error().message();
  // The intent carries no edits and nothing here delivers it, so it must show up as the one
  // pending intent below.
  ASSERT_TRUE(store->queue_intent_batch(Actor::human("web"), ObjectId("obj_c"), std::nullopt, {}, {}, EditsPayload{}, {},
                                        std::nullopt));

  const AgentReadView plain = store->agent_read_view({});
  // The expected order is by id, not by creation, which was obj_c, obj_a, obj_q. The indexes used
  // below rest on it: 0 is the card, 1 the canvas, 2 the question. The relation and the three
  // strokes must be absent.
  std::vector<std::string> ids;
  for (const ObjectSummary& summary : plain.objects) ids.push_back(summary.id.text());
  EXPECT_EQ(ids, (std::vector<std::string>{"obj_a", "obj_c", "obj_q"}));
  const ObjectSummary& card = plain.objects[0];
  EXPECT_EQ(card.created_by, "claude:ses_1");
  EXPECT_EQ(card.fill, "yellow");
  // No ids were passed to this view, so content stays unset; the detailed view below names obj_a
  // and gets it.
  EXPECT_EQ(card.content, std::nullopt);
  ASSERT_EQ(card.placements.size(), 1u);
  EXPECT_EQ(card.placements[0].canvas, ObjectId("obj_c"));
  EXPECT_TRUE(plain.objects[1].placements.empty());  // a canvas at the top level stands on no surface
  EXPECT_TRUE(plain.objects[2].awaiting_input);
  ASSERT_EQ(plain.awaiting_input.size(), 1u);
  EXPECT_EQ(plain.awaiting_input[0].id, ObjectId("obj_q"));
  EXPECT_EQ(plain.relations.size(), 1u);
  EXPECT_EQ(plain.pending_intents, 1u);

  // Three strokes on one canvas give one entry, not three. The size is asserted first because the
  // next line indexes into the list.
  ASSERT_EQ(plain.ink.size(), 1u);
  const CanvasKindSummary& ink = plain.ink[0];
  EXPECT_EQ(ink.strokes, 3u);
  EXPECT_EQ(ink.records, std::nullopt);
  // The expected union is worked out from the stored placements, so the test does not fix how a
  // stroke's rectangle follows from its points and width. The start values are inverted so that
  // the first ink seat replaces all four. By points alone the strokes would span x from -20 to 110
  // and y from 0 to 70.
  double left = 1e9, top = 1e9, right = -1e9, bottom = -1e9;
  for (const reducer::Seat& seat : store->state().placements) {
    // The card and the question also have geometry on this canvas, and counting them could stretch
    // the union beyond the ink.
    if (!store->state().is_ink(seat.placement->object)) continue;
    const Geometry& g = *seat.placement->geometry;
    left = std::min(left, g.x), top = std::min(top, g.y);
    right = std::max(right, g.x + g.width), bottom = std::max(bottom, g.y + g.height);
  }
  // The last two values are width and height, not the right and bottom edges.
  EXPECT_EQ(ink.bounds, (InkBounds{left, top, right - left, bottom - top}));

  const AgentReadView detailed = store->agent_read_view({ObjectId("obj_a"), ObjectId("obj_c")});
  ASSERT_TRUE(detailed.objects[0].content);
  EXPECT_EQ(*detailed.objects[0].content->find("type"), json::Value("text"));
  EXPECT_EQ(*detailed.objects[0].content->find("text"), json::Value("# A"));
  // Naming the canvas is what brings out the stroke records.
  ASSERT_TRUE(detailed.ink[0].records);
  EXPECT_EQ(detailed.ink[0].records->size(), 3u);
  // Naming a stroke by its own id does not: the ink entry is still there, but without records.
  EXPECT_EQ(store->agent_read_view({ObjectId("obj_s1")}).ink[0].records, std::nullopt);
}

}  // namespace read_view_test
}  // namespace corvane::core
