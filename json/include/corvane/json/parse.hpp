// Strict reading of JSON text into a `Value`: one document, nothing after it, valid
// UTF-8, nesting below 128 levels, no key twice in one object, numbers within the
// range of a double. Safe on any thread: each thread keeps its own scratch state, whose
// capacity serves the next call.
#pragma once

#include <string_view>

#include "corvane/json/document.hpp"
#include "corvane/json/error.hpp"
#include "corvane/json/value.hpp"

namespace corvane::json {

// Nesting of arrays and objects at or beyond this depth is refused.
inline constexpr int max_depth = 128;

Result<Value> parse(std::string_view text);

// The same reading, laid out flat in `doc` (replacing what it held) for typed reading;
// the node is the document's root.
Result<Node> parse(std::string_view text, Document& doc);

namespace detail {
// Bytes held by this thread's reading state, about.
std::size_t scratch_reader_bytes();
}  // namespace detail

}  // namespace corvane::json
