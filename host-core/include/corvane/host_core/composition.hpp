// Composition: gives a position to the objects a batch creates on a canvas
// without one, beside what they relate to and clear of what already stands
// there, and frames a new question's alternatives beside it. A pure,
// synchronous function of the project's state before the batch; it never
// refuses and never fails. Safe to call from any thread on a state that no
// one changes meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "corvane/protocol/op.hpp"
#include "corvane/reducer/state.hpp"

namespace corvane::host_core::composition {

// The constants of composition. The host always passes the defaults.
struct CompositionSettings {
  double origin_x = 0;             // corner of a new placement without an anchor
  double origin_y = 0;
  double frame_max_w = 960;        // largest frame
  double frame_max_h = 640;
  double frame_fit_w = 320;        // box, padding included, an alternative is scaled to fit
  double frame_fit_h = 240;
  double gap = 28;                 // clearance kept between placements
  std::uint64_t locus_depth = 8;   // recent placements asked for the locus
  double region_reach = 160;       // distance within which arranged placements cluster
  double frame_padding = 8;        // on each side of a frame's content
  double frame_min_scale = 0.45;   // smallest scale of a frame's content, at most 1
  std::uint64_t settle_rounds = 64;
  double pull = 0.2;               // share of the way to the related centres moved per round
  std::uint64_t grounding_tries = 16;
  double margin_share = 0.2;       // share of the smaller sizes added to an obstacle's margin
  double related_clearance = 80;   // extra margin kept from a related placement
  std::int32_t offset_radius = 24; // search offsets run from -radius to radius on each axis
};

// The size of a new placement that arrives without a geometry.
inline constexpr double kNewWidth = 260;
inline constexpr double kNewHeight = 120;

class Layout;

// What composition keeps of one project's canvases from one call to the
// next, so that a canvas is read whole only the first time it is needed:
// the layouts of the `canvases` canvases used most recently, beside the
// project's placements and pins they were brought to. Each call brings them
// up to the state it is given through what changed between the two (the
// placements' trees share what did not), so the result is the same as from
// canvases read afresh. One thread at a time.
class Layouts {
 public:
  explicit Layouts(std::size_t canvases = 8);
  ~Layouts();
  Layouts(Layouts&&) noexcept;
  Layouts& operator=(Layouts&&) noexcept;

 private:
  friend class Canvases;
  struct Memory;
  // The canvas's layout in `state`, with every kept layout brought to
  // `state` for the next call. What was kept before is replaced only once
  // all of it is whole.
  Layout take(const reducer::WorkspaceState& state, const protocol::ObjectId& canvas, double reach);
  // The canvas's layout as a batch left it, with the ids of the slots the
  // batch set or removed: the next call reads those again from its state,
  // beside what changed, so the layout is right whether or not the batch
  // was applied. Nothing when the canvas is no longer kept.
  void keep(const protocol::ObjectId& canvas, Layout layout, std::vector<protocol::PlacementId> changed) noexcept;

  std::unique_ptr<Memory> memory_;
  std::size_t canvases_;
};

// A copy of `ops` in which every placement request on a canvas that lacks a
// geometry has one, with the operations that frame a new question's
// alternatives inserted immediately before that question's `create_object`.
// `state` is the project before the batch. Only the frames' identifiers are
// random; everything else follows from the arguments.
std::vector<protocol::WorkspaceOp> resolve(const reducer::WorkspaceState& state,
                                           const std::vector<protocol::WorkspaceOp>& ops,
                                           const CompositionSettings& settings = {});
// The same, with the layouts kept from earlier calls on the same project's
// states (whatever changed between them), which this call brings up to date.
std::vector<protocol::WorkspaceOp> resolve(const reducer::WorkspaceState& state,
                                           const std::vector<protocol::WorkspaceOp>& ops, Layouts& kept,
                                           const CompositionSettings& settings = {});

}  // namespace corvane::host_core::composition
