// Small helpers of the reducer's checks and error sentences.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/protocol/content.hpp"
#include "corvane/reducer/error.hpp"
#include "corvane/richtext/document.hpp"

namespace corvane::reducer::checks {

inline std::expected<void, ReducerError> ok() { return {}; }
inline std::unexpected<ReducerError> fail(ReducerError error) { return std::unexpected(std::move(error)); }

// Joins the pieces of one sentence; every field goes in as it is.
template <class... Parts>
std::string join(const Parts&... parts) {
  std::string out;
  out.reserve((std::string_view(parts).size() + ... + 0));
  (out.append(std::string_view(parts)), ...);
  return out;
}

// Whether `next`, the content an update_object gives a card whose document
// is addressed, leaves that document as it stands: the same blocks under the
// same addresses, whether `next` names them or leaves them to be generated.
// It is the only update such a card takes.
bool keeps_addressed_blocks(const richtext::Document& addressed, const protocol::ObjectContent& next);

}  // namespace corvane::reducer::checks
