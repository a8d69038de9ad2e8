// Agent sessions against a fake ACP agent written with the protocol's own
// SDK (acp_peer/fake_agent.mjs), which checks every message it gets against
// the SDK's schema.json: opening, turns with their text, commands, the
// sign-in refusal, a missing program, an agent that hangs at initialize and
// one that exits in the middle of a turn.
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <thread>

#include "acp_support.hpp"

namespace corvane::bridge_acp {
namespace session_test {

using namespace testing;

// Launches the fake agent as a child process, with a scene name selecting its behaviour, and
// judges each session from both ends. The recorder holds what the session reported to the host, in
// order, while the agent's log in the scratch folder holds what the agent received. Tests wait for
// a particular word before comparing whole sequences, because reports arrive while the test is
// running. A second "idle" marks the end of the first turn, the first one belonging to the
// opening.
class Session : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so a missing peer shows up as this hint and not
  // as a puzzling launch error.
  void SetUp() override { ASSERT_TRUE(peer_installed()) << "run ./dev.sh setup: it installs " << peer_dir(); }
  void TearDown() override {
    // Nothing a session sent may break the protocol's own schema.
    for (const auto& invalid : logged(scratch_.path(), "invalid")) ADD_FAILURE() << json::write(invalid);
  }
  Scratch scratch_;
  Recorder recorder_;
};

TEST_F(Session, OpensAndTurnsTheAgentsChunksIntoOneText) {
  // The host program's own session must not reach the agent.
  ::setenv("CORVANE_SESSION", "ses_of_the_host", 1);
  // Launched while CORVANE_SESSION is set in this process, since that is the environment a child
  // would otherwise inherit. The variable is removed again right after the launch.
  Launch launch = fake_launch("chunks", scratch_.path());
  auto opened = bridge_acp::launch(launch, recorder_.sink());
  ::unsetenv("CORVANE_SESSION");
  ASSERT_TRUE(opened) << opened.error().message();
  auto& [shared, started] = *opened;
  // The host's id is the handle; the agent's own goes only to the agent.
  EXPECT_EQ(started, (protocol::Started{protocol::SessionHandle("ses_acp_0123456789ab"), launch.session, std::nullopt}));
  EXPECT_EQ(shared->handle(), "ses_acp_0123456789ab");

  ASSERT_TRUE(shared->deliver("hi"));
  // The text is reported once, when the turn ends, with the chunks joined.
  ASSERT_TRUE(recorder_.wait_for("turn_ended Hello, world"));
  ASSERT_TRUE(recorder_.wait_for("idle", 20s, 2));
  // Thoughts, images, plans and the other session's id change nothing.
  EXPECT_EQ(recorder_.words(), (std::vector<std::string>{"session_started", "idle", "turn_started", "working",
                                                         "turn_ended Hello, world", "idle"}));
  // The events line up with the words above: index 0 is the session's start, 1 its idle state and
  // 2 the turn's start. The batch ids of 0 and 2 are compared below.
  const auto events = recorder_.events();
  const auto& first = std::get<protocol::BridgeEvent::Agent>(events[0]);
  EXPECT_EQ(first.project, launch.project);
  EXPECT_EQ(first.event.session, launch.session);
  EXPECT_EQ(first.event.kind, protocol::AgentEventKind(protocol::AgentEventKind::SessionStarted{
                                  .runtime = protocol::RuntimeId("fake"),
                                  .origin = scratch_.path().string(),
                                  .label = "Fake agent",
                                  .capabilities = protocol::Capabilities{{protocol::Capability::turns,
                                                                          protocol::Capability::prompt,
                                                                          protocol::Capability::commands}}}));
  EXPECT_NE(std::get<protocol::BridgeEvent::Agent>(events[2]).batch, first.batch) << "a batch for every event";

  // What the agent was told: no capability, one tool server whose
  // environment is the session's in key order with CORVANE_SESSION last.
  const auto received = logged(scratch_.path(), "received");
  // The first three messages are the initialize, the opening of the session and the prompt, in
  // that order. This assertion also guards the indexes used below.
  ASSERT_GE(received.size(), 3u);
  EXPECT_EQ(json::write(*received[0].find("params")),
            R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},)"
            R"("terminal":false},"clientInfo":{"name":"workspace","version":"0.0.0"}})");
  const std::string tmp = scratch_.path().string();
  // The comparison is on the written JSON, so the order of members and of environment entries
  // counts. CORVANE_SESSION comes after the FAKE_ACP entries although it would sort before them,
  // because it is added to the sorted set at the end.
  EXPECT_EQ(json::write(*received[1].find("params")),
            R"({"cwd":")" + tmp + R"(","mcpServers":[{"name":"corvane","command":"/usr/local/bin/corvane",)"
            R"("args":["mcp"],"env":[{"name":"CORVANE_HOST_URL","value":"http://127.0.0.1:9"},)"
            R"({"name":"CORVANE_PROJECT","value":"prj_acp"},{"name":"FAKE_ACP_LOG","value":")" + tmp +
                R"(/agent.log"},{"name":"FAKE_ACP_SCENE","value":"chunks"},)"
                R"({"name":"CORVANE_SESSION","value":"ses_acp_0123456789ab"}]}]})");
  // Here the agent's own id is used, not the host's "ses_acp_0123456789ab" that the handle shows.
  // The session has to keep both and not mix them up.
  EXPECT_EQ(json::write(*received[2].find("params")),
            R"({"sessionId":"sess-fake-1","prompt":[{"type":"text","text":"hi"}]})");
  const json::Value agent_env = logged(scratch_.path(), "env").at(0);
  // The tool server is given the session id, but the agent process must not have one, neither this
  // session's nor the one set in the test's environment.
  EXPECT_EQ(agent_env.find("CORVANE_SESSION"), nullptr) << json::write(agent_env);
  EXPECT_EQ(json::write(*agent_env.find("CORVANE_PROJECT")), R"("prj_acp")");
  // A request the client does not serve is answered "method not found".
  ASSERT_EQ(logged(scratch_.path(), "refused").size(), 1u);
  EXPECT_EQ(json::write(*logged(scratch_.path(), "refused")[0].find("code")), "-32601");

  shared->stop();
  ASSERT_TRUE(recorder_.wait_for("session_ended the agent's process ended"));
  // Waiting for the session's end first makes this refusal certain; a prompt delivered straight
  // after `stop` could meet a session that has not yet noticed.
  EXPECT_EQ(shared->deliver("again"), std::unexpected(protocol::BridgeError(
                                          protocol::BridgeError::Gone{"the agent's process has ended"})));
}

// Commands that arrive before the session is open are held back, so the host does not hear of them
// before it hears of the session. Those that arrive during a turn are passed on at once, between
// "working" and "turn_ended".
TEST_F(Session, CommandsReportedBeforeTheOpeningFollowItsIdleState) {
  auto opened = bridge_acp::launch(fake_launch("commands", scratch_.path()), recorder_.sink());
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(opened->first->deliver("go"));
  ASSERT_TRUE(recorder_.wait_for("idle", 20s, 2));
  ASSERT_TRUE(recorder_.wait_for("commands later(what to run)"));
  EXPECT_EQ(recorder_.words(),
            (std::vector<std::string>{"session_started", "idle", "commands review(what to run) plan", "turn_started",
                                      "working", "commands later(what to run)", "turn_ended", "idle"}));
  const auto events = recorder_.events();
  const auto& commands = std::get<protocol::BridgeEvent::Commands>(events[2]);
  // The fields are the name, the description, the input hint and the scope. A command without a
  // hint has nullopt, while a missing description becomes an empty string, as "plan" shows.
  EXPECT_EQ(commands.commands.at(0), (protocol::RuntimeCommand{"review", "Run review", "what to run", "agent"}));
  EXPECT_EQ(commands.commands.at(1), (protocol::RuntimeCommand{"plan", "", std::nullopt, "agent"}));
}

TEST_F(Session, FailedStartsAreRefusedWithNothingReported) {
  struct Case {
    std::string name;
    Launch launch;
    Waits waits;
    protocol::BridgeError refusal;
  };
  // Only the program is changed, so the refusal can come from nothing but starting it.
  Launch missing = fake_launch("chunks", scratch_.path());
  missing.program = "/nonexistent/agent";
  Launch hanging = fake_launch("hang_initialize", scratch_.path());
  // The expected refusals carry detail for the person: the sign-in case joins its two methods with
  // "; ", and the timeout names the configured limit, 8500 ms, not the time that actually passed.
  const std::vector<Case> cases = {
      {"a sign-in refusal with two methods", fake_launch("sign_in", scratch_.path()), {},
       protocol::BridgeError::SignIn{protocol::RuntimeId("fake"), "Run `fake login` in a terminal; An API key"}},
      {"a program that does not exist", missing, {},
       protocol::BridgeError::Protocol{"could not start /nonexistent/agent: No such file or directory"}},
      {"an agent that never answers initialize", hanging, Waits{.opening = std::chrono::milliseconds(8500)},
       protocol::BridgeError::Protocol{"the agent did not open a session within 8500 ms"}},
  };
  for (const auto& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    auto opened = bridge_acp::launch(c.launch, recorder_.sink(), c.waits);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.refusal) << c.name << ": " << opened.error().message();
    // Covers the 8.5 second opening limit plus the time to clean up the hung agent. A launch that
    // waited on without end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << c.name;
  }
  // All three cases share one recorder, so a single check after the loop covers them all.
  EXPECT_TRUE(recorder_.events().empty());
  // The agent that hung was killed with everything it started.
  const auto helpers = logged(scratch_.path(), "helper");
  // The cases also share one log folder; exactly one helper in it means that only the hanging
  // agent started one.
  ASSERT_EQ(helpers.size(), 1u);
  const pid_t helper = static_cast<pid_t>(helpers[0].as_int64());
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // Signal 0 delivers nothing and only tests whether the process exists. ESRCH alone counts as
    // gone; a permission error would mean that the process is still there.
    gone = ::kill(helper, 0) != 0 && errno == ESRCH;
    // A killed process keeps its id until it is reaped, so the check is repeated for up to about
    // two seconds.
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the helper " << helper << " outlived its agent";
}

TEST_F(Session, TurnsEndWhenTheAgentRefusesOrExitsInTheMiddle) {
  auto refusing = bridge_acp::launch(fake_launch("refuse_prompt", scratch_.path()), recorder_.sink());
  ASSERT_TRUE(refusing) << refusing.error().message();
  ASSERT_TRUE(refusing->first->deliver("go"));
  // The agent sent "half" before refusing the prompt. A refusal ends the turn but does not discard
  // the text already received.
  ASSERT_TRUE(recorder_.wait_for("turn_ended half"));
  ASSERT_TRUE(recorder_.wait_for("idle", 20s, 2));
  EXPECT_EQ(refusing->first->state(), protocol::AgentState::idle);
  EXPECT_EQ(recorder_.words().back(), "idle");
  refusing->first->stop();
  ASSERT_TRUE(recorder_.wait_for("gone"));

  // A separate recorder keeps the first agent's words out of the exact sequence compared below.
  Recorder exits;
  auto exiting = bridge_acp::launch(fake_launch("exit_mid_turn", scratch_.path()), exits.sink());
  ASSERT_TRUE(exiting) << exiting.error().message();
  ASSERT_TRUE(exiting->first->deliver("go"));
  // The turn ends with what it said, then the session ends: no hang.
  ASSERT_TRUE(exits.wait_for("session_ended the agent's process ended"));
  // No "idle" stands between the end of the turn and "gone": the session must not look ready for a
  // prompt once its process has exited.
  EXPECT_EQ(exits.words(), (std::vector<std::string>{"session_started", "idle", "turn_started", "working",
                                                     "turn_ended partial", "gone",
                                                     "session_ended the agent's process ended"}));
  EXPECT_TRUE(exiting->first->is_gone());
  EXPECT_EQ(exiting->first->deliver("more"),
            std::unexpected(protocol::BridgeError(protocol::BridgeError::Gone{"the agent's process has ended"})));
}

}  // namespace session_test
}  // namespace corvane::bridge_acp
