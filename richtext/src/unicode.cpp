/*
 * Reads UTF-8 one code point at a time in either direction, writes code points back as bytes, and
 * answers character property questions through ICU. The backward step relies on the forward
 * decoder to confirm what it found. Malformed input raises no error: it comes back as a one-byte
 * replacement character, so a scan still advances.
 */
#include "unicode.hpp"

#include <unicode/uchar.h>

namespace corvane::richtext::unicode {

Decoded decode_at(std::string_view text, std::size_t at) {
  constexpr Decoded bad{U'\uFFFD', 1};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t size = 0;
  char32_t code_point = 0;
  // The smallest value that needs this many bytes. It rejects overlong forms: C0 AF decodes to
  // 0x2F, below 0x80, and so is malformed.
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    size = 2, code_point = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3, code_point = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4, code_point = lead & 0x07, minimum = 0x10000;
  } else {
    return bad;
  }
  // Must come before the loop, which reads size - 1 bytes past the lead without checking bounds.
  if (at + size > text.size()) return bad;
  for (std::size_t i = 1; i < size; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return bad;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code_point = (code_point << 6) | (next & 0x3F);
  }
  if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
    return bad;
  return {code_point, size};
}

std::size_t previous_start(std::string_view text, std::size_t at) {
  // Step back over at most three continuation bytes, then check that the
  // sequence found really ends at `at`; otherwise the byte before is alone.
  std::size_t start = at - 1;
  for (int i = 0; i < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++i) --start;
  if (start + decode_at(text, start).size == at) return start;
  return at - 1;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For U+00E9, the top bits give C3 and the low six give A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

bool is_flanking_space(char32_t cp) {
  // The reader's own list: a vertical tab is not among them.
  if (cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r' || cp == ' ') return true;
  return u_charType(static_cast<UChar32>(cp)) == U_SPACE_SEPARATOR;
}

bool is_flanking_punctuation(char32_t cp) {
  // ASCII is listed by hand because characters such as $, + and | are symbols in Unicode, which
  // u_ispunct does not report.
  if (cp < 0x80) return (cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
                        (cp >= 0x7B && cp <= 0x7E);
  return u_ispunct(static_cast<UChar32>(cp));
}

bool is_alphanumeric(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_isUAlphabetic(c)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace corvane::richtext::unicode
