// The Streamable HTTP endpoint, driven in memory on a driven clock: the
// transport's refusals, a session's start, binding and end (by DELETE or by
// quiet), and the event stream's keep-alives.
#include "corvane/adapter_mcp/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "corvane/async/notify.hpp"
#include "support.hpp"

namespace corvane::adapter_mcp {
namespace {

namespace asio = boost::asio;
using http::Reply;
using http::Request;

const std::string accept_both = "application/json, text/event-stream";
const std::string http_initialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"probe","version":"1.0"}}})";

Request post(std::string body, std::optional<std::string> session = std::nullopt) {
  Request request{"POST", {{"accept", accept_both}, {"content-type", "application/json"}}, std::move(body)};
  if (session) request.headers.emplace_back("mcp-session-id", *session);
  return request;
}

Request bodiless(std::string method, std::optional<std::string> session, std::string accept = "text/event-stream") {
  Request request{std::move(method), {{"accept", std::move(accept)}}, {}};
  if (session) request.headers.emplace_back("mcp-session-id", *session);
  return request;
}

class HttpTest : public testing::StubHostSuite<HttpTest> {
 protected:
  void SetUp() override {
    StubHostSuite::SetUp();
    http::Settings settings;
    settings.clock = &clock_;
    settings.pause = pauses_.recorder();
    endpoint_ = std::make_unique<http::Endpoint>(stub_->base(), std::nullopt, std::move(settings));
  }

  // Runs the task on the test's loop to its end.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(loop_, std::move(task), [&](std::exception_ptr, T value) { out = std::move(value); });
    while (!out) {
      loop_.restart();
      loop_.run_one_for(std::chrono::milliseconds(50));
    }
    return std::move(*out);
  }
  Reply handle(Request request) { return run(endpoint_->handle(std::move(request))); }
  // Lets detached work on the loop go on.
  void settle() {
    loop_.restart();
    loop_.poll();
  }

  std::string open_session() {
    const auto reply = handle(post(http_initialize));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return std::string(reply.header("mcp-session-id").value_or(""));
  }

  // The events the stub was told, waiting a bounded while for those told
  // from the endpoint's pool.
  std::vector<mcp_tools::testing::Applied> events(std::size_t at_least) {
    for (int i = 0; i < 200; ++i) {
      auto seen = stub_->applied("/v0/agent/events");
      if (seen.size() >= at_least) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return stub_->applied("/v0/agent/events");
  }

  // The loop outlives the clock, whose end aborts the sleeps still parked
  // on it by posting them to their loop.
  asio::io_context loop_;
  async::TestClock clock_;
  testing::Pauses pauses_;
  std::unique_ptr<http::Endpoint> endpoint_;
};

TEST_F(HttpTest, TheTransportsRefusals) {
  const auto live = open_session();
  struct Case {
    std::string name;
    Request request;
    unsigned status;
    std::string body;
  };
  Request plain_text = post("{}", live);
  plain_text.headers[1].second = "text/plain";
  Request json_only = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", live);
  json_only.headers[0].second = "application/json";
  Request old_version = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", live);
  old_version.headers.emplace_back("mcp-protocol-version", "2023-01-01");
  const std::vector<Case> cases{
      {"put", bodiless("PUT", live), 405, "Method Not Allowed"},
      {"get without a session", bodiless("GET", std::nullopt), 400, "Bad Request: Session ID is required"},
      {"delete without a session", bodiless("DELETE", std::nullopt), 400, "Bad Request: Session ID is required"},
      {"post without a session", post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), 400,
       "Bad Request: Session ID is required"},
      {"unknown session", post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "nope"), 404,
       "Not Found: Session not found"},
      {"get of an unknown session", bodiless("GET", "nope"), 404, "Not Found: Session not found"},
      {"post accepting json alone", json_only, 406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"get without event streams", bodiless("GET", live, "application/json"), 406,
       "Not Acceptable: Client must accept text/event-stream"},
      {"not json", plain_text, 415, "Unsupported Media Type: Content-Type must be application/json"},
      {"too large", post(std::string(4194305, ' '), live), 413,
       "Payload Too Large: request body exceeds 4194304 bytes"},
      {"no JSON", post("{oops", live), 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"the text is not JSON: )"},
      {"a version not spoken", old_version, 400,
       "Bad Request: Unsupported protocol version: 2023-01-01 (supported versions: 2024-11-05, 2025-03-26, "
       "2025-06-18, 2025-11-25)"},
  };
  for (const auto& one : cases) {
    const auto reply = handle(one.request);
    EXPECT_EQ(reply.status, one.status) << one.name;
    EXPECT_TRUE(reply.body.starts_with(one.body)) << one.name << ": " << reply.body;
  }
  EXPECT_EQ(handle(bodiless("PUT", live)).header("allow"), "GET, POST, DELETE");
  EXPECT_EQ(endpoint_->sessions(), 1u);
  // Notifications alone are accepted with nothing to say.
  const auto accepted = handle(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", live));
  EXPECT_EQ(accepted.status, 202u);
  EXPECT_TRUE(accepted.body.empty());
}

TEST_F(HttpTest, InitializeStartsASessionTheHostHearsAndDeleteEndsIt) {
  const auto id = open_session();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  auto started = events(1);
  ASSERT_EQ(started.size(), 1u) << "heard before the initialize answer left";
  EXPECT_EQ(started[0].session, "ses_mcp_" + id);
  EXPECT_EQ(started[0].runtime, "probe");
  EXPECT_EQ(testing::text(*started[0].body.find("event")),
            R"({"event":"session_started","runtime":"probe","origin":null,"label":"probe 1.0","capabilities":[]})");

  const auto pong = handle(post(R"({"jsonrpc":"2.0","id":7,"method":"ping"})", id));
  EXPECT_EQ(pong.status, 200u);
  EXPECT_EQ(pong.body, R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_EQ(pong.header("content-type"), "application/json");

  EXPECT_EQ(handle(bodiless("DELETE", "no-such-session")).status, 404u);
  EXPECT_EQ(handle(bodiless("DELETE", id)).status, 200u);
  const auto ended = events(2);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(testing::text(*ended[1].body.find("event")),
            R"({"event":"session_ended","reason":"the client ended the session"})");
  EXPECT_EQ(handle(post(R"({"jsonrpc":"2.0","id":8,"method":"ping"})", id)).status, 404u);
  EXPECT_EQ(endpoint_->sessions(), 0u);
}

// What the host ends at its start as a session of its own endpoint: only the
// ids its sessions are given, not a stdio server's nor one named from outside.
TEST(EndpointSession, TellsTheEndpointsSessionsFromOthers) {
  const std::string made = http::new_session_id();
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ses_mcp_" + made, true},
      {"ses_mcp_0123456789abcdef", false},                       // a stdio server's
      {made, false},                                              // the transport's id alone
      {"ses_detached_" + made, false},
      {"ses_mcp_" + made.substr(0, 35), false},
      {"ses_mcp_" + made + "0", false},
      {"ses_mcp_0123456789ab-cdef-0123-4567-89abcdef0123", false},  // dashes out of place
      {"ses_mcp_0123ABCD-89ab-4def-8123-456789abcdef", false},      // upper case
      {"ses_mcp_0123abcd-89ab-4def-8123-456789abcdef", true},
  };
  for (const auto& [session, carried] : cases) EXPECT_EQ(http::endpoint_session(session), carried) << session;
}

TEST_F(HttpTest, AQuietSessionIsClosedAfterFiveMinutes) {
  const auto id = open_session();
  settle();
  clock_.advance(std::chrono::seconds(299));
  settle();
  // A message starts the quiet time again.
  ASSERT_EQ(handle(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", id)).status, 200u);
  clock_.advance(std::chrono::seconds(299));
  settle();
  EXPECT_EQ(endpoint_->sessions(), 1u);
  clock_.advance(std::chrono::seconds(1));
  settle();
  EXPECT_EQ(endpoint_->sessions(), 0u);
  const auto ended = events(2);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(testing::text(*ended[1].body.find("event")),
            R"({"event":"session_ended","reason":"the connection went quiet for 5 minutes"})");
}

TEST_F(HttpTest, EachSessionsToolsSpeakForItOnceACallNamedIt) {
  const auto first = open_session();
  const auto second = open_session();
  ASSERT_NE(first, second);
  const std::string call = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"workspace_read"}})";
  for (const auto& id : {first, second}) {
    const auto reply = handle(post(call, id));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(reply.body.starts_with(R"({"jsonrpc":"2.0","id":3,"result":{"content":[)")) << reply.body;
  }
  std::vector<std::string> sessions;
  for (const auto& seen : stub_->seen()) {
    if (seen.path != "/v0/agent/read") continue;
    sessions.push_back(seen.body.find("hello")->find("session")->as_string());
    EXPECT_EQ(seen.body.find("hello")->find("runtime")->as_string(), "probe");
  }
  EXPECT_EQ(sessions, (std::vector<std::string>{"ses_mcp_" + first, "ses_mcp_" + second}));
}

TEST_F(HttpTest, TheEventStreamKeepsAliveUntilTheSessionEnds) {
  const auto id = open_session();
  auto reply = handle(bodiless("GET", id));
  ASSERT_EQ(reply.status, 200u);
  ASSERT_TRUE(reply.stream);
  EXPECT_EQ(reply.header("content-type"), "text/event-stream");
  auto pieces = std::make_shared<std::vector<std::string>>();
  bool ended = false;
  http::Send send = [pieces](std::string piece) -> asio::awaitable<bool> {
    pieces->push_back(std::move(piece));
    co_return true;
  };
  asio::co_spawn(loop_, reply.stream(send), [&](std::exception_ptr) { ended = true; });
  settle();
  EXPECT_TRUE(pieces->empty()) << "no priming event";
  clock_.advance(std::chrono::seconds(15));
  settle();
  clock_.advance(std::chrono::seconds(15));
  settle();
  EXPECT_EQ(*pieces, (std::vector<std::string>{": keep-alive\n\n", ": keep-alive\n\n"}));
  EXPECT_FALSE(ended);
  EXPECT_EQ(endpoint_->streams(), 1u);
  EXPECT_EQ(handle(bodiless("DELETE", id)).status, 200u);
  settle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(endpoint_->streams(), 0u);
}

// A batch of more messages than the limit is refused whole with one
// invalid-request error, none of it run or answered alone: a body of a
// million tiny invalid messages fits in the 2 MiB the host takes, and was
// answered with 91 MB. A batch at the limit is answered message by message.
TEST_F(HttpTest, ABatchOfMoreMessagesThanTheLimitIsRefusedWhole) {
  const auto id = open_session();
  const std::size_t limit = http::Settings{}.batch_limit;
  ASSERT_EQ(limit, 10'000u);
  const auto batch_of = [](std::size_t count, std::string_view message) {
    std::string body = "[";
    for (std::size_t i = 0; i < count; ++i) (body += i == 0 ? "" : ",") += message;
    return body + "]";
  };
  const std::string refusal =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"a batch holds at most 10000 messages; this one )"
      R"(holds more"}})";
  const struct {
    std::size_t count;
    std::string_view message;
  } refused[] = {{limit + 1, "1"}, {1'000'000, "1"}, {limit + 1, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"}};
  for (const auto& batch : refused) {
    const auto reply = handle(post(batch_of(batch.count, batch.message), id));
    EXPECT_EQ(reply.status, 400u) << batch.count << " " << batch.message;
    EXPECT_EQ(reply.body, refusal) << batch.count << " " << batch.message;
  }

  const auto reply = handle(post(batch_of(limit, "1"), id));
  ASSERT_EQ(reply.status, 200u);
  const auto answers = jsonrpc::read(reply.body);
  ASSERT_TRUE(answers.batch);
  ASSERT_EQ(answers.messages.size(), limit);
  for (const auto& answer : answers.messages) {
    ASSERT_TRUE(answer);
    const auto& response = std::get<jsonrpc::Response>(*answer);
    ASSERT_FALSE(response.outcome);
    ASSERT_EQ(response.outcome.error().code, jsonrpc::invalid_request);
  }
  const auto after = handle(post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", id));
  EXPECT_EQ(after.body, R"([{"jsonrpc":"2.0","id":1,"result":{}}])");
}

// A batch is answered with an array even when its one message does not
// read: [1] was answered with the bare error of that message, as if the
// client had sent no batch. A body that holds no message (no JSON, an empty
// array, a batch past the limit) still gets the one error alone.
TEST_F(HttpTest, ABatchOfOneUnreadableMessageIsAnsweredWithAnArray) {
  const auto id = open_session();
  const struct {
    std::string_view body;
    unsigned status;
    std::string_view answer;
  } cases[] = {
      {"[1]", 200, R"([{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"a message is a JSON object"}}])"},
      {R"([{"jsonrpc":"1.0","id":4,"method":"ping"}])", 200, R"([{"jsonrpc":"2.0","id":4,"error":{"code":-32600,)"},
      {"[]", 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"a batch holds at least one message"}})"},
      {"1", 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"a message is a JSON object"}})"},
  };
  for (const auto& one : cases) {
    const auto reply = handle(post(std::string(one.body), id));
    EXPECT_EQ(reply.status, one.status) << one.body;
    EXPECT_TRUE(reply.body.starts_with(one.answer)) << one.body << ": " << reply.body;
    EXPECT_EQ(jsonrpc::read(reply.body).batch, one.body.starts_with("[{") || one.body == "[1]") << one.body;
  }
}

// A batch is answered with the array of its answers, in its order; once
// the answers reached the limit the requests left are refused without
// running, so a body of small requests whose answers are large (the tool
// list is tens of kilobytes) cannot make an answer hundreds of times its
// size. The host takes bodies of 2 MiB, room for some 38,000 of them.
TEST_F(HttpTest, ABatchsAnswersStopGrowingAtTheLimit) {
  const auto id = open_session();
  const auto small = handle(post(
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},7,)"
      R"({"jsonrpc":"2.0","id":"two","method":"tools/list"}])",
      id));
  ASSERT_EQ(small.status, 200u);
  ASSERT_TRUE(small.body.starts_with(
      R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"))
      << small.body.substr(0, 200);
  const auto small_answers = jsonrpc::read(small.body);
  ASSERT_EQ(small_answers.messages.size(), 3u);
  const auto& listed = std::get<jsonrpc::Response>(*small_answers.messages[2]);
  EXPECT_EQ(listed.id, jsonrpc::Id("two"));
  ASSERT_TRUE(listed.outcome);
  const std::size_t one_list = jsonrpc::write(jsonrpc::Message(listed)).size();

  const std::size_t limit = http::Settings{}.batch_answer_limit;
  const std::size_t asked = limit / one_list + 200;
  std::string body = "[";
  for (std::size_t i = 0; i < asked; ++i) {
    body += (i == 0 ? "" : ",") + (R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list"})");
  }
  body += "]";
  const auto reply = handle(post(body, id));
  ASSERT_EQ(reply.status, 200u);
  EXPECT_LT(reply.body.size(), limit + one_list + 200 * 200) << "the answers went on past the limit";
  const auto answers = jsonrpc::read(reply.body);
  ASSERT_TRUE(answers.batch);
  ASSERT_EQ(answers.messages.size(), asked);
  std::size_t results = 0;
  for (std::size_t i = 0; i < asked; ++i) {
    ASSERT_TRUE(answers.messages[i]);
    const auto& answer = std::get<jsonrpc::Response>(*answers.messages[i]);
    ASSERT_EQ(answer.id, jsonrpc::Id(static_cast<std::int64_t>(i)));
    if (answer.outcome) {
      ASSERT_EQ(results, i) << "a result after a refusal";
      ++results;
    } else {
      EXPECT_EQ(answer.outcome.error(), jsonrpc::batch_refusal(limit));
    }
  }
  EXPECT_EQ(results, (limit + one_list - 1) / one_list);
  EXPECT_EQ(jsonrpc::batch_refusal(limit).code, -32603);
  EXPECT_EQ(jsonrpc::batch_refusal(limit).message,
            "the answers of this batch reached 16777216 bytes, so this request was not run; send it again in a "
            "smaller batch");
}

// What the settings' wait was asked, and the wake-up that ends every wait.
struct Waits {
  std::vector<std::pair<mcp_tools::Speaking, std::chrono::milliseconds>> asked;
  std::vector<protocol::ObjectId> questions;
  async::Notify answer;
};

asio::awaitable<mcp_tools::HostResult<protocol::AgentAskAnswer>> wait_in(std::shared_ptr<Waits> waits,
                                                                         mcp_tools::Speaking speaking,
                                                                         protocol::ObjectId question,
                                                                         std::chrono::milliseconds wait) {
  waits->asked.emplace_back(std::move(speaking), wait);
  waits->questions.push_back(question);
  co_await waits->answer.wait();
  co_return protocol::AgentAskAnswer{.object = std::move(question), .answered = true, .option = "yes"};
}

// A tool call's wait for the person, handed to the settings' wait, holds no
// thread of the endpoint's pool: with a pool of one thread, two asks wait
// while another session's request is answered, then each ends with what its
// wait gave. The waits ran only when the test said.
TEST_F(HttpTest, AnAsksWaitHoldsNoThreadOfThePool) {
  auto waits = std::make_shared<Waits>();
  http::Settings settings;
  settings.clock = &clock_;
  settings.pause = pauses_.recorder();
  settings.blocking_threads = 1;
  settings.await_answer = [waits](mcp_tools::Speaking speaking, protocol::ObjectId question,
                                  std::chrono::milliseconds wait, http::Ended) {
    return wait_in(waits, std::move(speaking), std::move(question), wait);
  };
  endpoint_ = std::make_unique<http::Endpoint>(stub_->base(), std::nullopt, std::move(settings));
  const std::vector<std::string> askers{open_session(), open_session()};
  const auto other = open_session();

  const std::string ask =
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"workspace_ask",)"
      R"("arguments":{"prompt":"Which?","wait_seconds":3600}}})";
  std::vector<std::optional<Reply>> replies(askers.size());
  for (std::size_t i = 0; i < askers.size(); ++i) {
    asio::co_spawn(loop_, endpoint_->handle(post(ask, askers[i])),
                   [&replies, i](std::exception_ptr, Reply reply) { replies[i] = std::move(reply); });
  }
  for (int turns = 0; waits->asked.size() < askers.size() && turns < 400; ++turns) {
    loop_.restart();
    loop_.run_one_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(waits->asked.size(), askers.size()) << "the asks did not reach their waits";
  const auto pong = handle(post(R"({"jsonrpc":"2.0","id":9,"method":"ping"})", other));
  EXPECT_EQ(pong.body, R"({"jsonrpc":"2.0","id":9,"result":{}})");
  EXPECT_FALSE(replies[0] || replies[1]) << "an ask ended before its wait";

  for (std::size_t i = 0; i < askers.size(); ++i) waits->answer.notify();
  for (int turns = 0; !(replies[0] && replies[1]) && turns < 400; ++turns) {
    loop_.restart();
    loop_.run_one_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(replies[0] && replies[1]) << "the asks did not end once answered";
  std::vector<std::string> sessions;
  for (std::size_t i = 0; i < askers.size(); ++i) {
    sessions.push_back(waits->asked[i].first.session);
    EXPECT_EQ(waits->asked[i].first.runtime, "probe");
    EXPECT_EQ(waits->asked[i].second, std::chrono::seconds(45)) << "the endpoint's longest wait";
  }
  std::ranges::sort(sessions);
  std::vector<std::string> expected{"ses_mcp_" + askers[0], "ses_mcp_" + askers[1]};
  std::ranges::sort(expected);
  EXPECT_EQ(sessions, expected);
  std::vector<std::string> answered;
  for (const auto& reply : replies) {
    EXPECT_EQ(reply->status, 200u);
    const json::Value answer = json::parse(reply->body).value();
    const auto* text = answer.find("result")->find("content")->as_array().at(0).find("text");
    const json::Value result = json::parse(text->as_string()).value();
    EXPECT_EQ(result.find("option")->as_string(), "yes") << reply->body;
    answered.push_back(result.find("object_id")->as_string());
  }
  std::vector<std::string> questions;
  for (const auto& question : waits->questions) questions.push_back(question.text());
  std::ranges::sort(answered);
  std::ranges::sort(questions);
  EXPECT_EQ(answered, questions);
  for (const auto& seen : stub_->seen()) EXPECT_FALSE(seen.path.ends_with("/answer")) << "the host was polled";
}

// A HEAD is answered as a GET whose body is never sent, and so is a GET whose
// client went first: many of them leave no stream kept with the session.
TEST_F(HttpTest, AnEventStreamNeverSentKeepsNothing) {
  const auto id = open_session();
  for (int i = 0; i < 100; ++i) {
    auto reply = handle(bodiless("GET", id));
    ASSERT_EQ(reply.status, 200u);
    ASSERT_TRUE(reply.stream);
  }
  EXPECT_EQ(endpoint_->streams(), 0u);
}

}  // namespace
}  // namespace corvane::adapter_mcp
