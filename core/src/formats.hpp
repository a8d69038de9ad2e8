// The format numbers of the rows the log keeps beside its events, and the
// packing of their texts. A checkpoint or keyframe text is written deflated
// (zlib) under its packed format number; rows of the plain formats, written
// before, still read. A row of any other format is not read back.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::core {

inline constexpr std::int64_t kCheckpointFormat = 3;
inline constexpr std::int64_t kPackedCheckpointFormat = 4;
inline constexpr std::int64_t kKeyframeFormat = 1;
inline constexpr std::int64_t kPackedKeyframeFormat = 2;

// The text deflated. Throws `std::runtime_error` when zlib fails.
std::string pack(std::string_view text);

// The text of a packed payload, followed by the room the JSON kit needs to
// read it in place; a sentence when the bytes do not inflate.
std::expected<std::string, std::string> unpack(std::string_view bytes);

}  // namespace corvane::core
