// The stdio server: the start it demands, the answers it writes line by
// line, its end when input ends; the process as speaker and author; and the
// adapter "mcp".
#include "corvane/adapter_mcp/server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "corvane/adapter_mcp/adapter.hpp"
#include "corvane/mcp_tools/http_reach.hpp"
#include "support.hpp"

namespace corvane::adapter_mcp {
namespace {

// What `serve_stdio` made of `input`: its result and the lines it wrote.
struct Served {
  std::expected<void, protocol::AdapterError> result;
  std::vector<std::string> lines;
};

// Runs one whole exchange on the calling thread: all input is written and its write end closed,
// the server runs until it sees that end, and only then is the output read. Nobody reads while the
// server writes, so the answers must fit the pipe's buffer as well as the input.
Served serve_lines(McpServer& server, const std::string& input) {
  int in[2];
  int out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  // Small inputs fit the pipe's buffer: written whole before serving.
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  // Without a stop descriptor only the end of input ends this call, which is why in[1] has to be
  // closed before it.
  Served served{server::serve_stdio(server, in[0], out[1]), {}};
  ::close(in[0]);
  ::close(out[1]);
  std::string written;
  char buffer[4096];
  // A read returns 0 only when no write end is left open, so this loop finishes because out[1] was
  // closed first.
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  // Cuts at each newline and drops it: "a\nb\n" gives "a" at start 0 and "b" at start 2, then
  // start is 4, the size, and the loop ends. An empty line would be kept as an empty string, so
  // stray blank output shows up in the line counts.
  for (std::size_t start = 0; start < written.size();) {
    const auto end = written.find('\n', start);
    served.lines.push_back(written.substr(start, end - start));
    start = end + 1;
  }
  return served;
}

// Carries no newline of its own, so each test adds one. The name "probe" and version "3" come back
// in the host's events as the runtime "probe" and the label "probe 3".
const std::string stdio_initialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"probe","version":"3"}}})";

class StdioTest : public testing::StubHostSuite<StdioTest> {
 protected:
  // Builds the author and speaker in one object. The pause recorder is set before the identity is
  // used, so retries towards the stub host are noted instead of slept; "/somewhere" is the origin
  // that the session_started event must show.
  std::shared_ptr<server::Process> process(std::string session, bool borrowed) {
    auto identity = std::make_shared<Identity>(std::move(session), host(), borrowed);
    identity->set_pause(pauses_.recorder());
    return std::make_shared<server::Process>(identity, std::string("/somewhere"));
  }
  mcp_tools::tools::Host host() const { return mcp_tools::tools::Host{stub_->base(), std::nullopt}; }
  // The recorder handed out shares ownership of the list of pauses, so an identity may go on using
  // it whatever the order of destruction.
  testing::Pauses pauses_;
};

TEST_F(StdioTest, ASessionFromInitializeToTheEndOfInput) {
  auto speaker = process("ses_mcp_1111222233334444", false);
  McpServer server(mcp_tools::WorkspaceTools(host(), speaker), speaker);
  // Six lines, one of them blank. The notification has no id and the blank line holds no message,
  // so neither gets an answer, which leaves four.
  const std::string input = stdio_initialize + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n\n" +
                            R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" + "\n" +
                            R"({"jsonrpc":"2.0","id":"two","method":"tools/call","params":{"name":"workspace_read"}})" +
                            "\n" + "not json\n";
  auto served = serve_lines(server, input);
  // The malformed last line is answered with an error but does not turn the serving as a whole
  // into a failure.
  ASSERT_TRUE(served.result) << served.result.error().message();
  ASSERT_EQ(served.lines.size(), 4u);
  EXPECT_TRUE(served.lines[0].starts_with(R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18")"))
      << served.lines[0];
  EXPECT_EQ(served.lines[1],
            R"({"jsonrpc":"2.0","id":1,"result":)" + json::to_text(mcp_tools::WorkspaceTools::list()) + "}");
  // The id goes back as the JSON string it came as, not as a number.
  EXPECT_TRUE(served.lines[2].starts_with(R"({"jsonrpc":"2.0","id":"two","result":{"content":[)")) << served.lines[2];
  // -32700 is JSON-RPC's code for a parse error.
  EXPECT_TRUE(served.lines[3].find("-32700") != std::string::npos) << served.lines[3];

  // The end is told by hand after the serving, and only then are the events read, since the second
  // one comes from this call.
  speaker->identity().end(std::string(server::closed_reason));
  const auto events = stub_->applied("/v0/agent/events");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(testing::text(*events[0].body.find("event")),
            R"({"event":"session_started","runtime":"probe","origin":"/somewhere","label":"probe 3","capabilities":[]})");
  // Reads must speak as the client named in the initialize: their runtime is "probe", not the
  // adapter's own "mcp".
  for (const auto& seen : stub_->seen()) {
    if (seen.path == "/v0/agent/read") {
      EXPECT_EQ(seen.body.find("hello")->find("session")->as_string(), "ses_mcp_1111222233334444");
      EXPECT_EQ(seen.body.find("hello")->find("runtime")->as_string(), "probe");
    }
  }
  EXPECT_EQ(testing::text(*events[1].body.find("event")),
            R"({"event":"session_ended","reason":"the client closed the connection"})");
}

// Tells two failures apart: input that ends with no initialize, and an initialize that was
// refused. Both make the serving fail, yet whatever was asked before the end still gets its
// answer.
TEST_F(StdioTest, AStartThatIsNoInitializeFails) {
  const std::string closed = "tool server failed to start: the connection closed before initialization";
  struct Case {
    std::string input;
    std::string message;
    // How many answers went out before the input ended.
    std::size_t answered;
  };
  // In the first three cases no initialize arrives, so the closed connection is reported. In the
  // last one it arrives with empty params, and the refusal's own text replaces that message.
  const std::vector<Case> cases{
      {"", closed, 0},
      // What comes before an "initialize" is answered, but is no start.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n", closed, 1},
      {"{oops\n", closed, 1},
      {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n",
       "tool server failed to start: initialize was refused: initialize needs `protocolVersion` and `clientInfo` with "
       "`name` and `version`",
       1},
  };
  for (const auto& one : cases) {
    // Speaker and server are new for each case, so nothing a previous client sent can count as a
    // start here.
    auto speaker = process("ses_mcp_aaaabbbbccccdddd", false);
    McpServer server(mcp_tools::WorkspaceTools(host(), speaker), speaker);
    auto served = serve_lines(server, one.input);
    ASSERT_FALSE(served.result) << one.input;
    EXPECT_EQ(served.result.error().message(), one.message);
    EXPECT_EQ(served.lines.size(), one.answered) << one.input;
  }
  // The stub host is shared by the cases, so this one look after the loop covers all four.
  EXPECT_TRUE(stub_->seen().empty()) << "no event before an initialize";
}

TEST_F(StdioTest, AProbeBeforeInitializeIsAnsweredAndTheClientGoesOn) {
  // A client that asks "server/discover" first, as some do, then initializes.
  auto speaker = process("ses_mcp_1111222233334444", false);
  McpServer server(mcp_tools::WorkspaceTools(host(), speaker), speaker);
  // The id "probe" of the first request only happens to equal the client's name. That request
  // carries no clientInfo, so the name in the event below can come only from the initialize.
  const std::string input =
      R"({"jsonrpc":"2.0","id":"probe","method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{}}}})"
      "\n" +
      stdio_initialize + "\n" + R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" + "\n";
  auto served = serve_lines(server, input);
  ASSERT_TRUE(served.result) << served.result.error().message();
  ASSERT_EQ(served.lines.size(), 3u);
  EXPECT_TRUE(served.lines[0].starts_with(R"({"jsonrpc":"2.0","id":"probe","result":{"supportedVersions":)"))
      << served.lines[0];
  EXPECT_TRUE(served.lines[1].starts_with(R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18")"))
      << served.lines[1];
  EXPECT_EQ(served.lines[2],
            R"({"jsonrpc":"2.0","id":1,"result":)" + json::to_text(mcp_tools::WorkspaceTools::list()) + "}");
  speaker->identity().end(std::string(server::closed_reason));
  const auto events = stub_->applied("/v0/agent/events");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(testing::text(*events[0].body.find("event")),
            R"({"event":"session_started","runtime":"probe","origin":"/somewhere","label":"probe 3","capabilities":[]})");
}

// Borrowed changes what is told, not who speaks: no session events are sent, while reads still
// carry the given session id and the client's name as runtime.
TEST_F(StdioTest, ABorrowedSessionSpeaksWithTheClientsNameAndTellsNothing) {
  auto speaker = process("ses_given_outside", true);
  McpServer server(mcp_tools::WorkspaceTools(host(), speaker), speaker);
  auto served = serve_lines(server, stdio_initialize + "\n" +
                                        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"workspace_read"}})" +
                                        "\n");
  ASSERT_TRUE(served.result);
  // Called so that the empty list below covers the end of the session as well as its start.
  speaker->identity().end("gone");
  EXPECT_TRUE(stub_->applied("/v0/agent/events").empty());
  // Proves that the loop met at least one read; without it the checks inside could pass by never
  // running.
  bool read = false;
  for (const auto& seen : stub_->seen()) {
    if (seen.path != "/v0/agent/read") continue;
    read = true;
    EXPECT_EQ(seen.body.find("hello")->find("session")->as_string(), "ses_given_outside");
    EXPECT_EQ(seen.body.find("hello")->find("runtime")->as_string(), "probe");
  }
  EXPECT_TRUE(read);
}

TEST_F(StdioTest, AStopEndsTheServingAsTheEndOfInputDoes) {
  auto speaker = process("ses_mcp_5555666677778888", false);
  McpServer server(mcp_tools::WorkspaceTools(host(), speaker), speaker);
  int in[2];
  int out[2];
  int stop[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(stop), 0);
  const std::string input = stdio_initialize + "\n";
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Input stays open: only the stop ends the serving, after the initialize.
  std::thread stopper([&] {
    char answer[4096];
    // Waiting for the first bytes of the answer puts the stop after the initialize. A stop sent
    // earlier could meet a server that has not started yet, which is a different case.
    EXPECT_GT(::read(out[0], answer, sizeof answer), 0);
    EXPECT_EQ(::write(stop[1], "x", 1), 1);
  });
  auto served = server::serve_stdio(server, in[0], out[1], stop[0]);
  // The thread uses the descriptors by reference, so it must be finished before they are closed.
  stopper.join();
  EXPECT_TRUE(served);
  for (int fd : {in[0], in[1], out[0], out[1], stop[0], stop[1]}) ::close(fd);
}

TEST(McpAdapterTest, HasNothingToRegisterAndProvidesNoTranscriptNorCallbacks) {
  const auto mcp = adapter();
  EXPECT_EQ(mcp->id().text(), "mcp");
  EXPECT_EQ(mcp->label(), "MCP client");
  EXPECT_EQ(mcp->runtime_label(), "mcp");
  // Pins the description by its length alone; a change of wording that alters the length has to
  // change this number too.
  EXPECT_EQ(mcp->description().size(), 92u);
  EXPECT_TRUE(mcp->serves_unnamed());
  EXPECT_FALSE(mcp->has_home({}));
  EXPECT_FALSE(mcp->transcript_of({}, protocol::SessionId("ses_x")));
  const protocol::AdapterContext context{.home = "/nonexistent/home"};
  // Connecting, disconnecting and asking for the status all succeed, and all report the same
  // thing: not connected, with the fixed lines.
  for (const auto& status : {mcp->connect(context), mcp->disconnect(context), mcp->status(context)}) {
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->connected);
    EXPECT_EQ(status->lines, McpAdapter::nothing_to_register().lines);
  }
  EXPECT_EQ(McpAdapter::nothing_to_register().lines.front(),
            "nothing to register: a client that speaks MCP starts the tool surface itself");
  EXPECT_EQ(mcp->transcript({}, {}, std::nullopt, 10).error().message(), "mcp does not provide a transcript on disk");
  EXPECT_EQ(mcp->handle_callback("Stop", {}).error().message(), "mcp does not provide runtime callbacks");
}

}  // namespace
}  // namespace corvane::adapter_mcp
