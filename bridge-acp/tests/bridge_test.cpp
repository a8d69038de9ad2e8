// The ACP bridge's operations over the fake SDK agent as codex-acp on a PATH
// of the test's own: its refusals before anything starts, a started session
// listed, prompted, swept once its agent has gone, events only from the
// first watch on, the report's lines, minted ids, and a dropped bridge
// stopping its sessions' agents.
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "acp_support.hpp"

namespace corvane::bridge_acp {
namespace bridge_test {

using namespace testing;
using protocol::BridgeError;

class Bridge : public AgentsOnPath {
 protected:
  protocol::StartRequest request(const std::string& runtime) const {
    return protocol::StartRequest{.runtime = protocol::RuntimeId(runtime),
                                  .project = protocol::ProjectId("prj_acp"),
                                  .directory = scratch_.path().string(),
                                  .env = {{"FAKE_ACP_LOG", (scratch_ / "agent.log").string()}},
                                  .label = "Echo"};
  }
};

TEST_F(Bridge, RefusesWhatItCannotStart) {
  auto tried = bridge();
  EXPECT_FALSE(tried->can_start(protocol::RuntimeId("opencode")));
  EXPECT_EQ(tried->start(request("opencode")), std::unexpected(BridgeError(BridgeError::NoKind{protocol::RuntimeId("opencode")})));
  EXPECT_FALSE(tried->can_start(protocol::RuntimeId("codex")));
  EXPECT_EQ(tried->start(request("claude")),
            std::unexpected(BridgeError(BridgeError::Protocol{"claude-agent-acp is not on PATH, so claude cannot be started here"})));
  // With a toolchain the agent could be installed, but is not yet.
  tried->with_toolchain(Toolchain(scratch_ / "agents", NodeRelease::pinned()));
  EXPECT_EQ(tried->start(request("codex")),
            std::unexpected(BridgeError(BridgeError::Protocol{"codex is not set up on this computer yet, so it cannot be started here"})));
  EXPECT_EQ(tried->deliver(protocol::SessionHandle("nope"), "hi"),
            std::unexpected(BridgeError(BridgeError::Gone{"no agent of this bridge's is nope"})));
  EXPECT_EQ(tried->sessions(), std::vector<protocol::BridgeSession>{});
  EXPECT_TRUE(tried->probe());
  EXPECT_EQ(tried->name(), "acp");
  EXPECT_FALSE(tried->owns_terminals());
}

TEST_F(Bridge, AStartedSessionIsListedPromptedAndSweptOnceGone) {
  ASSERT_TRUE(peer_installed());
  codex("exit_mid_turn");
  auto tried = bridge();
  EXPECT_TRUE(tried->can_start(protocol::RuntimeId("codex")));
  // What happens before the first watch is nobody's.
  auto started = tried->start(request("codex"));
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(started->session);
  EXPECT_EQ(started->handle, protocol::SessionHandle(started->session->text()));
  const auto listed = tried->sessions();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<protocol::BridgeSession>{protocol::BridgeSession{.handle = started->handle,
                                                           .runtime = protocol::RuntimeId("codex"),
                                                           .session = started->session,
                                                           .directory = scratch_.path().string(),
                                                           .state = protocol::AgentState::idle,
                                                           .title = std::nullopt}}));

  Recorder recorder;
  tried->watch([&recorder, sink = recorder.sink()](protocol::BridgeEvent event) { sink->emit(std::move(event)); });
  ASSERT_TRUE(tried->deliver(started->handle, "go"));
  ASSERT_TRUE(recorder.wait_for("session_ended the agent's process ended"));
  const auto words = recorder.words();
  EXPECT_EQ(std::count(words.begin(), words.end(), "session_started"), 0) << "an event from before the watch";
  EXPECT_EQ(words.front(), "turn_started");

  // Gone: listed no more, and the handle is no longer known.
  for (int i = 0; i < 500 && !tried->sessions()->empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tried->sessions(), std::vector<protocol::BridgeSession>{});
  EXPECT_EQ(tried->deliver(started->handle, "again"),
            std::unexpected(BridgeError(BridgeError::Gone{"no agent of this bridge's is " + started->handle.text()})));
}

// The fake agent names every session "sess-fake-1": two of them, started for
// two canvases, must still each hear their own canvas's words.
TEST_F(Bridge, AgentsThatNameTheirSessionsAlikeKeepTheirOwnConversations) {
  ASSERT_TRUE(peer_installed());
  codex("echo");
  auto tried = bridge();
  Recorder recorder;
  tried->watch([sink = recorder.sink()](protocol::BridgeEvent event) { sink->emit(std::move(event)); });
  const auto start_in = [&](const std::string& name) {
    fs::create_directories(scratch_ / name);
    auto asked = request("codex");
    asked.directory = (scratch_ / name).string();
    asked.env = {{"FAKE_ACP_LOG", (scratch_ / name / "agent.log").string()}};
    return tried->start(asked);
  };
  auto first = start_in("first");
  ASSERT_TRUE(first) << first.error().message();
  auto second = start_in("second");
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(first->session && second->session);
  EXPECT_NE(first->handle, second->handle);
  EXPECT_EQ(first->handle.text(), first->session->text()) << "the host's id is the bridge's handle";

  const auto listed = tried->sessions();
  ASSERT_TRUE(listed);
  std::set<std::string> handles;
  for (const auto& session : *listed) handles.insert(session.handle.text());
  EXPECT_EQ(handles, (std::set<std::string>{first->handle.text(), second->handle.text()}));

  ASSERT_TRUE(tried->deliver(first->handle, "words for the first"));
  ASSERT_TRUE(recorder.wait_for("turn_ended"));
  ASSERT_TRUE(tried->deliver(second->handle, "words for the second"));
  ASSERT_TRUE(recorder.wait_for("turn_ended", 20s, 2));

  // Each agent heard its own canvas's words, under the id it gave itself.
  for (const auto& [name, words] : {std::pair{"first", "words for the first"}, {"second", "words for the second"}}) {
    std::vector<std::string> prompts;
    for (const auto& said : logged(scratch_ / name, "received")) {
      if (said.find("method") && json::write(*said.find("method")) == R"("session/prompt")") {
        prompts.push_back(json::write(*said.find("params")));
      }
    }
    EXPECT_EQ(prompts, (std::vector<std::string>{R"({"sessionId":"sess-fake-1","prompt":[{"type":"text","text":")" +
                                                 std::string(words) + R"("}]})"}))
        << name;
  }
  // And each turn's end is told of its own session.
  std::map<std::string, std::string> ended;
  for (const auto& event : recorder.events()) {
    const auto* agent = std::get_if<protocol::BridgeEvent::Agent>(&event);
    if (!agent) continue;
    if (const auto* turn = std::get_if<protocol::AgentEventKind::TurnEnded>(&agent->event.kind)) {
      ended[agent->event.session.text()] = turn->text.value_or("");
    }
  }
  EXPECT_EQ(ended, (std::map<std::string, std::string>{{first->session->text(), "words for the first"},
                                                       {second->session->text(), "words for the second"}}));
}

TEST_F(Bridge, DroppingTheBridgeStopsItsAgents) {
  ASSERT_TRUE(peer_installed());
  codex("echo");
  EnvSet helper("FAKE_ACP_HELPER", "1");
  auto tried = bridge();
  const auto helper_pid = [&](std::size_t at) {
    const auto helpers = logged(scratch_.path(), "helper");
    return helpers.size() > at ? static_cast<pid_t>(std::stoll(json::write(helpers[at]))) : pid_t{-1};
  };
  auto started = tried->start(request("codex"));
  ASSERT_TRUE(started) << started.error().message();
  const pid_t first = helper_pid(0);
  EXPECT_TRUE(running(first));
  // The fake agent names every session alike; each start is a session of
  // its own all the same, and the first runs on beside the second.
  ASSERT_TRUE(tried->start(request("codex")));
  const pid_t second = helper_pid(1);
  EXPECT_TRUE(running(second));
  EXPECT_TRUE(running(first));
  tried.reset();
  // The agents' process groups were killed before the bridge went; their
  // helpers, processes of those groups the bridge does not wait on, end
  // moments later.
  for (int i = 0; i < 500 && (running(first) || running(second)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(first)) << "the first agent's process outlived its bridge";
  EXPECT_FALSE(running(second)) << "the second agent's process outlived its bridge";
}

TEST_F(Bridge, ReportsEachRuntimesWayToStart) {
  codex("echo");
  auto tried = bridge();
  EXPECT_EQ(tried->report({}), (std::vector<std::string>{
                                   "starts an agent as a subprocess speaking ACP, with no terminal; nothing to reach until a start"}));
  EXPECT_EQ(tried->report({protocol::RuntimeId("claude"), protocol::RuntimeId("codex"), protocol::RuntimeId("gemini"),
                           protocol::RuntimeId("mcp")}),
            (std::vector<std::string>{
                "starts an agent as a subprocess speaking ACP, with no terminal; nothing to reach until a start",
                "claude: no line here to read an engine from",
                "claude: `claude-agent-acp` is not on PATH; install it to start claude here without a terminal",
                "codex: `codex-acp` on PATH at " + (scratch_ / "bin/codex-acp").string(),
                "gemini: `gemini` is not on PATH; install it to start gemini here without a terminal",
                "mcp: no ACP line for it; it cannot be started this way",
            }));
}

TEST(Mint, IdsOfTwelveLettersOrDigits) {
  const std::regex form("ses_acp_[a-z0-9]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = mint().text();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace bridge_test
}  // namespace corvane::bridge_acp
