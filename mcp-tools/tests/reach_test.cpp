/*
 * Checks how HttpReach turns tool operations into requests to the host, and which of them try
 * again when the host is down. The requests are read back from a stub host shared by the suite and
 * reset before each test. Session and runtime come with each call, the token is fixed when the
 * object is built, and the project is read from the environment as each call is made.
 */
#include "corvane/mcp_tools/http_reach.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "stub_host/stub_host.hpp"
#include "support.hpp"

namespace corvane::mcp_tools {
namespace {

using namespace std::chrono_literals;
using testing::EnvVar;
using testing::Pauses;
using testing::Seen;
using testing::StubHost;

class ReachTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stub_ = new StubHost(); }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(stub_->ok()) << "the stub host did not start";
    ASSERT_TRUE(stub_->reset());
  }
  // Hands over a recorder in place of real waiting, so retries take no time and can be counted. It
  // reports into pauses_, which therefore has to outlive the returned object.
  HttpReach reach(std::optional<std::string> token = std::nullopt) {
    return HttpReach(tools::Host{stub_->base(), std::move(token)}, pauses_.recorder());
  }
  // Returns the member as JSON text, so strings keep their quotes, and a member that is not there
  // ("<absent>") differs from one sent as null.
  static std::string hello_member(const Seen& seen, std::string_view key) {
    const json::Value* hello = seen.body.find("hello");
    const json::Value* value = hello != nullptr ? hello->find(key) : nullptr;
    return value == nullptr ? "<absent>" : json::write(*value);
  }

  static StubHost* stub_;
  Pauses pauses_;
  EnvVar no_project_{"CORVANE_PROJECT", std::nullopt};
};
StubHost* ReachTest::stub_ = nullptr;

TEST_F(ReachTest, EachOperationSpeaksForItsCallerAndTheProjectOfThatMoment) {
  // One object serves all three calls while the environment changes between them, so a project
  // read once at construction would fail this test.
  const auto tools = reach();
  ASSERT_TRUE(tools.read(Speaking{"ses_first", "codex"}, {}));
  {
    const EnvVar project("CORVANE_PROJECT", "prj_now");
    ASSERT_TRUE(tools.apply_ops(Speaking{"ses_second", "my-client"}, {}));
  }
  {
    // An empty project counts as none: the member is left out of the request and not sent as an
    // empty string.
    const EnvVar project("CORVANE_PROJECT", "");
    ASSERT_TRUE(tools.take_intents(Speaking{"ses_third", "mcp"}));
  }
  const auto seen = stub_->seen();
  ASSERT_EQ(seen.size(), 3u);
  // The columns are path, session, runtime, project and token. An unset project is left out, while
  // an unset token is sent as null.
  const std::vector<std::vector<std::string>> expected{
      {"/v0/agent/read", "\"ses_first\"", "\"codex\"", "<absent>", "null"},
      {"/v0/agent/ops", "\"ses_second\"", "\"my-client\"", "\"prj_now\"", "null"},
      {"/v0/agent/intents/claim", "\"ses_third\"", "\"mcp\"", "<absent>", "null"},
  };
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ((std::vector<std::string>{seen[i].path, hello_member(seen[i], "session"), hello_member(seen[i], "runtime"),
                                        hello_member(seen[i], "project"), hello_member(seen[i], "token")}),
              expected[i]);
  }
}

TEST_F(ReachTest, TheTokenGoesIntoEveryEnvelopeAndTheLongPoll) {
  ASSERT_TRUE(stub_->config(R"({"token": "tok-r"})"));
  ASSERT_TRUE(stub_->answer(R"({"object": "obj_q", "text": "fine"})"));
  const Speaking speaking{"ses_a", "codex"};

  const auto with = reach("tok-r");
  EXPECT_TRUE(with.take_intents(speaking));
  auto answer = with.await_answer(speaking, protocol::ObjectId("obj_q"), 1s);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->text, "fine");
  auto seen = stub_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(hello_member(seen[0], "token"), "\"tok-r\"");
  // The long poll carries its token in the query string, not in a hello envelope as the first
  // request does.
  EXPECT_EQ(seen[1].query.at("token"), "tok-r");

  ASSERT_TRUE(stub_->reset());
  // The reset above cleared the stub's settings along with its list of requests, so the token rule
  // has to be set again.
  ASSERT_TRUE(stub_->config(R"({"token": "tok-r"})"));
  const auto without = reach();
  auto claimed = without.take_intents(speaking);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().refusal()->status, 401);
  EXPECT_FALSE(without.await_answer(speaking, protocol::ObjectId("obj_q"), 1s));
  seen = stub_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(hello_member(seen[0], "token"), "null");
  // Without a token the query parameter is left out altogether.
  EXPECT_FALSE(seen[1].query.contains("token"));
}

TEST_F(ReachTest, WithTheHostDownOnlyTheRetryingOperationsTryAgain) {
  ASSERT_TRUE(stub_->down());
  const auto tools = reach();
  const Speaking speaking{"ses_a", "codex"};
  const protocol::AgentAsk question{.prompt = "?", .options = {}, .allow_free_text = true, .label = std::nullopt};
  struct Case {
    std::string name;
    std::function<std::optional<HostError>()> call;
    // The number of waits between attempts: 2 means three attempts in all, 0 means a single one.
    std::size_t pauses;
  };
  // Brings the different result types down to one, the error if there is one. A call that succeeds
  // gives nullopt, which fails the assertion in the loop.
  const auto failure = [](const auto& result) -> std::optional<HostError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::vector<Case> cases{
      {"apply_ops", [&] { return failure(tools.apply_ops(speaking, {})); }, 2},
      {"read", [&] { return failure(tools.read(speaking, {})); }, 2},
      {"ack_intents", [&] { return failure(tools.ack_intents(speaking, protocol::ClaimId("clm_1"))); }, 2},
      {"put_blob", [&] { return failure(tools.put_blob(speaking, "text/plain", protocol::BlobSource::Text{"x"})); }, 0},
      {"ask", [&] { return failure(tools.ask(speaking, question, protocol::ObjectId("obj_q"), std::nullopt)); }, 0},
      {"await_answer", [&] { return failure(tools.await_answer(speaking, protocol::ObjectId("obj_q"), 0s)); }, 0},
  };
  for (const Case& c : cases) {
    // The recorder keeps adding to this list, so it is emptied to count each operation on its own.
    pauses_.asked.clear();
    const auto error = c.call();
    ASSERT_TRUE(error) << c.name;
    EXPECT_TRUE(std::holds_alternative<HostError::Unreachable>(*error)) << c.name;
    EXPECT_EQ(pauses_.asked.size(), c.pauses) << c.name;
  }
}

}  // namespace
}  // namespace corvane::mcp_tools
