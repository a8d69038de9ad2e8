// A real ACP adapter (@agentclientprotocol/claude-agent-acp from npm, in
// acp_peer/) run offline: a network namespace with loopback only where the
// machine allows one, and its model endpoint a closed loopback port. Its
// `initialize` lists its sign-in methods, a session opens, its commands
// arrive, and a prompt is refused for sign-in and ends the turn.
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <sstream>

#include "acp_support.hpp"
#include "corvane/log/log.hpp"
#include "corvane/jsonrpc/connection.hpp"
#include "corvane/process/lines.hpp"
#include "corvane/process/process.hpp"

namespace corvane::bridge_acp {
namespace real_agent_test {

using namespace testing;

// How the adapter is run: node with its entry script, inside `unshare -n`
// when that works here.
std::pair<std::string, std::vector<std::string>> adapter_command() {
  const std::string script =
      (peer_dir() / "node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js").string();
  auto probe = process::run(process::Command{.program = "unshare", .args = {"-n", "true"}}, {});
  if (probe && probe->exit.success()) return {"unshare", {"-n", "--", "node", script}};
  return {"node", {script}};
}

std::map<std::string, std::string> offline_env(const fs::path& home) {
  fs::create_directories(home / "config");
  return {{"HOME", home.string()},
          {"CLAUDE_CONFIG_DIR", (home / "config").string()},
          {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"},
          {"ANTHROPIC_API_KEY", ""},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
          {"CLAUDE_CODE_MAX_RETRIES", "0"},
          {"DISABLE_TELEMETRY", "1"},
          {"DISABLE_AUTOUPDATER", "1"},
          {"IS_SANDBOX", "1"}};
}

TEST(RealAgent, ListsItsSignInMethodsOpensASessionAndRefusesAPrompt) {
  ASSERT_TRUE(peer_installed()) << "run ./dev.sh setup: it installs " << peer_dir();
  Scratch scratch;
  const auto [program, args] = adapter_command();
  const auto env = offline_env(scratch.path() / "home");

  // The JSON-RPC kit alone: a client that offers terminal sign-in hears the
  // adapter's methods.
  {
    auto child = process::Child::start(process::Command{
        .program = program, .args = args, .directory = scratch.path(), .set = {env.begin(), env.end()},
        .input = process::Stream::pipe, .output = process::Stream::pipe, .errors = process::Stream::null});
    ASSERT_TRUE(child) << child.error().message;
    std::optional<jsonrpc::Outcome> answer;
    jsonrpc::Connection connection(
        [&](std::string text) { process::write_all(child->input(), text + "\n"); }, {});
    connection.request("initialize",
                       *json::parse(R"({"protocolVersion":1,"clientCapabilities":{"auth":{"terminal":true}},)"
                                    R"("clientInfo":{"name":"workspace","version":"0.0.0"}})"),
                       [&](jsonrpc::Outcome o) { answer = std::move(o); });
    process::LineReader lines(child->output(), 16 << 20);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!answer) {
      auto line = lines.next(deadline);
      ASSERT_TRUE(line) << "no answer to initialize";
      connection.receive(*line);
    }
    ASSERT_TRUE(answer->has_value()) << answer->error().text();
    const json::Value* methods = (*answer)->find("authMethods");
    ASSERT_TRUE(methods != nullptr && methods->is_array());
    EXPECT_FALSE(methods->as_array().empty()) << json::write(**answer);
    for (const auto& method : methods->as_array()) {
      EXPECT_TRUE(method.find("id") && method.find("name")) << json::write(method);
    }
  }

  // A session of ours: it opens, commands arrive, a prompt is refused.
  Launch launch = fake_launch("", scratch.path());
  launch.runtime = protocol::RuntimeId("claude");
  launch.program = program;
  launch.args = args;
  launch.tool_server = "/bin/true";
  launch.env = env;
  Recorder recorder;
  auto opened = bridge_acp::launch(launch, recorder.sink(), Waits{.opening = std::chrono::milliseconds(90'000)});
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_FALSE(opened->second.handle.text().empty());
  ASSERT_TRUE(recorder.wait_for("idle", 5s));

  bool commands = false;
  for (int i = 0; i < 300 && !commands; ++i) {
    for (const auto& event : recorder.events()) {
      if (const auto* listed = std::get_if<protocol::BridgeEvent::Commands>(&event)) {
        commands = !listed->commands.empty() && listed->commands.front().scope == "agent";
      }
    }
    if (!commands) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(commands) << "no commands arrived";

  auto said = std::make_shared<std::ostringstream>();
  log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(*said));
  ASSERT_TRUE(opened->first->deliver("hello"));
  ASSERT_TRUE(recorder.wait_for("turn_ended", 60s));
  // The refusal is logged between the turn's end and the idle state that
  // follows it: the sink is put back only once the session is idle again.
  const bool idle = recorder.wait_for("idle", 20s, 2);
  log::set_sink(nullptr);
  ASSERT_TRUE(idle);
  EXPECT_NE(said->str().find("the agent refused the prompt; the turn is over err=Authentication required (code -32000)"),
            std::string::npos)
      << said->str();
  const auto words = recorder.words();
  EXPECT_EQ(words.back(), "idle");
  EXPECT_EQ(opened->first->state(), protocol::AgentState::idle);
  EXPECT_FALSE(opened->first->is_gone());
  opened->first->stop();
  ASSERT_TRUE(recorder.wait_for("session_ended the agent's process ended"));
}

}  // namespace real_agent_test
}  // namespace corvane::bridge_acp
