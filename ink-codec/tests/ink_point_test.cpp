/*
 * Checks bounds() against a table of strokes, comparing whole optional boxes so that an empty
 * stroke must give no box, and checks an axis of nothing but NaN separately.
 */
#include "corvane/ink_codec/ink_point.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace corvane::ink_codec {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct BoundsCase {
  const char* name;
  std::vector<InkPoint> points;
  // Given as smallest x, smallest y, width, height: points (3, 4) and (1, 9) give 1, 4, 2, 5.
  std::optional<Bounds> bounds;
};

TEST(InkPoint, Bounds) {
  const std::vector<BoundsCase> cases = {
      {"no points", {}, std::nullopt},
      {"one point", {{2, -3, 0.5}}, Bounds{2, -3, 0, 0}},
      {"two points", {{3, 4, 0}, {1, 9, 1}}, Bounds{1, 4, 2, 5}},
      {"pressure plays no part", {{0, 0, 100}, {1, 1, -100}}, Bounds{0, 0, 1, 1}},
      {"a NaN start is replaced", {{kNaN, kNaN, 0}, {5, 6, 0}, {7, 2, 0}}, Bounds{5, 2, 2, 4}},
      {"a later NaN is ignored", {{5, 6, 0}, {kNaN, kNaN, 0}, {7, 2, 0}}, Bounds{5, 2, 2, 4}},
  };
  for (const BoundsCase& c : cases) {
    EXPECT_EQ(bounds(c.points), c.bounds) << c.name;
  }
}

// Stands outside the table because NaN never equals NaN; y shows that the other axis is still
// measured.
TEST(InkPoint, BoundsOfOnlyNaNStayNaN) {
  const std::vector<InkPoint> points = {{kNaN, 1, 0}, {kNaN, 2, 0}};
  const auto box = bounds(points);
  ASSERT_TRUE(box.has_value());
  EXPECT_TRUE(std::isnan(box->min_x));
  EXPECT_EQ(box->min_y, 1);
  EXPECT_EQ(box->height, 1);
}

}  // namespace
}  // namespace corvane::ink_codec
