// One sampled point of an ink stroke and the bounding box of a stroke.
// Plain values: copy and share them freely; `bounds` is a pure function and
// safe to call from any thread.
#pragma once

#include <optional>
#include <span>

namespace corvane::ink_codec {

// Canvas coordinates and pen pressure (meant to lie between 0 and 1).
struct InkPoint {
  double x = 0;
  double y = 0;
  double pressure = 0;

  friend bool operator==(const InkPoint&, const InkPoint&) = default;
};

// The box a stroke covers: its smallest x and y, and its extent.
struct Bounds {
  double min_x = 0;
  double min_y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// Absent for no points. Pressure plays no part, and a NaN coordinate never
// displaces a number: a stroke with one stray NaN still gets a real box.
std::optional<Bounds> bounds(std::span<const InkPoint> points);

}  // namespace corvane::ink_codec
