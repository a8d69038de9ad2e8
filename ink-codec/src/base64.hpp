// Standard padded base64 with a strict reader: only the one canonical text of
// a byte string is accepted (padding present, no foreign characters, zero
// unused bits). Internal to the codec.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ink_codec::base64 {

std::string encode(std::span<const std::uint8_t> bytes);

// Absent when `text` is not the canonical encoding of some byte string.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace corvane::ink_codec::base64
