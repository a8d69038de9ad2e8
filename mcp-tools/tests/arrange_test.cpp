// workspace_arrange and workspace_group against the stub host: which
// appearance an identifier means, what is kept of a placement, the batch of
// moves sent whole or not at all, groups made and undone, and every refusal,
// each sent to the host as nothing at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools_support.hpp"

namespace corvane::mcp_tools {
namespace {

using protocol::ObjectId;
using protocol::PlacementId;
using protocol::WorkspaceOp;

// The fixed position, size and rotation differ from what the tests send, so a value that was kept
// can be told from one that was given.
protocol::PlacedAt at(std::string_view id, std::string_view canvas, bool locked = false) {
  return protocol::PlacedAt{.id = PlacementId(std::string(id)),
                            .canvas = ObjectId(std::string(canvas)),
                            .x = 5,
                            .y = 6,
                            .width = 300,
                            .height = 200,
                            .rotation = 15,
                            .locked = locked};
}

// Replaces whatever placements the support summary has; an empty list makes an object that exists
// but stands nowhere.
protocol::ObjectSummary placed(std::string_view id, std::vector<protocol::PlacedAt> placements) {
  auto object = testing::summary(id, "text");
  object.placements = std::move(placements);
  return object;
}

class ArrangeTest : public testing::ToolsTest {
 protected:
  // The base set-up comes first, since serving the view needs the stub host it prepares.
  void SetUp() override {
    ToolsTest::SetUp();
    serve_view(view_);
  }

  // obj_a stands once, obj_b on two canvases, obj_c nowhere, obj_l locked.
  protocol::AgentReadView view_{
      .project = protocol::ProjectId("prj_a"),
      .root = ObjectId("obj_root"),
      .objects = {placed("obj_a", {at("plc_a", "obj_root")}),
                  placed("obj_b", {at("plc_b1", "obj_root"), at("plc_b2", "obj_side")}),
                  placed("obj_c", {}), placed("obj_l", {at("plc_l", "obj_root", true)})}};
};

// obj_a names no canvas and stands once, so plc_a is meant; its size 300 by 200 and rotation 15
// are kept. For obj_b the canvas obj_side selects plc_b2, and its rotation 0 must count as a given
// value, not as an absent one that would keep 15.
TEST_F(ArrangeTest, MovesKeepWhatTheyDoNotSayAndGoAsOneBatch) {
  auto result = call("workspace_arrange", R"({"moves":[{"object_id":"obj_a","x":10,"y":20},
      {"object_id":"obj_b","canvas_id":"obj_side","x":-1.5,"y":2,"width":50,"height":60,"rotation":0}]})");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->content.at(0).text, R"({"moved":2})");
  EXPECT_EQ(sent_ops(), (std::vector<WorkspaceOp>{
                            WorkspaceOp::MovePlacement{PlacementId("plc_a"), {10, 20, 300, 200, 0, 15}},
                            WorkspaceOp::MovePlacement{PlacementId("plc_b2"), {-1.5, 2, 50, 60, 0, 0}},
                        }));
  // Two moves cost one read and one batch, not a request for each move.
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v0/agent/read", "/v0/agent/ops"}));
  // The empty detail shows that the read names no object whose content it wants; placements are
  // enough for a move.
  EXPECT_EQ(json::write(*body_of("/v0/agent/read").find("detail")), "[]");
  // The hook belongs to the tool call, so it runs once although two requests went out.
  EXPECT_EQ(authoring_->before_calls, 1);
}

// An empty list is not refused: it takes the same path as a full one, and the count in the answer
// is 0.
TEST_F(ArrangeTest, NoMovesStillReadAndSendAnEmptyBatch) {
  auto result = call("workspace_arrange", R"({"moves":[]})");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->content.at(0).text, R"({"moved":0})");
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v0/agent/read", "/v0/agent/ops"}));
  EXPECT_EQ(json::write(*body_of("/v0/agent/ops").find("ops")), "[]");
}

// On obj_root, obj_b means plc_b1 and obj_a means plc_a, so the members follow the arguments as
// plc_b1, plc_a, plc_b1, neither sorted nor made unique.
TEST_F(ArrangeTest, AGroupTakesOneAppearanceOfEachObjectInTheOrderGiven) {
  // The same object twice is the same placement twice; the host judges it.
  auto result = call("workspace_group", R"({"object_ids":["obj_b","obj_a","obj_b"],"canvas_id":"obj_root"})");
  ASSERT_TRUE(result) << result.error().message;
  const auto ops = sent_ops();
  ASSERT_EQ(ops.size(), 1u);
  const auto& group = std::get<WorkspaceOp::GroupPlacements>(ops[0]);
  EXPECT_EQ(group.members, (std::vector<PlacementId>{PlacementId("plc_b1"), PlacementId("plc_a"), PlacementId("plc_b1")}));
  // The arguments contain no group id, so the tool makes one: "obj_" and eight more characters, 12
  // in all. The value is not known beforehand, so only its shape is checked here.
  EXPECT_TRUE(group.group.text().starts_with("obj_") && group.group.text().size() == 12) << group.group.text();
  // The answer must name the very id that was sent. Its count is of the members sent, so the
  // repeated obj_b makes it 3 for two distinct objects.
  EXPECT_EQ(result->content.at(0).text, R"({"group_id":")" + group.group.text() + R"(","members":3})");
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v0/agent/read", "/v0/agent/ops"}));
}

// An empty object_ids does not count as asking for a new group, and canvas_id has no effect on the
// undo. With ids in the list the same request is refused, as a case below shows.
TEST_F(ArrangeTest, UndoingAGroupSendsItAloneWithoutReading) {
  auto result = call("workspace_group", R"({"group_id":"obj_g","canvas_id":"obj_elsewhere","object_ids":[]})");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->content.at(0).text, R"({"ungrouped":"obj_g"})");
  // Ungroup carries just the group's id, so no placement has to be looked up and the read can be
  // left out.
  EXPECT_EQ(sent_ops(), (std::vector<WorkspaceOp>{WorkspaceOp::Ungroup{ObjectId("obj_g")}}));
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v0/agent/ops"}));
}

TEST_F(ArrangeTest, RefusalsSendNothing) {
  struct Case {
    std::string tool;
    std::string arguments;
    std::string message;
    bool reads = true;  // whether the workspace was read before the refusal
  };
  // In the first and fifth cases obj_a could be moved, yet the second object's refusal holds back
  // the whole batch. The wording separates an id that is not in the view from an object that is
  // there but unplaced. The cases marked false fail on the shape of the arguments alone, which is
  // judged before the workspace is read.
  const std::vector<Case> cases{
      {"workspace_arrange", R"({"moves":[{"object_id":"obj_a","x":1,"y":1},{"object_id":"obj_b","x":1,"y":1}]})",
       "obj_b appears in 2 canvases (obj_root, obj_side); pass canvas_id to say which one to move"},
      {"workspace_arrange", R"({"moves":[{"object_id":"obj_c","x":1,"y":1}]})",
       "obj_c is not currently placed, so there is nothing to move"},
      {"workspace_arrange", R"({"moves":[{"object_id":"obj_a","canvas_id":"obj_side","x":1,"y":1}]})",
       "obj_a is not currently placed in obj_side, so there is nothing to move"},
      {"workspace_arrange", R"({"moves":[{"object_id":"obj_gone","x":1,"y":1}]})", "no object obj_gone on the workspace"},
      {"workspace_arrange", R"({"moves":[{"object_id":"obj_a","x":1,"y":1},{"object_id":"obj_l","x":1,"y":1}]})",
       "obj_l is locked where it stands in obj_root; a lock is the human's, and only they can lift it — ask them "
       "rather than moving it"},
      {"workspace_group", R"({"object_ids":["obj_a","obj_b"]})",
       "obj_b appears in 2 canvases (obj_root, obj_side); pass canvas_id to say which one to group"},
      {"workspace_group", R"({"object_ids":["obj_a","obj_c"]})",
       "obj_c is not currently placed, so there is nothing to group"},
      {"workspace_group", R"({"object_ids":["obj_a"]})",
       "a group unites two or more objects; pass at least two object_ids, or group_id to undo a group", false},
      {"workspace_group", "{}",
       "a group unites two or more objects; pass at least two object_ids, or group_id to undo a group", false},
      {"workspace_group", R"({"object_ids":["obj_a","obj_b"],"group_id":"obj_g"})",
       "pass object_ids to make a group or group_id to undo one, not both", false},
  };
  for (const Case& c : cases) {
    // Each case must see only its own requests, or the exact list checked below would also hold
    // those of earlier cases. The view is served again after the reset so that the read has an
    // answer.
    ASSERT_TRUE(stub_->reset());
    serve_view(view_);
    auto result = call(c.tool, c.arguments);
    ASSERT_FALSE(result) << c.arguments;
    // -32602 is the JSON-RPC code for invalid params; the full message is compared because it
    // tells the agent what to pass instead.
    EXPECT_EQ(result.error(), (tools::ToolError{-32602, c.message})) << c.arguments;
    // The comparison is exact, so it also proves that no request went to the ops path.
    EXPECT_EQ(asked(), c.reads ? std::vector<std::string>{"/v0/agent/read"} : std::vector<std::string>{})
        << c.arguments;
  }
  // The hook's count runs on across the loop and reaches one per case, so it ran even for calls
  // refused before the read.
  EXPECT_EQ(authoring_->before_calls, static_cast<int>(cases.size()));
}

// Both objects have one appearance on obj_root, so the tool's own checks pass and the refusal can
// come only from the ops request.
TEST_F(ArrangeTest, TheHostJudgesTheBatch) {
  // The rule answers just the ops path with 400, so the read before it still finds the served
  // view.
  ASSERT_TRUE(stub_->rules(
      R"([{"path":"/v0/agent/ops","status":400,"json":{"error":"a group's members stand on one canvas"}}])"));
  auto result = call("workspace_group", R"({"object_ids":["obj_a","obj_b"],"canvas_id":"obj_root"})");
  ASSERT_FALSE(result);
  // The host's own sentence is kept after a fixed prefix, and its 400 reaches the agent under the
  // same code as a refusal made by the tool.
  EXPECT_EQ(result.error(), (tools::ToolError{-32602, "the workspace refused this: a group's members stand on one canvas"}));
}

}  // namespace
}  // namespace corvane::mcp_tools
