// The first-run scene: the "Welcome" canvas of a host's first
// project and what it shows, a sourdough diary of text cards, a component
// template with an instance, a chart mini app, a file card, a code card,
// pictures, a nested "Ideas" canvas, relations and one ink stroke.
//
// Every position, size, label and text is fixed here; only identifiers are
// minted, fresh on each call (the "Welcome" canvas's own id is the caller's).
// The pictures, the chart document and the ES modules it imports are static
// data of the program. Everything but `put_scene` is pure and safe on any
// thread; `put_scene` writes blobs and blocks while it does, so the hub runs
// it on the blocking pool.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/blobs.hpp"
#include "corvane/core/error.hpp"
#include "corvane/ink_codec/ink_point.hpp"
#include "corvane/json/value.hpp"
#include "corvane/protocol/content.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/op.hpp"

namespace corvane::host_core::first_run {

// The scene's four picture blobs.
struct Pictures {
  protocol::BlobRef loaf;
  protocol::BlobRef croissant;
  protocol::BlobRef baguette;
  protocol::BlobRef bagel;
};

// The chart mini app's document and its module locks, in table order.
struct Chart {
  protocol::BlobRef document;
  std::vector<protocol::ModuleRef> modules;
};

// One row of the module table: the text by which the chart document or
// another row imports the module (its lock key), the package version, and
// the module's source, whose every import names another row's path.
struct PrefetchedModule {
  std::string_view path;
  std::string_view version;
  std::string_view source;
};

// --- the static data --------------------------------------------------------

// The module table: the closed import graph of the chart document, beginning
// with the document's three imports, in the order a completion locks them.
std::span<const PrefetchedModule> module_table();

// JPEG bytes. The loaf is also the sample file "sunday-loaf.jpg".
std::string_view loaf_jpeg();
std::string_view croissant_jpeg();
std::string_view baguette_jpeg();
std::string_view bagel_jpeg();

// The chart mini app, a whole HTML page.
std::string_view chart_document();

// The feeding-log component's source (TSX).
std::string_view feeding_log_source();

// The rise readings of days 1 to 7.
inline constexpr std::array<int, 7> rise_readings{20, 35, 30, 55, 70, 85, 100};

// --- the scene --------------------------------------------------------------

// Creates the "Welcome" canvas (emoji U+1F44B) with id `canvas` at the
// project's top level, without a position.
protocol::WorkspaceOp canvas_op(const protocol::ObjectId& canvas);

// Stores the pictures, the chart document and every module of the table in
// `blobs`, one after another, and answers the scene's operations on the
// "Welcome" canvas `canvas`, with `recipe` as the file card's content. The
// first write that fails ends it with that error; blobs written before stay.
std::expected<std::vector<protocol::WorkspaceOp>, core::IoError> put_scene(core::BlobStore& blobs,
                                                                         const protocol::ObjectId& canvas,
                                                                         const protocol::FileContent& recipe);

// The scene's 19 operations (18 when the ink codec refuses the stroke).
std::vector<protocol::WorkspaceOp> scene_ops(const protocol::ObjectId& canvas, const protocol::FileContent& recipe,
                                             const Pictures& pictures, const Chart& chart);

// A `create_object` placed in `container` at `geometry`, with a fresh
// placement id.
protocol::WorkspaceOp card(protocol::ObjectId id, std::string label, protocol::ObjectContent content,
                           std::optional<protocol::ObjectId> container, std::optional<protocol::Geometry> geometry);

// A "related-to" relation with a fresh id between two sides.
protocol::WorkspaceOp edge(const protocol::ObjectId& from, const protocol::ObjectId& to, protocol::Side from_side,
                           protocol::Side to_side);

protocol::ImageContent picture(const protocol::BlobRef& blob, std::string alt);

// {"readings": [{"day": 1, "rise": 20}, ...]}, the chart's first state.
json::Value rise_state();

// The points of the ink stroke around the feeding-log card.
std::vector<ink_codec::InkPoint> stroke_points();

}  // namespace corvane::host_core::first_run
