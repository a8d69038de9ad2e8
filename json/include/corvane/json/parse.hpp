// Strict reading of JSON text into a `Value`: one document, nothing after it, valid
// UTF-8, nesting below 128 levels, no key twice in one object, numbers within the
// range of a double. Stateless; safe on any thread.
#pragma once

#include <string_view>

#include "corvane/json/error.hpp"
#include "corvane/json/value.hpp"

namespace corvane::json {

// Nesting of arrays and objects at or beyond this depth is refused.
inline constexpr int max_depth = 128;

Result<Value> parse(std::string_view text);

}  // namespace corvane::json
