/*
 * Builds the operations that furnish a canvas with a demonstration scene, without applying them.
 * Stored content comes first: put_scene writes the embedded pictures, chart document and module
 * sources to the blob store, then passes the references it gets back to scene_ops, which touches
 * no storage and can only fill in references it is given. The operations are ordered so that an
 * object is created before a later one names it. Neither function creates the canvas itself;
 * canvas_op makes that operation separately, and the scene refers to it only by id.
 */
#include "corvane/host_core/first_run.hpp"

#include <cmath>
#include <cstddef>
#include <map>
#include <numbers>
#include <utility>

#include "corvane/ink_codec/points_blob.hpp"

namespace corvane::host_core::first_run {
namespace {

using namespace protocol;

// Bytes placed in the program by the assembler (first_run_data.s,
// first_run_modules.s): {start, size} pairs.
struct Embedded {
  // The assembler writes these pairs directly, so the order and width of the two fields are a
  // contract with it. Read the bytes through view(), which goes by size and copies nothing.
  const char* data;
  std::size_t size;
  std::string_view view() const { return {data, size}; }
};

// The accessors further down pick entries by position, so a reordering in the assembler would swap
// contents without any compile error.
extern "C" const Embedded corvane_first_run_files[6];       // loaf, croissant, baguette, bagel, chart, feeding log
// Declared without a bound, so an index cannot be checked here; the source numbers in module_rows
// must stay within what the assembler laid down.
extern "C" const Embedded corvane_first_run_module_sources[];  // by source number

struct ModuleRow {
  std::string_view path;
  std::string_view version;
  std::size_t source;
};

#include "first_run_modules.inc"

// Joins each row to its bytes by source number. The entries are built from views into static data,
// so no module text is copied while joining.
std::vector<PrefetchedModule> make_table() {
  std::vector<PrefetchedModule> table;
  table.reserve(std::size(module_rows));
  for (const auto& row : module_rows) {
    table.push_back({row.path, row.version, corvane_first_run_module_sources[row.source].view()});
  }
  return table;
}

Geometry at(double x, double y, double width, double height) {
  return Geometry{.x = x, .y = y, .width = width, .height = height, .z = 0, .rotation = 0};
}

ObjectContent markdown(std::string_view text) { return TextContent::markdown(text); }

ObjectContent canvas_content(std::string emoji) { return CanvasContent{.emoji = std::move(emoji), .layout = std::nullopt}; }

// Both the template's example and the placed instance take their state from here, which keeps the
// two alike.
std::map<std::string, json::Value> fed_state(int days) { return {{"fed", days}}; }

}  // namespace

// Built on the first call and left unchanged afterwards, so the returned span stays valid for the
// rest of the program.
std::span<const PrefetchedModule> module_table() {
  static const std::vector<PrefetchedModule> table = make_table();
  return table;
}

std::string_view loaf_jpeg() { return corvane_first_run_files[0].view(); }
std::string_view croissant_jpeg() { return corvane_first_run_files[1].view(); }
std::string_view baguette_jpeg() { return corvane_first_run_files[2].view(); }
std::string_view bagel_jpeg() { return corvane_first_run_files[3].view(); }
std::string_view chart_document() { return corvane_first_run_files[4].view(); }
std::string_view feeding_log_source() { return corvane_first_run_files[5].view(); }

// Uses the same card helper as the scene, but with neither a container nor a geometry, since this
// canvas is not placed inside another one.
WorkspaceOp canvas_op(const ObjectId& canvas) {
  return card(canvas, "Welcome", canvas_content("\U0001F44B"), std::nullopt, std::nullopt);
}

// Stops at the first blob that cannot be stored and returns that error with no operations. Blobs
// stored before the failure are not removed here.
std::expected<std::vector<WorkspaceOp>, core::IoError> put_scene(core::BlobStore& blobs, const ObjectId& canvas,
                                                                 const FileContent& recipe) {
  auto put = [&](std::string_view bytes, const char* media_type) { return blobs.put(bytes, media_type); };
  Pictures pictures;
  // Each pair carries the address of the field to fill, so the loop writes into pictures although
  // the pairs themselves are copies.
  for (auto [bytes, slot] : {std::pair{loaf_jpeg(), &pictures.loaf}, std::pair{croissant_jpeg(), &pictures.croissant},
                             std::pair{baguette_jpeg(), &pictures.baguette}, std::pair{bagel_jpeg(), &pictures.bagel}}) {
    auto stored = put(bytes, "image/jpeg");
    if (!stored) return std::unexpected(std::move(stored.error()));
    *slot = std::move(*stored);
  }
  auto document = put(chart_document(), "text/html");
  if (!document) return std::unexpected(std::move(document.error()));
  Chart chart{.document = std::move(*document), .modules = {}};
  const auto table = module_table();
  chart.modules.reserve(table.size());
  for (const auto& row : table) {
    auto stored = put(row.source, "text/javascript");
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Path and version are copied into owned strings because the table holds only views. The
    // references keep the table's order.
    chart.modules.push_back(ModuleRef{std::string(row.path), std::string(row.version), std::move(*stored)});
  }
  return scene_ops(canvas, recipe, pictures, chart);
}

std::vector<WorkspaceOp> scene_ops(const ObjectId& canvas, const FileContent& recipe, const Pictures& pictures,
                                   const Chart& chart) {
  // The ids are minted before any operation is built so that cards, the template instance and the
  // edges can name one another. Each call mints new ones, so two calls describe two separate
  // scenes.
  const auto start = ObjectId::mint();
  const auto today = ObjectId::mint();
  const auto feeding_template = ObjectId::mint();
  const auto starter = ObjectId::mint();
  const auto rise = ObjectId::mint();
  const auto next_bake = ObjectId::mint();
  const auto recipe_card = ObjectId::mint();
  const auto calc = ObjectId::mint();
  const auto sunday = ObjectId::mint();
  const auto ideas = ObjectId::mint();

  std::vector<WorkspaceOp> ops;
  // Nineteen is the full scene: ten named objects, three pictures inside Ideas, five edges and one
  // stroke. Adjust it when adding an operation; being wrong costs only a reallocation.
  ops.reserve(19);
  ops.push_back(card(start, "Start here",
                     markdown("# Welcome \U0001F44B\n\nThis canvas is a sourdough diary: a recipe on disk, today's notes, "
                              "an app that logs feedings, and a plan. Yours can be anything."),
                     canvas, at(430, 200, 300, 150)));
  ops.push_back(card(today, "Today \u00B7 day 7",
                     markdown("Fed at 8, doubled by 2. Kitchen at 22\u00B0. Bake tomorrow if it floats."), canvas,
                     at(120, 50, 236, 100)));
  // The template gets no placement, so it does not appear as a card of its own. It has to come
  // before the starter card, whose content refers to it by id.
  ops.push_back(WorkspaceOp::CreateObject{
      .id = feeding_template,
      .label = "Feeding log",
      .content = ComponentTemplateContent{
          .name = "Feeding log",
          .versions = {ComponentTemplateVersion{
              .source = std::string(feeding_log_source()),
              .upgrade = std::nullopt,
              .props_schema = std::nullopt,
              .example = ComponentExample{.props = json::Object{}, .state = fed_state(7)},
          }},
      },
      .fill = std::nullopt,
      .placement = std::nullopt,
  });
  // Version 1 goes with the single version listed in the template above.
  ops.push_back(card(starter, "Starter \u00B7 feeding log",
                     ComponentInstanceContent{.template_ = feeding_template,
                                              .template_project = std::nullopt,
                                              .version = 1,
                                              .props = json::Object{},
                                              .state = fed_state(7)},
                     canvas, at(120, 215, 236, 120)));
  // The document and modules are copied because chart is borrowed from the caller.
  ops.push_back(card(rise, "Rise \u00B7 7 readings",
                     MiniAppContent{.blob = chart.document,
                                    .version = 1,
                                    .history = {},
                                    .modules = chart.modules,
                                    .history_modules = {},
                                    .state = rise_state()},
                     canvas, at(120, 368, 236, 150)));
  ops.push_back(card(next_bake, "Next bake", markdown("- try 80% hydration\n- a longer bulk\n- score deeper"), canvas,
                     at(460, 24, 240, 104)));
  ops.push_back(card(recipe_card, "Recipe \u00B7 hydration", recipe, canvas, at(830, 186, 300, 128)));
  ops.push_back(card(calc, "Hydration calc",
                     CodeContent{.text = "const hydration = (flour, water) =>\n  Math.round(water / flour * 100);\n\n"
                                         "hydration(500, 375); // 75",
                                 .language = "typescript"},
                     canvas, at(838, 348, 300, 120)));
  ops.push_back(card(sunday, "Sunday's bake",
                     picture(pictures.loaf, "a round loaf on a board, deeply scored, a little steam"), canvas,
                     at(500, 380, 220, 100)));
  ops.push_back(card(ideas, "Ideas", canvas_content("\U0001F4A1"), canvas, at(740, 16, 280, 140)));
  // These three sit inside the Ideas canvas, so their coordinates start again at 0, 0. A 220 wide
  // picture followed by one at x 240 leaves a gap of 20, as does a 124 high one followed by y 144.
  // Their ids are minted in place because nothing later refers to them.
  ops.push_back(card(ObjectId::mint(), "Croissant, 200% hydration",
                     picture(pictures.croissant, "a croissant sunbathing in its own butter"), ideas, at(0, 0, 220, 124)));
  ops.push_back(card(ObjectId::mint(), "Baguette, sentient",
                     picture(pictures.baguette, "a baguette in a beret, arms crossed at the knife"), ideas,
                     at(240, 0, 220, 124)));
  ops.push_back(card(ObjectId::mint(), "Bagel, sealed",
                     picture(pictures.bagel, "a bagel whose hole closed, denying everything"), ideas,
                     at(0, 144, 220, 124)));
  // Edges follow the cards so that both ends exist by then. The sides match the layout: the
  // starter card ends at x 356 (120 + 236) and Start here begins at 430, so the line leaves by the
  // west side and arrives at the east. Moving a card may call for other sides.
  ops.push_back(edge(start, starter, Side::west, Side::east));
  ops.push_back(edge(start, next_bake, Side::north, Side::south));
  ops.push_back(edge(start, recipe_card, Side::east, Side::west));
  ops.push_back(edge(start, sunday, Side::south, Side::north));
  ops.push_back(edge(recipe_card, calc, Side::south, Side::north));

  const auto points = stroke_points();
  // The stroke is decoration: if its points cannot be encoded it is left out, and the other
  // eighteen operations are still returned.
  if (auto encoded = ink_codec::encode(points)) {
    ops.push_back(WorkspaceOp::CreateStroke{StrokeRecord{
        .id = ObjectId::mint(),
        .canvas = canvas,
        .stroke = InkContent{.tool = InkTool::pen,
                             .color = "--color-ink",
                             .width = 2.0,
                             .pressure_real = false,
                             .points = std::move(*encoded)},
    }});
  }
  return ops;
}

// Mints a fresh placement for every call, while the object id comes from the caller so that other
// operations can refer to it. An empty container or geometry is passed on as empty.
WorkspaceOp card(ObjectId id, std::string label, ObjectContent content, std::optional<ObjectId> container,
                 std::optional<Geometry> geometry) {
  return WorkspaceOp::CreateObject{
      .id = std::move(id),
      .label = std::move(label),
      .content = std::move(content),
      .fill = std::nullopt,
      .placement = PlacementRequest{.id = PlacementId::mint(),
                                    .container = std::move(container),
                                    .geometry = std::move(geometry),
                                    .transient = false,
                                    .force = std::nullopt},
  };
}

WorkspaceOp edge(const ObjectId& from, const ObjectId& to, Side from_side, Side to_side) {
  return WorkspaceOp::CreateRelation{
      .id = ObjectId::mint(),
      .from = from,
      .from_project = std::nullopt,
      .to = to,
      .to_project = std::nullopt,
      .kind = RelationKind::related_to(),
      .from_side = from_side,
      .to_side = to_side,
  };
}

ImageContent picture(const BlobRef& blob, std::string alt) { return ImageContent{.blob = blob, .alt = std::move(alt)}; }

// Days count from 1 while the array counts from 0, so the first reading becomes day 1. The length
// follows rise_readings, but the card's label states 7 in plain text and must be kept in step by
// hand.
json::Value rise_state() {
  json::Array readings;
  readings.reserve(rise_readings.size());
  for (std::size_t i = 0; i < rise_readings.size(); ++i) {
    readings.emplace_back(json::Object{{"day", static_cast<int>(i + 1)}, {"rise", rise_readings[i]}});
  }
  return json::Object{{"readings", std::move(readings)}};
}

std::vector<ink_codec::InkPoint> stroke_points() {
  // An ellipse around the feeding-log card, a little wobbly, that passes its
  // starting angle by three steps.
  std::vector<ink_codec::InkPoint> points;
  points.reserve(44);
  for (int i = 0; i < 44; ++i) {
    // Forty steps make a full turn, 9 degrees each, starting at -0.4 radians. Point 40 is back at
    // the starting angle and point 43, the last, lies three steps beyond it.
    const double t = 2 * std::numbers::pi * i / 40 - 0.4;
    // The radius varies between 0.97 and 1.03. At point 0 it is exactly 1, at point 40 about
    // 0.973, so the overlapping end does not retrace the start.
    const double r = 1 + 0.03 * std::sin(1.7 * i);
    // The centre's x, 238, is the middle of the starter card: 120 + 236 / 2. Point 0 lands near
    // (385.4, 215.6). These numbers do not follow the card, so moving it means changing them too.
    points.push_back({.x = 238 + 160 * r * std::cos(t), .y = 251 + 91 * r * std::sin(t), .pressure = 128.0 / 255.0});
  }
  return points;
}

}  // namespace corvane::host_core::first_run
