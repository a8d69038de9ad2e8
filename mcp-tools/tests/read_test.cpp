// workspace_read against the stub host: the host's view handed back as
// indented JSON, with the objects named for detail asked for as named.
#include <gtest/gtest.h>

#include <string>

#include "tools_support.hpp"

namespace corvane::mcp_tools {
namespace {

class ReadTest : public testing::ToolsTest {};

TEST_F(ReadTest, TheViewComesBackIndentedAsTheHostGaveIt) {
  protocol::AgentReadView view{.project = protocol::ProjectId("prj_a"),
                               .objects = {testing::summary("obj_a", "code", json::parse(R"({"type":"code","text":"x"})").value(), 3)}};
  view.objects[0].placements.push_back(protocol::PlacedAt{.id = protocol::PlacementId("plc_a"),
                                                          .canvas = protocol::ObjectId("obj_c"),
                                                          .x = 1.5, .y = 0, .width = 260, .height = 120,
                                                          .locked = true});
  serve_view(view);
  auto result = call("workspace_read", R"({"object_ids":["obj_a","obj_zz","obj_a"]})");
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->content.size(), 1u);
  // No "root" (the project has no former root canvas), two spaces a level,
  // empty lists as [], no line feed at the end.
  EXPECT_EQ(result->content[0].text, R"({
  "project": "prj_a",
  "objects": [
    {
      "version": 3,
      "id": "obj_a",
      "kind": "code",
      "label": "obj_a",
      "awaiting_input": false,
      "placements": [
        {
          "id": "plc_a",
          "canvas": "obj_c",
          "x": 1.5,
          "y": 0.0,
          "width": 260.0,
          "height": 120.0,
          "locked": true
        }
      ],
      "created_by": "human",
      "updated_at": "2026-01-02T03:04:05.678Z",
      "content": {
        "type": "code",
        "text": "x"
      }
    }
  ],
  "relations": [],
  "ink": [],
  "awaiting_input": [],
  "pending_intents": 0
})");
  // Named for detail as given: order, repeats and unknown identifiers kept.
  EXPECT_EQ(json::write(*body_of("/v0/agent/read").find("detail")), R"(["obj_a","obj_zz","obj_a"])");
  EXPECT_TRUE(stub_->applied().empty());
}

TEST_F(ReadTest, WithoutArgumentsItAsksForTheIndexAlone) {
  for (const char* arguments : {"{}", R"({"object_ids":[]})"}) {
    ASSERT_TRUE(stub_->reset());
    serve_view(protocol::AgentReadView{.project = protocol::ProjectId("prj_a"), .root = protocol::ObjectId("obj_r")});
    auto result = call("workspace_read", arguments);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->content[0].text.starts_with("{\n  \"project\": \"prj_a\",\n  \"root\": \"obj_r\",\n"));
    EXPECT_EQ(json::write(*body_of("/v0/agent/read").find("detail")), "[]") << arguments;
  }
}

}  // namespace
}  // namespace corvane::mcp_tools
