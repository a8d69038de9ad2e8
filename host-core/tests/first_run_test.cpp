/*
 * Pins down the ops that build the first run's canvas, from card texts and positions to the points
 * of its ink stroke. The scene tests mostly give scene_ops made-up blob refs and read the returned
 * list by position: thirteen objects, five relations, then the stroke. The module tests check
 * module_table against the chart document, then run put_scene, which also writes pictures,
 * document and modules to a blob store. The last test puts canvas_op ahead of the scene and
 * applies everything to a Host. Adding or reordering an op shifts the indexes used across these
 * tests.
 */
#include "corvane/host_core/first_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <set>

#include "corvane/host_core/host.hpp"
#include "corvane/host_core/import_scanner.hpp"
#include "corvane/ink_codec/points_blob.hpp"
#include "corvane/json/json.hpp"
#include "host_fixture.hpp"
#include "host_support.hpp"
#include "memory_blobs.hpp"

namespace corvane::host_core::first_run {
namespace {

using namespace protocol;
using testing::MemoryBlobs;

const ObjectId kCanvas("obj_scene");
const FileContent kRecipe{.path = "/data/Unorganised/recipe.md", .anchor = "Hydration", .hash = "ab", .machine = {}};

// The hash is a readable word and the size is fixed at 1, so these refs describe no real bytes.
// That is enough for scene_ops, which receives refs and no store: the tests only check that a ref
// comes back in the right card.
BlobRef blob(const char* hash, const char* media_type) { return BlobRef{hash, media_type, 1}; }

const Pictures kPictures{blob("loaf", "image/jpeg"), blob("croissant", "image/jpeg"), blob("baguette", "image/jpeg"),
                         blob("bagel", "image/jpeg")};

// Builds an equal value on each call, so a test can pass one chart() to scene_ops and compare the
// result with another.
Chart chart() {
  return Chart{.document = blob("chart", "text/html"),
               .modules = {ModuleRef{"react@19.2.0", "19.2.0", blob("react", "text/javascript")}}};
}

// Returns a reference into op, so op has to outlive the result. std::get throws
// std::bad_variant_access when op holds another kind, which fails the test instead of reading the
// wrong alternative.
const WorkspaceOp::CreateObject& created(const WorkspaceOp& op) { return std::get<WorkspaceOp::CreateObject>(op); }

// The scene as the table of its cards: what each row holds and where it stands.
TEST(FirstRunScene, CardsStandWhereTheTableSays) {
  const auto ops = scene_ops(kCanvas, kRecipe, kPictures, chart());
  // The fixed indexes below depend on this count, hence ASSERT: objects at 0 to 12, relations at
  // 13 to 17, the stroke at 18.
  ASSERT_EQ(ops.size(), 19u);

  // Geometry is x, y, width and height, with its other fields left at their defaults. It is
  // relative to the row's own container, which is why the cards in "ideas" start again at (0, 0).
  struct Row {
    const char* label;
    const char* kind;
    const char* container;  // "scene" (the scene's canvas), "ideas", or "" for no placement
    Geometry geometry;
  };
  const std::vector<Row> rows{
      {"Start here", "text", "scene", {430, 200, 300, 150}},
      {"Today \u00B7 day 7", "text", "scene", {120, 50, 236, 100}},
      {"Feeding log", "component_template", "", {}},
      {"Starter \u00B7 feeding log", "component_instance", "scene", {120, 215, 236, 120}},
      {"Rise \u00B7 7 readings", "miniapp", "scene", {120, 368, 236, 150}},
      {"Next bake", "text", "scene", {460, 24, 240, 104}},
      {"Recipe \u00B7 hydration", "file", "scene", {830, 186, 300, 128}},
      {"Hydration calc", "code", "scene", {838, 348, 300, 120}},
      {"Sunday's bake", "image", "scene", {500, 380, 220, 100}},
      {"Ideas", "canvas", "scene", {740, 16, 280, 140}},
      {"Croissant, 200% hydration", "image", "ideas", {0, 0, 220, 124}},
      {"Baguette, sentient", "image", "ideas", {240, 0, 220, 124}},
      {"Bagel, sealed", "image", "ideas", {0, 144, 220, 124}},
  };
  // Ids differ from one scene_ops call to the next, so the table can't spell this one out. It is
  // read from row 10 up front because rows 11 to 13 are checked against it.
  const ObjectId ideas = created(ops[9]).id;
  std::map<std::string, ObjectId> by_label;
  std::set<PlacementId> placements;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto& op = created(ops[i]);
    by_label.emplace(row.label, op.id);
    EXPECT_EQ(op.label, row.label) << "row " << i + 1;
    EXPECT_EQ(op.content.kind().text(), row.kind) << row.label;
    EXPECT_FALSE(op.fill.has_value()) << row.label;
    // string_view compares characters, where == on two const char* would compare addresses. The
    // component template is the one row without a placement; its instance in the next row is what
    // stands on the canvas.
    if (std::string_view(row.container).empty()) {
      EXPECT_FALSE(op.placement.has_value()) << row.label;
      continue;
    }
    ASSERT_TRUE(op.placement.has_value()) << row.label;
    const auto& placement = *op.placement;
    EXPECT_EQ(placement.container, std::string_view(row.container) == "ideas" ? ideas : kCanvas) << row.label;
    EXPECT_EQ(placement.geometry, row.geometry) << row.label;
    EXPECT_FALSE(placement.transient) << row.label;
    EXPECT_FALSE(placement.force.has_value()) << row.label;
    placements.insert(placement.id);
  }
  // Thirteen rows less the template. A placement id used twice would collapse in the set and lower
  // the count.
  EXPECT_EQ(placements.size(), 12u) << "each card has a placement of its own";

  struct Edge {
    const char* from;
    const char* to;
    Side from_side;
    Side to_side;
  };
  // Sides face each other given the geometry above. "Start here" begins at x 430 and the feeding
  // log ends at 120 + 236 = 356, so that edge leaves west and arrives east. "Sunday's bake" begins
  // at y 380, past 200 + 150 = 350, so south meets north. Moving a card may call for other sides
  // here.
  const std::vector<Edge> edges{
      {"Start here", "Starter \u00B7 feeding log", Side::west, Side::east},
      {"Start here", "Next bake", Side::north, Side::south},
      {"Start here", "Recipe \u00B7 hydration", Side::east, Side::west},
      {"Start here", "Sunday's bake", Side::south, Side::north},
      {"Recipe \u00B7 hydration", "Hydration calc", Side::south, Side::north},
  };
  for (std::size_t i = 0; i < edges.size(); ++i) {
    // Edge i is op 13 + i, while the failure messages count ops from 1, so the first edge is
    // reported as 14.
    const auto& relation = std::get<WorkspaceOp::CreateRelation>(ops[13 + i]);
    EXPECT_EQ(relation.from, by_label.at(edges[i].from)) << "edge " << i + 14;
    EXPECT_EQ(relation.to, by_label.at(edges[i].to)) << "edge " << i + 14;
    EXPECT_EQ(relation.from_side, edges[i].from_side) << "edge " << i + 14;
    EXPECT_EQ(relation.to_side, edges[i].to_side) << "edge " << i + 14;
    EXPECT_EQ(relation.kind, RelationKind::related_to());
    // Each of these fields is optional, and the scene leaves them all unset.
    EXPECT_FALSE(relation.from_project || relation.to_project || relation.run || relation.dash || relation.start ||
                 relation.end || relation.elbow_mid);
  }
  const auto& stroke = std::get<WorkspaceOp::CreateStroke>(ops[18]).stroke;
  EXPECT_EQ(stroke.canvas, kCanvas);
  EXPECT_EQ(stroke.stroke.tool, InkTool::pen);
  EXPECT_EQ(stroke.stroke.color, "--color-ink");
  EXPECT_EQ(stroke.stroke.width, 2.0);
  EXPECT_FALSE(stroke.stroke.pressure_real);
}

TEST(FirstRunScene, ContentsOfTheCards) {
  const auto ops = scene_ops(kCanvas, kRecipe, kPictures, chart());
  // Rows count from 1 here, as in the table of cards, so content(5) is ops[4]. The reference
  // points into ops.
  auto content = [&](std::size_t row) -> const ObjectContent& { return created(ops[row - 1]).content; };
  // Checks that the text is held as a document and not as plain text, then returns a copy. The
  // checks are EXPECT because a failed ASSERT does a bare return, which does not compile in a
  // lambda that returns a value.
  auto markdown_of = [&](std::size_t row) {
    const auto& text = (content(row)).get<TextContent>();
    EXPECT_TRUE(text.doc.has_value());
    EXPECT_FALSE(text.text.has_value());
    EXPECT_FALSE(text.fit);
    EXPECT_EQ(text.form, TextForm::rectangle);
    return text;
  };
  EXPECT_EQ(markdown_of(1), TextContent::markdown("# Welcome \U0001F44B\n\nThis canvas is a sourdough diary: a recipe "
                                                  "on disk, today's notes, an app that logs feedings, and a plan. "
                                                  "Yours can be anything."));
  EXPECT_EQ(markdown_of(2), TextContent::markdown("Fed at 8, doubled by 2. Kitchen at 22\u00B0. Bake tomorrow if it floats."));
  EXPECT_EQ(markdown_of(6), TextContent::markdown("- try 80% hydration\n- a longer bulk\n- score deeper"));

  const auto& feeding = (content(3)).get<ComponentTemplateContent>();
  EXPECT_EQ(feeding.name, "Feeding log");
  ASSERT_EQ(feeding.versions.size(), 1u);
  EXPECT_EQ(feeding.versions[0].source, feeding_log_source());
  // The comparison above would pass for whatever feeding_log_source returns; this one pins how the
  // source really begins.
  EXPECT_TRUE(feeding.versions[0].source.starts_with("import { h } from \"preact\";\n"));
  EXPECT_FALSE(feeding.versions[0].upgrade || feeding.versions[0].props_schema);
  ASSERT_TRUE(feeding.versions[0].example.has_value());
  EXPECT_EQ(feeding.versions[0].example->props, json::Value(json::Object{}));
  EXPECT_EQ(json::write(feeding.versions[0].example->state.at("fed")), "7");

  const auto& starter = (content(4)).get<ComponentInstanceContent>();
  // The instance names its template by the id that row 3 creates in the same list, with no project
  // given.
  EXPECT_EQ(starter.template_, created(ops[2]).id);
  EXPECT_FALSE(starter.template_project.has_value());
  EXPECT_EQ(starter.version, 1u);
  EXPECT_EQ(starter.state.size(), 1u);

  const auto& app = (content(5)).get<MiniAppContent>();
  EXPECT_EQ(app.blob, chart().document);
  EXPECT_EQ(app.version, 1u);
  EXPECT_TRUE(app.history.empty() && app.history_modules.empty());
  EXPECT_EQ(app.modules, chart().modules);
  ASSERT_TRUE(app.state.has_value());
  EXPECT_EQ(json::write(*app.state), json::write(rise_state()));

  EXPECT_EQ((content(7)).get<FileContent>(), kRecipe);
  const auto& code = (content(8)).get<CodeContent>();
  EXPECT_EQ(code.language, "typescript");
  // The trailing comment in the card's text holds for its own formula: 375 / 500 * 100 = 75.
  EXPECT_EQ(code.text, "const hydration = (flour, water) =>\n  Math.round(water / flour * 100);\n\nhydration(500, 375); // 75");

  // Row 10 is missing because it is the Ideas canvas, which stands between the loaf and the three
  // pictures placed on it.
  const std::vector<std::tuple<std::size_t, BlobRef, const char*>> pictures{
      {9, kPictures.loaf, "a round loaf on a board, deeply scored, a little steam"},
      {11, kPictures.croissant, "a croissant sunbathing in its own butter"},
      {12, kPictures.baguette, "a baguette in a beret, arms crossed at the knife"},
      {13, kPictures.bagel, "a bagel whose hole closed, denying everything"},
  };
  for (const auto& [row, picture_blob, alt] : pictures) {
    EXPECT_EQ((content(row)).get<ImageContent>(), (ImageContent{picture_blob, alt})) << "row " << row;
  }
  EXPECT_EQ((content(10)).get<CanvasContent>(), (CanvasContent{.emoji = "\U0001F4A1", .layout = std::nullopt}));

  // Kept in a local because created returns a reference into it.
  const auto op = canvas_op(kCanvas);
  const auto& canvas = created(op);
  EXPECT_EQ(canvas.id, kCanvas);
  EXPECT_EQ(canvas.label, "Welcome");
  EXPECT_EQ(canvas.content.get<CanvasContent>(), (CanvasContent{.emoji = "\U0001F44B", .layout = std::nullopt}));
  ASSERT_TRUE(canvas.placement.has_value());
  // Unlike the cards, the canvas asks for a placement without naming a container or a geometry.
  EXPECT_FALSE(canvas.placement->container || canvas.placement->geometry || canvas.placement->force);
  EXPECT_FALSE(canvas.placement->transient);
}

TEST(FirstRunScene, TheStrokeCirclesTheFeedingLog) {
  const auto ops = scene_ops(kCanvas, kRecipe, kPictures, chart());
  const auto decoded = ink_codec::decode(std::get<WorkspaceOp::CreateStroke>(ops.back()).stroke.stroke.points);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 44u);
  for (int i = 0; i < 44; ++i) {
    // Forty steps make a full turn, starting at -0.4 radians, and r wobbles between 0.97 and 1.03.
    // Point 0 has r = 1 and lies near (385.4, 215.6). The centre's x of 238 is the middle of the
    // feeding log card: 120 + 236 / 2.
    const double t = 2 * std::numbers::pi * i / 40 - 0.4;
    const double r = 1 + 0.03 * std::sin(1.7 * i);
    const auto& point = (*decoded)[static_cast<std::size_t>(i)];
    // Decoded coordinates may differ from the formula by 1/64, whereas pressure has to match to
    // within floating-point rounding.
    EXPECT_NEAR(point.x, 238 + 160 * r * std::cos(t), 1.0 / 64) << "point " << i;
    EXPECT_NEAR(point.y, 251 + 91 * r * std::sin(t), 1.0 / 64) << "point " << i;
    EXPECT_DOUBLE_EQ(point.pressure, 128.0 / 255.0) << "point " << i;
  }
  // Points 40 to 43 pass the start again.
  EXPECT_NEAR((*decoded)[40].x, (*decoded)[0].x, 160 * 0.07);
}

TEST(FirstRunScene, RiseStateIsSevenReadingsDayBeforeRise) {
  EXPECT_EQ(json::write(rise_state()),
            R"({"readings":[{"day":1,"rise":20},{"day":2,"rise":35},{"day":3,"rise":30},{"day":4,"rise":55},)"
            R"({"day":5,"rise":70},{"day":6,"rise":85},{"day":7,"rise":100}]})");
}

TEST(FirstRunScene, TwoScenesShareOnlyTheCanvas) {
  // Collects the ids that the ops create. A placement's container is left out on purpose, since it
  // names an object and creates none.
  auto ids = [](const std::vector<WorkspaceOp>& ops) {
    std::set<std::string> seen;
    for (const auto& op : ops) {
      if (const auto* object = std::get_if<WorkspaceOp::CreateObject>(&op)) {
        seen.insert(object->id.text());
        if (object->placement) seen.insert(object->placement->id.text());
      } else if (const auto* relation = std::get_if<WorkspaceOp::CreateRelation>(&op)) {
        seen.insert(relation->id.text());
      } else {
        seen.insert(std::get<WorkspaceOp::CreateStroke>(op).stroke.id.text());
      }
    }
    return seen;
  };
  const auto first = ids(scene_ops(kCanvas, kRecipe, kPictures, chart()));
  const auto second = ids(scene_ops(kCanvas, kRecipe, kPictures, chart()));
  // An id repeated anywhere within one scene, even between an object and a relation, would bring
  // this below 31.
  EXPECT_EQ(first.size(), 31u) << "13 objects, 12 placements, 5 relations and a stroke";
  std::vector<std::string> shared;
  // set_intersection needs both ranges sorted, which std::set guarantees.
  std::ranges::set_intersection(first, second, std::back_inserter(shared));
  EXPECT_TRUE(shared.empty());
  // The scene refers to its canvas without creating it; that is left to canvas_op.
  EXPECT_FALSE(first.contains(kCanvas.text()));
}

// The module table is the closed import graph of the chart document.
TEST(FirstRunModules, TheTableIsTheChartsClosedImportGraph) {
  const auto table = module_table();
  ASSERT_GE(table.size(), 3u);
  const std::vector<std::string> entries{"react@19.2.0", "react-dom@19.2.0/client", "recharts@3.10.1"};
  EXPECT_EQ(modules::bare_specifiers(chart_document()), entries);
  EXPECT_EQ(table[0].path, "react@19.2.0");
  EXPECT_EQ(table[1].path, "react@19.2.0/es2020/react.mjs");
  EXPECT_EQ(table.back().path, "recharts@3.10.1/es2020/recharts.mjs");

  // These are views of the rows' paths, so table has to stay alive as long as the set is used.
  std::set<std::string_view> paths;
  std::set<std::string> imported;
  for (const auto& row : table) {
    EXPECT_TRUE(paths.insert(row.path).second) << row.path << " stands twice";
    EXPECT_FALSE(row.version.empty()) << row.path;
    EXPECT_FALSE(row.source.empty()) << row.path;
    for (const auto& request : modules::requests(row.source)) imported.insert(request.spec);
  }
  // Closed means that whatever a row's source imports is itself a row. A new module whose
  // dependency was not added fails here by name.
  for (const auto& spec : imported) EXPECT_TRUE(paths.contains(spec)) << spec << " names no row";
  // Roots are rows that no row imports. They should be just the document's three entries, so a
  // left-over row that nothing imports shows up as a fourth. The set yields them in byte order,
  // where '-' precedes '@' and react-dom comes before react.
  std::vector<std::string_view> roots;
  for (const auto& path : paths) {
    if (!imported.contains(std::string(path))) roots.push_back(path);
  }
  EXPECT_EQ(roots, (std::vector<std::string_view>{"react-dom@19.2.0/client", "react@19.2.0", "recharts@3.10.1"}));
}

TEST(FirstRunModules, PutSceneStoresEveryBlobAndLocksEveryRow) {
  MemoryBlobs blobs;
  const auto ops = put_scene(blobs, kCanvas, kRecipe);
  ASSERT_TRUE(ops) << ops.error().message;
  ASSERT_EQ(ops->size(), 19u);

  // Indexes count from 0 here: 8 is the loaf, 10 to 12 are the pictures on the Ideas canvas and 4
  // is the chart's app.
  const auto& loaf = (created((*ops)[8]).content).get<ImageContent>().blob;
  EXPECT_EQ(loaf, (BlobRef{core::hash_of(loaf_jpeg()), "image/jpeg", loaf_jpeg().size()}));
  EXPECT_EQ(blobs.bytes.at(loaf.hash), loaf_jpeg());
  for (std::size_t row : {10u, 11u, 12u}) {
    const auto& picture_blob = (created((*ops)[row]).content).get<ImageContent>().blob;
    EXPECT_EQ(picture_blob.media_type, "image/jpeg");
    EXPECT_TRUE(blobs.bytes.contains(picture_blob.hash));
  }

  const auto& app = (created((*ops)[4]).content).get<MiniAppContent>();
  EXPECT_EQ(app.blob, (BlobRef{core::hash_of(chart_document()), "text/html", chart_document().size()}));
  const auto table = module_table();
  // Locks are compared with rows by index, so their order must match the table's as well as their
  // number.
  ASSERT_EQ(app.modules.size(), table.size());
  std::map<std::string, std::string> blob_of;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& lock = app.modules[i];
    EXPECT_EQ(lock.specifier, table[i].path);
    EXPECT_EQ(lock.version, table[i].version);
    EXPECT_EQ(lock.blob.media_type, "text/javascript");
    EXPECT_EQ(blobs.of(lock), table[i].source);
    blob_of[lock.specifier] = lock.blob.hash;
  }
  // Blobs are named by the hash of their bytes, so two specifiers with identical source end up
  // with one hash and one stored blob.
  EXPECT_EQ(blob_of.at("immer@^11.0.0?target=es2020"), blob_of.at("immer@^11.1.8?target=es2020"))
      << "the two entry rows of immer are one module";
  EXPECT_TRUE(modules::unresolved(chart_document(), app.modules).empty());
  // Counts distinct hashes instead of rows: the two immer rows share a blob, so the table's size
  // would be too large for the total below.
  std::set<std::string> module_blobs;
  for (const auto& [specifier, hash] : blob_of) module_blobs.insert(hash);
  EXPECT_EQ(blobs.bytes.size(), 4 + 1 + module_blobs.size()) << "four pictures, the document and the modules";
}

TEST(FirstRunModules, AFailedWriteEndsPutScene) {
  MemoryBlobs blobs;
  // With the store refusing writes, put_scene has to return an error that carries a message, and
  // no list of ops.
  blobs.refuse = true;
  const auto ops = put_scene(blobs, kCanvas, kRecipe);
  ASSERT_FALSE(ops);
  EXPECT_EQ(ops.error().message, "No space left on device");
}

// The first run's batch: the "Welcome" canvas and its scene, applied at once to
// a host that had no project until its first was adopted.
TEST(FirstRunScene, TheBatchAppliesToAnEmptyHost) {
  // Declared first so that it is destroyed last: the host's store and the blobs both use paths
  // under it.
  testing::ScratchDir dir;
  Host host({}, SessionLedger{}, LogId("log_first"), std::make_shared<testing::StillMachine>());
  ASSERT_TRUE(host.stores().empty());
  Effects adopted;
  ASSERT_TRUE(host.adopt_project(testing::open_store(dir.path(), "prj_unorganised"), Actor::system(), "Unorganised",
                                 (dir.path() / "Unorganised").string(), std::nullopt, adopted));

  core::DirectoryBlobs blobs(dir.path() / "blobs");
  const auto canvas = ObjectId::mint();
  // The cards name this canvas as their container, so the op that creates it goes ahead of them,
  // with the same minted id passed to put_scene.
  std::vector<WorkspaceOp> ops{canvas_op(canvas)};
  auto scene = put_scene(blobs, canvas, kRecipe);
  ASSERT_TRUE(scene) << scene.error().message;
  // Copies the ops, leaving scene intact as the expectation for the loop below.
  ops.insert(ops.end(), scene->begin(), scene->end());

  Effects effects;
  const auto outcome = host.apply_ops(ProjectId("prj_unorganised"), Actor::system(), ops, std::nullopt, effects);
  ASSERT_TRUE(outcome) << outcome.error().message();

  const auto& state = (*host.store(ProjectId("prj_unorganised")))->state();
  ASSERT_NE(state.object(canvas), nullptr);
  EXPECT_EQ(state.object(canvas)->label, "Welcome");
  for (const auto& op : *scene) {
    if (const auto* object = std::get_if<WorkspaceOp::CreateObject>(&op)) {
      ASSERT_NE(state.object(object->id), nullptr) << object->label;
      // Skips the component template, which exists as an object but stands nowhere.
      if (!object->placement) continue;
      const auto* placement = state.placements.get(object->placement->id);
      ASSERT_NE(placement, nullptr) << object->label;
      EXPECT_EQ(placement->container, object->placement->container) << object->label;
      // The host may not shift a card to make room: the applied geometry must equal the one
      // requested.
      EXPECT_EQ(placement->geometry, object->placement->geometry) << object->label << " kept its place";
    } else if (const auto* relation = std::get_if<WorkspaceOp::CreateRelation>(&op)) {
      EXPECT_NE(state.relation(relation->id), nullptr);
    } else {
      EXPECT_TRUE(state.is_ink(std::get<WorkspaceOp::CreateStroke>(op).stroke.id));
    }
  }
  EXPECT_TRUE(blobs.path_for(core::hash_of(loaf_jpeg())).has_value());
  EXPECT_TRUE(std::filesystem::exists(*blobs.path_for(core::hash_of(loaf_jpeg()))));
}

}  // namespace
}  // namespace corvane::host_core::first_run
