// What the tests of MCP serving share: the stub host of the agent side's
// tests, an author that says what it is told, requests written as JSON text,
// and the pauses of the host client's retries recorded instead of slept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "../../mcp-tools/tests/stub_host/stub_host.hpp"
#include "corvane/adapter_mcp/surface.hpp"
#include "corvane/json/json.hpp"
#include "corvane/jsonrpc/message.hpp"

namespace corvane::adapter_mcp::testing {

using mcp_tools::testing::StubHost;
using mcp_tools::testing::StubHostSuite;

// A request with `params` given as JSON text (empty: none).
inline jsonrpc::Request request(std::string_view method, std::string_view params = {}, std::int64_t id = 1) {
  jsonrpc::Request out{jsonrpc::Id(id), std::string(method), std::nullopt};
  if (!params.empty()) out.params = json::parse(params).value();
  return out;
}

inline std::string text(const json::Value& value) { return json::write(value); }

// Pauses of the host client, recorded instead of slept.
struct Pauses {
  std::shared_ptr<std::vector<std::chrono::milliseconds>> seen = std::make_shared<std::vector<std::chrono::milliseconds>>();
  mcp_tools::HostClient::Pause recorder() const {
    return [seen = seen](std::chrono::milliseconds pause) { seen->push_back(pause); };
  }
};

// A speaker that notes what it is told.
class NotingSpeaker final : public Speaker {
 public:
  void introduce(const ClientInfo& client) override {
    std::scoped_lock lock(mutex_);
    introduced.push_back(client);
  }
  void attend(const RequestContext&) override {
    std::scoped_lock lock(mutex_);
    ++attended;
  }
  std::vector<ClientInfo> introduced;
  int attended = 0;

 private:
  std::mutex mutex_;
};

// An author with a fixed session.
class FixedAuthor final : public mcp_tools::Authoring {
 public:
  std::string session() override { return "ses_surface"; }
  std::string runtime() override { return "surface"; }
};

}  // namespace corvane::adapter_mcp::testing
