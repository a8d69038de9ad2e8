// Small helpers of the reducer's checks and error sentences.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/reducer/error.hpp"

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

}  // namespace corvane::reducer::checks
