/*
 * Tests Connection by wiring two of them together in memory. A text sent by one is received by the
 * other within the same call, so a request, its handler and a refusal run nested and no test has
 * to wait. The handlers only store what arrives; the tests then answer by hand, in the order they
 * want to check.
 */
#include "corvane/jsonrpc/connection.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane/json/json.hpp"

namespace corvane::jsonrpc {
namespace {

// Two peers wired back to back: what one sends, the other receives at once,
// on the sending thread.
struct Pair {
  // Each text is stored before it is passed on, so these lists keep the order of sending even when
  // a delivery sets off an answer.
  std::vector<std::string> a_sent, b_sent;
  std::vector<Request> a_requests, b_requests;
  std::vector<Notification> b_notes;
  std::unique_ptr<Connection> a, b;

  // Without handlers, b refuses requests as unknown methods and drops notifications. The callbacks
  // hold `this`, so a Pair must stay where it was built.
  explicit Pair(bool b_serves = true) {
    a = std::make_unique<Connection>(
        [this](std::string text) {
          a_sent.push_back(text);
          // `b` is still null while `a` is being built; it is looked up only when a text is sent.
          b->receive(text);
        },
        Connection::Handlers{.request = [this](Request r) { a_requests.push_back(std::move(r)); }});
    Connection::Handlers b_handlers;
    if (b_serves) {
      b_handlers.request = [this](Request r) { b_requests.push_back(std::move(r)); };
      b_handlers.notification = [this](Notification n) { b_notes.push_back(std::move(n)); };
    }
    b = std::make_unique<Connection>(
        [this](std::string text) {
          b_sent.push_back(text);
          a->receive(text);
        },
        std::move(b_handlers));
  }
};

json::Value number(int n) { return json::Value(n); }

TEST(Connection, MatchesAnswersToTheirRequestsInAnyOrder) {
  Pair pair;
  std::vector<std::string> outcomes;
  const auto keep = [&outcomes](std::string name) {
    return [&outcomes, name](Outcome outcome) {
      outcomes.push_back(name + "=" + (outcome ? json::write(*outcome) : outcome.error().text()));
    };
  };
  const Id first = pair.a->request("first", json::Value(json::Object{{"n", 1}}), keep("first"));
  const Id second = pair.a->request("second", std::nullopt, keep("second"));
  EXPECT_EQ(first, Id(0));
  EXPECT_EQ(second, Id(1));
  ASSERT_EQ(pair.b_requests.size(), 2u);
  EXPECT_EQ(pair.b_requests[0].method, "first");
  EXPECT_EQ(pair.a->waiting(), 2u);

  // Answered in reverse, to show that the id and not the order finds the callback.
  pair.b->refuse(second, Error{-32000, "Authentication required", std::nullopt});
  pair.b->respond(first, number(42));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"second=Authentication required (code -32000)", "first=42"}));
  EXPECT_EQ(pair.a->waiting(), 0u);

  // An answer given twice, or to an id never asked, goes nowhere.
  pair.b->respond(first, number(43));
  pair.b->respond(Id("unknown"), number(1));
  EXPECT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(pair.a->stray_answers(), 2u);
}

TEST(Connection, ServesTheOtherSidesRequestsWhileItsOwnIsOpen) {
  Pair pair;
  std::optional<Outcome> prompt, permission;
  pair.a->request("session/prompt", std::nullopt, [&](Outcome o) { prompt = std::move(o); });
  ASSERT_EQ(pair.b_requests.size(), 1u);
  // While the prompt runs, the other side asks something of us.
  pair.b->request("session/request_permission", std::nullopt, [&](Outcome o) { permission = std::move(o); });
  ASSERT_EQ(pair.a_requests.size(), 1u);
  EXPECT_EQ(pair.a_requests[0].id, Id(0));  // each side numbers its own
  // The prompt that a itself has open bears the id 0 too; this answer must settle only b's
  // request, and the prompt stays open until b answers it below.
  pair.a->respond(pair.a_requests[0].id, json::Value(json::Object{{"outcome", json::Object{{"outcome", "cancelled"}}}}));
  ASSERT_TRUE(permission.has_value() && permission->has_value());
  EXPECT_FALSE(prompt.has_value());
  pair.b->respond(pair.b_requests[0].id, json::Value(json::Object{{"stopReason", "end_turn"}}));
  ASSERT_TRUE(prompt.has_value() && prompt->has_value());
  EXPECT_EQ(json::write(**prompt), R"({"stopReason":"end_turn"})");
}

TEST(Connection, RefusesRequestsNobodyServesAndAnswersUnreadableTexts) {
  Pair pair(false);
  std::optional<Outcome> outcome;
  pair.a->request("fs/read_text_file", std::nullopt, [&](Outcome o) { outcome = std::move(o); });
  // The refusal has already come back, since delivery is nested in the call that sent the request.
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().error.code, method_not_found);
  EXPECT_FALSE(outcome->error().closed);

  pair.a->notify("session/cancel", std::nullopt);  // dropped without an answer
  EXPECT_EQ(pair.b_sent.size(), 1u);

  pair.b_sent.clear();
  pair.b->receive("not json at all");
  pair.b->receive(R"({"jsonrpc":"2.0","id":9,"method":5})");
  ASSERT_EQ(pair.b_sent.size(), 2u);
  // The first 63 bytes end two letters into the message, so the test does not hang on its wording.
  EXPECT_EQ(pair.b_sent[0].substr(0, 63), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"th)");
  EXPECT_EQ(pair.b_sent[1], R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"the method is not a text"}})");
  // The two answers carry the ids null and 9, and a has no request open under either.
  EXPECT_EQ(pair.a->stray_answers(), 2u);
}

TEST(Connection, ClosingEndsEveryOpenRequestAndSendsNothingMore) {
  Pair pair;
  std::vector<Failure> failures;
  const auto keep = [&](Outcome o) { failures.push_back(o.error()); };
  pair.a->request("one", std::nullopt, keep);
  pair.a->request("two", std::nullopt, keep);
  pair.a->close("the agent's process ended");
  // The first reason holds, and the second close must not run the callbacks again.
  pair.a->close("a second reason");
  ASSERT_EQ(failures.size(), 2u);
  for (const Failure& failure : failures) {
    EXPECT_TRUE(failure.closed);
    EXPECT_EQ(failure.text(), "the agent's process ended");
  }
  // Two requests are out by now. What is asked, notified or answered after the close must leave
  // the count there, yet the late request's callback still gets a failure, so its caller is not
  // left waiting.
  const std::size_t sent = pair.a_sent.size();
  pair.a->request("three", std::nullopt, keep);
  pair.a->notify("n", std::nullopt);
  pair.a->respond(Id(0), number(1));
  EXPECT_EQ(pair.a_sent.size(), sent);
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_TRUE(failures[2].closed);
  EXPECT_TRUE(pair.a->closed());
}

TEST(Connection, HandlesABatchMessageByMessage) {
  Pair pair;
  // The third item fails for want of a "jsonrpc" member, which is checked right after the id.
  pair.b->receive(R"([{"jsonrpc":"2.0","id":"r","method":"m"},{"jsonrpc":"2.0","method":"n"},{"x":1}])");
  ASSERT_EQ(pair.b_requests.size(), 1u);
  EXPECT_EQ(pair.b_requests[0].id, Id("r"));
  ASSERT_EQ(pair.b_notes.size(), 1u);
  ASSERT_EQ(pair.b_sent.size(), 1u);  // the answer to the third item
  EXPECT_NE(pair.b_sent[0].find("-32600"), std::string::npos);
}

}  // namespace
}  // namespace corvane::jsonrpc
