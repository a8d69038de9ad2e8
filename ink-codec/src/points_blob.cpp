/*
 * Packs a stroke into base64 text and unpacks it again. encode writes a version byte, then for
 * each point the zigzag varints of its x and y steps from the previous point and one pressure
 * byte; decode walks the same order and sums the steps. Both start from 0, 0, so the first step is
 * the absolute position and a point can be read only after those before it. Coordinates are stored
 * in steps of 1/32 and pressure in steps of 1/255, so values between the steps come back rounded.
 */
#include "corvane/ink_codec/points_blob.hpp"

#include <cmath>
#include <limits>

#include "base64.hpp"

namespace corvane::ink_codec {
namespace {

constexpr std::uint8_t kLayoutVersion = 1;
constexpr double kUnitsPerCoordinate = 32;
// Nine bytes of 7 bits carry 63 bits, so a 64-bit value can need a tenth.
constexpr std::size_t kMaxVarintBytes = 10;

// Rounds half away from zero to 1/32 units. The double is clamped before the
// conversion: converting an out-of-range double to an integer is undefined.
std::int64_t to_units(double coordinate) {
  // NaN fails both range checks below and would reach the undefined conversion.
  if (std::isnan(coordinate)) {
    return 0;
  }
  const double units = std::round(coordinate * kUnitsPerCoordinate);
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // 2^63 does not fit the integer while -2^63 does, hence >= here and < below.
  if (units >= kTwoTo63) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (units < -kTwoTo63) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(units);
}

std::uint8_t to_pressure_byte(double pressure) {
  if (std::isnan(pressure)) {
    return 0;
  }
  const double clamped = std::fmin(std::fmax(pressure, 0.0), 1.0);
  return static_cast<std::uint8_t>(std::round(clamped * 255));
}

// Moves the sign to the lowest bit so that short steps either way give short varints: 0, -1, 1, -2
// become 0, 1, 2, 3.
std::uint64_t zigzag(std::int64_t n) {
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}

// The right-hand term is all ones for an odd u and 0 for an even one: 15 gives 7 with its bits
// flipped, -8.
std::int64_t unzigzag(std::uint64_t u) {
  return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

// Differences and sums wrap around in 64-bit arithmetic, so a stroke that
// jumps from one end of the range to the other still round-trips.
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Low 7 bits go first, the high bit marking that more follow: 300 becomes 0xAC 0x02.
void write_varint(std::vector<std::uint8_t>& bytes, std::uint64_t value) {
  while (value >= 0x80) {
    bytes.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  bytes.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

std::expected<std::string, CodecError> encode(std::span<const InkPoint> points) {
  if (points.empty()) {
    return std::unexpected(CodecError::empty());
  }
  if (points.size() > kMaxPoints) {
    return std::unexpected(CodecError::over_cap(points.size()));
  }
  std::vector<std::uint8_t> bytes;
  // Room for the worst case of 21 bytes a point, so the loop never reallocates.
  bytes.reserve(1 + points.size() * (2 * kMaxVarintBytes + 1));
  bytes.push_back(kLayoutVersion);
  std::int64_t previous_x = 0;
  std::int64_t previous_y = 0;
  for (const InkPoint& point : points) {
    const std::int64_t x = to_units(point.x);
    const std::int64_t y = to_units(point.y);
    write_varint(bytes, zigzag(wrapping_sub(x, previous_x)));
    write_varint(bytes, zigzag(wrapping_sub(y, previous_y)));
    bytes.push_back(to_pressure_byte(point.pressure));
    previous_x = x;
    previous_y = y;
  }
  return base64::encode(bytes);
}

std::expected<std::vector<InkPoint>, CodecError> decode(std::string_view blob) {
  const std::optional<std::vector<std::uint8_t>> decoded = base64::decode(blob);
  if (!decoded) {
    return std::unexpected(CodecError::not_base64());
  }
  const std::span<const std::uint8_t> bytes = *decoded;
  if (bytes.empty()) {
    return std::unexpected(CodecError::ends_mid_point());
  }
  if (bytes[0] != kLayoutVersion) {
    return std::unexpected(CodecError::unknown_version(bytes[0]));
  }
  std::vector<InkPoint> points;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::size_t position = 1;
  while (position < bytes.size()) {
    const auto dx = read_varint(bytes, position);
    if (!dx) {
      return std::unexpected(dx.error());
    }
    const auto dy = read_varint(bytes, position);
    if (!dy) {
      return std::unexpected(dy.error());
    }
    if (position >= bytes.size()) {
      return std::unexpected(CodecError::ends_mid_point());
    }
    const std::uint8_t pressure = bytes[position++];
    x = wrapping_add(x, unzigzag(*dx));
    y = wrapping_add(y, unzigzag(*dy));
    // Units past 2^53 may round in the conversion: the largest one comes back as the coordinate
    // 2^58.
    points.push_back(InkPoint{static_cast<double>(x) / kUnitsPerCoordinate,
                              static_cast<double>(y) / kUnitsPerCoordinate, pressure / 255.0});
    // Checked inside the loop, so a long blob stops at the first point over the cap and the
    // reported count is the cap plus one.
    if (points.size() > kMaxPoints) {
      return std::unexpected(CodecError::over_cap(points.size()));
    }
  }
  if (points.empty()) {
    return std::unexpected(CodecError::empty());
  }
  return points;
}

// Moves position past the varint on success and leaves it alone on failure. Longer spellings are
// accepted: 0x80 0x00 reads as 0.
std::expected<std::uint64_t, CodecError> read_varint(std::span<const std::uint8_t> bytes,
                                                     std::size_t& position) {
  std::uint64_t value = 0;
  std::size_t at = position;
  for (std::size_t index = 0; index < kMaxVarintBytes; ++index, ++at) {
    if (at >= bytes.size()) {
      return std::unexpected(CodecError::ends_mid_point());
    }
    const std::uint8_t byte = bytes[at];
    if (index == kMaxVarintBytes - 1) {
      // Only the top bit of the value is left for the tenth byte; its bits
      // 1 to 6 are ignored, and a set high bit means the varint never ends.
      if ((byte & 0x80) != 0) {
        return std::unexpected(CodecError::ends_mid_point());
      }
      value |= std::uint64_t{byte & 1u} << 63;
    } else {
      value |= std::uint64_t{byte & 0x7Fu} << (7 * index);
      if ((byte & 0x80) == 0) {
        position = at + 1;
        return value;
      }
    }
  }
  position = at;
  return value;
}

}  // namespace corvane::ink_codec
