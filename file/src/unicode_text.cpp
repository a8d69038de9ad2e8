/*
 * Measures, trims and collapses Unicode White_Space in UTF-8 text. The Unicode functions step by
 * whole sequences and ask `white_space_at` about each, which treats an invalid sequence as a
 * character that is not white space, so trimming stops there. `trim_ascii_white_space` compares
 * single bytes instead.
 */
#include "corvane/file/unicode_text.hpp"

#include <unicode/uchar.h>

#include <cstdint>

namespace corvane::file::unicode_text {
namespace {

// The sequences are the JSON kit's, as is the decoding of `lossy_utf8`.
using json::Utf8Extent;
using json::utf8_extent_at;

// Whether the sequence of `extent` at `text[at]` is a White_Space character.
bool white_space_at(std::string_view text, std::size_t at, Utf8Extent extent) {
  return extent.valid && is_white_space(json::utf8_character_at(text, at, extent.length));
}

bool is_continuation(char byte) { return (static_cast<std::uint8_t>(byte) & 0xC0) == 0x80; }

}  // namespace

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::size_t leading_white_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const Utf8Extent s = utf8_extent_at(text, at);
    if (!white_space_at(text, at, s)) break;
    at += s.length;
  }
  return at;
}

// Works backwards one character at a time. For "a" and a no-break space (61 C2 A0), `start` goes
// from 2 to 1, the sequence ends at 3 and is white space, `end` becomes 1, and the "a" stops the
// loop: the result is 2.
std::size_t trailing_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // The last character starts at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(text[start])) --start;
    const Utf8Extent s = utf8_extent_at(text, start);
    // The sequence must end exactly at `end`; otherwise stray continuation bytes would be taken
    // for part of the character before them.
    if (start + s.length != end || !white_space_at(text, start, s)) break;
    end = start;
  }
  return text.size() - end;
}

std::string_view trim_start_white_space(std::string_view text) {
  return text.substr(leading_white_space(text));
}

std::string_view trim_end_white_space(std::string_view text) {
  return text.substr(0, text.size() - trailing_white_space(text));
}

std::string_view trim_white_space(std::string_view text) {
  return trim_end_white_space(trim_start_white_space(text));
}

std::string_view trim_ascii_white_space(std::string_view text) {
  const auto ascii_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// The space for a run is written only once another character follows, so runs at either end
// vanish: "  a \t b " becomes "a b".
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const Utf8Extent s = utf8_extent_at(text, at);
    if (white_space_at(text, at, s)) {
      in_run = true;
    } else {
      if (in_run && !out.empty()) out += ' ';
      in_run = false;
      out.append(text.substr(at, s.length));
    }
    at += s.length;
  }
  return out;
}

}  // namespace corvane::file::unicode_text
