// Strict reading of JSON text into a `Value`: one document, nothing after it, valid
// UTF-8, nesting below 128 levels, no key twice in one object, numbers within the
// range of a double. Safe on any thread: each thread keeps the state that reading texts of
// up to 64 KB needs for its next call; a larger text borrows the process's spare state (one,
// bounded), or makes its own when another thread holds the spare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// Bytes of room behind a text that let it be read where it stands.
inline constexpr std::size_t text_padding = 64;

// The same reading of a text held in a string, read where it stands instead of being
// copied first: the string needs `text_padding` bytes of capacity behind its text, which
// are made (a copy) when missing, and are overwritten. Its text stays as it was.
Result<Node> parse_in_place(std::string& text, Document& doc);

namespace detail {
// Bytes held by this thread's reading state, about.
std::size_t scratch_reader_bytes();
// Bytes of the process's spare tokenizer; freeing it.
std::size_t spare_reader_bytes();
void release_spare_reader();

// The texts this thread read, by the way they went: the fast tokenizer, whose document the
// strict checks accepted, or the strict reader alone, which decides every text the fast
// one refuses (failures included). Both give the same results; this tells them apart.
struct ReadCounts {
  std::uint64_t fast = 0;
  std::uint64_t strict = 0;
};
ReadCounts read_counts();

// The strict reader alone, as it reads every text the fast tokenizer refuses: for tests
// that hold the two alike.
Result<Node> parse_strict(std::string_view text, Document& doc);
}  // namespace detail

}  // namespace corvane::json
