// The fake ACP agent of acp_peer/ (written with the protocol's SDK and
// installed there by `npm ci`) as a launch, and bridge events as short
// words: shared by the tests, the test session program and the benchmark.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "corvane/bridge_acp/child.hpp"
#include "corvane/json/json.hpp"

namespace corvane::bridge_acp::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An event as a short line: "idle", "working", "blocked", "gone",
// "commands review(what to run) plan", "session_started", "turn_started",
// "turn_ended Hello", "turn_ended", "session_ended the agent's process ended".
inline std::string word(const protocol::BridgeEvent& event) {
  using protocol::BridgeEvent;
  if (const auto* changed = std::get_if<BridgeEvent::StateChanged>(&event)) {
    return json::to_text(changed->state).substr(1, json::to_text(changed->state).size() - 2);
  }
  if (std::holds_alternative<BridgeEvent::Gone>(event)) return "gone";
  if (const auto* commands = std::get_if<BridgeEvent::Commands>(&event)) {
    std::string out = "commands";
    for (const auto& command : commands->commands) {
      out += " " + command.name + (command.hint ? "(" + *command.hint + ")" : "");
    }
    return out;
  }
  if (const auto* agent = std::get_if<BridgeEvent::Agent>(&event)) {
    const auto& kind = agent->event.kind;
    if (const auto* ended = std::get_if<protocol::AgentEventKind::TurnEnded>(&kind)) {
      return ended->text ? "turn_ended " + *ended->text : "turn_ended";
    }
    if (const auto* ended = std::get_if<protocol::AgentEventKind::SessionEnded>(&kind)) {
      return "session_ended " + ended->reason.value_or("");
    }
    if (std::holds_alternative<protocol::AgentEventKind::TurnStarted>(kind)) return "turn_started";
    return "session_started";
  }
  return "detected";
}

inline fs::path peer_dir() {
  const char* source = std::getenv("CORVANE_SOURCE_DIR");
  return fs::path(source != nullptr ? source : "../..") / "bridge-acp/tests/acp_peer";
}

// The fake agent playing `scene`, keeping its log in `folder`/agent.log.
inline Launch fake_launch(const std::string& scene, const fs::path& folder, std::string host_url = "http://127.0.0.1:9") {
  Launch launch;
  launch.runtime = protocol::RuntimeId("fake");
  launch.program = "node";
  launch.args = {(peer_dir() / "fake_agent.mjs").string()};
  launch.directory = folder;
  launch.tool_server = "/usr/local/bin/corvane";
  launch.session = protocol::SessionId("ses_acp_0123456789ab");
  launch.project = protocol::ProjectId("prj_acp");
  launch.label = "Fake agent";
  launch.host_url = std::move(host_url);
  launch.token = "tok-secret-7";
  launch.env = {{"FAKE_ACP_LOG", (folder / "agent.log").string()},
                {"FAKE_ACP_SCENE", scene},
                {"CORVANE_HOST_URL", launch.host_url},
                {"CORVANE_PROJECT", "prj_acp"}};
  return launch;
}

}  // namespace corvane::bridge_acp::testing
