// The points blob: a stroke's points as one short base64 text, the form in
// which strokes travel and are stored. All functions are pure and may be
// called from any thread.
//
// Layout (version 1), before base64: the byte 1, then per point the x and y
// as zigzag varints (absolute for the first point, deltas after it) in units
// of 1/32, then the pressure as one byte (0..255). No count, no end marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/ink_codec/codec_error.hpp"
#include "corvane/ink_codec/ink_point.hpp"

namespace corvane::ink_codec {

// Encodes 1 to kMaxPoints points. Coordinates round to the nearest 1/32
// (halves away from zero), NaN stores 0 and values past the 64-bit range
// saturate; pressure is clamped to [0, 1] (NaN stores 0) and stored in 1/255.
std::expected<std::string, CodecError> encode(std::span<const InkPoint> points);

// Reads a blob written by `encode`. Only canonical padded base64 is accepted.
// A failure returns no partial list.
std::expected<std::vector<InkPoint>, CodecError> decode(std::string_view blob);

// Reads one unsigned LEB128 varint (at most 10 bytes) starting at `position`
// and moves `position` past it. Fails with EndsMidPoint, leaving `position`
// alone, when the bytes end first or a tenth byte still asks for more.
std::expected<std::uint64_t, CodecError> read_varint(std::span<const std::uint8_t> bytes,
                                                     std::size_t& position);

}  // namespace corvane::ink_codec
