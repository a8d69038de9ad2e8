// The working parts of `composition::resolve`: boxes, what composition
// knows of a canvas (its layout), the per-canvas composer with its search
// and settling, and the set of composers of one call. Internal to
// composition; public so that its tests and benchmarks can reach each step.
// A composer lives for one call on one thread; a layout is a plain value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/host_core/composition.hpp"
#include "corvane/persistent/map.hpp"
#include "corvane/persistent/set.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/object.hpp"
#include "corvane/reducer/state.hpp"

namespace corvane::host_core::composition {

using protocol::ObjectId;
using protocol::PlacementId;

// Slack of every comparison of positions.
inline constexpr double kEpsilon = 0.000001;

// A box on a canvas: (x, y) is its corner with the smallest coordinates.
struct Rect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;

  static Rect of(const protocol::Geometry& g) { return Rect{g.x, g.y, g.width, g.height}; }
  double centre_x() const { return x + w / 2; }
  double centre_y() const { return y + h / 2; }
  // Every number and both far edges are finite. Composition only ever
  // works with such boxes, so no position it computes is NaN or infinite.
  bool finite() const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The bounding box of both.
Rect united(const Rect& a, const Rect& b);

// True when `a` overlaps `b` grown by `margin` on every side; boxes exactly
// `margin` apart do not overlap.
bool overlaps(const Rect& a, const Rect& b, double margin);

// Halves away from zero: -2.5 gives -3, 2.5 gives 3.
double rounded(double value);

using Offsets = std::vector<std::pair<std::int32_t, std::int32_t>>;

// Every (dx, dy) with both in [-radius, radius], ring by ring outward,
// nearest first within a ring, then smaller dx, then smaller dy.
Offsets offsets(std::int32_t radius);

// One placement on a canvas as composition sees it.
struct Slot {
  ObjectId object;
  Rect rect;
  bool arranged = false;  // pinned or locked: the person's own arrangement
  friend bool operator==(const Slot&, const Slot&) = default;
};

// Slots with their placement ids, each id once.
using Slots = std::vector<std::pair<PlacementId, Slot>>;
using RelationPair = std::pair<ObjectId, ObjectId>;  // (from, to)

// The relation pairs composition reads, looked up by the object at either
// end: (from, to) of the state's relation objects in object-id order (with
// `kind`, only those of that kind), then the batch's pairs in batch order.
// `state` must outlive it.
class RelationIndex {
 public:
  RelationIndex(const reducer::WorkspaceState& state, std::vector<RelationPair> batch,
                std::optional<std::string> kind = std::nullopt);
  // The pairs whose `from` or `to` is `object`, in that order.
  std::vector<RelationPair> touching(const ObjectId& object) const;
  // Every pair, in that order.
  std::vector<RelationPair> all() const;

 private:
  const reducer::WorkspaceState& state_;
  std::vector<RelationPair> batch_;
  std::unordered_map<ObjectId, std::vector<std::size_t>> batch_ends_;
  std::optional<std::string> kind_;
};

// The clusters of two or more of the arranged slots among `slots`, each
// slot within `reach` of another of its cluster, walked in placement-id
// order.
std::vector<Rect> arranged_regions(const Slots& slots, double reach);

namespace grid_cells {

// Cells are kCell units square; a box is listed in every cell its ends fall
// in or between, and one over more than kWideCells cells apart. Cell
// numbers stop at +-2^30, so boxes beyond that share the cells at the edge:
// the cells only narrow down which boxes to test, and any box that meets an
// area still shares a cell with it.
inline constexpr double kCell = 512;
inline constexpr std::int64_t kFarthestCell = std::int64_t{1} << 30;
inline constexpr std::int64_t kWideCells = 16;

// floor(v / kCell) held within [low, high], without a call of floor.
inline std::int64_t cell_within(double v, std::int64_t low, std::int64_t high) {
  const double q = v * (1 / kCell);  // exact: the cell's size is a power of two
  if (!(q > static_cast<double>(low))) return low;
  if (!(q < static_cast<double>(high))) return high;
  const auto toward_zero = static_cast<std::int64_t>(q);
  return static_cast<double>(toward_zero) > q ? toward_zero - 1 : toward_zero;
}

}  // namespace grid_cells

// The boxes of a canvas by where they stand: a grid of square cells, each
// box listed in every cell it covers, and the few boxes too large for that
// in a list of their own. Persistent: a copy costs two reference counts.
class Grid {
 public:
  Grid() = default;
  // The slots' boxes, the slots in placement-id order, each id once.
  static Grid of(const Slots& slots);
  void insert(const PlacementId& id, const Rect& box);
  void erase(const PlacementId& id, const Rect& box);
  // Calls fn(box) once for every box that may meet `area`, and for more
  // boxes when `area` spans too many cells to visit (then for all of them):
  // each box that meets it is among those. `area` must be finite.
  template <class F>
  void near(const Rect& area, F&& fn) const;
  // Every box held, in no order; for tests.
  std::vector<std::pair<PlacementId, Rect>> all() const;

 private:
  struct Span {
    std::int64_t row0, row1, column0, column1;
  };
  using Key = std::pair<std::int64_t, PlacementId>;  // the cell, then the box's id
  static Span span_of(const Rect& box) {
    using grid_cells::cell_within, grid_cells::kFarthestCell;
    auto cell_of = [](double v) { return cell_within(v, -kFarthestCell, kFarthestCell); };
    const double right = box.x + box.w;
    const double bottom = box.y + box.h;
    return Span{cell_of(std::min(box.y, bottom)), cell_of(std::max(box.y, bottom)), cell_of(std::min(box.x, right)),
                cell_of(std::max(box.x, right))};
  }
  // Cells in order by row, then by column.
  static std::int64_t cell(std::int64_t row, std::int64_t column) {
    return row * (std::int64_t{1} << 32) + (column + (std::int64_t{1} << 31));
  }
  static bool wide(const Span& span);

  persistent::Map<Key, Rect> cells_;
  persistent::Map<PlacementId, Rect> wide_;
};

// What composition knows of one canvas: every placement on it that has a
// geometry, by placement id and by object, where each stands, and the
// arranged regions. A plain value on persistent collections: a copy costs a
// few reference counts, and the copy a batch changes leaves the original as
// it was.
class Layout {
 public:
  Layout() = default;
  // The canvas's placements with a finite geometry in the state, and its
  // arranged regions with `reach`.
  static Layout of(const reducer::WorkspaceState& state, const ObjectId& canvas, double reach);

  std::size_t size() const noexcept { return slots_.size(); }
  const persistent::Map<PlacementId, Slot>& slots() const noexcept { return slots_; }
  // The slot under `id`, or null; valid until the slots change.
  const Slot* slot(const PlacementId& id) const { return slots_.find(id); }
  // Records the slot under `id`, replacing one recorded there.
  void set_slot(const PlacementId& id, Slot slot);
  void remove_slot(const PlacementId& id);
  // Calls fn(slot) for the slots showing `object`, in placement-id order.
  template <class F>
  void showing(const ObjectId& object, F&& fn) const;

  // The arranged regions, as worked out by `find_regions`; slots set or
  // removed since leave them as they were.
  const std::vector<Rect>& regions() const;
  void find_regions(double reach);
  // Whether a slot set or removed since the regions were worked out was
  // arranged, or is.
  bool regions_stale() const noexcept { return regions_stale_; }

  const Grid& grid() const noexcept { return grid_; }

  // The state's placement `id` as it stands on `canvas`, recorded again or
  // removed, for a layout brought up to date with the state.
  void refresh(const reducer::WorkspaceState& state, const ObjectId& canvas, const PlacementId& id);

  // Every index agrees with the slots; for tests.
  bool consistent() const;

 private:
  persistent::Map<PlacementId, Slot> slots_;
  persistent::Set<std::pair<ObjectId, PlacementId>> showing_;
  persistent::Set<PlacementId> arranged_;
  Grid grid_;
  std::shared_ptr<const std::vector<Rect>> regions_;
  bool regions_stale_ = false;
};

// The obstacles that may meet one area, in obstacle order with the largest
// right edge among the first k + 1 of them at k, or filed in cells: enough
// for every test whose reach lies within the area.
struct Nearby {
  Rect area;
  bool all = false;      // every obstacle, whatever the area
  bool ordered = false;  // `rects` in obstacle order, with `right_max`
  std::vector<Rect> rects;
  std::vector<double> right_max;
  // Whether a box grown by `margin` lies within the area.
  bool holds(const Rect& box, double margin) const;

  // Where there are many, the rects also by square cells of the area (their
  // positions in `rects`), and those over too many cells apart, so that a
  // test of a box meets only the rects in or beside its cells.
  struct Span {
    std::int64_t row0, row1, column0, column1;
  };
  struct Cells {
    // The cells a box covers, those beyond the area's taken as the nearest.
    Span span_of(const Rect& box) const;
    double left = 0, top = 0;
    std::int64_t columns = 0, rows = 0;
    std::vector<std::vector<std::uint32_t>> cells;  // row by row
    std::vector<std::uint32_t> wide;
  };
  std::optional<Cells> cells;
  // Files the rects in cells when there are enough of them to be worth it.
  void file();
};

// One canvas during one call: its layout as the batch changes it, the most
// recent spot used, and the search pattern. `settings` must outlive the
// composer.
class Composer {
 public:
  // The layout given, with `recent` as the locus: the state's before the batch.
  Composer(Layout layout, std::optional<Rect> recent, const CompositionSettings& settings);
  // The canvas's layout and locus read from the state before the batch.
  Composer(const reducer::WorkspaceState& state, const ObjectId& canvas, const CompositionSettings& settings);

  // The locus a composer of the canvas starts with: the most recent of the
  // canvas's recent placements, when it has a finite geometry.
  static std::optional<Rect> locus_of(const reducer::WorkspaceState& state, const ObjectId& canvas,
                                      const CompositionSettings& settings);

  const CompositionSettings& settings() const { return settings_; }
  const Layout& layout() const { return layout_; }
  const persistent::Map<PlacementId, Slot>& slots() const { return layout_.slots(); }
  // The slot under `id`, or null; valid until the slots change.
  const Slot* slot(const PlacementId& id) const { return layout_.slot(id); }
  // Records the slot under `id`, replacing one recorded there.
  void set_slot(const PlacementId& id, Slot slot) {
    layout_.set_slot(id, std::move(slot));
    changed_.push_back(id);
  }
  void remove_slot(const PlacementId& id) {
    layout_.remove_slot(id);
    changed_.push_back(id);
  }
  // The layout as the batch left it, and the ids of the slots it set or
  // removed; the composer is left without them.
  std::pair<Layout, std::vector<PlacementId>> release() && {
    return {std::move(layout_), std::move(changed_)};
  }
  // The arranged regions, fixed when the composer is made.
  const std::vector<Rect>& regions() const { return layout_.regions(); }

  std::optional<Rect> locus;

  // The first free box of size (w, h) in the offset pattern around `anchor`,
  // `gap` clear of every region and slot; none when all are taken.
  std::optional<Rect> search(const Rect& anchor, double w, double h) const;
  // Clear, within one unit of slack, of every region and slot.
  bool grounded(const Rect& rect) const;
  // Every slot's box, then the regions, sorted by x, y, w, h (stable).
  std::vector<Rect> obstacles() const;
  // Moves `start` toward the related boxes and out of the obstacles; the
  // start itself when no grounded spot is reached.
  Rect settle(const std::vector<Rect>& related, const Rect& start) const;

 private:
  // The obstacles that may meet `area`, in obstacle order, or filed in
  // cells when not `ordered` and there are many.
  Nearby nearby(const Rect& area, bool ordered = true) const;
  // No obstacle of `nearby` overlaps `a` grown by `margin`.
  static bool clear_of_all(const Nearby& nearby, const Rect& a, double margin);
  // Clear, with `margin`, of every obstacle; `near` is looked in first when
  // it holds the whole reach.
  bool clear(const Rect& a, double margin, const Nearby* near) const;

  const CompositionSettings& settings_;
  Layout layout_;
  std::vector<PlacementId> changed_;
  const Offsets& search_offsets_;
};

// The composers of one call, each made the first time its canvas is
// needed, from the layouts kept between calls when there are any. `state`
// and `settings` must outlive it.
class Canvases {
 public:
  Canvases(const reducer::WorkspaceState& state, const CompositionSettings& settings, Layouts* kept = nullptr);
  Composer& get(const ObjectId& canvas);
  const reducer::WorkspaceState& state() const { return state_; }
  const CompositionSettings& settings() const { return settings_; }
  // Once the whole batch is laid out: hands the composers' layouts to the
  // kept layouts, which then start the next call from them.
  void keep() noexcept;

 private:
  const reducer::WorkspaceState& state_;
  const CompositionSettings& settings_;
  Layouts* kept_;
  std::map<ObjectId, Composer> composers_;
};

// ---- templates ----

template <class F>
void Grid::near(const Rect& area, F&& fn) const {
  for (const auto& [id, box] : wide_) fn(box);
  const Span span = span_of(area);
  // An area over more rows than a walk of the cells is worth: every box,
  // each from the first cell it covers.
  constexpr std::int64_t kMostRows = 64;
  if (span.row1 - span.row0 >= kMostRows) {
    for (const auto& [at, box] : cells_) {
      const Span own = span_of(box);
      if (at.first == cell(own.row0, own.column0)) fn(box);
    }
    return;
  }
  for (std::int64_t row = span.row0; row <= span.row1; ++row) {
    const std::int64_t last = cell(row, span.column1);
    for (auto it = cells_.lower_bound(Key{cell(row, span.column0), PlacementId()});
         it != cells_.end() && it->first.first <= last; ++it) {
      // A box over several cells of the area is reported from the first.
      const Span own = span_of(it->second);
      if (it->first.first == cell(std::max(own.row0, span.row0), std::max(own.column0, span.column0))) {
        fn(it->second);
      }
    }
  }
}

template <class F>
void Layout::showing(const ObjectId& object, F&& fn) const {
  for (auto it = showing_.lower_bound({object, PlacementId()}); it != showing_.end() && it->first == object; ++it) {
    if (const Slot* found = slots_.find(it->second)) fn(*found);
  }
}

}  // namespace corvane::host_core::composition
