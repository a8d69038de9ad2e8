// The answers to one text of the other side, gathered as one: a batch's as
// one array, which stops growing at its limit.
#include <gtest/gtest.h>

#include <string>

#include "corvane/jsonrpc/answers.hpp"
#include "corvane/jsonrpc/message.hpp"

namespace corvane::jsonrpc {
namespace {

TEST(Batch, AnswersAreOneText) {
  const Response pong{Id(1), json::Value(json::Object{})};
  const Unreadable seven{std::nullopt, Error{invalid_request, "a message is a JSON object", std::nullopt}};

  Answers batch(true);
  EXPECT_TRUE(batch.empty());
  batch.add(pong);
  batch.add(seven);
  EXPECT_EQ(batch.take(),
            R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"a message is a JSON object"}}])");
  EXPECT_EQ(Answers(true).take(), "") << "a batch that asked nothing";

  Answers lone(false);
  lone.add(pong);
  EXPECT_EQ(lone.take(), R"({"jsonrpc":"2.0","id":1,"result":{}})");

  // Full once the answers reached the limit: what comes after is refused.
  const std::size_t one = write(Message(pong)).size();
  Answers small(true, 2 * one);
  small.add(pong);
  EXPECT_FALSE(small.full());
  small.add(pong);
  EXPECT_TRUE(small.full());
  small.refuse(Id("late"));
  const auto read_back = read(small.take());
  ASSERT_EQ(read_back.messages.size(), 3u);
  EXPECT_EQ(std::get<Response>(*read_back.messages[2]),
            (Response{Id("late"), std::unexpected(batch_refusal(2 * one))}));
  EXPECT_EQ(batch_refusal(default_answer_limit).message,
            "the answers of this batch reached 16777216 bytes, so this request was not run; send it again in a "
            "smaller batch");
}

}  // namespace
}  // namespace corvane::jsonrpc
