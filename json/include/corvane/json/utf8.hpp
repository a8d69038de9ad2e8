// Well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF)
// and the one way the system makes other bytes into text: U+FFFD for each
// maximal ill-formed subpart, as Unicode recommends. Every text the JSON kit
// writes passes through it; the file kit offers it to the components above as
// `file::unicode_text`. Pure functions on plain values, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::json {

// The UTF-8 of U+FFFD, the replacement character.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// What stands at one position of a byte string: a well-formed sequence and its
// length, or, when `valid` is false, the length of the maximal ill-formed
// subpart there (at least one byte), which one replacement character stands
// for.
struct Utf8Extent {
  std::size_t length = 1;
  bool valid = false;
};

// The extent at `bytes[at]`; `at` must be below `bytes.size()`. Out of line on
// purpose: the writer's loop over a text stays small and fast.
Utf8Extent utf8_extent_at(std::string_view bytes, std::size_t at);

// The character of the well-formed sequence of `length` bytes at `bytes[at]`.
inline char32_t utf8_character_at(std::string_view bytes, std::size_t at, std::size_t length) {
  const auto lead = static_cast<std::uint8_t>(bytes[at]);
  if (length == 1) return lead;
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<std::uint8_t>(bytes[at + i]) & 0x3F);
  return value;
}

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes with each maximal ill-formed subpart replaced by U+FFFD; valid
// UTF-8 comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

}  // namespace corvane::json
