// Test helpers of the agent session's tests: a sink that records events as
// short words, the scratch folder, the log the fake agent keeps, and agents
// on a PATH of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../mcp-tools/tests/support.hpp"
#include "corvane/bridge_acp/bridge.hpp"
#include "corvane/bridge_acp/sink.hpp"
#include "fake_peer.hpp"

namespace corvane::bridge_acp::testing {

// A sink's callback that keeps every event, to be waited on.
class Recorder {
 public:
  Recorder() = default;
  // A session's thread may still emit after the test is done with the
  // recorder; its sinks drop what comes then.
  ~Recorder() {
    for (const std::weak_ptr<Sink>& made : sinks_) {
      if (auto sink = made.lock()) sink->set([](protocol::BridgeEvent) {});
    }
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  std::shared_ptr<Sink> sink() {
    auto sink = std::make_shared<Sink>();
    sink->set([this](protocol::BridgeEvent event) {
      std::scoped_lock lock(mutex_);
      events_.push_back(std::move(event));
      changed_.notify_all();
    });
    sinks_.push_back(sink);
    return sink;
  }
  std::vector<protocol::BridgeEvent> events() const {
    std::scoped_lock lock(mutex_);
    return events_;
  }
  std::vector<std::string> words() const {
    std::vector<std::string> out;
    for (const auto& event : events()) out.push_back(word(event));
    return out;
  }
  // Waits (at most `limit`) until `count` events have the word `wanted`, or
  // begin with it and a space ("turn_ended" stands for "turn_ended Hello").
  bool wait_for(const std::string& wanted, std::chrono::milliseconds limit = 20s, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& event : events_) {
        const std::string said = word(event);
        if (said == wanted || said.starts_with(wanted + " ")) ++seen;
      }
      return seen >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<protocol::BridgeEvent> events_;
  std::vector<std::weak_ptr<Sink>> sinks_;
};

// A scratch folder of the agent side's tests, removed when the test ends.
using mcp_tools::testing::Scratch;

// The fake agent's log, one JSON value per line.
inline std::vector<json::Value> agent_log(const fs::path& folder) {
  std::vector<json::Value> out;
  std::ifstream in(folder / "agent.log");
  for (std::string line; std::getline(in, line);) {
    if (auto value = json::parse(line)) out.push_back(std::move(*value));
  }
  return out;
}

// The log records under `key`.
inline std::vector<json::Value> logged(const fs::path& folder, std::string_view key) {
  std::vector<json::Value> out;
  for (const auto& record : agent_log(folder)) {
    if (const auto* found = record.find(key)) out.push_back(*found);
  }
  return out;
}

// Whether the fake agent's packages are in place (`npm ci` in acp_peer/).
inline bool peer_installed() { return fs::exists(peer_dir() / "node_modules/@agentclientprotocol/sdk/package.json"); }

// The limits of the agent runs: ample where the agent answers, a second
// each where it hangs, so that a hang costs a second.
constexpr Limits kAmple{30s, 30s, 30s, 30s, 30s, 30s};
constexpr Limits kShort{1s, 1s, 1s, 1s, 1s, 1s};

// Sets an environment variable for the life of the object.
class EnvSet {
 public:
  EnvSet(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* before = std::getenv(name)) before_ = before;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvSet() {
    if (before_) {
      ::setenv(name_, before_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvSet(const EnvSet&) = delete;
  EnvSet& operator=(const EnvSet&) = delete;

 private:
  const char* name_;
  std::optional<std::string> before_;
};

// A PATH of the test's own (its bin folder, then the system's), and its
// own temporary directory, where the private scratch folder is made.
class AgentsOnPath : public ::testing::Test {
 protected:
  AgentsOnPath()
      : path_("PATH", (scratch_ / "bin").string() + ":/usr/bin:/bin"),
        tmp_("TMPDIR", (scratch_ / "tmp").string()),
        log_("FAKE_ACP_LOG", (scratch_ / "agent.log").string()) {
    fs::create_directories(scratch_ / "bin");
    fs::create_directories(scratch_ / "tmp");
  }

  // An executable script in the bin folder.
  void script(const std::string& name, const std::string& body) {
    const fs::path file = scratch_.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  // claude-agent-acp answering its engine and sign-in status commands.
  void claude(const std::string& version, const std::string& status) {
    script("claude-agent-acp", "case \"$1 $2\" in\n  \"--cli --version\") " + version + ";;\n  \"--cli auth\") " +
                                   status + ";;\nesac");
  }
  // The fake SDK agent as codex-acp, playing `scene`.
  void codex(const std::string& scene) {
    script("codex-acp", "FAKE_ACP_SCENE=" + scene + " exec node \"" + (peer_dir() / "fake_agent.mjs").string() +
                            "\" \"$@\"");
  }
  std::unique_ptr<AcpBridge> bridge(const Limits& limits = kAmple) const {
    auto made = std::make_unique<AcpBridge>("http://127.0.0.1:9", std::nullopt, "/usr/local/bin/corvane");
    made->with_limits(limits, Waits{});
    return made;
  }

  Scratch scratch_;
  EnvSet path_;
  EnvSet tmp_;
  EnvSet log_;
  std::atomic<bool> stop_{false};
  std::vector<Activity> steps_;
  Progress progress_ = [this](Activity step) { steps_.push_back(step); };
};

// Whether the process runs (a zombie nobody reaped does not).
inline bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

}  // namespace corvane::bridge_acp::testing
