// The one dispatch under both forms the tools are served in: a table of
// requests with the bare form's answer beside the surface's, and what the
// surface adds around initialisation and a tool call. The surface's own
// cases, through `McpServer`, are in adapter-mcp/tests/surface_test.cpp; the
// bare form's through the tool servers in tool_server_test.cpp.
#include "corvane/mcp_tools/dispatch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools_support.hpp"

namespace corvane::mcp_tools::dispatch {
namespace {

// Notes what the server tells its speaker. The lock covers the writes; the tests read the vectors
// directly, after answer() has returned.
class NotedSpeaker final : public Speaker {
 public:
  void introduce(const ClientInfo& client) override {
    std::scoped_lock lock(mutex_);
    introduced.push_back(client);
  }
  void attend(const RequestContext& context) override {
    std::scoped_lock lock(mutex_);
    // A request without the header is noted as an empty string, so the number of entries still
    // equals the number of calls.
    attended.emplace_back(context.header("x-seen").value_or(""));
  }
  std::vector<ClientInfo> introduced;
  std::vector<std::string> attended;

 private:
  std::mutex mutex_;
};

// An answer as one text: the result's compact JSON, or "error", its code, its
// message and its data.
std::string shown(const std::expected<json::Value, jsonrpc::Error>& answer) {
  if (answer) return json::write(*answer);
  const jsonrpc::Error& error = answer.error();
  // The data is appended only when there is some, so an expected text that ends after the message
  // also asserts that the error carries no data.
  return "error " + std::to_string(error.code) + " " + error.message + (error.data ? " " + json::write(*error.data) : "");
}

jsonrpc::Request request(std::string method, std::string_view params) {
  // The fixed id 1 is enough, because answer() returns the result directly and the tests match no
  // replies to requests.
  jsonrpc::Request out{jsonrpc::Id(std::int64_t{1}), std::move(method), std::nullopt};
  // Empty text leaves the params absent, which is not the same as an empty object; the ping row
  // uses this.
  if (!params.empty()) out.params = json::parse(params).value();
  return out;
}

// The expected answer to initialize: the server's own info with the negotiated version put in, so
// a change to the name or the instructions needs no edit here.
std::string info_in(std::string version) {
  auto info = Server::info();
  info.protocol_version = std::move(version);
  return json::to_text(info);
}

// Both forms are built over the same tools and differ only in whether a speaker is passed, which
// is what makes a Server the surface.
class DispatchTest : public testing::ToolsTest {
 protected:
  Server bare() { return Server(tools()); }
  Server surface() { return Server(tools(), speaker_); }

  // The fixture keeps its own share of the speaker, so a test can look at the notes whatever
  // happens to the Server that was given it.
  std::shared_ptr<NotedSpeaker> speaker_ = std::make_shared<NotedSpeaker>();
};

TEST_F(DispatchTest, EachFormAnswersAsItDoes) {
  const std::string spoken = R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25"])";
  const std::string unspoken_meta = R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})";
  // Taken from the tools themselves, so the rows check that the list is passed on whole and not
  // what is in it.
  const std::string list = json::to_text(WorkspaceTools::list());
  struct Case {
    const char* name;
    std::string method;
    std::string params;
    std::string bare, surface;
  };
  // Each row holds one request and both answers. A version not spoken here is no error in
  // initialize: both forms offer 2025-11-25, the last one in the list. The same version in _meta
  // is refused by the surface with -32022, while the bare form ignores it and lists the tools.
  // Methods that only the surface knows get -32601 from the bare form, with the method's name as
  // the message.
  const std::vector<Case> cases = {
      {"initialize with a version spoken here", "initialize",
       R"({"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"c","version":"1"}})",
       info_in("2025-03-26"), info_in("2025-03-26")},
      {"initialize with a version not spoken", "initialize",
       R"({"protocolVersion":"2026-07-28","clientInfo":{"name":"c","version":"1"}})", info_in("2025-11-25"),
       info_in("2025-11-25")},
      {"initialize without the client's name", "initialize", R"({"protocolVersion":"2025-03-26"})",
       info_in("2025-03-26"),
       "error -32602 initialize needs `protocolVersion` and `clientInfo` with `name` and `version`"},
      {"tools/list, a cursor ignored", "tools/list", R"({"cursor":"next"})", list, list},
      {"a version not spoken in _meta", "tools/list", unspoken_meta, list,
       R"(error -32022 Unsupported protocol version {"requested":"2026-07-28","supported":)" + spoken + "}"},
      {"ping", "ping", "", "{}", "{}"},
      {"server/discover", "server/discover",
       R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{}}})",
       "error -32601 server/discover",
       R"({"supportedVersions":)" + spoken + R"(,"capabilities":{"tools":{}},"serverInfo":{"name":"corvane","version":"0.0.0"},"instructions":)" +
           json::write(json::Value(Server::info().instructions)) + "}"},
      {"server/discover without _meta", "server/discover", "{}", "error -32601 server/discover",
       "error -32602 request _meta is missing or has malformed required fields: "
       "io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities"},
      {"prompts/list", "prompts/list", "{}", "error -32601 prompts/list", R"({"prompts":[]})"},
      {"resources/templates/list", "resources/templates/list", "{}", "error -32601 resources/templates/list",
       R"({"resourceTemplates":[]})"},
      {"completion/complete", "completion/complete", "{}", "error -32601 completion/complete",
       R"({"completion":{"values":[],"hasMore":false}})"},
      {"a method of neither", "resources/read", "{}", "error -32601 resources/read", "error -32601 resources/read"},
      {"tools/call without a name", "tools/call", R"({"arguments":{}})", "error -32602 tools/call needs the tool's `name`",
       "error -32602 tools/call needs the tool's `name`"},
      {"tools/call of no tool", "tools/call", R"({"name":"workspace_nothing"})", "error -32602 tool not found",
       "error -32602 tool not found"},
  };
  for (const Case& c : cases) {
    // A new server is built for each answer, so no initialize from an earlier row can influence a
    // later one.
    EXPECT_EQ(shown(bare().answer(request(c.method, c.params))), c.bare) << c.name << " (bare)";
    EXPECT_EQ(shown(surface().answer(request(c.method, c.params))), c.surface) << c.name << " (surface)";
  }
  // Even the tools/call rows are refused before a tool runs, so the stub must have seen no request
  // at all.
  EXPECT_TRUE(stub_->seen().empty()) << "none of these reached the host";
}

TEST_F(DispatchTest, TheSurfaceMeetsItsSpeakerAndHandsOverThePersonsIntents) {
  const std::string init = R"({"protocolVersion":"2025-06-18","clientInfo":{"name":"probe","version":"1.2"}})";
  // A tool call that succeeds is needed here, since the intents are expected as a second item
  // beside the tool's own answer.
  const std::string read = R"({"name":"workspace_read","arguments":{"object_ids":[]}})";
  const RequestContext context{{{"x-seen", "yes"}}};
  // Set once, before either form is called. The bare form goes first and must leave the batch
  // alone; if it claimed it, the surface would have nothing to hand over below.
  ASSERT_TRUE(stub_->intents(R"({"claim":"clm_1","intents":[],"rendered":"they moved obj_a"})"));

  Server plain = bare();
  ASSERT_TRUE(plain.answer(request("initialize", init)));
  // The bare form answers initialize but keeps nothing about the client.
  EXPECT_FALSE(plain.peer());
  auto called = plain.answer(request("tools/call", read), context);
  ASSERT_TRUE(called) << called.error().message;
  EXPECT_EQ(called->find("content")->as_array().size(), 1u) << "the bare form hands over no intents";
  EXPECT_TRUE(speaker_->introduced.empty());
  EXPECT_TRUE(speaker_->attended.empty());
  for (const std::string& path : asked()) EXPECT_FALSE(path.starts_with("/v0/agent/intents")) << path;

  Server full = surface();
  ASSERT_TRUE(full.answer(request("initialize", init)));
  // Both sides go through the same writer, so spacing in the text of init can't matter.
  EXPECT_EQ(json::write(full.peer().value()), json::write(json::parse(init).value()));
  EXPECT_EQ(speaker_->introduced, (std::vector<ClientInfo>{{"probe", "1.2"}}));
  called = full.answer(request("tools/call", read), context);
  ASSERT_TRUE(called) << called.error().message;
  const auto& content = called->find("content")->as_array();
  // An ASSERT, because the next check reads content[1]. The tool's own answer stays first and the
  // intents follow it.
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[1].find("text")->as_string(),
            "The human acted on the shared workspace since your last call. Take it into account.\n\nthey moved obj_a");
  EXPECT_EQ(speaker_->attended, std::vector<std::string>{"yes"}) << "attended with the request's context";
  // One acknowledgement for the one batch, although two tool calls were made: it belongs to the
  // surface's call.
  EXPECT_EQ(stub_->applied("/v0/agent/intents/ack").size(), 1u);
}

}  // namespace
}  // namespace corvane::mcp_tools::dispatch
