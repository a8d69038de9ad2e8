// `Launch`: what one ACP agent session needs to start, built by the bridge's
// start and handed to `launch` by value; and `Waits`, the limits of a
// session's waits, which tests shorten. Plain values. `Launch` carries the
// host's access token and the agent's environment: neither ever reaches a
// log or an error text, and `debug` shows neither.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/protocol/ids.hpp"

namespace corvane::bridge_acp {

struct Launch {
  // The runtime of the agent line, "claude" or "codex" for example.
  protocol::RuntimeId runtime;
  // The program to run, with its arguments.
  std::string program;
  std::vector<std::string> args;
  // The working directory of the process and the ACP session's cwd.
  std::filesystem::path directory;
  // The command-line program the agent runs as its MCP server, with "mcp".
  std::string tool_server;
  // The host's id of the session: "ses_acp_" and 12 characters.
  protocol::SessionId session;
  protocol::ProjectId project;
  // Reported as the session's label.
  std::string label;
  // The host's HTTP base address, and its access token when it has one.
  std::string host_url;
  std::optional<std::string> token;
  // Environment entries for the agent, in key order.
  std::map<std::string, std::string> env;
};

// "Launch { runtime, program, session, project }": no address, token or
// environment value.
std::string debug(const Launch& launch);

struct Waits {
  // From the start of the process until the agent has answered `initialize`
  // and `session/new`; then the whole process group is killed.
  std::chrono::milliseconds opening{90'000};
  // How long a delivery waits for its prompt to be put on the wire.
  std::chrono::milliseconds deliver{10'000};
  // The wait the relay asks the host to hold each long poll of an answer,
  // and the limit of its other requests to the host.
  std::chrono::milliseconds answer_poll{10'000};
  std::chrono::milliseconds host_request{10'000};
};

}  // namespace corvane::bridge_acp
