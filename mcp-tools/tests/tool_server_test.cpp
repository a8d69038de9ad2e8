// The tool servers of the runtimes with hook callbacks, in process: the bare
// tool set as an MCP server (what it answers, and that a call's result
// carries no intents), and the author that ties a server to the session its
// runtime's callbacks recorded and sends what they kept before each call.
// The same servers as whole processes against the real host are in
// host/tests/command/tool_server_test.py.
#include "corvane/mcp_tools/tool_server.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/mcp_tools/keep/index.hpp"
#include "corvane/mcp_tools/keep/outbox.hpp"
#include "corvane/mcp_tools/dispatch.hpp"
#include "tools_support.hpp"

namespace corvane::mcp_tools::tool_server {
namespace {

namespace fs = std::filesystem;
using protocol::AgentEventKind;
using protocol::SessionHandle;
using protocol::SessionId;
using testing::TempDir;

// A runtime as Codex's is: its session from the index by terminal, then by
// the working directory.
const Runtime kIndexed{
    .adapter = "codex",
    .runtime = "codex",
    .session = [](const protocol::AdapterContext& context) {
      return keep::index::resolve(context.data_dir, "codex", context.terminal);
    },
};

std::expected<json::Value, jsonrpc::Error> ask(dispatch::Server& answer, std::string method,
                                               std::string_view params = "{}") {
  return answer.answer(jsonrpc::Request{jsonrpc::Id{std::int64_t{1}}, std::move(method), json::parse(params).value()});
}

TEST(CorrelatedTest, SpeaksForTheNamedSessionElseTheOneTheCallbacksRecorded) {
  const TempDir data;
  const std::string here = fs::current_path().string();
  struct Case {
    std::string name;
    std::optional<std::string> named;  // CORVANE_SESSION
    std::optional<std::string> terminal;
    std::optional<std::string> by_terminal, by_here;  // what the index holds
    std::string expected;
  };
  const std::string detached = "ses_detached_" + std::to_string(::getpid());
  const std::vector<Case> cases{
      {"the named session wins", "ses_named", "term", "ses_term", "ses_here", "ses_named"},
      {"the terminal before the directory", std::nullopt, "term", "ses_term", "ses_here", "ses_term"},
      {"another terminal: the directory", std::nullopt, "other", "ses_term", "ses_here", "ses_here"},
      {"nothing recorded: detached", std::nullopt, "term", std::nullopt, std::nullopt, detached},
  };
  for (const Case& c : cases) {
    fs::remove_all(data.path() / "adapters");
    if (c.by_terminal) keep::index::record(data.path(), "codex", std::nullopt, SessionHandle("term"), SessionId(*c.by_terminal));
    if (c.by_here) keep::index::record(data.path(), "codex", here, std::nullopt, SessionId(*c.by_here));
    protocol::AdapterContext context{.data_dir = data.path()};
    if (c.terminal) context.terminal = SessionHandle(*c.terminal);
    context.session = c.named;
    Correlated author(kIndexed, context);
    EXPECT_EQ(author.session(), c.expected) << c.name;
    EXPECT_EQ(author.runtime(), "codex");
    EXPECT_EQ(author.longest_wait(), std::chrono::seconds(600));
  }
  // A session recorded while the server runs speaks from the next call on.
  fs::remove_all(data.path() / "adapters");
  Correlated author(kIndexed, protocol::AdapterContext{.data_dir = data.path()});
  EXPECT_EQ(author.session(), detached);
  keep::index::record(data.path(), "codex", here, std::nullopt, SessionId("ses_later"));
  EXPECT_EQ(author.session(), "ses_later");
}

class ToolServerTest : public testing::ToolsTest {
 protected:
  protocol::AdapterContext context() const { return {.data_dir = data_.path(), .host_url = stub_->base()}; }
  WorkspaceTools correlated() const {
    return WorkspaceTools(tools::Host{stub_->base(), std::nullopt},
                          std::make_shared<Correlated>(kIndexed, context()));
  }
  // Keeps one event in the adapter's outbox, as a callback does when the
  // host is away.
  void keep(std::string text) const {
    auto outbox = keep::outbox::Outbox::open(data_.path(), "codex");
    ASSERT_TRUE(outbox);
    ASSERT_TRUE(outbox->enqueue(SessionId("ses_kept"), std::nullopt, AgentEventKind::TurnEnded{std::move(text)}));
  }
  std::size_t kept() const { return keep::outbox::Outbox::open(data_.path(), "codex")->waiting().size(); }

  TempDir data_;
  testing::EnvVar no_token_{"CORVANE_TOKEN", std::nullopt};
};

TEST_F(ToolServerTest, KeptEventsGoBeforeTheCallAndAFailedSendingDoesNotFailIt) {
  keep("one");
  keep("two");
  // The host refuses events for its own fault: they stay kept, the call goes on.
  ASSERT_TRUE(stub_->rules(R"([{"path": "/v0/agent/events", "status": 503, "json": {"error": "busy"}}])"));
  const WorkspaceTools tools = correlated();
  const json::Value arguments = json::parse(R"({"object_ids": []})").value();
  auto read = tools.call("workspace_read", &arguments);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(kept(), 2u);
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v0/agent/events", "/v0/agent/read"}));

  // The host hears them before the next call, in the order they were kept.
  ASSERT_TRUE(stub_->reset());
  read = tools.call("workspace_read", &arguments);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(kept(), 0u);
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v0/agent/events", "/v0/agent/events", "/v0/agent/read"}));
  const auto events = stub_->applied("/v0/agent/events");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].session, "ses_kept");
  EXPECT_EQ(events[0].runtime, "codex");
  EXPECT_NE(json::write(events[0].body).find(R"("one")"), std::string::npos) << json::write(events[0].body);
  EXPECT_NE(json::write(events[1].body).find(R"("two")"), std::string::npos) << json::write(events[1].body);
  // The read itself speaks for the server's own session.
  EXPECT_EQ(body_of("/v0/agent/read").find("hello")->find("session")->as_string(),
            "ses_detached_" + std::to_string(::getpid()));

  // With the host away the call fails as the host's absence does, not
  // because of the kept events.
  keep("three");
  ASSERT_TRUE(stub_->down());
  read = tools.call("workspace_read", &arguments);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, -32603);
  EXPECT_EQ(kept(), 1u);
}

TEST_F(ToolServerTest, TheBareToolSetAnswersTheToolsAndAddsNoIntents) {
  const WorkspaceTools tools = correlated();
  dispatch::Server answer(tools);
  struct Case {
    std::string asked;
    std::string answered;
  };
  // Initialisation names a version spoken here as the client asked it,
  // otherwise the server's own.
  for (const Case& c : std::vector<Case>{{"2025-03-26", "2025-03-26"}, {"2099-01-01", "2025-11-25"}}) {
    auto initialized = ask(answer, "initialize",
                           R"({"protocolVersion": ")" + c.asked + R"(", "capabilities": {}, "clientInfo": {"name": "c", "version": "1"}})");
    ASSERT_TRUE(initialized);
    auto expected = WorkspaceTools::info();
    expected.protocol_version = c.answered;
    EXPECT_EQ(*initialized, json::to_value(expected)) << c.asked;
  }
  EXPECT_EQ(ask(answer, "tools/list").value(), json::to_value(WorkspaceTools::list()));
  EXPECT_EQ(ask(answer, "ping").value(), json::Value(json::Object{}));
  EXPECT_EQ(ask(answer, "prompts/list").error(), (jsonrpc::Error{-32601, "prompts/list", std::nullopt}));
  EXPECT_EQ(ask(answer, "tools/call", R"({"name": "workspace_nothing"})").error(),
            (jsonrpc::Error{-32602, "tool not found", std::nullopt}));
  EXPECT_EQ(ask(answer, "tools/call", R"({"arguments": {}})").error().code, -32602);

  // The person queued intents; the result is the tool's one text, and the
  // host is never asked for them.
  ASSERT_TRUE(stub_->intents(
      R"({"claim": "clm_1", "intents": [], "rendered": "The human moved a card."})"));
  auto called = ask(answer, "tools/call", R"({"name": "workspace_read", "arguments": {"object_ids": []}})");
  ASSERT_TRUE(called) << called.error().message;
  const json::Value* content = called->find("content");
  ASSERT_NE(content, nullptr);
  ASSERT_EQ(content->as_array().size(), 1u);
  EXPECT_EQ(json::write(*called).find("The human moved a card."), std::string::npos);
  EXPECT_EQ(called->find("isError")->as_bool(), false);
  for (const std::string& path : asked()) EXPECT_FALSE(path.starts_with("/v0/agent/intents")) << path;
}

}  // namespace
}  // namespace corvane::mcp_tools::tool_server
