// The working parts of `composition::resolve`: boxes, the per-canvas
// composer with its search and settling, and the set of composers of one
// call. Internal to composition; public so that its tests and benchmarks
// can reach each step. Values live for one call on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/host_core/composition.hpp"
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

// Every (dx, dy) with both in [-radius, radius], ring by ring outward,
// nearest first within a ring, then smaller dx, then smaller dy.
std::vector<std::pair<std::int32_t, std::int32_t>> offsets(std::int32_t radius);

// One placement on a canvas as composition sees it.
struct Slot {
  ObjectId object;
  Rect rect;
  bool arranged = false;  // pinned or locked: the person's own arrangement
  friend bool operator==(const Slot&, const Slot&) = default;
};

// The slots of a canvas, each id once, in the order they were recorded.
// Only the related slots and the arranged ones are ever walked in
// placement-id order, and those few are sorted where they are walked.
using Slots = std::vector<std::pair<PlacementId, Slot>>;
using RelationPair = std::pair<ObjectId, ObjectId>;  // (from, to)

// One canvas during one call: what stands on it, what relates to what, the
// most recent spot used and the arranged regions. `settings` must outlive
// the composer.
class Composer {
 public:
  // Reads the canvas's placements with geometry, the state's relations,
  // the locus and the arranged regions from the state before the batch.
  Composer(const reducer::WorkspaceState& state, const ObjectId& canvas, const CompositionSettings& settings);

  const CompositionSettings& settings() const { return settings_; }
  const Slots& slots() const { return slots_; }
  // The slot under `id`, or null; valid until the slots change.
  const Slot* slot(const PlacementId& id) const;
  // Records the slot under `id`, replacing one recorded there.
  void set_slot(const PlacementId& id, Slot slot);
  void remove_slot(const PlacementId& id);

  // The arranged regions, fixed when the composer is built.
  const std::vector<Rect>& regions() const { return regions_; }

  std::vector<RelationPair> relations;
  std::optional<Rect> locus;
  std::vector<std::pair<std::int32_t, std::int32_t>> search_offsets;

  // The clusters of two or more arranged slots, each slot within `reach`
  // of another of its cluster.
  static std::vector<Rect> arranged_regions(const Slots& slots, double reach);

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
  // The obstacles in their sorted order, and the largest right edge among
  // the first k + 1 of them at k.
  struct Sorted {
    std::vector<Rect> rects;
    std::vector<double> right_max;
  };
  // Kept in order as slots come and go.
  void add_obstacle(const Rect& rect);
  void drop_obstacle(const Rect& rect);
  // Every running right edge from `from` on.
  void fill_right_max(std::size_t from);
  // From `from` on, up to the first that the change at `from` leaves as it was.
  void mend_right_max(std::size_t from);
  // No obstacle overlaps `a` grown by `margin`.
  bool clear_of_all(const Rect& a, double margin) const;

  // Where each placement id stands in `slots_`, so that a batch placing many
  // cards on a full canvas does not walk every slot for each.
  Slots::iterator find_slot(const PlacementId& id);
  void index_slots(std::size_t from);

  const CompositionSettings& settings_;
  Slots slots_;
  std::unordered_map<PlacementId, std::size_t> slot_at_;
  std::vector<Rect> regions_;
  Sorted sorted_;
};

// The composers of one call, each built the first time its canvas is
// needed. `state` and `settings` must outlive it.
class Canvases {
 public:
  Canvases(const reducer::WorkspaceState& state, const CompositionSettings& settings,
           std::vector<RelationPair> batch_relations);
  Composer& get(const ObjectId& canvas);
  const reducer::WorkspaceState& state() const { return state_; }
  const CompositionSettings& settings() const { return settings_; }

 private:
  const reducer::WorkspaceState& state_;
  const CompositionSettings& settings_;
  std::vector<RelationPair> batch_relations_;
  std::map<ObjectId, Composer> composers_;
};

}  // namespace corvane::host_core::composition
