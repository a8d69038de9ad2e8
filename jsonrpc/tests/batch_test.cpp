// Batches at their limits: how many messages one may hold, counted before it
// is laid out whole, and the one text of its answers, which stops growing at
// its limit. What reading holds is measured by counting this program's heap.
#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "corvane/jsonrpc/answers.hpp"
#include "corvane/jsonrpc/message.hpp"

namespace {

// The heap's bytes in use while `counting`, and their most since `counting` was set.
std::atomic<bool> counting{false};
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    const auto now = live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(block))) +
                     static_cast<std::int64_t>(malloc_usable_size(block));
    for (auto seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
  }
  return block;
}

void operator delete(void* block) noexcept {
  if (block != nullptr && counting.load(std::memory_order_relaxed)) {
    live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)));
  }
  std::free(block);
}

void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace corvane::jsonrpc {
namespace {

// The most heap `read` held beyond what was in use before it.
std::int64_t held_reading(std::string_view text, std::size_t limit, Incoming& incoming) {
  live = 0;
  peak = 0;
  counting = true;
  incoming = read(text, limit);
  counting = false;
  return peak.load();
}

std::string batch_of(std::size_t count, std::string_view message) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) (text += i == 0 ? "" : ",") += message;
  return text + "]";
}

// A body of a million tiny messages, 2 MB, was laid out whole before its
// count was looked at: some 80 MiB held to refuse it.
TEST(Batch, OneOfMoreMessagesThanTheLimitIsRefusedBeforeItIsHeld) {
  const std::string million = batch_of(1'000'000, "1");
  const std::string too_many = "a batch holds at most 10000 messages; this one holds more";
  const struct {
    std::string name;
    std::string text;
    std::int64_t code;
    std::string message;
  } cases[] = {
      {"a million ones", million, invalid_request, too_many},
      {"a million ones in white space", " \n" + million + "\r\n", invalid_request, too_many},
      {"a million requests", batch_of(1'000'000, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), invalid_request,
       too_many},
      // Not JSON at its very end: answered as before, as a text that is not JSON.
      {"a million ones, unclosed", million.substr(0, million.size() - 1), parse_error,
       "the text is not JSON: incomplete JSON"},
      {"a million ones and a key twice", million.substr(0, million.size() - 2) + R"({"a":1,"a":2}])", parse_error,
       "the text is not JSON: duplicate field `a`"},
  };
  for (const auto& one : cases) {
    Incoming incoming;
    const auto held = held_reading(one.text, default_batch_limit, incoming);
    EXPECT_LT(held, 256 << 10) << one.name << ": held while reading";
    ASSERT_EQ(incoming.messages.size(), 1u) << one.name;
    EXPECT_FALSE(incoming.batch) << one.name;
    ASSERT_FALSE(incoming.messages.front()) << one.name;
    EXPECT_EQ(incoming.messages.front().error().error.code, one.code) << one.name;
    EXPECT_EQ(incoming.messages.front().error().error.message, one.message) << one.name;
  }

  // At the limit the batch is read message by message, as without one.
  Incoming at_limit;
  const auto held = held_reading(batch_of(default_batch_limit, "1"), default_batch_limit, at_limit);
  EXPECT_TRUE(at_limit.batch);
  EXPECT_EQ(at_limit.messages.size(), default_batch_limit);
  EXPECT_GT(held, 256 << 10) << "the counting of the heap counts nothing";
}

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
