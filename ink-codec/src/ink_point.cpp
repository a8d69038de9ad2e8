#include "corvane/ink_codec/ink_point.hpp"

#include <cmath>

namespace corvane::ink_codec {

std::optional<Bounds> bounds(std::span<const InkPoint> points) {
  if (points.empty()) {
    return std::nullopt;
  }
  double min_x = points.front().x;
  double max_x = min_x;
  double min_y = points.front().y;
  double max_y = min_y;
  // fmin/fmax return the other argument when one is NaN, so a NaN start is
  // replaced by the first number and a NaN later never replaces one.
  for (const InkPoint& point : points.subspan(1)) {
    min_x = std::fmin(min_x, point.x);
    max_x = std::fmax(max_x, point.x);
    min_y = std::fmin(min_y, point.y);
    max_y = std::fmax(max_y, point.y);
  }
  return Bounds{min_x, min_y, max_x - min_x, max_y - min_y};
}

}  // namespace corvane::ink_codec
