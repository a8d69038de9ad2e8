/*
 * Checks where resolve puts objects created without a geometry on a canvas, and how it frames the
 * candidates of a question. A test builds a Scene, hands its state and a batch of operations to
 * resolve, and compares the returned operations with worked positions; arranged_regions and
 * offsets are called directly. The card added last with recent set is the locus, so both the order
 * of the card calls and that flag steer the expected result. With force false the expected
 * position is the bare spot of the search, while with force unset it is the position after
 * settling.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "composition_scene.hpp"
#include "corvane/host_core/composer.hpp"
#include "corvane/host_core/composition.hpp"

namespace corvane::host_core::composition {
namespace {

using namespace testing;

// Resolves the whole batch, because operations before or after the object's own may change its
// position, then reads back only that object. An object that is absent from the result, or has no
// geometry there, reads as "none".
std::string placed_after(const Scene& scene, const std::vector<WorkspaceOp>& ops, const std::string& object) {
  return text_of(placed(resolve(scene.state, ops), object));
}

// A 260x120 card at (0, 0) as the locus and blockers on the first `taken`
// search spots around it, so the next free spot is offset number taken + 1.
Scene anchored_with_blockers(const std::vector<Geometry>& taken) {
  Scene scene;
  int n = 0;
  for (const Geometry& at : taken) {
    const std::string name = "blocker" + std::to_string(n++);
    // Blockers stay out of the activity list, which leaves obj_a as its one entry and so as the
    // locus, however many blockers there are.
    scene.card("obj_" + name, "plc_" + name, at, {.recent = false});
  }
  scene.card("obj_a", "plc_a", box(0, 0));
  return scene;
}

// Runs arranged_regions on slots built by hand, without a scene or resolve, so that only the
// default region_reach decides which boxes join.
std::string regions_of(const std::vector<Geometry>& arranged) {
  Slots slots;
  int n = 0;
  for (const Geometry& at : arranged) {
    // The ids only need to differ between placements. The last field is true for every slot, so a
    // result of "none" comes from distance or number, not from an unarranged slot.
    slots.emplace_back(PlacementId("plc_" + std::to_string(n++)), Slot{ObjectId("obj_x"), Rect::of(at), true});
  }
  std::string found;
  for (const Rect& region : arranged_regions(slots, CompositionSettings{}.region_reach)) {
    // Regions are joined without a separator, so one region too many lengthens the text and fails
    // the comparison.
    found += text_of(region);
  }
  return found.empty() ? "none" : found;
}

// Asks a question whose one candidate is obj_x and returns the frame operations as a single line.
// The optional supporter is not named in the question; it is tied to obj_x only by a "supports"
// relation already in the state, so its appearance in the steps shows that the relation was
// followed.
std::string frame_made(const Geometry& alternative, std::optional<Geometry> supporter) {
  Scene scene;
  // No card here is recent, so the canvas has no locus.
  scene.card("obj_x", "plc_x", alternative, {.recent = false});
  if (supporter) {
    scene.card("obj_s", "plc_s", *supporter, {.recent = false});
    scene.relation("obj_rel", "obj_s", "obj_x", "supports");
  }
  std::string steps;
  for (const std::string& step : frame_steps(resolve(scene.state, {question("obj_q", {"obj_x"})}))) {
    steps += (steps.empty() ? "" : "; ") + step;
  }
  return steps;
}

TEST(Composition, GoldenPlacements) {
  // The cases below capture this scene by reference, so it has to be declared before them and
  // outlive their calls.
  Scene lone_a;
  lone_a.card("obj_a", "plc_a", box(0, 0));
  struct Case {
    std::string name;
    std::function<std::string()> observe;
    std::string expected;
  };
  // Settled positions leave a margin beside a 260 wide card. Unrelated cards get 28 + 0.2 * (260 +
  // 120) / 2 = 66, hence x = -(260 + 66) = -326; related ones get 146, hence -406. Unsettled, the
  // step is 260 + 28 = 288. In the regions, 400 - 260 leaves a gap of 140, which joins, and 430 -
  // 260 leaves 170, which does not. The frame sizes fit span * 0.45 + 16: 1000x500 gives 466x241,
  // and 3000 would give 1366 but stops at 960.
  std::vector<Case> cases = {
      {"a first unrelated object on an empty canvas goes to the origin",
       [] { return placed_after(Scene(), {create("obj_n1"), create("obj_n2")}, "obj_n1"); }, "(0, 0, 260x120)"},
      {"a second unrelated object settles beside the first",
       [] { return placed_after(Scene(), {create("obj_n1"), create("obj_n2")}, "obj_n2"); }, "(-326, 0, 260x120)"},
      {"related by a relation from the new object",
       [&] { return placed_after(lone_a, {create("obj_n"), relate("obj_r", "obj_n", "obj_a")}, "obj_n"); },
       "(-406, 0, 260x120)"},
      {"related by a relation to the new object, created before it",
       [&] { return placed_after(lone_a, {relate("obj_r", "obj_a", "obj_n"), create("obj_n")}, "obj_n"); },
       "(-406, 0, 260x120)"},
      {"related, with force false: the search's spot, unsettled",
       [&] {
         return placed_after(lone_a, {create("obj_n", {.force = false}), relate("obj_r", "obj_n", "obj_a")}, "obj_n");
       },
       "(-288, 0, 260x120)"},
      {"pinned placements 140 apart form one region", [] { return regions_of({box(0, 0), box(400, 0)}); },
       "(0, 0, 660x120)"},
      {"pinned placements 170 apart form none", [] { return regions_of({box(0, 0), box(430, 0)}); }, "none"},
      {"a lone arranged placement forms none", [] { return regions_of({box(0, 0)}); }, "none"},
      {"an alternative of 260x120 alone", [] { return frame_made(box(0, 0), std::nullopt); },
       "frame 276x136; remove plc_x; place obj_x at (28, 28, 260x120); question"},
      {"members spanning 1000x500 are scaled at the smallest scale",
       [] { return frame_made(box(0, 0), box(740, 380)); },
       "frame 466x241; remove plc_x; place obj_x at (28, 28, 260x120); remove plc_s; "
       "place obj_s at (768, 408, 260x120); question"},
      {"members spanning 3000x100 are capped in width",
       [] { return frame_made(box(0, 0, 260, 100), box(2740, 0, 260, 100)); },
       "frame 960x61; remove plc_x; place obj_x at (28, 28, 260x100); remove plc_s; "
       "place obj_s at (2768, 28, 260x100); question"},
  };
  // Around a 260x120 anchor at (0, 0), with the first n spots of the search
  // taken, a 260x120 object with force false lands on spot n + 1.
  const std::vector<Geometry> spots = {box(-288, 0),    box(0, -148),   box(0, 148),    box(288, 0),
                                       box(-288, -148), box(-288, 148), box(288, -148), box(288, 148),
                                       box(-576, 0)};
  // The spots follow the order of offsets without its first entry {0, 0}, which the anchor itself
  // occupies. With n = 0 nothing is blocked and (-288, 0) is expected; with n = 8 the whole first
  // ring is taken and the search moves on to (-576, 0).
  for (std::size_t n = 0; n < spots.size(); ++n) {
    cases.push_back({"search spot " + std::to_string(n + 1),
                     [&spots, n] {
                       const std::vector<Geometry> taken(spots.begin(), spots.begin() + static_cast<long>(n));
                       return placed_after(anchored_with_blockers(taken), {create("obj_n", {.force = false})}, "obj_n");
                     },
                     text_of(std::optional(spots[n]))});
  }
  for (const Case& c : cases) EXPECT_EQ(c.observe(), c.expected) << c.name;
}

TEST(Composition, OffsetsRunRingByRingNearestFirst) {
  // Radius 24 covers -24 to 24 on both axes, so 49 * 49 = 2401 offsets. The size is asserted first
  // because the later checks read 14 entries from the front and one from the back.
  const auto found = offsets(24);
  ASSERT_EQ(found.size(), 2401u);
  // Within a ring the nearer offsets come first, and equally near ones run by dx, then dy: {-1,
  // 0}, {0, -1}, {0, 1}, {1, 0}, and only then the corners. That tie order is what makes the left
  // side the first choice in the placement tests.
  const std::vector<std::pair<std::int32_t, std::int32_t>> head = {
      {0, 0}, {-1, 0}, {0, -1}, {0, 1}, {1, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}, {-2, 0}, {0, -2}, {0, 2}, {2, 0}, {-2, -1}};
  EXPECT_EQ(std::vector(found.begin(), found.begin() + static_cast<long>(head.size())), head);
  EXPECT_EQ(found.back(), std::make_pair(24, 24));
  // A negative radius yields an empty list, not even {0, 0}.
  EXPECT_TRUE(offsets(-1).empty());
}

}  // namespace
}  // namespace corvane::host_core::composition
namespace corvane::host_core::composition {
namespace {

using namespace testing;

// Only a create_object that requests a place on a canvas and brings no geometry is given one. Each
// batch here misses one of these conditions and must come back equal, operation for operation.
TEST(Composition, BatchesWithNothingToPlaceComeBackAsTheyWere) {
  Scene scene;
  scene.card("obj_a", "plc_a", box(0, 0));
  // A container that exists but is no canvas. Its twin new_folder is listed after the request that
  // names it, so its kind can only be learned by looking ahead in the batch.
  scene.object("obj_folder", FolderContent{});
  WorkspaceOp new_folder = WorkspaceOp::CreateObject{.id = ObjectId("obj_new_folder"), .label = "f",
                                                     .content = FolderContent{}};
  WorkspaceOp unplaced = WorkspaceOp::CreateObject{.id = ObjectId("obj_u"), .label = "u", .content = TextContent{}};
  struct Case {
    const char* name;
    std::vector<WorkspaceOp> ops;
  };
  const std::vector<Case> cases = {
      {"no create_object at all",
       {WorkspaceOp::MovePlacement{.id = PlacementId("plc_a"), .geometry = box(5, 5)}, relate("obj_r", "obj_a", "obj_a")}},
      {"a create_object with its own geometry", {create("obj_n", {.geometry = box(7, 8)})}},
      {"a create_object without placement request", {unplaced}},
      {"a request without container", {create("obj_n", {.container = nullptr})}},
      {"a request on a folder", {create("obj_n", {.container = "obj_folder"})}},
      {"a request on a folder the batch creates later",
       {create("obj_n", {.container = "obj_new_folder"}), new_folder}},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(scene.state, c.ops), c.ops) << c.name;
}

TEST(Composition, OwnGeometryIsKeptWholeAndBecomesTheLocus) {
  Scene scene;
  // The values of z and rotation differ from their defaults, so losing either would show. For
  // obj_b the card's centre is (1050, 1025); a 260x120 box centred there starts at (920, 965), and
  // one step of 288 to the left gives 632. Its right edge at 892 is 108 from the card.
  const Geometry own{.x = 1000, .y = 1000, .width = 100, .height = 50, .z = 3, .rotation = 10};
  const auto out = resolve(scene.state, {create("obj_a", {.geometry = own}), create("obj_b")});
  // Stops the test before out[1] is read, should an operation be missing.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(placed(out, "obj_a"), own);
  // Beside the 100x50 card: steps of 288 and 148 from its centre, and the
  // 43-unit margin (28 + 0.2 * (100 + 50) / 2) is already kept.
  EXPECT_EQ(placed(out, "obj_b"), (Geometry{.x = 632, .y = 965, .width = 260, .height = 120, .z = 0, .rotation = 0}));
  // Filling in the geometry must leave the rest of the request alone; an unset force stays unset
  // and is not replaced by a default.
  const auto& request = *std::get<WorkspaceOp::CreateObject>(out[1]).placement;
  EXPECT_EQ(request.id, PlacementId("plc_obj_b"));
  EXPECT_EQ(request.container, ObjectId(kCanvas));
  EXPECT_EQ(request.force, std::nullopt);
}

TEST(Composition, EarlierOperationsOfTheBatchMoveTheLocus) {
  Scene scene;
  scene.card("obj_a", "plc_a", box(0, 0));
  // Not recent, so plc_a is the locus until an operation touches obj_b. The expected x is then 326
  // left of the new locus: 3000 - 326 = 2674 after the move, and -3000 - 326 = -3326 after the
  // placing.
  scene.card("obj_b", "plc_b", box(3000, 0), {.recent = false});
  struct Case {
    const char* name;
    WorkspaceOp before;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no earlier operation: beside the locus", relate("obj_r", "obj_a", "obj_b"), "(-326, 0, 260x120)"},
      {"a placement moved earlier", WorkspaceOp::MovePlacement{.id = PlacementId("plc_b"), .geometry = box(3000, 500)},
       "(2674, 500, 260x120)"},
      {"an object placed earlier",
       WorkspaceOp::PlaceObject{.id = PlacementId("plc_c"), .object = ObjectId("obj_b"),
                                .container = ObjectId(kCanvas), .geometry = box(-3000, 0)},
       "(-3326, 0, 260x120)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(placed(resolve(scene.state, {c.before, create("obj_n")}), "obj_n")), c.expected) << c.name;
  }
}

TEST(Composition, WithoutRelationsOrLocusTheOriginIsTakenEvenWhenOccupied) {
  Scene scene;
  // The card covers the origin but is in no activity list and has no relation to obj_n, so it
  // neither attracts the new object nor pushes it away.
  scene.card("obj_a", "plc_a", box(0, 0), {.recent = false});
  EXPECT_EQ(text_of(placed(resolve(scene.state, {create("obj_n")}), "obj_n")), "(0, 0, 260x120)");
}

TEST(Composition, BetweenTwoRelatedPlacements) {
  Scene scene;
  scene.card("obj_a", "plc_a", box(0, 0));
  scene.card("obj_b", "plc_b", box(1000, 0));
  // This relation is in the state before obj_n exists, while the other one arrives in the batch
  // after obj_n; both have to count. The union spans 0 to 1260, so its centre is 630 and the new
  // card starts at 630 - 130 = 500, with 240 free on either side.
  scene.relation("obj_r1", "obj_a", "obj_n");
  const auto out = resolve(scene.state, {create("obj_n"), relate("obj_r2", "obj_n", "obj_b")});
  // The anchor is the union of both; its centre is free and already at the
  // centroid, more than the related margin of 146 from either.
  EXPECT_EQ(text_of(placed(out, "obj_n")), "(500, 0, 260x120)");
}

// Cards on every spot of the search around the anchor at (0, 0).
Scene dense_canvas() {
  Scene scene;
  // Taken from the settings, so the cards keep covering the full search if the radius changes.
  const std::int32_t radius = CompositionSettings{}.offset_radius;
  for (std::int32_t dx = -radius; dx <= radius; ++dx) {
    for (std::int32_t dy = -radius; dy <= radius; ++dy) {
      const std::string name = std::to_string(dx) + "_" + std::to_string(dy);
      // Only the centre card is recent, which makes it the anchor. The steps 288 and 148 are the
      // card size plus 28, the same grid the search uses for a 260x120 object.
      scene.card("obj_" + name, "plc_" + name, box(dx * 288.0, dy * 148.0), {.recent = dx == 0 && dy == 0});
    }
  }
  return scene;
}

TEST(Composition, WhenEverySpotIsTakenTheAnchorCornerIsTheStart) {
  const Scene dense = dense_canvas();
  EXPECT_EQ(text_of(placed(resolve(dense.state, {create("obj_n", {.force = false})}), "obj_n")), "(0, 0, 260x120)")
      << "force false: the anchor's corner, overlapping";

  const std::optional<Geometry> settled = placed(resolve(dense.state, {create("obj_n")}), "obj_n");
  ASSERT_TRUE(settled);
  const Rect spot = Rect::of(*settled);
  bool clear = true;
  for (const auto& seat : dense.state.placements.in(ObjectId(kCanvas))) {
    // One unit less than the gap is demanded, so a spot resting exactly at the gap is not refused
    // over rounding.
    clear = clear && !overlaps(spot, Rect::of(*seat->geometry), CompositionSettings{}.gap - 1);
  }
  EXPECT_TRUE(clear || spot == (Rect{0, 0, 260, 120})) << "settling ends grounded or where it started: " << text_of(spot);

  // A backdrop no push can leave: every spot is refused and settling gives up.
  Scene backdrop;
  // Kept out of the activity list, so the small card inside it remains the locus and its corner
  // (500, 300) is the expected fallback.
  backdrop.card("obj_back", "plc_back", box(-50000, -50000, 100000, 100000), {.recent = false});
  backdrop.card("obj_a", "plc_a", box(500, 300));
  EXPECT_EQ(text_of(placed(resolve(backdrop.state, {create("obj_n")}), "obj_n")), "(500, 300, 260x120)");
}

// A missing geometry counts as not finite, so an object that was never placed fails too. Only
// position and size are looked at, not z or rotation.
bool finite(const std::optional<Geometry>& g) {
  return g && std::isfinite(g->x) && std::isfinite(g->y) && std::isfinite(g->width) && std::isfinite(g->height);
}

TEST(Composition, BadGeometryNeverLeaksIntoAChosenPosition) {
  const double nan = std::nan("");
  const double inf = INFINITY;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Geometry>> cards;  // the last is the locus
    std::vector<WorkspaceOp> before;
  };
  // Bad values arrive by three routes: the locus, related placements, and earlier operations of
  // the batch. Some are finite at first and overflow only in the arithmetic: the two related boxes
  // reach from -1.7e308 to 1.71e308, a width of 3.41e308, beyond the largest double.
  const std::vector<Case> cases = {
      {"a NaN locus", {{"obj_a", box(nan, 0)}}, {}},
      {"an infinite locus", {{"obj_a", box(0, 0, inf, 120)}}, {}},
      {"a locus far out", {{"obj_a", box(1e300, -1e300)}}, {}},
      {"a locus so wide its steps overflow", {{"obj_a", box(-1e308, 0, 1.5e308, 120)}}, {}},
      {"related boxes whose union overflows",
       {{"obj_a", box(-1.7e308, 0, 1e308, 120)}, {"obj_b", box(1.7e308, 0, 1e306, 120)}},
       {relate("obj_r1", "obj_n", "obj_a"), relate("obj_r2", "obj_n", "obj_b")}},
      {"a NaN placement earlier in the batch",
       {{"obj_a", box(0, 0)}},
       {WorkspaceOp::PlaceObject{.id = PlacementId("plc_c"), .object = ObjectId("obj_a"),
                                 .container = ObjectId(kCanvas), .geometry = box(nan, nan)}}},
      {"a move to infinity earlier in the batch",
       {{"obj_a", box(0, 0)}},
       {WorkspaceOp::MovePlacement{.id = PlacementId("plc_obj_a"), .geometry = box(inf, -inf)}}},
      {"a new object with its own NaN geometry earlier in the batch",
       {{"obj_a", box(0, 0)}},
       {create("obj_own", {.geometry = box(nan, 0)})}},
  };
  for (const Case& c : cases) {
    Scene scene;
    // The placement id is "plc_" plus the full object id, here "plc_obj_a", which the move case
    // above relies on.
    for (const auto& [object, at] : c.cards) scene.card(object, "plc_" + object, at);
    std::vector<WorkspaceOp> ops = c.before;
    // Both come after the case's own operations, so they are placed with the bad values already in
    // effect. The question names obj_a, whose geometry is often the bad one, to carry it into the
    // framing as well.
    ops.push_back(create("obj_n"));
    ops.push_back(question("obj_q", {"obj_a"}));
    const auto out = resolve(scene.state, ops);
    EXPECT_TRUE(finite(placed(out, "obj_n"))) << c.name << ": " << text_of(placed(out, "obj_n"));
    EXPECT_TRUE(finite(placed(out, "obj_q"))) << c.name << ": " << text_of(placed(out, "obj_q"));
    for (const WorkspaceOp& op : out) {
      if (const auto* create = std::get_if<WorkspaceOp::CreateObject>(&op);
          create && create->content.holds<CanvasContent>()) {
        EXPECT_TRUE(finite(create->placement->geometry)) << c.name << ": frame";
      }
      // Placements on the canvas itself are skipped, since the batch's own NaN placement may be
      // among them; the others are members placed inside a frame.
      if (const auto* place = std::get_if<WorkspaceOp::PlaceObject>(&op); place && place->container != ObjectId(kCanvas)) {
        EXPECT_TRUE(finite(place->geometry)) << c.name << ": framed member";
      }
    }
    if (const auto* own = std::get_if<WorkspaceOp::CreateObject>(&ops.front()); own && own->id.text() == "obj_own") {
      EXPECT_TRUE(std::isnan(placed(out, "obj_own")->x)) << "an object's own geometry is never rewritten";
    }
  }
}

}  // namespace
}  // namespace corvane::host_core::composition
