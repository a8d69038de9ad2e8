// workspace_ask against the stub host: the question as the host receives it,
// an answer that comes at once, late or not within the wait, the wait capped
// by the caller's longest, a question closed with the person's words, and
// every refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "corvane/mcp_tools/tools/ask.hpp"
#include "tools_support.hpp"

namespace corvane::mcp_tools {
namespace {

using namespace std::chrono_literals;
using protocol::ObjectId;
using protocol::WorkspaceOp;

// The note an unanswered result carries, compared character for character, so a change of the
// tool's wording has to be made here too.
constexpr std::string_view standing =
    "the question stands above the human's composer in their conversation with you; the answer reaches you as "
    "workspace context when they give it";

// The helpers read back what the stub host recorded, so they make sense only once a call has
// reached it. asked_object() dereferences the body's "object" member unchecked: a test calls it
// after an ask was sent, and before the next reset.
class AskTest : public testing::ToolsTest {
 protected:
  // The identifier the host was asked to give the question.
  std::string asked_object() const { return body_of("/v0/agent/ask").find("object")->as_string(); }
  // The whole text of a result without an answer. The identifier comes from the request the host
  // received, so comparing against it also shows that the agent is told the same identifier the
  // host was given.
  std::string unanswered() const {
    return R"({"object_id":")" + asked_object() + R"(","answered":false,"note":")" + std::string(standing) + R"("})";
  }
  // The wait the long poll asked the host for, in milliseconds.
  std::string polled_for() const {
    // Stops at the first path ending in "/answer". The value stays the text of the query, so five
    // seconds read "5000".
    for (const testing::Seen& seen : stub_->seen()) {
      if (seen.path.ends_with("/answer")) return seen.query.at("timeout_ms");
    }
    // A readable stand-by that no expected number equals, so a missing poll shows up as a plain
    // mismatch.
    return "no long poll";
  }
};

// Without a positive `wait_seconds` the call sends the ask alone and hands back the unanswered
// result; no long poll follows.
TEST_F(AskTest, TheQuestionGoesToTheHostUnplacedAndTheCallReturnsAtOnce) {
  struct Case {
    std::string arguments;
    std::string ask;  // the "ask" member the host received
  };
  // The first case shows the reshaping: an option's `object_id` goes out as `object`, members the
  // tool does not know (`note`, `canvas`, `x`) are dropped, free text is allowed by default and
  // the prompt doubles as the label. The third shows that a null argument counts as one left out.
  const std::vector<Case> cases{
      {R"({"prompt":"Which store?","options":["SQLite",{"label":"Passkeys","object_id":"obj_pk","note":"x"}],
          "canvas":"obj_old","x":4})",
       R"({"prompt":"Which store?","options":["SQLite",{"label":"Passkeys","object":"obj_pk"}],)"
       R"("allow_free_text":true,"label":"Which store?"})"},
      {R"({"prompt":"Go?","allow_free_text":false,"wait_seconds":0})",
       R"({"prompt":"Go?","options":[],"allow_free_text":false,"label":"Go?"})"},
      {R"({"prompt":"Go?","allow_free_text":null,"wait_seconds":null,"question":null})",
       R"({"prompt":"Go?","options":[],"allow_free_text":true,"label":"Go?"})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(stub_->reset());
    auto result = call("workspace_ask", c.arguments);
    ASSERT_TRUE(result) << c.arguments << ": " << result.error().message;
    EXPECT_EQ(asked(), (std::vector<std::string>{"/v0/agent/ask"})) << c.arguments;
    const json::Value body = body_of("/v0/agent/ask");
    EXPECT_EQ(json::write(*body.find("ask")), c.ask) << c.arguments;
    const json::Value* placement = body.find("placement");
    // A placement left out and one written as null are both accepted as unplaced.
    EXPECT_TRUE(placement == nullptr || placement->is_null()) << c.arguments;
    // "obj_" and eight more characters make the twelve.
    EXPECT_TRUE(asked_object().starts_with("obj_") && asked_object().size() == 12) << asked_object();
    EXPECT_EQ(result->content.at(0).text, unanswered()) << c.arguments;
  }
}

// The call makes two requests in turn, the ask and then the long poll for that same question, and
// the answer found by the second becomes the result.
TEST_F(AskTest, AnAnswerWithinTheWaitComesBackAsTheHostGaveIt) {
  struct Case {
    std::string answer;  // the stub's answer to every question
    std::string result;  // after the object_id
  };
  const std::vector<Case> cases{
      {R"({"option":"SQLite","chose":null,"text":null,"after_ms":0})",
       R"("answered":true,"option":"SQLite","chose_object_id":null,"text":null})"},
      // Answered while the long poll waits.
      {R"({"option":"Passkeys","chose":"obj_pk","text":"that one","after_ms":300})",
       R"("answered":true,"option":"Passkeys","chose_object_id":"obj_pk","text":"that one"})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(stub_->reset());
    ASSERT_TRUE(stub_->config(R"({"answer_asks":)" + c.answer + "}"));
    auto result = call("workspace_ask", R"({"prompt":"Which?","wait_seconds":5})");
    ASSERT_TRUE(result) << result.error().message;
    // The expected text is joined from two halves, because the identifier is known only after the
    // call; c.result therefore starts right behind the comma.
    EXPECT_EQ(result->content.at(0).text, R"({"object_id":")" + asked_object() + R"(",)" + c.result);
    EXPECT_EQ(asked(), (std::vector<std::string>{"/v0/agent/ask", "/v0/agent/ask/" + asked_object() + "/answer"}));
    // `wait_seconds` of 5 goes to the host as 5000 milliseconds, being below the caller's longest
    // wait.
    EXPECT_EQ(polled_for(), "5000");
  }
}

TEST_F(AskTest, AWaitThatEndsFirstIsTheUnansweredResultAndNoWaitPassesTheCallersLongest) {
  // With a longest wait of 200 ms, any whole number of seconds from 1 up is cut to "200". The
  // number asked for below is the largest of 64 unsigned bits, so turning it into milliseconds
  // before capping it would overflow.
  authoring_->longest_ = 200ms;
  // The largest number an agent can write waits as long as the caller allows.
  auto result = call("workspace_ask", R"({"prompt":"Which?","wait_seconds":18446744073709551615})");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->content.at(0).text, unanswered());
  EXPECT_EQ(polled_for(), "200");
}

// begin() gives either a finished outcome or an AnswerWait: the question, how long to wait, who is
// speaking, and `rest`, which turns what the wait gave into the tool's result. The caller does the
// waiting between the two.
TEST_F(AskTest, ABegunCallStopsAtTheWaitAndItsRestTakesWhatTheWaitGave) {
  const json::Value arguments = json::parse(R"({"prompt":"Which?","wait_seconds":5})").value();
  auto begun = tools().begin("workspace_ask", &arguments);
  // get_if gives null when the call finished at once; the assertion has to stand before the lines
  // that dereference it.
  auto* waiting = std::get_if<tools::AnswerWait<tools::ToolOutcome<tools::ToolResult>>>(&begun);
  ASSERT_NE(waiting, nullptr) << "the call did not stop at its wait";
  // The question is already with the host at this point, but nothing has polled for its answer.
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v0/agent/ask"}));
  EXPECT_EQ(waiting->question, ObjectId(asked_object()));
  EXPECT_EQ(waiting->wait, 5000ms);
  EXPECT_EQ(waiting->speaking, (Speaking{"ses_tools", "mcp"}));

  struct Case {
    std::string name;
    HostResult<protocol::AgentAskAnswer> waited;
    tools::ToolOutcome<std::string> text;
  };
  const ObjectId question(asked_object());
  // Each case hands `rest` a made-up end of the wait: an answer, a wait that ran out, and a
  // failure, which becomes the tool's error instead of a result.
  const std::vector<Case> cases{
      {"answered",
       protocol::AgentAskAnswer{.object = question, .answered = true, .option = "SQLite", .chose = ObjectId("obj_pk"),
                                .text = "that"},
       R"({"object_id":")" + question.text() +
           R"(","answered":true,"option":"SQLite","chose_object_id":"obj_pk","text":"that"})"},
      {"not within the wait", protocol::AgentAskAnswer{.object = question, .answered = false}, unanswered()},
      {"the wait failed", std::unexpected(HostError(HostError::Unreachable{"connection refused"})),
       std::unexpected(tools::ToolError{-32603, "the workspace host is not reachable (connection refused); continue "
                                                "without it"})},
  };
  for (const Case& c : cases) {
    auto ended = waiting->rest(c.waited);
    ASSERT_EQ(ended.has_value(), c.text.has_value()) << c.name;
    if (ended) {
      EXPECT_EQ(ended->content.at(0).text, *c.text) << c.name;
    } else {
      EXPECT_EQ(ended.error(), c.text.error()) << c.name;
    }
  }
  // Still the one request from begin(): `rest` works from its argument alone.
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v0/agent/ask"})) << "the rest asked the host";

  // A call that waits for nothing is its outcome from the start.
  for (const std::string text : {R"({"prompt":"Go?"})", R"({"question":"obj_q","answer":"yes"})", "{}"}) {
    const json::Value now_arguments = json::parse(text).value();
    // Asking without a wait, closing a question and being refused for empty arguments all count as
    // finished. A refusal is an outcome holding an error, so the variant's alternative is the
    // same.
    auto now = tools().begin("workspace_ask", &now_arguments);
    EXPECT_TRUE(std::holds_alternative<tools::ToolOutcome<tools::ToolResult>>(now)) << text;
  }
}

TEST(AnswerWaitTest, TheSmallerOfTheSecondsAndTheLongestWait) {
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::optional<std::uint64_t> seconds;
    std::chrono::milliseconds longest;
    std::chrono::milliseconds wait;
  };
  // The last row sits around the overflow: most / 1000 is 18446744073709551, which times 1000
  // still fits 64 unsigned bits, and one more does not. Both must come out as the longest wait. No
  // seconds, or a longest wait of zero, gives no wait at all.
  const std::vector<Case> cases{
      {std::nullopt, 600s, 0ms},       {0, 600s, 0ms},         {30, 600s, 30s},          {600, 600s, 600s},
      {3600, 45s, 45s},                {1, 1500ms, 1000ms},    {2, 1500ms, 1500ms},      {5, 0ms, 0ms},
      {most, 600s, 600s},              {most / 1000 + 1, 600s, 600s},                     {most / 1000, 45s, 45s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tools::answer_wait(c.seconds, c.longest), c.wait)
        << (c.seconds ? std::to_string(*c.seconds) : "none") << " " << c.longest.count();
  }
}

// `question` together with `answer` closes, even when `prompt` and `wait_seconds` are there too:
// one ops request goes out, with no ask and no poll.
TEST_F(AskTest, ClosingRecordsThePersonsWordsAndAsksNothing) {
  // Taken before the call, as the lower bound for the time recorded with the answer.
  const auto before = protocol::Timestamp::now();
  auto result = call("workspace_ask", R"({"question":"obj_q","answer":"","prompt":"ignored","wait_seconds":9})");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->content.at(0).text,
            R"({"object_id":"obj_q","answered":true,"note":"the human's words are recorded as this question's )"
            R"(answer and it is no longer waiting"})");
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v0/agent/ops"}));
  const auto ops = sent_ops();
  ASSERT_EQ(ops.size(), 1u);
  const auto& closed = std::get<WorkspaceOp::AnswerQuestion>(ops[0]);
  EXPECT_EQ(closed.id, ObjectId("obj_q"));
  // The words are recorded as text only; no option is matched to them and no object chosen.
  EXPECT_EQ(closed.answer.option, std::nullopt);
  EXPECT_EQ(closed.answer.object, std::nullopt);
  EXPECT_EQ(closed.answer.text, "");  // recorded as given, even empty
  EXPECT_GE(closed.answer.answered_at.text(), before.text());
}

// Arguments that fit neither form are refused before any request, hence the empty `asked` lists. A
// refusal by the host comes back as -32602 with the host's sentence, an unreachable host as
// -32603.
TEST_F(AskTest, RefusalsAndFailures) {
  struct Case {
    std::string arguments;
    std::string rules;  // the stub's rules for the call
    tools::ToolError error;
    std::vector<std::string> asked;
  };
  const std::string host_away_start = "the workspace host is not reachable (";
  const std::vector<Case> cases{
      {"{}", "[]",
       {-32602, "workspace_ask needs `prompt` to ask a question, or `question` and `answer` to close one you asked"},
       {}},
      {R"({"answer":"yes","options":["a"]})", "[]",
       {-32602, "workspace_ask needs `prompt` to ask a question, or `question` and `answer` to close one you asked"},
       {}},
      {R"({"question":"obj_q","prompt":"p"})", "[]",
       {-32602, "closing a question needs `answer` as well: what the human said, in their own words"},
       {}},
      {R"({"question":"obj_q","answer":"yes"})",
       R"([{"path":"/v0/agent/ops","status":403,"json":{"error":"obj_q was asked by another session"}}])",
       {-32602, "the workspace refused this: obj_q was asked by another session"},
       {"/v0/agent/ops"}},
      {R"({"prompt":"p","wait_seconds":1})",
       R"([{"path":"/v0/agent/ask","status":400,"json":{"error":"the session is not bound to a canvas"}}])",
       {-32602, "the workspace refused this: the session is not bound to a canvas"},
       {"/v0/agent/ask"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(stub_->reset());
    ASSERT_TRUE(stub_->rules(c.rules));
    auto result = call("workspace_ask", c.arguments);
    ASSERT_FALSE(result) << c.arguments;
    EXPECT_EQ(result.error(), c.error) << c.arguments;
    EXPECT_EQ(asked(), c.asked) << c.arguments;
  }
  // The count goes up once for each call, also for those refused before the host was asked. The
  // stub's reset does not touch it, so it is checked here, before the next call adds to it.
  EXPECT_EQ(authoring_->before_calls, static_cast<int>(cases.size()));

  // A long poll that is dropped fails the call; the question stands asked.
  ASSERT_TRUE(stub_->reset());
  // The pattern covers the long poll's path but not the ask itself, so the question is applied and
  // only the wait for it breaks off.
  ASSERT_TRUE(stub_->rules(R"([{"path":"/v0/agent/ask/*","drop":"before"}])"));
  auto dropped = call("workspace_ask", R"({"prompt":"p","wait_seconds":1})");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().code, -32603);
  // Only the start is compared, since the reason in the brackets comes from the connection's
  // failure.
  EXPECT_TRUE(dropped.error().message.starts_with(host_away_start)) << dropped.error().message;
  EXPECT_EQ(stub_->applied("/v0/agent/ask").size(), 1u);
}

}  // namespace
}  // namespace corvane::mcp_tools
