// Test helpers of the agent session's tests: a sink that records events as
// short words, the scratch folder, and the log the fake agent keeps.
#pragma once

#include <gtest/gtest.h>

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
#include "corvane/bridge_acp/sink.hpp"
#include "fake_peer.hpp"

namespace corvane::bridge_acp::testing {

// A sink's callback that keeps every event, to be waited on.
class Recorder {
 public:
  std::shared_ptr<Sink> sink() {
    auto sink = std::make_shared<Sink>();
    sink->set([this](protocol::BridgeEvent event) {
      std::scoped_lock lock(mutex_);
      events_.push_back(std::move(event));
      changed_.notify_all();
    });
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

}  // namespace corvane::bridge_acp::testing
