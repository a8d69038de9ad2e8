// What the tools' tests share: an `Authoring` that says what it is told and
// counts its before-call hooks, and a fixture that serves one stub host to a
// whole suite, scripts the view it reads, and reads back what the tools sent.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/mcp_tools/http_reach.hpp"
#include "corvane/mcp_tools/workspace_tools.hpp"
#include "stub_host/stub_host.hpp"
#include "support.hpp"

namespace corvane::mcp_tools::tools {

inline void PrintTo(const ToolError& error, std::ostream* out) { *out << error.code << " " << error.message; }

}  // namespace corvane::mcp_tools::tools

namespace corvane::mcp_tools::testing {

class ToldAuthoring final : public Authoring {
 public:
  std::string session() override { return session_; }
  std::string runtime() override { return runtime_; }
  void before_call() override { ++before_calls; }
  std::chrono::milliseconds longest_wait() override { return longest_; }

  std::string session_ = "ses_tools";
  std::string runtime_ = "mcp";
  std::chrono::milliseconds longest_ = default_longest_wait;
  int before_calls = 0;
};

// A file of tests/fixtures, whole.
inline std::string fixture(const std::string& name) {
  const char* source = std::getenv("CORVANE_SOURCE_DIR");
  const std::string path = (source != nullptr ? std::string(source) + "/mcp-tools/tests/" : std::string()) +
                           "fixtures/" + name;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An object as the host's read view lists it, with `content` when given.
inline protocol::ObjectSummary summary(std::string_view id, std::string_view kind,
                                       std::optional<json::Value> content = std::nullopt, std::uint32_t version = 1) {
  return protocol::ObjectSummary{.version = version,
                                 .id = protocol::ObjectId(std::string(id)),
                                 .kind = protocol::ObjectKind(std::string(kind)),
                                 .label = std::string(id),
                                 .created_by = "human",
                                 .updated_at = protocol::Timestamp("2026-01-02T03:04:05.678Z"),
                                 .content = std::move(content)};
}

class ToolsTest : public ::testing::Test {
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

  WorkspaceTools tools() {
    return WorkspaceTools(std::make_shared<HttpReach>(tools::Host{stub_->base(), std::nullopt}, pauses_.recorder()),
                          authoring_);
  }
  // Every read answers `view`.
  void serve_view(const protocol::AgentReadView& view) { ASSERT_TRUE(stub_->read_view(json::to_text(view))); }
  // The call with `arguments` given as JSON text.
  tools::ToolOutcome<tools::ToolResult> call(std::string_view name, std::string_view arguments) {
    auto parsed = json::parse(arguments);
    EXPECT_TRUE(parsed) << arguments;
    return tools().call(name, parsed ? &*parsed : nullptr);
  }
  // The paths the stub was asked, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> paths;
    for (const Seen& seen : stub_->seen()) paths.push_back(seen.path);
    return paths;
  }
  // The operations of the one batch the stub took (none when it took none).
  std::vector<protocol::WorkspaceOp> sent_ops() const {
    std::vector<protocol::WorkspaceOp> ops;
    for (const Applied& applied : stub_->applied()) {
      if (applied.route != "/v0/agent/ops") continue;
      const json::Value* list = applied.body.find("ops");
      auto read = json::from_value<std::vector<protocol::WorkspaceOp>>(list != nullptr ? *list : json::Value());
      EXPECT_TRUE(read) << (read ? "" : read.error().message);
      if (read) ops.insert(ops.end(), read->begin(), read->end());
    }
    return ops;
  }
  // The first request to `path`, parsed.
  json::Value body_of(std::string_view path) const {
    for (const Seen& seen : stub_->seen()) {
      if (seen.path == path) return seen.body;
    }
    return json::Value();
  }

  static StubHost* stub_;
  std::shared_ptr<ToldAuthoring> authoring_ = std::make_shared<ToldAuthoring>();
  Pauses pauses_;
  EnvVar no_project_{"CORVANE_PROJECT", std::nullopt};
};
inline StubHost* ToolsTest::stub_ = nullptr;

}  // namespace corvane::mcp_tools::testing
