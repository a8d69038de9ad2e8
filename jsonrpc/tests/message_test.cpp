/*
 * Tests the reading and writing of messages against tables of literal texts. Good texts are read,
 * compared with the expected message and written back to the same bytes; bad ones must yield the
 * right code and id, and an answer that can itself be read. The later tests cover batches and the
 * escaping that keeps a written message on one line.
 */
#include "corvane/jsonrpc/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/json/json.hpp"

namespace corvane::jsonrpc {
namespace {

// The result is dereferenced unchecked, so `text` must be valid JSON.
json::Value value_of(std::string_view text) { return *json::parse(text); }

TEST(Message, ReadsEachKindAndWritesItBack) {
  struct Case {
    std::string name;
    std::string text;
    Message expected;
  };
  // The texts keep the writer's member order and have no spaces between tokens, since they are
  // compared byte for byte after the round trip. A new case must do the same.
  const std::vector<Case> cases = {
      {"request with a number id", R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":1}})",
       Request{Id(7), "initialize", value_of(R"({"protocolVersion":1})")}},
      {"request with a text id and list params", R"({"jsonrpc":"2.0","id":"a-1","method":"sum","params":[1,2]})",
       Request{Id("a-1"), "sum", value_of("[1,2]")}},
      {"request without params", R"({"jsonrpc":"2.0","id":0,"method":"ping"})", Request{Id(0), "ping", {}}},
      {"notification", R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s"}})",
       Notification{"session/update", value_of(R"({"sessionId":"s"})")}},
      {"result", R"({"jsonrpc":"2.0","id":3,"result":{"sessionId":"s"}})",
       Response{Id(3), value_of(R"({"sessionId":"s"})")}},
      {"null result", R"({"jsonrpc":"2.0","id":"x","result":null})", Response{Id("x"), json::Value()}},
      {"error with data", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"Authentication required","data":{"a":1}}})",
       Response{Id(4), std::unexpected(Error{-32000, "Authentication required", value_of(R"({"a":1})")})}},
      {"error answer to an unreadable text", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"no"}})",
       Response{std::nullopt, std::unexpected(Error{parse_error, "no", std::nullopt})}},
  };
  for (const auto& c : cases) {
    auto read = read_message(c.text);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().error.message;
    EXPECT_EQ(*read, c.expected) << c.name;
    EXPECT_EQ(write(*read), c.text) << c.name;
  }
}

TEST(Message, RefusesWhatIsNoMessageWithTheRightAnswer) {
  struct Case {
    std::string name;
    std::string text;
    std::int64_t code;
    std::optional<Id> id;
  };
  // An empty last field expects a null id: the text was not JSON, or its id was absent, null or of
  // the wrong kind. Where a good id was read before the fault, it must come back in the refusal.
  const std::vector<Case> cases = {
      {"not JSON", R"({"jsonrpc":"2.0",)", parse_error, {}},
      {"two keys alike", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"m"})", parse_error, {}},
      {"not an object", R"("hello")", invalid_request, {}},
      {"no version", R"({"id":1,"method":"m"})", invalid_request, Id(1)},
      {"another version", R"({"jsonrpc":"1.0","id":"q","method":"m"})", invalid_request, Id("q")},
      {"method not a text", R"({"jsonrpc":"2.0","id":1,"method":5})", invalid_request, Id(1)},
      {"params a number", R"({"jsonrpc":"2.0","id":1,"method":"m","params":5})", invalid_request, Id(1)},
      {"id with a fraction", R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", invalid_request, {}},
      {"id a boolean", R"({"jsonrpc":"2.0","id":true,"method":"m"})", invalid_request, {}},
      {"request with a null id", R"({"jsonrpc":"2.0","id":null,"method":"m"})", invalid_request, {}},
      {"result and error", R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"m"}})", invalid_request,
       Id(1)},
      {"neither method, result nor error", R"({"jsonrpc":"2.0","id":1})", invalid_request, Id(1)},
      {"response without id", R"({"jsonrpc":"2.0","result":1})", invalid_request, {}},
      {"error without a code", R"({"jsonrpc":"2.0","id":2,"error":{"message":"m"}})", invalid_request, Id(2)},
  };
  for (const auto& c : cases) {
    auto read = read_message(c.text);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().error.code, c.code) << c.name << ": " << read.error().error.message;
    EXPECT_EQ(read.error().id, c.id) << c.name;
    // The answer it deserves is itself a readable response.
    auto answer = read_message(write(read.error().answer()));
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(std::get<Response>(*answer).id, c.id) << c.name;
  }
}

TEST(Message, ReadsBatchesItemByItem) {
  // The bare 7 is valid JSON but no object, so it alone fails and the two items before it stay.
  Incoming batch = read(R"([{"jsonrpc":"2.0","id":1,"method":"a"},{"jsonrpc":"2.0","method":"b"},7])");
  EXPECT_TRUE(batch.batch);
  ASSERT_EQ(batch.messages.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<Request>(*batch.messages[0]));
  EXPECT_TRUE(std::holds_alternative<Notification>(*batch.messages[1]));
  ASSERT_FALSE(batch.messages[2].has_value());
  EXPECT_EQ(batch.messages[2].error().error.code, invalid_request);

  // An empty array gives one refusal in place of an empty list, so there is something to answer
  // with.
  Incoming empty = read("[]");
  ASSERT_EQ(empty.messages.size(), 1u);
  EXPECT_EQ(empty.messages[0].error().error.code, invalid_request);
  EXPECT_FALSE(read_message(R"([{"jsonrpc":"2.0","method":"b"}])").has_value());

  // The empty braces stand for absent params, so no such member is written.
  const std::vector<Message> out{Request{Id(1), "a", {}}, Notification{"b", {}}};
  EXPECT_EQ(write(out), R"([{"jsonrpc":"2.0","id":1,"method":"a"},{"jsonrpc":"2.0","method":"b"}])");
}

TEST(Message, WrittenTextsNeverHoldALineFeed) {
  // The id holds a real line feed. The params hold escapes that parsing turns into real ones, in a
  // key as well as in a value, so the writer has to escape them anew in all three places.
  const Message message = Request{Id("line\nbreak"), "say", value_of(R"({"text":"one\ntwo\r\n","\n":"\u2028"})")};
  const std::string text = write(message);
  // The framing for stdio ends a message at a line feed, so one left raw would cut the text in
  // two.
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(read_message(text), message);
  EXPECT_EQ(Id("7").text(), "\"7\"");
  EXPECT_EQ(Id(7).text(), "7");
  EXPECT_EQ(Error::no_method("fs/read_text_file").text(),
            "the method fs/read_text_file is not served (code -32601)");
}

}  // namespace
}  // namespace corvane::jsonrpc
