// Exchanges with a loopback server of the tests' own: answers of every
// status, requests as given and requests that may not go, redirects, the
// connect, stall and whole-exchange limits, the cap, the sink, the stop
// flag, exchanges that break off, and https against a test authority.
#include "corvane/http/client.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "corvane/http/address.hpp"
#include "loopback_server.hpp"
#include "loopback_socket.hpp"
#include "test_authority.hpp"

namespace corvane::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::answer;
using testing::LoopbackServer;
using testing::Seen;
using Kind = Failure::Kind;

// The target must start with the prefix, which the routes check first; a shorter target would make
// substr throw.
std::string number_after(std::string_view target, std::string_view prefix) {
  return std::string(target.substr(prefix.size()));
}

// What the test server answers, by path.
void routes(const Seen& seen, LoopbackServer::Connection& to) {
  // Serves the plain, the https and the proxy server of these tests alike, so a path means the
  // same on each.
  const std::string& path = seen.target;
  const std::string host = seen.header("host").value_or("");
  const std::string port = host.substr(host.rfind(':') + 1);
  if (path.starts_with("/status/")) {
    const int status = std::stoi(number_after(path, "/status/"));
    // A 204 may carry no body. The repeated and padded headers are there for the test that reads
    // them back.
    to.send(answer(status, status == 204 ? "" : "body of " + std::to_string(status),
                   {{"X-Thing", "one"}, {"x-thing", "two"}, {"x-padded", " \t padded\t "}}));
  } else if (path.starts_with("/hop/")) {
    const int left = std::stoi(number_after(path, "/hop/"));
    // Counts down by redirects: /hop/2 leads to /hop/1, then to /hop/0, which answers 200. So
    // /hop/n costs n redirects and n + 1 requests.
    to.send(left == 0 ? answer(200, "landed") : answer(302, "moved", {{"location", "/hop/" + std::to_string(left - 1)}}));
  } else if (path == "/see-other") {
    to.send(answer(303, "", {{"location", "/hop/0"}}));
  } else if (path == "/to-localhost") {
    // A location without a scheme keeps that of the request, so only the host changes. It reaches
    // this same server, yet under another origin.
    to.send(answer(302, "", {{"location", "//localhost:" + port + "/hop/0"}}));
  } else if (path == "/to-plain") {
    // Names plain http outright, for a client that follows redirects to https only.
    to.send(answer(302, "", {{"location", "http://127.0.0.1:" + port + "/hop/0"}}));
  } else if (path == "/stall") {
    to.hold();
  } else if (path == "/stall-body") {
    // Sends 10 of the 100 bytes announced, so the client has a status and part of a body when the
    // silence begins.
    to.send("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n0123456789");
    to.hold();
  } else if (path == "/drip") {
    // 4,000 bytes a second: never a stall, never the end.
    to.send("HTTP/1.1 200 OK\r\ncontent-length: 1000000\r\n\r\n");
    // 200 bytes each 50 ms need about 250 seconds for the announced million. The loop ends once a
    // send or a pause reports false.
    while (to.send(std::string(200, 'd')) && to.pause(50ms)) {
    }
  } else if (path.starts_with("/sized/")) {
    to.send(answer(200, std::string(std::stoul(number_after(path, "/sized/")), 's')));
  } else if (path.starts_with("/unsized/")) {
    // With no content-length only the close marks the end, so a client cannot know the size
    // beforehand and has to count bytes as they come.
    to.send("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n" + std::string(std::stoul(number_after(path, "/unsized/")), 'u'));
  } else if (path.starts_with("/refused/")) {
    to.send(answer(404, std::string(std::stoul(number_after(path, "/refused/")), 'r')));
  } else if (path == "/nothing") {
  } else if (path == "/short") {
    // Announces 1000 bytes and sends 9, so the connection ends inside the body.
    to.send("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\nonly this");
  } else if (path == "/garbage") {
    to.send("hello there\r\n\r\n");
  } else {
    to.send(answer(404, "no such route"));
  }
}

// Allows plain http to this computer, which default settings refuse, and leaves redirects at their
// default of not being followed.
Settings on_loopback(Limits limits = {}) {
  return Settings{.limits = limits, .plain_http_on_loopback = true};
}

// GoogleTest makes a new fixture for each test, so each starts with its own server and an empty
// list of seen requests.
class ClientTest : public ::testing::Test {
 protected:
  LoopbackServer server{routes};
  std::string at(std::string_view path) const { return server.base() + std::string(path); }
};

TEST_F(ClientTest, AnswersOfEveryStatusAreValues) {
  const Client client(on_loopback());
  // 302 is among them because, without a follow setting, a redirect is an ordinary answer.
  for (const int status : {200, 201, 204, 302, 404, 500}) {
    const auto got = client.exchange(Request{.address = at("/status/" + std::to_string(status))});
    ASSERT_TRUE(got) << status << ": " << got.error().text;
    EXPECT_EQ(got->status, status);
    EXPECT_EQ(got->success(), status < 300) << status;
    EXPECT_EQ(got->body, status == 204 ? "" : "body of " + std::to_string(status));
    // Names lower-cased, in order; the first of two wins; blanks around values go.
    EXPECT_EQ(got->header("x-thing"), "one") << status;
    EXPECT_EQ(got->header("x-padded"), "padded") << status;
    // For 204 this expects "0", as its body is empty.
    EXPECT_EQ(got->header("content-length"), std::to_string(got->body.size())) << status;
    // The lookup does not fold case: names are kept in lower case, so a caller must ask in lower
    // case too.
    EXPECT_EQ(got->header("X-Thing"), std::nullopt) << status;
  }
}

TEST_F(ClientTest, TheRequestGoesAsGiven) {
  const Client client(on_loopback());
  // One mebibyte, to show that a large body also arrives whole and without an Expect header.
  const std::string large(1 << 20, 'b');
  struct Case {
    Method method;
    std::string body;
    std::string seen_method;
  };
  // The empty post must still go as a post, not turn into a get for want of a body.
  const std::vector<Case> cases{
      {Method::get, "", "GET"},
      {Method::del, "", "DELETE"},
      {Method::post, "{\"a\": 1}", "POST"},
      {Method::post, "", "POST"},
      {Method::put, large, "PUT"},
  };
  for (const auto& c : cases) {
    const auto got = client.exchange(Request{.method = c.method,
                                             .address = at("/status/200?q=1&r=%2F"),
                                             .headers = {{"authorization", "Bearer tok"}, {"content-type", "x/y"}},
                                             .body = c.body});
    ASSERT_TRUE(got) << c.seen_method << ": " << got.error().text;
    // Exchanges run one after another, so the last request seen belongs to this case.
    const Seen seen = server.seen().back();
    EXPECT_EQ(seen.method, c.seen_method);
    // The escaped slash must arrive still escaped: decoding and encoding again could change what
    // the address means.
    EXPECT_EQ(seen.target, "/status/200?q=1&r=%2F");
    EXPECT_EQ(seen.header("authorization"), "Bearer tok");
    EXPECT_EQ(seen.header("content-type"), "x/y");
    // These are headers the caller did not ask for; none may be added on its behalf.
    EXPECT_EQ(seen.header("expect"), std::nullopt) << c.seen_method;
    EXPECT_EQ(seen.header("user-agent"), std::nullopt) << c.seen_method;
    EXPECT_EQ(seen.body, c.body) << c.seen_method;
  }
}

TEST_F(ClientTest, RequestsThatMayNotGoAreNotSent) {
  struct Case {
    Settings settings;
    Request request;
    std::string text;
  };
  const std::string port = server.port();
  // Most cases use the real server's port, so a request let through by mistake could show up
  // there. 127.0.0.1.far.example only begins like a loopback address and must count as a far name.
  // The value with a NUL gives its length of 3, or the string would end at the NUL.
  const std::vector<Case> cases{
      {{}, {.address = at("/status/200")}, "the address must use https"},
      {on_loopback(), {.address = "http://192.0.2.1:" + port + "/"},
       "the address must use https, as plain http goes only to this computer"},
      {on_loopback(), {.address = "http://127.0.0.1.far.example:" + port + "/"},
       "the address must use https, as plain http goes only to this computer"},
      {on_loopback(), {.address = "ftp://127.0.0.1:" + port + "/"},
       "the address is not an absolute http or https address"},
      {on_loopback(), {.address = "file:///etc/passwd"}, "the address is not an absolute http or https address"},
      {on_loopback(), {.address = "127.0.0.1:" + port + "/status/200"},
       "the address is not an absolute http or https address"},
      {on_loopback(), {.address = at("/status/200"), .headers = {{"authorization", "Bearer a\r\nx-injected: 1"}}},
       "the value of the header authorization holds a line break or another control character"},
      {on_loopback(), {.address = at("/status/200"), .headers = {{"x-nul", std::string("a\0b", 3)}}},
       "the value of the header x-nul holds a line break or another control character"},
      {on_loopback(), {.address = at("/status/200"), .headers = {{"x bad", "1"}}},
       "a header's name holds a character no name may"},
      {on_loopback(), {.address = at("/status/200"), .headers = {{"", "1"}}},
       "a header's name holds a character no name may"},
      {on_loopback(), {.method = Method::get, .address = at("/status/200"), .body = "x"},
       "a get or delete request carries no body"},
  };
  for (const auto& c : cases) {
    const auto got = Client(c.settings).exchange(c.request);
    ASSERT_FALSE(got) << c.request.address;
    // Status 0 says that no answer had come.
    EXPECT_EQ(got.error(), (Failure{Kind::not_allowed, c.text, 0})) << c.request.address;
  }
  // Checked once after all cases, since a single request sent by any of them would show here.
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(ClientTest, RedirectsAreFollowedOnlyAsAsked) {
  struct Case {
    std::string name;
    Settings settings;
    Request request;
    // Either the status and body of the final answer, or the exact failure.
    std::expected<std::pair<int, std::string>, Failure> outcome;
    std::vector<std::string> asked;  // what the server saw, in order
  };
  const Settings same{.plain_http_on_loopback = true, .follow = Follow::same_origin};
  Settings two_at_most = same;
  // With a limit of 2, /hop/3 leads to /hop/2 and /hop/1. The redirect from /hop/1 would be the
  // third, so the exchange fails with its 302 and /hop/0 is never asked.
  two_at_most.redirects = 2;
  const Settings over_https{.plain_http_on_loopback = true, .follow = Follow::https};
  // The requests seen matter as much as the outcome: a refused redirect must stop before its
  // target is contacted, so the list ends at the address that sent it.
  const std::vector<Case> cases{
      {"not asked", on_loopback(), {.address = at("/hop/2")}, std::pair{302, std::string("moved")}, {"GET /hop/2"}},
      {"same origin", same, {.address = at("/hop/3")}, std::pair{200, std::string("landed")},
       {"GET /hop/3", "GET /hop/2", "GET /hop/1", "GET /hop/0"}},
      {"too many", two_at_most, {.address = at("/hop/3")},
       std::unexpected(Failure{Kind::not_allowed, "the address redirected more than 2 times", 302}),
       {"GET /hop/3", "GET /hop/2", "GET /hop/1"}},
      {"away", same, {.address = at("/to-localhost")},
       std::unexpected(Failure{Kind::not_allowed, "a redirect leads away from the address's origin", 302}),
       {"GET /to-localhost"}},
      {"to plain http", over_https, {.address = at("/to-plain")},
       std::unexpected(Failure{Kind::not_allowed, "a redirect leads to an address that does not use https", 302}),
       {"GET /to-plain"}},
      {"a post seen other", same, {.method = Method::post, .address = at("/see-other"), .body = "sent once"},
       std::pair{200, std::string("landed")}, {"POST /see-other", "GET /hop/0"}},
  };
  for (const auto& c : cases) {
    // All cases share one server, so only requests from this index on belong to the case at hand.
    const std::size_t before = server.seen().size();
    const auto got = Client(c.settings).exchange(c.request);
    if (c.outcome) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text;
      EXPECT_EQ(std::pair(got->status, got->body), *c.outcome) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.outcome.error()) << c.name;
    }
    const auto seen = server.seen();
    std::vector<std::string> asked;
    for (std::size_t i = before; i < seen.size(); ++i) asked.push_back(seen[i].method + " " + seen[i].target);
    EXPECT_EQ(asked, c.asked) << c.name;
    if (c.name == "a post seen other") {
      // After a 303 the second request is a get, and the posted body must not be sent again with
      // it.
      EXPECT_EQ(seen.back().body, "");
    }
  }
}

TEST_F(ClientTest, AServerThatStallsIsGivenUp) {
  // Only the stall time is set, so the 100 bytes a second in the message come from the default.
  const Client client(on_loopback(Limits{.stall = 1s}));
  const std::string text = "the exchange stalled: fewer than 100 bytes a second moved for 1 second";
  // Before the answer, and part way through its body.
  for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{{"/stall", 0}, {"/stall-body", 200}}) {
    const auto started = std::chrono::steady_clock::now();
    const auto got = client.exchange(Request{.address = at(path)});
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), (Failure{Kind::timed_out, text, status})) << path;
    // A loose bound that still tells a 1 second limit from an endless wait, even on a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << path;
  }
}

TEST_F(ClientTest, ABodyThatNeverEndsMeetsTheWholeExchangeLimit) {
  // At 4,000 bytes a second against a floor of 1, the stall limit cannot fire, which leaves the 1
  // second for the whole exchange as the only limit to meet.
  const Client client(on_loopback(Limits{.stall = 30s, .slowest_bytes = 1, .whole = 1s}));
  const auto started = std::chrono::steady_clock::now();
  const auto got = client.exchange(Request{.address = at("/drip")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (Failure{Kind::timed_out, "the exchange took longer than 1 second", 200}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Announced or not, a body is kept up to the cap and no further, whatever
// the answer's status.
TEST_F(ClientTest, AnswersLongerThanTheCapAreNotKept) {
  const Client client(on_loopback(Limits{.answer_bytes = 1000}));
  struct Case {
    std::string path;
    std::optional<int> refused_with;  // none: taken
  };
  // 1000 bytes is still taken and 1001 is the first size refused. The unsized paths check the
  // count of arriving bytes, the refused ones that an error's body is capped too.
  const std::vector<Case> cases{
      {"/sized/1000", std::nullopt}, {"/sized/1001", 200},   {"/unsized/1000", std::nullopt},
      {"/unsized/1001", 200},        {"/refused/1000", std::nullopt}, {"/refused/5000", 404},
  };
  for (const auto& c : cases) {
    const auto got = client.exchange(Request{.address = at(c.path)});
    if (!c.refused_with) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().text;
      EXPECT_EQ(got->body.size(), 1000u) << c.path;
      continue;
    }
    ASSERT_FALSE(got) << c.path;
    // The failure keeps the answer's status, so a caller can tell a 404 with a long body from a
    // long success.
    EXPECT_EQ(got.error(), (Failure{Kind::too_long, "the answer is longer than 1000 bytes", *c.refused_with}))
        << c.path;
  }
}

TEST_F(ClientTest, ASuccessfulBodyStreamsToTheSinkPastTheCap) {
  // The sink is given 3,000,000 bytes under a cap of 1000, which shows that the cap does not count
  // streamed bytes.
  const Client client(on_loopback(Limits{.answer_bytes = 1000}));
  std::string taken;
  std::size_t pieces = 0;
  const Sink keep = [&](std::string_view bytes) -> std::expected<void, std::string> {
    taken += bytes;
    ++pieces;
    return {};
  };
  const auto got = client.stream(Request{.address = at("/sized/3000000")}, keep);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 200);
  // The bytes went to the sink, so the answer itself holds none.
  EXPECT_EQ(got->body, "");
  EXPECT_EQ(taken, std::string(3'000'000, 's'));
  // More than one piece shows that the body is handed over as it comes, not gathered first.
  EXPECT_GT(pieces, 1u);

  // Another status's body is the answer's, under the cap, and the sink sees none of it.
  taken.clear();
  // A 404 is still a value here, not a failure; the caller reads the error's text from the body.
  const auto refused = client.stream(Request{.address = at("/refused/500")}, keep);
  ASSERT_TRUE(refused) << refused.error().text;
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(refused->body, std::string(500, 'r'));
  EXPECT_EQ(taken, "");
  // With no sink taking these bytes the cap of 1000 applies again, and 5000 exceeds it.
  const auto over = client.stream(Request{.address = at("/refused/5000")}, keep);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::too_long);

  // A sink that refuses ends the exchange with its own sentence.
  const auto full = client.stream(Request{.address = at("/sized/3000000")},
                                  [](std::string_view) -> std::expected<void, std::string> {
                                    // The sink's text becomes the failure's text unchanged, under
                                    // a kind of its own, with the status already received.
                                    return std::unexpected("the disk is full");
                                  });
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), (Failure{Kind::sink, "the disk is full", 200}));
}

// A sink that throws fails its own exchange with a sentence, and the client
// goes on serving the next.
TEST_F(ClientTest, ASinkThatThrowsFailsOnlyItsExchange) {
  const Client client(on_loopback(Limits{.answer_bytes = 1000}));
  struct Case {
    const char* name;
    Sink sink;
    std::string said;
  };
  // A standard exception adds its what() to the sentence. A thrown int has no text to add, so the
  // sentence stands alone.
  const std::vector<Case> cases{
      {"an exception", [](std::string_view) -> std::expected<void, std::string> { throw std::runtime_error("no room"); },
       "the answer's body could not be taken: no room"},
      {"something else", [](std::string_view) -> std::expected<void, std::string> { throw 7; },
       "the answer's body could not be taken"},
  };
  for (const auto& c : cases) {
    const auto got = client.stream(Request{.address = at("/sized/3000000")}, c.sink);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), (Failure{Kind::sink, c.said, 200})) << c.name;
    // The same client is used again, to show that the broken-off exchange left nothing behind that
    // spoils the next.
    const auto next = client.exchange(Request{.address = at("/sized/10")});
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->body, std::string(10, 's')) << c.name;
  }
}

TEST_F(ClientTest, TheStopFlagEndsAnExchange) {
  const Client client(on_loopback());
  std::atomic<bool> stop = false;
  std::jthread raiser([&] {
    // Waits until the server holds the request, so the flag rises in the middle of the exchange
    // and not before it.
    if (server.wait_held()) stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto got = client.exchange(Request{.address = at("/stall"), .stop = &stop});
  // Joined before the checks, so no other thread touches the flag while the rest of the test
  // relies on it.
  raiser.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (Failure{Kind::stopped, "the exchange was stopped before it ended", 0}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // far below the 30 s stall limit

  // Raised before it starts, nothing is sent.
  const std::size_t before = server.seen().size();
  // The flag is still true from the first half. The count of requests shows that it is looked at
  // before anything is sent.
  const auto none = client.exchange(Request{.address = at("/status/200"), .stop = &stop});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Kind::stopped);
  EXPECT_EQ(server.seen().size(), before);
}

TEST_F(ClientTest, AnAnswerWhoseBodyIsNotWantedEndsAtItsHeaders) {
  const Client client(on_loopback());
  const auto started = std::chrono::steady_clock::now();
  // The server sends 10 of 100 bytes and then holds, so a client that waited for the body would
  // stall. Success here means that it left after the headers.
  const auto got = client.exchange(Request{.address = at("/stall-body"), .read_body = false});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->header("content-length"), "100");
  EXPECT_EQ(got->body, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // far below the 30 s stall limit
}

TEST_F(ClientTest, ExchangesThatBreakOff) {
  const testing::ClosedPort closed;
  const Client client(on_loopback());
  // The first three differ in how far the server got: no byte at all, headers with part of a body,
  // and bytes that are not HTTP. Only the second has a status to report. The last finds no
  // listener.
  const std::vector<std::pair<std::string, Failure>> cases{
      {at("/nothing"), {Kind::broken, "127.0.0.1 closed the connection without answering", 0}},
      {at("/short"), {Kind::broken, "the answer ended before the whole of its body came", 200}},
      {at("/garbage"), {Kind::broken, "127.0.0.1 answered with something that is not HTTP as it should be", 0}},
      {closed.base() + "/",
       {Kind::unreachable, "no connection could be made to 127.0.0.1 on port " + std::to_string(closed.port()), 0}},
  };
  for (const auto& [address, failure] : cases) {
    const auto got = client.exchange(Request{.address = address});
    ASSERT_FALSE(got) << address;
    EXPECT_EQ(got.error(), failure) << address;
  }
}

// A listener whose queue is full never completes a handshake.
TEST(Client, AConnectionThatIsNeverMadeMeetsTheConnectLimit) {
  const testing::FullListener listener;
  const std::string port = std::to_string(listener.port());
  const auto started = std::chrono::steady_clock::now();
  // The stall limit is set far above the connect limit, so only the latter can explain an end
  // after 500 ms.
  const auto got = Client(on_loopback(Limits{.connect = 500ms, .stall = 30s})).exchange(Request{.address = listener.base()});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            (Failure{Kind::unreachable, "no connection could be made to 127.0.0.1 on port " + port + " within 500 ms", 0}));
  EXPECT_LT(took, 10s);
}

// A proxy named by the environment is not used: the request goes straight
// to the server.
TEST_F(ClientTest, NoProxyIsUsed) {
  // A working server with the same routes: a request sent through it would be recorded there, so
  // the test does not depend on a proxy failing.
  LoopbackServer proxy(routes);
  const std::string through = proxy.base();
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, through.c_str(), 1);
  }
  const auto got = Client(on_loopback()).exchange(Request{.address = at("/status/200")});
  // The environment belongs to the whole process. It is cleared before the assertions, as a failed
  // ASSERT returns at once and would leave the variables for later tests.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(server.seen().size(), 1u);
  EXPECT_TRUE(proxy.seen().empty());
}

// The same routes over https, with a certificate from an authority made for the test. A client
// trusts it only when its settings name the authority's file.
class HttpsTest : public ::testing::Test {
 protected:
  static fs::path authority_file() {
    // The process id keeps test processes that run side by side from sharing a file.
    return fs::temp_directory_path() / ("corvane-http-authority-" + std::to_string(::getpid()) + ".pem");
  }
  void TearDown() override { fs::remove(authority_file()); }

  // Declared before the server, which takes its address: members are made in this order and
  // destroyed in reverse, so the authority outlives the server.
  testing::TestAuthority authority{authority_file()};
  LoopbackServer server{routes, &authority};
  // Plain http stays off here, so an exchange that succeeds must have used https.
  Settings trusting(Follow follow = Follow::none) const {
    return Settings{.follow = follow, .authorities = authority_file()};
  }
};

TEST_F(HttpsTest, ACertificateOfATrustedAuthorityIsTaken) {
  EXPECT_TRUE(server.base().starts_with("https://127.0.0.1:"));
  // Both names reach the same server, and the certificate has to hold for the address as well as
  // for the host name. The redirect test below relies on that.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const auto got = Client(trusting()).exchange(Request{.address = "https://" + host + ":" + server.port() + "/status/201"});
    ASSERT_TRUE(got) << host << ": " << got.error().text;
    EXPECT_EQ(got->status, 201) << host;
    EXPECT_EQ(got->body, "body of 201") << host;
  }
}

TEST_F(HttpsTest, ACertificateNoTrustedAuthoritySignedIsRefused) {
  // Default settings do not name the test's authority, so the same server is refused.
  const auto got = Client().exchange(Request{.address = server.base() + "/status/200"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::unreachable) << got.error().text;
  EXPECT_TRUE(got.error().text.starts_with("the certificate of 127.0.0.1 could not be verified")) << got.error().text;
  // The handshake fails before any request is written, so neither path nor headers reach a server
  // that could not be verified.
  EXPECT_TRUE(server.seen().empty());
}

// Credentials go on within the origin, and never to another one.
TEST_F(HttpsTest, CredentialsStayWithTheirOrigin) {
  const Request request{.address = server.base() + "/to-localhost",
                        .headers = {{"Authorization", "Bearer tok"}, {"cookie", "a=b"}, {"x-kept", "yes"}}};
  const auto got = Client(trusting(Follow::https)).exchange(request);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->body, "landed");
  const auto seen = server.seen();
  // An ASSERT, because the lines below index both entries and would read past the end if one were
  // missing.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("cookie"), "a=b");
  EXPECT_EQ(seen[1].header("host"), "localhost:" + server.port());
  EXPECT_EQ(seen[1].header("authorization"), std::nullopt);
  EXPECT_EQ(seen[1].header("cookie"), std::nullopt);
  // Only the credentials are dropped; an ordinary header follows the redirect.
  EXPECT_EQ(seen[1].header("x-kept"), "yes");

  // The counterpart: /hop/1 leads to /hop/0 on the same origin, so the last request must still
  // carry the authorization header.
  const auto within = Client(trusting(Follow::same_origin))
                          .exchange(Request{.address = server.base() + "/hop/1", .headers = {request.headers[0]}});
  ASSERT_TRUE(within) << within.error().text;
  EXPECT_EQ(server.seen().back().header("authorization"), "Bearer tok");
}

TEST(Address, OriginsLoopbackAndSegments) {
  // Scheme and host are put in lower case and the default port is filled in, so two spellings of
  // one origin compare equal.
  EXPECT_EQ(origin_of("HTTPS://Example.ORG/a?b"), (Origin{"https", "example.org", "443"}));
  EXPECT_EQ(origin_of("http://[::1]:8080/"), (Origin{"http", "[::1]", "8080"}));
  EXPECT_EQ(origin_of("not an address"), std::nullopt);
  for (const auto& [host, loopback] : std::vector<std::pair<std::string, bool>>{
           {"localhost", true}, {"[::1]", true}, {"127.0.0.1", true}, {"127.9.8.7", true},
           {"127.0.0.1.far.example", false}, {"128.0.0.1", false}, {"far.example", false}, {"[::2]", false},
           {"127.0.0.", false}, {"127.999.0.1", false}, {"a.localhost", false}}) {
    EXPECT_EQ(is_loopback(host), loopback) << host;
  }
  // Slash, question mark and hash are escaped, so an identifier stays one segment and cannot start
  // a new path part, a query or a fragment. The dots stay as they are.
  EXPECT_EQ(path_segment("prj_a/../b?c#d e~"), "prj_a%2F..%2Fb%3Fc%23d%20e~");
  // Escaping works on bytes: the last letter takes two in UTF-8, C3 and A9, and each gets its own
  // escape.
  EXPECT_EQ(path_segment("caf\xc3\xa9"), "caf%C3%A9");
}

}  // namespace
}  // namespace corvane::http
