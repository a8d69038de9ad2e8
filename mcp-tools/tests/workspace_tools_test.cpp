// The tool set's frame: its list and server information as a client sees
// them, how a call's arguments are read and refused, how the host's failures
// reach the agent, and the person's intents after a call.
#include "corvane/mcp_tools/workspace_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/mcp_tools/dispatch.hpp"
#include "tools_support.hpp"

namespace corvane::mcp_tools {
namespace {

using testing::fixture;
using testing::ToolsTest;

// Both results are compared as whole pretty-printed texts, so a change of member order or white
// space fails just as a change of content does.
TEST(ToolListTest, IsWhatTheFixtureHoldsByteForByte) {
  EXPECT_EQ(json::to_text(WorkspaceTools::list(), json::Style::pretty), fixture("tools_list.json"));
  EXPECT_EQ(json::to_text(WorkspaceTools::info(), json::Style::pretty), fixture("initialize.json"));
  // Listing again gives the same; the router keeps the order of registration.
  EXPECT_EQ(&WorkspaceTools::list(), &WorkspaceTools::list());
  // Collects the names in the router's own order, so a tool that is registered, dropped or moved
  // fails here until the list below follows.
  std::vector<std::string> registered;
  for (const tools::Route& route : WorkspaceTools::tool_router()) registered.push_back(route.tool.name);
  EXPECT_EQ(registered, (std::vector<std::string>{"workspace_show", "workspace_update", "workspace_ask",
                                                  "workspace_arrange", "workspace_group", "workspace_read",
                                                  "workspace_create_component", "workspace_update_component",
                                                  "workspace_place_component"}));
}

// Adds nothing of its own: the class only gives these tests a suite name, and members such as
// stub_ and authoring_ come from ToolsTest.
class ArgumentsTest : public ToolsTest {};

// Each row must fail with code -32602 and its exact message. The rows cover missing members, wrong
// types, numbers out of range and a tool that does not exist.
TEST_F(ArgumentsTest, ArgumentsThatDoNotFitAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::string tool;
    std::string arguments;
    std::string message;
  };
  // Every row but the last starts its message with this. The last row names an unknown tool, which
  // is refused with a plain message.
  const std::string refused = "failed to deserialize parameters: ";
  // 4294967296 is 2^32, one past the largest u32, and is still reported as an integer.
  // 18446744073709551616 is 2^64, past the 64-bit integers, so it is reported as a floating point,
  // with the digits 18446744073709552000.0. One message names one member: `{}` for workspace_show
  // lacks both kind and label, and kind is named. A null counts as a wrong type where a list is
  // expected. An option that fits no variant gets the same message whether it is a number or an
  // object that lacks a member.
  const std::vector<Case> cases{
      {"workspace_show", "{}", refused + "missing field `kind`"},
      {"workspace_show", R"({"kind":"text"})", refused + "missing field `label`"},
      {"workspace_show", R"({"kind":5,"label":"x"})", refused + "invalid type: integer `5`, expected a string"},
      {"workspace_show", R"({"kind":"text","label":"x","x":"left"})",
       refused + "invalid type: string \"left\", expected f64"},
      {"workspace_show", R"({"kind":"text","label":"x","temporary":"yes"})",
       refused + "invalid type: string \"yes\", expected a boolean"},
      {"workspace_show", R"({"kind":"text","label":"x","relates_to":null})",
       refused + "invalid type: null, expected a sequence"},
      {"workspace_show", R"({"kind":"text","label":"x","relates_to":{"object":"obj_a"}})",
       refused + "invalid type: map, expected a sequence"},
      {"workspace_show", R"({"kind":"text","label":"x","relates_to":[{"object":"obj_a"}]})",
       refused + "missing field `kind`"},
      {"workspace_show", R"(["text","x"])", refused + "invalid type: sequence, expected struct ShowRequest"},
      {"workspace_update", R"({"version":3})", refused + "missing field `object_id`"},
      {"workspace_update", R"({"object_id":"obj_a","version":-1})",
       refused + "invalid value: integer `-1`, expected u32"},
      {"workspace_update", R"({"object_id":"obj_a","version":1.5})",
       refused + "invalid type: floating point `1.5`, expected u32"},
      {"workspace_update", R"({"object_id":"obj_a","version":4294967296})",
       refused + "invalid value: integer `4294967296`, expected u32"},
      {"workspace_update", R"({"object_id":"obj_a","version":18446744073709551616})",
       refused + "invalid type: floating point `18446744073709552000.0`, expected u32"},
      {"workspace_update", R"({"object_id":"obj_a","version":"3"})",
       refused + "invalid type: string \"3\", expected u32"},
      {"workspace_update", R"({"object_id":"obj_a","fill":5})", refused + "invalid type: integer `5`, expected a string"},
      {"workspace_update", R"({"object_id":"obj_a","layout":"column"})",
       refused + "invalid type: string \"column\", expected struct LayoutRequest"},
      {"workspace_update", R"({"object_id":"obj_a","layout":{"width":"wide"}})",
       refused + "invalid type: string \"wide\", expected f64"},
      {"workspace_read", R"({"object_ids":null})", refused + "invalid type: null, expected a sequence"},
      {"workspace_read", R"({"object_ids":"obj_a"})", refused + "invalid type: string \"obj_a\", expected a sequence"},
      {"workspace_read", R"({"object_ids":[1]})", refused + "invalid type: integer `1`, expected a string"},
      {"workspace_arrange", "{}", refused + "missing field `moves`"},
      {"workspace_arrange", R"({"moves":null})", refused + "invalid type: null, expected a sequence"},
      {"workspace_arrange", R"({"moves":[{"object_id":"obj_a","x":1}]})", refused + "missing field `y`"},
      {"workspace_arrange", R"({"moves":[{"x":1,"y":2}]})", refused + "missing field `object_id`"},
      {"workspace_arrange", R"({"moves":[{"object_id":"obj_a","x":"1","y":2}]})",
       refused + "invalid type: string \"1\", expected f64"},
      {"workspace_group", R"({"object_ids":null})", refused + "invalid type: null, expected a sequence"},
      {"workspace_group", R"({"object_ids":["obj_a",2]})", refused + "invalid type: integer `2`, expected a string"},
      {"workspace_ask", R"({"options":[5]})", refused + "data did not match any variant of untagged enum AskOption"},
      {"workspace_ask", R"({"options":[{"label":"Passkeys"}]})",
       refused + "data did not match any variant of untagged enum AskOption"},
      {"workspace_ask", R"({"options":null})", refused + "invalid type: null, expected a sequence"},
      {"workspace_ask", R"({"prompt":"p","wait_seconds":-1})", refused + "invalid value: integer `-1`, expected u64"},
      {"workspace_ask", R"({"prompt":"p","wait_seconds":1.5})",
       refused + "invalid type: floating point `1.5`, expected u64"},
      {"workspace_ask", R"({"prompt":"p","allow_free_text":"yes"})",
       refused + "invalid type: string \"yes\", expected a boolean"},
      {"workspace_create_component", "{}", refused + "missing field `name`"},
      {"workspace_create_component", R"({"name":"N","source":"s","example":{"state":{}}})",
       refused + "missing field `props`"},
      {"workspace_create_component", R"({"name":"N","source":"s","example":{"props":1,"state":[]}})",
       refused + "invalid type: sequence, expected a map"},
      {"workspace_update_component", R"({"source":"s"})", refused + "missing field `template_id`"},
      {"workspace_place_component", R"({"template_id":"obj_t"})", refused + "missing field `label`"},
      {"workspace_place_component", R"({"template_id":"obj_t","label":"l","temporary":1})",
       refused + "invalid type: integer `1`, expected a boolean"},
      {"workspace_paint", "{}", "tool not found"},
  };
  for (const Case& c : cases) {
    auto result = call(c.tool, c.arguments);
    // Stops at the first row that is accepted, since there is then no error to compare.
    ASSERT_FALSE(result) << c.tool << " " << c.arguments;
    // Code and message are compared together, so the right words under another code fail too.
    EXPECT_EQ(result.error(), (tools::ToolError{-32602, c.message})) << c.tool << " " << c.arguments;
  }
  // Checked once for the whole table: a failure here says that some row got past its arguments,
  // not which one.
  EXPECT_EQ(authoring_->before_calls, 0);
  EXPECT_TRUE(stub_->seen().empty());
}

// The counterpart of the refusals above: null is accepted for optional members that are not lists,
// such as `x`, `version` and `layout`, and a member the tool does not know, such as `colour`, does
// not stop the call.
TEST_F(ArgumentsTest, UnknownMembersAndNullOptionsAreTakenAsAbsent) {
  struct Case {
    std::string tool;
    std::string arguments;  // null stands for no arguments at all
    // Left empty where the row checks only that the call succeeds with one piece of content.
    std::string result;
  };
  // One view serves all the rows; obj_c is the object that the update row names.
  serve_view(protocol::AgentReadView{.project = protocol::ProjectId("prj_a"),
                                     .root = protocol::ObjectId("obj_root"),
                                     .objects = {testing::summary("obj_c", "code", json::parse(R"({"type":"code","text":"x"})").value())}});
  const std::vector<Case> cases{
      {"workspace_show", R"({"kind":"canvas","label":"c","colour":"red","text":null,"x":null,"form":null})", ""},
      {"workspace_update", R"({"object_id":"obj_c","version":null,"layout":null,"unknown":[1]})", "updated obj_c"},
      {"workspace_read", "null", ""},
      {"workspace_read", R"({"objects":["obj_c"]})", ""},
  };
  for (const Case& c : cases) {
    auto result = call(c.tool, c.arguments);
    // gtest evaluates the streamed text only on failure, so error() is not read from a call that
    // succeeded.
    ASSERT_TRUE(result) << c.tool << " " << c.arguments << ": " << result.error().message;
    ASSERT_EQ(result->content.size(), 1u);
    EXPECT_FALSE(result->is_error);
    if (!c.result.empty()) {
      EXPECT_EQ(result->content[0].text, c.result);
    }
  }
  // Each of the 4 rows passes its arguments and adds one, where the refused calls of the test
  // above add none.
  EXPECT_EQ(authoring_->before_calls, static_cast<int>(cases.size()));
  // The reads asked for no detail: the member was not `object_ids`.
  EXPECT_EQ(json::write(*body_of("/v0/agent/read").find("detail")), "[]");
}

// The code tells the two failures apart: an answer of 403 gives -32602 with the host's own words,
// a host that cannot be reached gives -32603 with the advice to go on without it.
TEST_F(ArgumentsTest, TheHostsFailuresReachTheAgentAsTheirOwnErrors) {
  // The rule is good for one request, so it no longer stands in the way of the last read.
  ASSERT_TRUE(stub_->rules(R"([{"path":"/v0/agent/read","times":1,"status":403,"json":{"error":"only a person may do that"}}])"));
  auto refused = call("workspace_read", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (tools::ToolError{-32602, "the workspace refused this: only a person may do that"}));

  ASSERT_TRUE(stub_->down());
  auto away = call("workspace_read", "{}");
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().code, -32603);
  // Only the two ends of the message are fixed; the reason between the brackets is left open.
  EXPECT_TRUE(away.error().message.starts_with("the workspace host is not reachable (")) << away.error().message;
  EXPECT_TRUE(away.error().message.ends_with("); continue without it")) << away.error().message;
  // Two pauses lie between three tries. The count covers both calls, so the 403 added no pause and
  // was not tried again.
  EXPECT_EQ(pauses_.asked.size(), 2u);  // three tries

  // The next call starts afresh.
  ASSERT_TRUE(stub_->up());
  EXPECT_TRUE(call("workspace_read", "{}"));
}

// Changes session and runtime between two calls on the same tool set. Values read once and kept
// would send ses_tools twice.
TEST_F(ArgumentsTest, EachCallSpeaksForTheSessionOfItsMoment) {
  ASSERT_TRUE(call("workspace_read", "{}"));
  authoring_->session_ = "ses_later";
  authoring_->runtime_ = "my-client";
  ASSERT_TRUE(call("workspace_read", "{}"));
  const auto seen = stub_->seen();
  // Guards the indexes below, and shows that `call` sends the read alone, with no claim of intents
  // after it.
  ASSERT_EQ(seen.size(), 2u);
  // Compared as text, so the order of the members and the null token count too.
  EXPECT_EQ(json::write(*seen[0].body.find("hello")),
            R"({"protocol_version":"0","token":null,"session":"ses_tools","runtime":"mcp"})");
  EXPECT_EQ(json::write(*seen[1].body.find("hello")),
            R"({"protocol_version":"0","token":null,"session":"ses_later","runtime":"my-client"})");
}

// Sends calls through dispatch::call_tool, which after a success claims the waiting intents,
// appends them as a second piece of content and acknowledges the claim. Tests first queue what the
// claim will find, then make the call.
class DeliveryTest : public ToolsTest {
 protected:
  // Stands before the rendered intents, blank line included, and is compared whole.
  static constexpr std::string_view note =
      "The human acted on the shared workspace since your last call. Take it into account.\n\n";
  // Both texts go into the JSON unescaped, so neither may hold a quote, a backslash or a line
  // break. A failed ASSERT here ends only this helper, not the test that called it.
  void queue(std::string_view claim, std::string_view rendered) {
    ASSERT_TRUE(stub_->intents(R"({"claim":")" + std::string(claim) + R"(","intents":[],"rendered":")" +
                               std::string(rendered) + R"("})"));
  }
  // `arguments` must be valid JSON, as the parsed value is used without a check. The call gets a
  // pointer to `parsed`, which lives until it returns.
  tools::ToolOutcome<tools::ToolResult> served(std::string_view name, std::string_view arguments) {
    auto parsed = json::parse(arguments);
    return dispatch::call_tool(tools(), name, &*parsed);
  }
};

TEST_F(DeliveryTest, TheIntentsFollowASuccessfulCallAndAreAcknowledged) {
  auto nothing = served("workspace_read", "{}");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->content.size(), 1u);

  queue("clm_1", "- the human moved obj_a");
  auto result = served("workspace_read", "{}");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->content.size(), 2u);
  EXPECT_EQ(result->content[1].text, std::string(note) + "- the human moved obj_a");
  // The first call accounts for two requests, the second for three: a claim follows each success,
  // but an acknowledgement is sent only when the claim brought something.
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v0/agent/read", "/v0/agent/intents/claim", "/v0/agent/read",
                                               "/v0/agent/intents/claim", "/v0/agent/intents/ack"}));
  // The acknowledgement hands back the id that the claim gave.
  EXPECT_EQ(json::write(*body_of("/v0/agent/intents/ack").find("claim")), "\"clm_1\"");
  EXPECT_EQ(json::write(*body_of("/v0/agent/intents/ack").find("hello")->find("session")), "\"ses_tools\"");
}

// One call fails on its arguments and one at the host; clm_2 must still be waiting for the third.
TEST_F(DeliveryTest, AFailedCallClaimsNothingAndTheNextSuccessfulOneTakesIt) {
  queue("clm_2", "");
  // Refused because `object_id` is missing.
  EXPECT_FALSE(served("workspace_update", "{}"));
  ASSERT_TRUE(stub_->rules(R"([{"path":"/v0/agent/read","times":1,"status":400,"json":{"error":"no"}}])"));
  EXPECT_FALSE(served("workspace_read", "{}"));
  // One request for two calls: the update never reached the host, and the failed read was not
  // followed by a claim.
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v0/agent/read"}));

  auto result = served("workspace_read", "{}");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->content.size(), 2u);
  EXPECT_EQ(result->content[1].text, note);  // appended even when the rendering is empty
}

// Trouble in the delivery must not turn a successful call into an error. With the acknowledgement
// lost the result keeps both pieces; with the claim refused it keeps the tool's own piece alone.
TEST_F(DeliveryTest, AnAcknowledgementTheHostDidNotHearLeavesTheNoteAndAFailedClaimLeavesTheResult) {
  queue("clm_3", "R");
  ASSERT_TRUE(stub_->rules(R"([{"path":"/v0/agent/intents/ack","status":500,"json":{"error":"lost"}}])"));
  auto acknowledged = served("workspace_read", "{}");
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(acknowledged->content.size(), 2u);

  queue("clm_4", "R");
  ASSERT_TRUE(stub_->rules(R"([{"path":"/v0/agent/intents/claim","status":503,"body":"busy"}])"));
  auto claimed = served("workspace_read", "{}");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->content.size(), 1u);
}

}  // namespace
}  // namespace corvane::mcp_tools
