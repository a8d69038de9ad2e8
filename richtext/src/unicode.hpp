// UTF-8 stepping and the few Unicode properties the markdown reader and
// writer need. Internal to the component; stateless and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::richtext::unicode {

// One decoded code point and the number of bytes it took. A malformed
// sequence decodes as U+FFFD taking one byte, so every byte is visited.
struct Decoded {
  char32_t code_point;
  std::size_t size;
};

Decoded decode_at(std::string_view text, std::size_t at);

// The start of the code point that ends just before `at` (`at` > 0).
std::size_t previous_start(std::string_view text, std::size_t at);

void append_utf8(std::string& out, char32_t code_point);

// The White_Space property.
bool is_white_space(char32_t code_point);

// What emphasis delimiters see beside them, as the markdown reader decides
// it: white space (Unicode space separators, tab, line feed, form feed,
// carriage return; not the vertical tab) and punctuation (ASCII punctuation
// and the Unicode punctuation categories).
bool is_flanking_space(char32_t code_point);
bool is_flanking_punctuation(char32_t code_point);

// Alphabetic, or a number (decimal digit, letter number, other number).
bool is_alphanumeric(char32_t code_point);

}  // namespace corvane::richtext::unicode
