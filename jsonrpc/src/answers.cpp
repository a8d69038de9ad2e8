/*
 * Builds the outgoing text as answers come, each serialized once and appended, until `take` closes
 * the array and empties the object.
 */
#include "corvane/jsonrpc/answers.hpp"

#include <utility>

namespace corvane::jsonrpc {

Error batch_refusal(std::size_t limit) {
  return Error{internal_error,
               "the answers of this batch reached " + std::to_string(limit) +
                   " bytes, so this request was not run; send it again in a smaller batch",
               std::nullopt};
}

Answers::Answers(bool batch, std::size_t limit) : batch_(batch), limit_(limit) {}

void Answers::add(const Response& response) {
  const std::string written = write(Message(response));
  bytes_ += written.size();
  // The bracket opens with the first answer, so a batch without answers yields an empty text, not
  // "[]"; `bytes_` leaves out brackets and commas.
  text_ += count_ == 0 ? (batch_ ? "[" : "") : ",";
  text_ += written;
  ++count_;
}

void Answers::refuse(const Id& id) { add(Response{id, std::unexpected(batch_refusal(limit_))}); }

std::string Answers::take() {
  if (batch_ && count_ != 0) text_ += ']';
  count_ = 0;
  bytes_ = 0;
  return std::exchange(text_, {});
}

}  // namespace corvane::jsonrpc
