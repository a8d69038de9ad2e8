#include "corvane/file/unicode_text.hpp"

#include <unicode/uchar.h>

#include <cstdint>

namespace corvane::file::unicode_text {
namespace {

// What stands at one position of a byte string: a character and its length,
// or, when `valid` is false, the length of the maximal ill-formed subpart
// (at least one byte).
struct Sequence {
  char32_t value = 0;
  std::size_t length = 1;
  bool valid = false;
};

Sequence sequence_at(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need = 0;
  char32_t value = 0;
  // The range of the second byte, narrowed for the leads that would otherwise
  // allow overlong forms, surrogates or values past U+10FFFF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    const bool in_range = at + i < bytes.size() && byte(at + i) >= (i == 1 ? low : 0x80) &&
                          byte(at + i) <= (i == 1 ? high : 0xBF);
    if (!in_range) return {0, i, false};
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  return {value, need + 1, true};
}

bool is_continuation(char byte) { return (static_cast<std::uint8_t>(byte) & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Sequence s = sequence_at(bytes, at);
    if (!s.valid) return false;
    at += s.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Sequence s = sequence_at(bytes, at);
    if (s.valid) {
      out.append(bytes.substr(at, s.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    at += s.length;
  }
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::size_t leading_white_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const Sequence s = sequence_at(text, at);
    if (!s.valid || !is_white_space(s.value)) break;
    at += s.length;
  }
  return at;
}

std::size_t trailing_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // The last character starts at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(text[start])) --start;
    const Sequence s = sequence_at(text, start);
    if (!s.valid || start + s.length != end || !is_white_space(s.value)) break;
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

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const Sequence s = sequence_at(text, at);
    if (s.valid && is_white_space(s.value)) {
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
