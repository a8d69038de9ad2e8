#include "unicode_text.hpp"

#include <unicode/uchar.h>

#include <optional>

namespace corvane::file::unicode_text {
namespace {

struct CodePoint {
  char32_t value;
  std::size_t length;
};

// Decodes the character starting at `at`; absent for an ill-formed sequence.
std::optional<CodePoint> decode_at(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    return CodePoint{lead, 1};
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (bytes.size() - at < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) {
      return std::nullopt;
    }
    value = (value << 6) | (next & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return CodePoint{value, length};
}

bool is_white_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto c = decode_at(bytes, at);
    if (!c) {
      return false;
    }
    at += c->length;
  }
  return true;
}

std::size_t leading_white_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = decode_at(text, at);
    if (!c || !is_white_space(c->value)) {
      break;
    }
    at += c->length;
  }
  return at;
}

std::string_view trim_white_space(std::string_view text) {
  text.remove_prefix(leading_white_space(text));
  // Walk forward so that multi-byte characters are read whole; remember where
  // the last character that is not white space ends.
  std::size_t end = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = decode_at(text, at);
    const std::size_t length = c ? c->length : 1;
    at += length;
    if (!c || !is_white_space(c->value)) {
      end = at;
    }
  }
  return text.substr(0, end);
}

}  // namespace corvane::file::unicode_text
