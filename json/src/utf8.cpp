/*
 * Checks and repairs UTF-8. utf8_extent_at judges one sequence and tells how many bytes to step
 * over; is_valid_utf8 stops at the first bad one, while lossy_utf8 writes a replacement for each
 * and goes on.
 */
#include "corvane/json/utf8.hpp"

namespace corvane::json {

// `at` must be below bytes.size(), since the lead byte is read without a check.
Utf8Extent utf8_extent_at(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {1, true};
  std::size_t need = 0;
  // The range of the second byte, narrowed for the leads that would otherwise
  // allow overlong forms, surrogates or values past U+10FFFF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Stray continuation bytes, C0 and C1 (overlong only) and F5 upwards cannot start a sequence.
    return {1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    const bool in_range = at + i < bytes.size() && byte(at + i) >= (i == 1 ? low : 0x80) &&
                          byte(at + i) <= (i == 1 ? high : 0xBF);
    // The byte that failed is not counted, so it is read next as a lead: E2 82 41 gives {2,
    // false}, then 41 stands alone. The length is at least 1, so callers always advance.
    if (!in_range) return {i, false};
  }
  return {need + 1, true};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    if (static_cast<std::uint8_t>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const Utf8Extent extent = utf8_extent_at(bytes, at);
    if (!extent.valid) return false;
    at += extent.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    if (static_cast<std::uint8_t>(bytes[at]) < 0x80) {
      out += bytes[at++];
      continue;
    }
    const Utf8Extent extent = utf8_extent_at(bytes, at);
    if (extent.valid) {
      out.append(bytes.substr(at, extent.length));
    } else {
      out.append(kReplacementCharacter);
    }
    at += extent.length;
  }
  return out;
}

}  // namespace corvane::json
