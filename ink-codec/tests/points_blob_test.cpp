/*
 * Pins the points blob down to its bytes and checks each refusal. Tables of literal blobs hold
 * encode and decode to the layout separately, so a change made to both alike still fails here,
 * which the round-trip test alone would miss. The error tables compare the message text too, so
 * rewording a message means editing them. read_varint is also called directly, to check where it
 * leaves the position.
 */
#include "corvane/ink_codec/points_blob.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvane::ink_codec {
namespace points_blob_test {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The ends of the signed 64-bit range of 1/32 units, as coordinates.
constexpr double kFarEnd = 288230376151711744.0;  // 2^58

// A stroke of `count` points that lie on the 1/32 grid and 1/255 pressure
// steps, so decoding must give them back exactly.
std::vector<InkPoint> grid_stroke(std::size_t count) {
  std::vector<InkPoint> points;
  for (std::size_t i = 0; i < count; ++i) {
    const double step = static_cast<double>(i);
    // x moves in steps of 3.5, which is 112 units, and y falls by a growing number of whole units,
    // so the deltas vary in size and y turns negative in long strokes. Pressure runs through all
    // 256 byte values once the stroke is long enough.
    points.push_back(InkPoint{step * 3.5 - 700, 1000 - step * step / 32, static_cast<double>(i % 256) / 255});
  }
  return points;
}

struct EncodeCase {
  const char* name;
  std::vector<InkPoint> points;
  std::string blob;
};

// Each blob is the base64 of bytes that can be worked out by hand. For 1.5, -0.25 and pressure 1,
// the units are 48 and -8, their zigzag forms 96 and 15, and the bytes 01 60 0F FF. In the case of
// a jump across the whole range, the second x step wraps to -1 and is stored as the single byte
// 01.
TEST(PointsBlob, EncodesTheByteLayout) {
  const std::vector<EncodeCase> cases = {
      {"one point at the origin", {{0, 0, 0}}, "AQAAAA=="},
      {"small coordinates and full pressure", {{1.5, -0.25, 1}}, "AWAP/w=="},
      {"half a unit rounds away from zero", {{0.015625, -0.015625, 0}}, "AQIBAA=="},
      {"just under half a unit rounds to zero", {{0.0156249, -0.0156249, 0}}, "AQAAAA=="},
      {"pressure one half rounds up to 128", {{0, 0, 0.5}}, "AQAAgA=="},
      {"negative pressure stores 0", {{0, 0, -0.3}}, "AQAAAA=="},
      {"NaN pressure stores 0", {{0, 0, kNaN}}, "AQAAAA=="},
      {"pressure above one stores 255", {{0, 0, 7}}, "AQAA/w=="},
      {"infinite pressure stores 255", {{0, 0, kInf}}, "AQAA/w=="},
      {"NaN coordinates store 0", {{kNaN, -kNaN, 0}}, "AQAAAA=="},
      {"a delta of 64 units takes two varint bytes", {{0, 0, 0}, {2, 0, 0}}, "AQAAAIABAAA="},
      {"huge coordinates saturate", {{1e300, -1e300, 0}}, "Af7//////////wH///////////8BAA=="},
      {"the first coordinate past the range saturates", {{kFarEnd, -kFarEnd, 0}}, "Af7//////////wH///////////8BAA=="},
      {"infinite coordinates saturate", {{kInf, -kInf, 0}}, "Af7//////////wH///////////8BAA=="},
      {"a jump across the whole range wraps", {{-1e300, 0, 0}, {1e300, 0, 0}}, "Af///////////wEAAAEAAA=="},
  };
  for (const EncodeCase& c : cases) {
    const auto blob = encode(c.points);
    // Has to be an ASSERT, as the next line dereferences the result. The streamed message is
    // evaluated only on failure, when error() may be called.
    ASSERT_TRUE(blob.has_value()) << c.name << ": " << blob.error().message();
    EXPECT_EQ(*blob, c.blob) << c.name;
  }
}

struct DecodeCase {
  const char* name;
  std::string blob;
  std::vector<InkPoint> points;
};

// Covers what encode cannot show: the far ends come back as plus and minus 2^58, pressure byte 128
// as 128/255 and not the 0.5 it may have come from, and a tenth varint byte of 0x7F, which encode
// never writes, counts like 0x01.
TEST(PointsBlob, DecodesTheByteLayout) {
  const std::vector<DecodeCase> cases = {
      {"small coordinates and full pressure", "AWAP/w==", {{1.5, -0.25, 1}}},
      {"pressure byte 128", "AQAAgA==", {{0, 0, 128.0 / 255}}},
      {"saturated coordinates", "Af7//////////wH///////////8BAA==", {{kFarEnd, -kFarEnd, 0}}},
      {"a jump across the whole range wraps back",
       "Af///////////wEAAAEAAA==",
       {{-kFarEnd, 0, 0}, {kFarEnd, 0, 0}}},
      {"a tenth varint byte gives only its lowest bit", "Af///////////38AAA==", {{-kFarEnd, 0, 0}}},
  };
  for (const DecodeCase& c : cases) {
    const auto points = decode(c.blob);
    ASSERT_TRUE(points.has_value()) << c.name << ": " << points.error().message();
    EXPECT_EQ(*points, c.points) << c.name;
  }
}

TEST(PointsBlob, RoundTripsUpToTheCap) {
  // 599 and the cap sit on the upper edge; the cap itself must still be accepted.
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{599}, kMaxPoints}) {
    const std::vector<InkPoint> points = grid_stroke(count);
    const auto blob = encode(points);
    ASSERT_TRUE(blob.has_value()) << count << " points: " << blob.error().message();
    const auto back = decode(*blob);
    ASSERT_TRUE(back.has_value()) << count << " points: " << back.error().message();
    EXPECT_EQ(*back, points) << count << " points";
  }
}

struct EncodeErrorCase {
  const char* name;
  std::size_t count;
  CodecError error;
  std::string message;
};

TEST(PointsBlob, RefusesToEncodeOutsideTheLimits) {
  const std::vector<EncodeErrorCase> cases = {
      {"no point", 0, CodecError::empty(), "a stroke record holds at least one point"},
      {"one over the cap", 601, CodecError::over_cap(601),
       "601 points is over the cap of 600; a longer gesture splits into records"},
      {"far over the cap", 10000, CodecError::over_cap(10000),
       "10000 points is over the cap of 600; a longer gesture splits into records"},
  };
  for (const EncodeErrorCase& c : cases) {
    // A count of 0 gives an empty stroke, which reaches the first check in encode.
    const auto blob = encode(grid_stroke(c.count));
    ASSERT_FALSE(blob.has_value()) << c.name;
    EXPECT_EQ(blob.error(), c.error) << c.name;
    EXPECT_EQ(blob.error().message(), c.message) << c.name;
  }
}

struct DecodeErrorCase {
  const char* name;
  // A std::string and not a C string, because one case holds a NUL byte and is built with an
  // explicit length to keep what follows it.
  std::string blob;
  std::string message;
};

// The cases follow the order of the checks in decode. Text that is not canonical base64 is refused
// before any byte is looked at: in "AR==" the R leaves a set bit that belongs to no byte. Then
// comes the version, so "/w==" reports version 255 though no point follows. Last come the points:
// "AQAA" is 01 00 00, an x and a y without pressure, while "AQ==" ends cleanly after the version
// and so counts as an empty stroke, not a cut one.
TEST(PointsBlob, RefusesBrokenBlobs) {
  const std::string kNotBase64 = "the points blob is not base64";
  const std::string kEndsMidPoint = "the points blob ends mid-point";
  const std::vector<DecodeErrorCase> cases = {
      {"empty text", "", kEndsMidPoint},
      {"only the version byte", "AQ==", "a stroke record holds at least one point"},
      {"version 2", "AgAAAA==", "unknown points layout version 2"},
      {"version 255", "/w==", "unknown points layout version 255"},
      {"missing padding", "AQA", kNotBase64},
      {"missing one padding character", "AQAAAA=", kNotBase64},
      {"padding in the middle", "AQ==AQAA", kNotBase64},
      {"padding three characters", "A===", kNotBase64},
      {"padding only", "====", kNotBase64},
      {"padding before a data character", "AQA=A===", kNotBase64},
      {"extra padding group", "AQAAAA======", kNotBase64},
      {"non-zero bits after the last byte (two pad)", "AR==", kNotBase64},
      {"non-zero bits after the last byte (one pad)", "AQB=", kNotBase64},
      {"a space inside", "AQAA AA==", kNotBase64},
      {"a trailing line break", "AQAAAA==\n", kNotBase64},
      {"a line break inside", "AQAA\nAA==", kNotBase64},
      {"a carriage return", "AQAAAA==\r", kNotBase64},
      {"url-safe alphabet", "AWAP_w==", kNotBase64},
      {"url-safe minus", "AWA-_w==", kNotBase64},
      {"a non-ascii byte", "AQAA\xC3\xA9==", kNotBase64},
      {"a NUL byte", std::string("AQAA\0AAA", 8), kNotBase64},
      {"ends before the pressure byte", "AQAA", kEndsMidPoint},
      {"x varint cut short", "AYA=", kEndsMidPoint},
      {"y varint cut short", "AQCA", kEndsMidPoint},
      {"second point cut short", "AQAAAAA=", kEndsMidPoint},
      {"tenth varint byte still continues", "Af////////////8AAA==", kEndsMidPoint},
  };
  for (const DecodeErrorCase& c : cases) {
    const auto points = decode(c.blob);
    ASSERT_FALSE(points.has_value()) << c.name;
    EXPECT_EQ(points.error().message(), c.message) << c.name;
  }
}

TEST(PointsBlob, RefusesToDecodeMoreThanTheCap) {
  // The version byte and all-zero points of 3 bytes each: "AQAA" holds the
  // version and one point's x and y, every "AAAA" then ends one point and
  // starts the next, and "AA==" ends the last.
  const auto zero_points = [](std::size_t count) {
    std::string blob = "AQAA";
    // Starts at 1 because the opening and closing groups together already hold one point.
    for (std::size_t i = 1; i < count; ++i) {
      blob += "AAAA";
    }
    return blob + "AA==";
  };
  // Exactly the cap must pass, or the refusals below would prove nothing about the limit.
  ASSERT_TRUE(decode(zero_points(600)).has_value());
  for (const std::size_t count : {std::size_t{601}, std::size_t{602}}) {
    const auto points = decode(zero_points(count));
    ASSERT_FALSE(points.has_value()) << count << " points";
    // 601 is expected for 602 points as well, because decode stops at the first point over the cap
    // and never counts the rest.
    EXPECT_EQ(points.error(), CodecError::over_cap(601)) << count << " points";
    EXPECT_EQ(points.error().message(),
              "601 points is over the cap of 600; a longer gesture splits into records")
        << count << " points";
  }
}

struct VarintCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  // Where reading begins; a value above 0 shows that earlier bytes are left out.
  std::size_t start;
  std::optional<std::uint64_t> value;  // absent: EndsMidPoint
  std::size_t end;                     // position afterwards
};

// Starting at index 1, the bytes 0xAC 0x02 give 44 + 2 * 128 = 300 and leave the position at 3. A
// tenth byte of 0x7E has its lowest bit clear, so just the 63 bits of the first nine bytes remain,
// which is kMax >> 1.
TEST(PointsBlob, ReadsVarints) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<VarintCase> cases = {
      {"one byte", {0x05}, 0, 5, 1},
      {"two bytes, least significant first", {0x80, 0x01}, 0, 128, 2},
      {"from the middle", {0xFF, 0xAC, 0x02, 0x07}, 1, 300, 3},
      {"ten bytes, the largest value", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 0, kMax, 10},
      {"tenth byte bits 1 to 6 ignored",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7E}, 0, kMax >> 1, 10},
      {"empty input", {}, 0, std::nullopt, 0},
      {"position at the end", {0x01}, 1, std::nullopt, 1},
      {"cut short", {0x80, 0x80}, 0, std::nullopt, 0},
      {"tenth byte with the high bit",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00}, 0, std::nullopt, 0},
  };
  for (const VarintCase& c : cases) {
    // A fresh copy for each case, since read_varint changes it.
    std::size_t position = c.start;
    const auto value = read_varint(c.bytes, position);
    if (c.value) {
      ASSERT_TRUE(value.has_value()) << c.name;
      EXPECT_EQ(*value, *c.value) << c.name;
    } else {
      ASSERT_FALSE(value.has_value()) << c.name;
      EXPECT_EQ(value.error(), CodecError::ends_mid_point()) << c.name;
    }
    // Checked for failures too: there end equals start, as a failed read must not move the
    // position.
    EXPECT_EQ(position, c.end) << c.name;
  }
}

}  // namespace points_blob_test
}  // namespace corvane::ink_codec
