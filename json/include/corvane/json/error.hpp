// Reading errors of the JSON kit: a value holding one sentence, returned through
// std::expected. The helpers in `error::` build the standard sentences, so hand-written
// codecs report failures with exactly the texts the declared forms use.
// Plain values; safe to share across threads.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corvane::json {

class Value;
class Node;

struct Error {
  std::string message;
  // Where in the text the value that failed stands, as a JSON Pointer
  // ("/ops/2/id"); empty for the whole text. Forms fill it in as the error
  // leaves each member and element, so `message` stays the sentence alone.
  std::string path;

  const std::string& what() const { return message; }
  // The error as met inside member `key`, or element `index`, of the value
  // being read: that step goes in front of the path.
  Error inside(std::string_view key) &&;
  Error inside(std::size_t index) &&;
  // The sentence, followed by " (at {path})" when the path is not empty.
  std::string located() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

namespace error {

// "missing field `{key}`"
Error missing_field(std::string_view key);
// "duplicate field `{key}`"
Error duplicate_field(std::string_view key);
// "unknown variant `{word}`, expected {list}"; `names` holds every accepted name in order.
Error unknown_variant(std::string_view word, std::span<const std::string_view> names);
// "invalid type: {found}, expected {expected}", `found` described as the reader sees it:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"text\"",
// "sequence" or "map".
Error invalid_type(const Value& found, std::string_view expected);
Error invalid_type(Node found, std::string_view expected);
// "invalid value: integer `{n}`, expected {expected}"
Error invalid_integer(std::int64_t n, std::string_view expected);
Error invalid_integer(std::uint64_t n, std::string_view expected);
// "invalid length {n}, expected {expected}"
Error invalid_length(std::size_t n, std::string_view expected);
// "data did not match any variant of untagged enum {name}"
Error no_untagged_match(std::string_view name);
// "a path or an identifier holds a NUL character" (reading a text from outside)
Error nul_in_name();
// Whether `e` is that failure, wherever it was met.
bool is_nul_in_name(const Error& e);

// The "found" half of an invalid-type sentence, e.g. "integer `5`".
std::string describe(const Value& found);
std::string describe(Node found);

}  // namespace error
}  // namespace corvane::json
