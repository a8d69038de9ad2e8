// The component tools against the stub host: a template created unplaced
// with its first version, versions appended with what the agent leaves out
// carried forward, instances placed against the newest version, and every
// refusal, each sent to the host as nothing at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/mcp_tools/tools/component.hpp"
#include "tools_support.hpp"

namespace corvane::mcp_tools {
namespace {

using protocol::ComponentExample;
using protocol::ComponentTemplateContent;
using protocol::ComponentTemplateVersion;
using protocol::ObjectId;
using protocol::WorkspaceOp;
using testing::summary;

// Calling value() on the parse result means that a text passed here must be valid JSON; a typo in
// a literal throws at this point and doesn't turn into an empty value.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// Fixture that serves view_ before a test starts. A test whose tool reads the workspace serves the
// view again after each stub reset, while the creating test needs no view at all.
class ComponentTest : public testing::ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    // The view is already complete here, since the fixture's members are built before SetUp runs.
    serve_view(view_);
  }
  // The one operation the call sent.
  WorkspaceOp sent() const {
    // Relies on the stub holding the operations of one call, so a test that makes several calls
    // resets the stub between them before asking.
    const auto ops = sent_ops();
    EXPECT_EQ(ops.size(), 1u);
    // EXPECT_EQ records a failure but lets the function go on, so the empty case needs its own
    // return; indexing an empty vector would be undefined.
    return ops.empty() ? WorkspaceOp{} : ops[0];
  }
  // Wraps the template in ObjectContent before writing it as JSON, so the summary carries it as an
  // object's content and not as a bare template.
  static protocol::ObjectSummary with(std::string_view id, const ComponentTemplateContent& content) {
    return summary(id, "component_template", json::to_value(protocol::ObjectContent{content}));
  }

  // Fills in all four fields, so that an update which drops one or carries one forward shows in
  // the comparison. It must stay above view_, whose initialiser copies it: members are built in
  // declaration order.
  const ComponentTemplateVersion first_{.source = "export default () => <text>v1</text>",
                                        .upgrade = "(old) => old",
                                        .props_schema = parsed(R"({"title":"string"})"),
                                        .example = ComponentExample{.props = parsed(R"({"title":"hi"})"),
                                                                    .state = {{"ticked", true}}}};
  // Each object serves one kind of case: a template with one version, with none and with four, an
  // object of another type, a template listed without content, and one whose content lacks its
  // name. The four versions are equal, so the tests can tell them apart by number alone.
  protocol::AgentReadView view_{
      .project = protocol::ProjectId("prj_a"),
      .root = ObjectId("obj_root"),
      .objects = {with("obj_t", ComponentTemplateContent{.name = "DeployCard", .versions = {first_}}),
                  with("obj_empty", ComponentTemplateContent{.name = "Bare", .versions = {}}),
                  with("obj_four", ComponentTemplateContent{.name = "Four", .versions = {first_, first_, first_, first_}}),
                  summary("obj_text", "text", parsed(R"({"type":"text","text":"words"})")),
                  summary("obj_index", "component_template"),
                  summary("obj_bad", "component_template", parsed(R"({"type":"component_template"})"))}};
};

TEST_F(ComponentTest, ATemplateIsCreatedUnplacedWithItsFirstVersion) {
  struct Case {
    std::string arguments;
    std::optional<ComponentExample> example;
  };
  // A null state and a missing one differ in the input but both leave the expected state empty.
  // Props may be an object or an array and are expected back in the same shape.
  const std::vector<Case> cases{
      {R"({"name":"DeployCard","source":"src"})", std::nullopt},
      {R"({"name":"DeployCard","source":"src","example":{"props":{"env":"prod"},"state":null}})",
       ComponentExample{.props = parsed(R"({"env":"prod"})"), .state = {}}},
      {R"({"name":"DeployCard","source":"src","example":{"props":[1],"state":{"done":2}}})",
       ComponentExample{.props = parsed("[1]"), .state = {{"done", 2}}}},
  };
  for (const Case& c : cases) {
    // Without the reset the second row would find two operations recorded and sent() would fail
    // its count.
    ASSERT_TRUE(stub_->reset());
    auto result = call("workspace_create_component", c.arguments);
    ASSERT_TRUE(result) << c.arguments << ": " << result.error().message;
    // std::get throws when the operation is of another kind, so this line also checks that the
    // call created an object.
    const auto made = std::get<WorkspaceOp::CreateObject>(sent());
    EXPECT_EQ(result->content.at(0).text, R"({"object_id":")" + made.id.text() + R"(","version":1})");
    // The id can't be known beforehand, so the expected operation borrows it from the one sent;
    // the check of the result text above ties the same id to what the caller is told. No placement
    // is what leaves the template off the canvas.
    EXPECT_EQ(made, (WorkspaceOp::CreateObject{
                        .id = made.id,
                        .label = "DeployCard",
                        .content = ComponentTemplateContent{
                            .name = "DeployCard", .versions = {ComponentTemplateVersion{.source = "src", .example = c.example}}},
                        .fill = std::nullopt,
                        .placement = std::nullopt}))
        << c.arguments;
    // Creating needs no read first: the operation is the one request made.
    EXPECT_EQ(asked(), (std::vector<std::string>{"/v0/agent/ops"}));
  }
  // An example without state is sent without it.
  EXPECT_EQ(json::write(*body_of("/v0/agent/ops").find("ops")->as_array()[0].find("content")->find("versions")),
            R"([{"source":"src","example":{"props":[1],"state":{"done":2}}}])");
}

TEST_F(ComponentTest, AnUpdateAppendsAVersionCarryingForwardWhatItLeavesOut) {
  struct Case {
    std::string arguments;
    // The version expected at the end of the list, after what was left out has been carried
    // forward.
    ComponentTemplateVersion shipped;
  };
  const std::vector<Case> cases{
      // No upgrade and no example: the example and the schema carry forward,
      // the upgrade step does not.
      {R"({"template_id":"obj_t","source":"v2"})",
       ComponentTemplateVersion{.source = "v2", .props_schema = first_.props_schema, .example = first_.example}},
      {R"({"template_id":"obj_t","source":"v2","upgrade":"(o) => o","example":{"props":{"title":"new"}}})",
       ComponentTemplateVersion{.source = "v2",
                                .upgrade = "(o) => o",
                                .props_schema = first_.props_schema,
                                .example = ComponentExample{.props = parsed(R"({"title":"new"})"), .state = {}}}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(stub_->reset());
    // Each row starts again from the template with one version, which is why both rows expect
    // version 2 and the second doesn't build on the first.
    serve_view(view_);
    auto result = call("workspace_update_component", c.arguments);
    ASSERT_TRUE(result) << c.arguments << ": " << result.error().message;
    EXPECT_EQ(result->content.at(0).text, R"({"object_id":"obj_t","version":2})");
    // The update carries the full list of versions, the old one unchanged in front of the new one,
    // and not just the addition. Label and fill stay unset because the update changes only the
    // content.
    EXPECT_EQ(sent(), (WorkspaceOp{WorkspaceOp::UpdateObject{
                          .id = ObjectId("obj_t"),
                          .content = ComponentTemplateContent{.name = "DeployCard", .versions = {first_, c.shipped}},
                          .label = std::nullopt,
                          .fill = std::nullopt}}))
        << c.arguments;
    // The read has to come first, since the existing versions and the fields to carry forward are
    // taken from it.
    EXPECT_EQ(asked(), (std::vector<std::string>{"/v0/agent/read", "/v0/agent/ops"}));
    // Detail is asked for the one template named in the call, not for the whole workspace.
    EXPECT_EQ(json::write(*body_of("/v0/agent/read").find("detail")), R"(["obj_t"])");
  }

  // A template without versions takes the new one as its first.
  ASSERT_TRUE(stub_->reset());
  serve_view(view_);
  auto first = call("workspace_update_component", R"({"template_id":"obj_empty","source":"v1"})");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->content.at(0).text, R"({"object_id":"obj_empty","version":1})");
  // With no earlier version there is nothing to carry forward, so the new version holds its source
  // and nothing else.
  EXPECT_EQ(std::get<WorkspaceOp::UpdateObject>(sent()).content,
            (protocol::ObjectContent{ComponentTemplateContent{.name = "Bare", .versions = {{.source = "v1"}}}}));
}

TEST_F(ComponentTest, AnInstanceRendersTheNewestVersionWhereItIsPlaced) {
  struct Case {
    std::string arguments;
    json::Value props;
    std::optional<protocol::Geometry> geometry;
    bool transient = false;
    // By default a row leaves the canvas out, which costs one more read before the operation; the
    // row that names its canvas lists a single read.
    std::vector<std::string> asked{"/v0/agent/read", "/v0/agent/read", "/v0/agent/ops"};
  };
  // Missing props and null props both become an empty object. An x of 30 alone is enough for a
  // geometry: y is filled in as 0 and the size as 260 by 120. A width and height without a
  // position give no geometry, as the last row shows.
  const std::vector<Case> cases{
      {R"({"template_id":"obj_four","label":"deploy"})", json::Object{}, std::nullopt},
      {R"({"template_id":"obj_four","label":"deploy","props":[1,"two"],"x":30,"temporary":true})", parsed(R"([1,"two"])"),
       protocol::Geometry{.x = 30, .y = 0, .width = 260, .height = 120}, true},
      {R"({"template_id":"obj_four","label":"deploy","props":null,"width":500,"height":400,"canvas":"obj_side"})",
       json::Object{}, std::nullopt, false, {"/v0/agent/read", "/v0/agent/ops"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(stub_->reset());
    serve_view(view_);
    auto result = call("workspace_place_component", c.arguments);
    ASSERT_TRUE(result) << c.arguments << ": " << result.error().message;
    const auto placed = std::get<WorkspaceOp::CreateObject>(sent());
    EXPECT_EQ(result->content.at(0).text, R"({"object_id":")" + placed.id.text() + R"("})");
    EXPECT_EQ(placed.label, "deploy");
    // The instance stores the number of the version it renders: obj_four has four versions, so the
    // newest is 4. Numbers count from 1, not from 0.
    EXPECT_EQ(placed.content, (protocol::ObjectContent{protocol::ComponentInstanceContent{
                                  .template_ = ObjectId("obj_four"), .version = 4, .props = c.props}}))
        << c.arguments;
    // An ASSERT, because the lines below go through the placement and must not run without one.
    ASSERT_TRUE(placed.placement) << c.arguments;
    EXPECT_EQ(placed.placement->geometry, c.geometry) << c.arguments;
    EXPECT_EQ(placed.placement->transient, c.transient) << c.arguments;
    EXPECT_EQ(asked(), c.asked) << c.arguments;
  }
}

TEST_F(ComponentTest, RefusalsSendNothing) {
  struct Case {
    std::string tool;
    std::string arguments;
    std::string message;
  };
  // The rows pair both tools with the same faulty target where they share a message. obj_gone
  // isn't in the view, obj_index has no content to read, and obj_bad has content that fails to
  // decode.
  const std::vector<Case> cases{
      {"workspace_update_component", R"({"template_id":"obj_text","source":"s"})",
       "obj_text is not a component template"},
      {"workspace_place_component", R"({"template_id":"obj_text","label":"l"})", "obj_text is not a component template"},
      {"workspace_update_component", R"({"template_id":"obj_gone","source":"s"})", "no object obj_gone on the workspace"},
      {"workspace_place_component", R"({"template_id":"obj_gone","label":"l"})", "no object obj_gone on the workspace"},
      {"workspace_place_component", R"({"template_id":"obj_index","label":"l"})", "object has no readable content"},
      {"workspace_update_component", R"({"template_id":"obj_bad","source":"s"})",
       "could not read obj_bad: missing field `name`"},
  };
  for (const Case& c : cases) {
    auto result = call(c.tool, c.arguments);
    ASSERT_FALSE(result) << c.arguments;
    // The code -32602 is JSON-RPC's invalid params: a wrong target is reported as the caller's
    // mistake.
    EXPECT_EQ(result.error(), (tools::ToolError{-32602, c.message})) << c.arguments;
  }
  // The stub isn't reset between the rows, so this one check covers all of them.
  EXPECT_TRUE(sent_ops().empty());

  // Without a canvas, a project without a root canvas is refused.
  view_.root.reset();
  // Changing view_ doesn't reach the stub by itself; it has to be served again. The call below
  // uses a valid template, so the missing canvas is the only reason left to refuse it.
  serve_view(view_);
  auto nowhere = call("workspace_place_component", R"({"template_id":"obj_t","label":"l"})");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message,
            "this project has no default canvas; name `canvas` — call workspace_read for the canvases that exist, or "
            "show a `canvas` first");
  EXPECT_TRUE(sent_ops().empty());
}

}  // namespace
}  // namespace corvane::mcp_tools
