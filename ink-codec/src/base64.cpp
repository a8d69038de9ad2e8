/*
 * Converts bytes to padded base64 and back, accepting only canonical text when decoding. Both
 * directions work on groups of 24 bits, three bytes against four characters, and share one
 * alphabet: encode() indexes it directly, while decode() uses a reverse table built from it at
 * compile time.
 */
#include "base64.hpp"

#include <array>

namespace corvane::ink_codec::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Cannot clash with a real value, since those run from 0 to 63.
constexpr std::uint8_t kInvalid = 0xFF;

// Maps a character's byte to its 6-bit value. '=' is not in the alphabet, so it stays invalid here
// and decode() handles padding itself.
constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}

constexpr std::array<std::uint8_t, 256> kValues = make_values();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += kAlphabet[(group >> 6) & 63];
    text += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills 8 of the 12 bits in two characters and the rest are zero: byte 1 gives indices
  // 0 and 16, so "AQ==".
  if (rest == 1) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += "==";
  } else if (rest == 2) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += kAlphabet[(group >> 6) & 63];
    text += '=';
  }
  return text;
}

// Returns nothing on any malformed text, even if earlier groups were good. Empty text is valid and
// gives an empty list.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding may only close the last group, as "xx==" or "xxx=".
    std::size_t padding = 0;
    // A '=' anywhere else is looked up like other characters and refused, as in "A===", where it
    // stands second.
    if (last && text[i + 3] == '=') {
      padding = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4 - padding; ++k) {
      // The cast keeps bytes above 127 from becoming negative indices where char is signed.
      const std::uint8_t value = kValues[static_cast<unsigned char>(text[i + k])];
      if (value == kInvalid) {
        return std::nullopt;
      }
      group |= std::uint32_t{value} << (18 - 6 * k);
    }
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    // For example, "AR==" leaves group at 0x11000: the byte would be 1, as for "AQ==", but the low
    // bits are not zero, so it is refused.
    if (padding == 2) {
      // The second character carries 4 bits that belong to no byte.
      if ((group & 0xFFFF) != 0) {
        return std::nullopt;
      }
      continue;
    }
    bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding == 1) {
      // The third character carries 2 bits that belong to no byte.
      if ((group & 0xFF) != 0) {
        return std::nullopt;
      }
      continue;
    }
    bytes.push_back(static_cast<std::uint8_t>(group));
  }
  return bytes;
}

}  // namespace corvane::ink_codec::base64
