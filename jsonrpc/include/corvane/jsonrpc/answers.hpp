// `Answers`: what a server sends back for one text of the other side, gathered
// as each answer is made and written as one text, as JSON-RPC asks: the answer
// to a lone message alone, a batch's answers as one array in the order of its
// requests, and nothing at all when the text asked nothing (notifications,
// answers, a batch of them). Both ends of a batch are bounded: `read` takes the
// most messages a batch may hold, and the answers stop growing at a limit, the
// requests after it refused without being run, so a small text cannot ask for
// an answer hundreds of times its size. A plain value, for one thread.
#pragma once

#include <cstddef>
#include <string>

#include "corvane/jsonrpc/message.hpp"

namespace corvane::jsonrpc {

// The most messages a batch may hold: clients send a handful, and a text of
// tiny invalid messages asks for an answer each.
inline constexpr std::size_t default_batch_limit = 10'000;
// The bytes one batch's answers may reach: 16 MiB.
inline constexpr std::size_t default_answer_limit = 16 * 1024 * 1024;

// The error a request of a batch gets when the batch's answers reached
// `limit` bytes before it: internal error, with a sentence naming the limit.
Error batch_refusal(std::size_t limit);

class Answers {
 public:
  // The answers to a text that was a batch (`batch`, as `Incoming` says) or a
  // lone message, whose answers may reach `limit` bytes.
  Answers(bool batch, std::size_t limit = default_answer_limit);

  // Whether the answers reached the limit: a request that comes now is not
  // to be run, and gets `refuse`.
  bool full() const { return bytes_ >= limit_; }
  void add(const Response& response);
  // Adds the answer to the text that was no message.
  void add(const Unreadable& unreadable) { add(unreadable.answer()); }
  // Adds the answer of a request not run because the answers are full.
  void refuse(const Id& id);

  bool empty() const { return count_ == 0; }
  // The one text to send (compact, no line feed), or an empty one when the
  // text asked nothing.
  std::string take();

 private:
  bool batch_;
  std::size_t limit_;
  std::size_t bytes_ = 0;
  std::size_t count_ = 0;
  std::string text_;
};

}  // namespace corvane::jsonrpc
