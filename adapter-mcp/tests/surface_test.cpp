// The server surface: the versions it speaks and how it answers the others,
// the methods it answers and refuses, and the person's intents after a
// successful tool call.
#include "corvane/adapter_mcp/surface.hpp"

#include <gtest/gtest.h>

#include "corvane/mcp_tools/http_reach.hpp"
#include "support.hpp"

namespace corvane::adapter_mcp {
namespace {

using testing::request;
using testing::text;

// Compared as text with what the JSON writer gives, so it must stay without spaces and in this
// order. Both the refusal's "supported" and the discovery's "supportedVersions" are held against
// it.
const std::string spoken_list = R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25"])";

// The version is pasted in unescaped, so it must hold no quotes or backslashes. An empty one still
// leaves the field present, as an empty string.
std::string initialize_params(std::string_view version) {
  return R"({"protocolVersion":")" + std::string(version) +
         R"(","capabilities":{},"clientInfo":{"name":"probe","version":"1.2"}})";
}

class SurfaceTest : public testing::StubHostSuite<SurfaceTest> {
 protected:
  // Each call gives a new server, but all of them share the fixture's speaker and stub host, so
  // introductions and requests add up across the servers of one test.
  McpServer server() {
    auto reach = std::make_shared<mcp_tools::HttpReach>(mcp_tools::tools::Host{stub_->base(), std::nullopt},
                                                        pauses_.recorder());
    return McpServer(mcp_tools::WorkspaceTools(reach, std::make_shared<testing::FixedAuthor>()), speaker_);
  }
  std::shared_ptr<testing::NotingSpeaker> speaker_ = std::make_shared<testing::NotingSpeaker>();
  testing::Pauses pauses_;
};

TEST(SpokenVersionsTest, AreTheFourBeforeTheUnspokenOne) {
  EXPECT_EQ(mcp_tools::dispatch::spoken_here(),
            (std::vector<std::string>{"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}));
  // Versions match as whole strings: a later date, one cut short by a digit and one with a
  // trailing space are all refused.
  EXPECT_FALSE(mcp_tools::dispatch::spoken("2026-07-28"));
  EXPECT_FALSE(mcp_tools::dispatch::spoken("2025-11-2"));
  EXPECT_FALSE(mcp_tools::dispatch::spoken("2025-11-25 "));
}

TEST_F(SurfaceTest, InitializeAnswersTheAskedVersionWhenSpokenElseTheDefault) {
  // Pairs of asked and answered. An unspoken version is no error here: later, earlier or empty, it
  // is answered with 2025-11-25, and the client may then decide.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"}, {"2025-11-25", "2025-11-25"},
      {"2026-07-28", "2025-11-25"}, {"1999-01-01", "2025-11-25"}, {"", "2025-11-25"},
  };
  for (const auto& [asked, answered] : cases) {
    auto mcp = server();
    auto answer = mcp.answer(request("initialize", initialize_params(asked)));
    ASSERT_TRUE(answer) << asked;
    EXPECT_EQ(answer->find("protocolVersion")->as_string(), answered) << asked;
    EXPECT_EQ(text(*answer->find("serverInfo")), R"({"name":"corvane","version":"0.0.0"})");
    EXPECT_EQ(text(*answer->find("capabilities")), R"({"tools":{}})");
    ASSERT_TRUE(mcp.peer());
    // The server keeps the params as the client sent them, so the peer shows the asked version
    // even where another was answered. Parsing and writing the expected text again puts both sides
    // in the same form.
    EXPECT_EQ(text(*mcp.peer()), text(json::parse(initialize_params(asked)).value()));
  }
  // Six cases make six introductions on the shared speaker, those with an unspoken version
  // included.
  ASSERT_EQ(speaker_->introduced.size(), cases.size());
  EXPECT_EQ(speaker_->introduced.front(), (ClientInfo{"probe", "1.2"}));
}

TEST_F(SurfaceTest, AVersionNotSpokenInMetaIsRefusedBeforeAnyHandler) {
  auto mcp = server();
  // Names a tool that exists, so that "tools/call" would run if the version were let through.
  const std::string meta = R"({"name":"workspace_read","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})";
  // "resources/read" shows the order of the checks: with no version in _meta it is refused as an
  // unknown method with -32601, but here the version is refused first.
  for (std::string_view method : {"tools/call", "tools/list", "ping", "resources/read"}) {
    auto answer = mcp.answer(request(method, meta));
    ASSERT_FALSE(answer) << method;
    EXPECT_EQ(answer.error().code, -32022) << method;
    EXPECT_EQ(answer.error().message, "Unsupported protocol version") << method;
    EXPECT_EQ(text(*answer.error().data), R"({"requested":"2026-07-28","supported":)" + spoken_list + "}") << method;
  }
  // The speaker is not told of the refused "tools/call" either; it is attended only once a call
  // gets past the version check.
  EXPECT_EQ(speaker_->attended, 0);
  EXPECT_TRUE(stub_->seen().empty()) << "no tool ran and no intents were claimed";
  // A spoken version, or none, goes on to the handler.
  EXPECT_TRUE(mcp.answer(request("ping", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2024-11-05"}})")));
  EXPECT_TRUE(mcp.answer(request("ping")));
}

TEST_F(SurfaceTest, MethodsAnsweredAndRefused) {
  auto mcp = server();
  const std::vector<std::pair<std::string, std::string>> answered{
      {"ping", "{}"},
      {"prompts/list", R"({"prompts":[]})"},
      {"resources/list", R"({"resources":[]})"},
      {"resources/templates/list", R"({"resourceTemplates":[]})"},
      {"completion/complete", R"({"completion":{"values":[],"hasMore":false}})"},
      {"tools/list", json::to_text(mcp_tools::WorkspaceTools::list())},
  };
  for (const auto& [method, result] : answered) {
    // The cursor is sent to every method and changes nothing: the lists come whole, with no
    // further page.
    auto answer = mcp.answer(request(method, R"({"cursor":"next"})"));
    ASSERT_TRUE(answer) << method;
    EXPECT_EQ(text(*answer), result) << method;
  }
  for (std::string_view method : {"resources/read", "prompts/get", "logging/setLevel", "tasks/get",
                                  "subscriptions/listen", "no/such"}) {
    auto answer = mcp.answer(request(method, "{}"));
    ASSERT_FALSE(answer) << method;
    EXPECT_EQ(answer.error().code, -32601) << method;
    // The message is the bare method name, with no words around it. The code -32601 is JSON-RPC's
    // "method not found".
    EXPECT_EQ(answer.error().message, method);
  }
}

TEST_F(SurfaceTest, DiscoverNeedsTheClientsVersionAndCapabilities) {
  auto mcp = server();
  const std::string both = "request _meta is missing or has malformed required fields: "
                           "io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities";
  // The empty text makes a request with no params at all, while "{}" makes params without _meta;
  // both name the two fields. The third lacks only the version, and the last has an array where
  // the capabilities must be an object, which counts as malformed.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"", both},
      {"{}", both},
      {R"({"_meta":{"io.modelcontextprotocol/clientCapabilities":{}}})",
       "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion"},
      {R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":[]}})",
       "request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities"},
  };
  for (const auto& [params, message] : refused) {
    auto answer = mcp.answer(request("server/discover", params));
    ASSERT_FALSE(answer) << params;
    EXPECT_EQ(answer.error().code, -32602) << params;
    EXPECT_EQ(answer.error().message, message) << params;
  }
  auto answer = mcp.answer(request(
      "server/discover",
      R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{}}})"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(text(*answer->find("supportedVersions")), spoken_list);
  EXPECT_EQ(text(*answer->find("serverInfo")), R"({"name":"corvane","version":"0.0.0"})");
  EXPECT_EQ(answer->find("instructions")->as_string(), McpServer::get_info().instructions);
}

// The intents list is empty while the rendered text is not; what the agent is shown comes from
// "rendered".
constexpr std::string_view pending = R"({"claim":"clm_1","intents":[],"rendered":"they moved obj_a"})";
constexpr std::string_view note = "The human acted on the shared workspace since your last call. Take it into account.\n\n";

TEST_F(SurfaceTest, ASuccessfulCallCarriesThePendingIntentsAfterItsOwnContent) {
  auto mcp = server();
  // The call with nothing pending is the baseline: its single content item is compared below with
  // the first item of the call that carries intents.
  auto quiet = mcp.answer(request("tools/call", R"({"name":"workspace_read"})"));
  ASSERT_TRUE(quiet);
  const auto& only = quiet->find("content")->as_array();
  ASSERT_EQ(only.size(), 1u) << "nothing pending: the tool's content alone";
  EXPECT_FALSE(quiet->find("isError")->as_bool());

  ASSERT_TRUE(stub_->intents(pending));
  auto told = mcp.answer(request("tools/call", R"({"name":"workspace_read"})"));
  ASSERT_TRUE(told);
  const auto& content = told->find("content")->as_array();
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(text(content[0]), text(only[0]));
  EXPECT_EQ(content[1].find("text")->as_string(), std::string(note) + "they moved obj_a");
  // One acknowledgement over the whole test, so the quiet call, which had no claim to settle, sent
  // none.
  EXPECT_EQ(stub_->applied("/v0/agent/intents/ack").size(), 1u);
  // The speaker is attended once per call, whether or not intents were pending.
  EXPECT_EQ(speaker_->attended, 2);
}

TEST_F(SurfaceTest, AFailedCallLeavesTheIntentsForTheNextSuccessfulOne) {
  auto mcp = server();
  ASSERT_TRUE(stub_->intents(pending));
  // An unknown tool is a JSON-RPC error, not a result with "isError" set, so there is no content
  // to which intents could be added.
  auto unknown = mcp.answer(request("tools/call", R"({"name":"workspace_nothing"})"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, -32602);
  EXPECT_EQ(unknown.error().message, "tool not found");
  EXPECT_FALSE(unknown.error().data);
  // The intents are not even claimed after a failure, so they stay pending at the host for the
  // call below.
  for (const auto& seen : stub_->seen()) EXPECT_NE(seen.path, "/v0/agent/intents/claim");

  // The host refuses the acknowledgement: the agent still sees the intents.
  ASSERT_TRUE(stub_->rules(R"([{"path":"/v0/agent/intents/ack","status":400,"json":{"error":"no such claim"}}])"));
  auto next = mcp.answer(request("tools/call", R"({"name":"workspace_read","arguments":{}})"));
  ASSERT_TRUE(next);
  // One item from the tool and one from the intents: the 400 on the acknowledgement neither fails
  // the call nor withholds what was claimed.
  ASSERT_EQ(next->find("content")->as_array().size(), 2u);
  EXPECT_TRUE(next->find("content")->as_array()[1].find("text")->as_string().starts_with(note));
}

}  // namespace
}  // namespace corvane::adapter_mcp
