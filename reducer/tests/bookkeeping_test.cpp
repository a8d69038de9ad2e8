/*
 * Pins how a WorkspaceState keeps its records in step as placements, relations and groups change:
 * the activity and arrivals lists, pins, pending edits, group membership and seat order. Tests
 * start from an empty state or one converted from a Build, call the state's methods directly and
 * compare the results with literal ids. The group tests also pass in a WorkspaceDelta, so the
 * reported change is checked against the state it describes. Seat tests share one layout in which
 * containers alternate, so a reorder in one container that disturbs another shows up in the full
 * order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/reducer/state.hpp"
#include "state_builders.hpp"

namespace corvane::reducer {
namespace {

using namespace testing;

// Gives each number its own id, such as "plc_64" for 64, so a loop can fill a list without
// repeats.
std::string id_of(int n) { return "plc_" + std::to_string(n); }

// The activity list runs from oldest at the front to newest at the back, and both the limit and
// the move rely on that direction.
TEST(Bookkeeping, TouchMovesToTheNewestEndAndKeepsAtMost64) {
  WorkspaceState state = WorkspaceState::empty(kHere, std::nullopt);
  for (const char* id : {"plc_a", "plc_b", "plc_c"}) state.touch(PlacementId(id));
  state.touch(PlacementId("plc_a"));
  EXPECT_EQ(texts(state.activity.to_vector()), (std::vector<std::string>{"plc_b", "plc_c", "plc_a"}))
      << "a touched id moves to the end without a duplicate";

  WorkspaceState full = WorkspaceState::empty(kHere, std::nullopt);
  // Ids 0 to 63 fill the list exactly to its limit, so nothing has been dropped yet and plc_0 is
  // still at the front.
  for (int i = 0; i < 64; ++i) full.touch(PlacementId(id_of(i)));
  EXPECT_EQ(full.activity.size(), 64u);
  EXPECT_EQ(full.activity.front(), PlacementId(id_of(0)));
  full.touch(PlacementId(id_of(64)));
  EXPECT_EQ(full.activity.size(), 64u) << "the 65th distinct id drops the oldest";
  EXPECT_EQ(full.activity.front(), PlacementId(id_of(1)));
  EXPECT_EQ(full.activity.back(), PlacementId(id_of(64)));
  // plc_1 is now the oldest entry. Touching it moves it to the back, which leaves plc_2 in front
  // and the size at 64.
  full.touch(PlacementId(id_of(1)));
  EXPECT_EQ(full.activity.size(), 64u) << "touching a present id drops nothing";
  EXPECT_EQ(full.activity.front(), PlacementId(id_of(2)));
}

// A person's placement or move pins the id, an agent's placement is listed as an arrival, and the
// system does neither. Activity records the id whoever acts.
TEST(Bookkeeping, NotingDependsOnTheActor) {
  const struct {
    const char* name;
    Actor actor;
    // There is no column for arrivals after a move, because a move is expected to leave arrivals
    // empty for every actor in the table.
    bool placement_pins, placement_arrives, move_pins;
  } cases[] = {
      {"person", Actor::human("web"), true, false, true},
      {"agent", Actor::agent(SessionId("ses_1"), RuntimeId("claude")), false, true, false},
      {"system", Actor::system(), false, false, false},
  };
  for (const auto& c : cases) {
    WorkspaceState placed = WorkspaceState::empty(kHere, std::nullopt);
    // plc_p was never added to this empty state, so noting works from the id alone and needs no
    // stored placement.
    placed.note_placement(PlacementId("plc_p"), c.actor);
    EXPECT_EQ(texts(placed.activity.to_vector()), (std::vector<std::string>{"plc_p"})) << c.name << " touches";
    EXPECT_EQ(placed.is_pinned(PlacementId("plc_p")), c.placement_pins) << c.name;
    EXPECT_EQ(placed.arrivals.contains(PlacementId("plc_p")), c.placement_arrives) << c.name;

    WorkspaceState moved = WorkspaceState::empty(kHere, std::nullopt);
    moved.note_move(PlacementId("plc_missing"), c.actor);
    EXPECT_EQ(moved.activity.size(), 1u) << c.name << ": a missing placement is still recorded";
    EXPECT_EQ(moved.is_pinned(PlacementId("plc_missing")), c.move_pins) << c.name;
    EXPECT_TRUE(moved.arrivals.empty()) << c.name;
  }
}

TEST(Bookkeeping, ForgetPlacementClearsEveryTrace) {
  WorkspaceState state = WorkspaceState::empty(kHere, std::nullopt);
  const Actor agent = Actor::agent(SessionId("ses_1"), RuntimeId("claude"));
  // plc_a is noted on both sides of plc_b, so removal has to leave the entry in between untouched.
  state.note_placement(PlacementId("plc_a"), agent);
  state.note_placement(PlacementId("plc_b"), agent);
  state.note_placement(PlacementId("plc_a"), agent);
  // Placements by an agent do not pin, so the pin is set by hand. Without it the last check would
  // pass even if forgetting left pins alone.
  state.pinned.insert(PlacementId("plc_a"));
  state.forget_placement(PlacementId("plc_a"));
  EXPECT_EQ(texts(state.activity.to_vector()), (std::vector<std::string>{"plc_b"}));
  EXPECT_EQ(texts(state.arrivals.to_vector()), (std::vector<std::string>{"plc_b"})) << "every occurrence goes";
  EXPECT_FALSE(state.is_pinned(PlacementId("plc_a")));
}

TEST(Bookkeeping, HumanEditsAreKeptOnlyForPeople) {
  Build b;
  // obj_gone is never built, which gives the relation a dangling end for the "unknown" check
  // below.
  b.text("obj_a", "").relation("obj_r", "obj_a", "obj_gone");
  WorkspaceState state = b;
  const RelationContent& line = *state.relation(ObjectId("obj_r"));
  // The agent and the system go first, so the single edit found later can only come from the human
  // call.
  state.note_relation_added(line, Actor::agent(SessionId("ses_1"), RuntimeId("codex")));
  state.note_relation_added(line, Actor::system());
  EXPECT_TRUE(state.pending_edits.empty());
  state.note_relation_added(line, Actor::human());
  // Asserted rather than expected, because the next line indexes the first edit.
  ASSERT_EQ(state.pending_edits.size(), 1u);
  const auto& added = std::get<RelationAddedEdit>(state.pending_edits[0]);
  EXPECT_EQ(added.from, state.object_ref(ObjectId("obj_a")));
  EXPECT_EQ(added.to.kind.text(), "unknown") << "a missing end reads as unknown";
  EXPECT_EQ(added.kind, "related-to");
}

// Dissolving removes the group object and clears the group on any member left. With one member the
// delta holds one removed object and one placement; with none it holds the object alone; with two
// it stays empty.
TEST(Groups, DissolveThinGroupOnlyBelowTwoMembers) {
  const struct {
    const char* name;
    int members;
    bool dissolves;
  } cases[] = {{"two members stay", 2, false}, {"one member dissolves", 1, true}, {"no member dissolves", 0, true}};
  for (const auto& c : cases) {
    Build b;
    b.canvas("obj_c").text("obj_t").group("obj_g").place("plc_c", "obj_c");
    // All members show the same obj_t, so the threshold counts placements and not distinct
    // objects.
    for (int i = 0; i < c.members; ++i) b.place(id_of(i), "obj_t", {.container = "obj_c", .group = "obj_g"});
    WorkspaceState state = b;
    WorkspaceDelta delta;
    state.dissolve_thin_group(ObjectId("obj_g"), &delta);
    EXPECT_EQ(!state.objects.contains(ObjectId("obj_g")), c.dissolves) << c.name;
    EXPECT_EQ(delta.removed_objects.size(), c.dissolves ? 1u : 0u) << c.name;
    EXPECT_EQ(delta.placements.size(), c.dissolves ? static_cast<std::size_t>(c.members) : 0u) << c.name;
    for (const Placement& p : delta.placements) EXPECT_FALSE(p.group.has_value()) << c.name;
    // The 2u is the size of the only group that stays. Another staying case with a different size
    // would need c.members here.
    EXPECT_EQ(state.group_members(ObjectId("obj_g")).size(), c.dissolves ? 0u : 2u) << c.name;
  }
  Build not_a_group;
  // The group id names a text object with a single member, so member count alone would dissolve
  // it; only the kind of object prevents that.
  not_a_group.text("obj_t").place("plc_t", "obj_t", {.group = "obj_t"});
  WorkspaceState state = not_a_group;
  WorkspaceDelta delta;
  state.dissolve_thin_group(ObjectId("obj_t"), &delta);
  EXPECT_TRUE(state.objects.contains(ObjectId("obj_t"))) << "only a group object dissolves";
  EXPECT_TRUE(delta.placements.empty());
}

TEST(Groups, ClearGroupUngroupsMembersInSeatOrder) {
  Build b;
  b.canvas("obj_c").text("obj_t").group("obj_g");
  // Seats are filled as plc_2, plc_x, plc_1, so a delta sorted by id would fail, and so would one
  // that reported the ungrouped plc_x.
  b.place("plc_2", "obj_t", {.container = "obj_c", .group = "obj_g"});
  b.place("plc_x", "obj_t", {.container = "obj_c"});
  b.place("plc_1", "obj_t", {.container = "obj_c", .group = "obj_g"});
  WorkspaceState state = b;
  WorkspaceDelta delta;
  state.clear_group(ObjectId("obj_g"), &delta);
  ASSERT_EQ(delta.placements.size(), 2u);
  EXPECT_EQ(delta.placements[0].id, PlacementId("plc_2"));
  EXPECT_EQ(delta.placements[1].id, PlacementId("plc_1"));
  EXPECT_TRUE(state.group_members(ObjectId("obj_g")).empty());
  EXPECT_TRUE(state.objects.contains(ObjectId("obj_g"))) << "clearing keeps the group object";
  EXPECT_EQ(texts(state.placements.order()), (std::vector<std::string>{"plc_2", "plc_x", "plc_1"}));
}

// Three containers interleaved in one seat order.
WorkspaceState interleaved() {
  Build b;
  b.canvas("obj_a").canvas("obj_b").text("obj_t");
  // Counting seats from 0, the top level holds 0 and 1, obj_a holds 2, 4 and 6, and obj_b holds 3
  // and 5. The expected orders in the seat tests follow from these positions.
  b.place("plc_a", "obj_a").place("plc_b", "obj_b");
  b.place("plc_a1", "obj_t", {.container = "obj_a"});
  b.place("plc_b1", "obj_t", {.container = "obj_b"});
  b.place("plc_a2", "obj_t", {.container = "obj_a"});
  b.place("plc_b2", "obj_t", {.container = "obj_b"});
  b.place("plc_a3", "obj_t", {.container = "obj_a"});
  return b;
}

// A move rearranges the container's own list and deals it back into the seats that container
// already held. Moving plc_a3 before plc_a1 gives a3, a1, a2, which go to seats 2, 4 and 6 while
// plc_b1 and plc_b2 stay at 3 and 5.
TEST(SeatMoves, MoveSeatCases) {
  const struct {
    const char* name;
    const char* placement;
    std::optional<std::string> before;
    // Container expected in the returned SeatOrder; nullopt means the top level, which is also
    // what an unknown placement gets.
    std::optional<std::string> container;
    std::vector<std::string> list;
    std::vector<std::string> order;
  } cases[] = {
      {"before a sibling", "plc_a3", "plc_a1", "obj_a", {"plc_a3", "plc_a1", "plc_a2"},
       {"plc_a", "plc_b", "plc_a3", "plc_b1", "plc_a1", "plc_b2", "plc_a2"}},
      {"no before goes last", "plc_a1", std::nullopt, "obj_a", {"plc_a2", "plc_a3", "plc_a1"},
       {"plc_a", "plc_b", "plc_a2", "plc_b1", "plc_a3", "plc_b2", "plc_a1"}},
      {"before of another container goes last", "plc_a1", "plc_b2", "obj_a", {"plc_a2", "plc_a3", "plc_a1"},
       {"plc_a", "plc_b", "plc_a2", "plc_b1", "plc_a3", "plc_b2", "plc_a1"}},
      {"before itself goes last", "plc_a2", "plc_a2", "obj_a", {"plc_a1", "plc_a3", "plc_a2"},
       {"plc_a", "plc_b", "plc_a1", "plc_b1", "plc_a3", "plc_b2", "plc_a2"}},
      {"unknown before goes last", "plc_b2", "plc_zz", "obj_b", {"plc_b1", "plc_b2"},
       {"plc_a", "plc_b", "plc_a1", "plc_b1", "plc_a2", "plc_b2", "plc_a3"}},
      {"top level", "plc_b", "plc_a", std::nullopt, {"plc_b", "plc_a"},
       {"plc_b", "plc_a", "plc_a1", "plc_b1", "plc_a2", "plc_b2", "plc_a3"}},
      {"an unknown placement changes nothing but is listed", "plc_ghost", "plc_b", std::nullopt,
       {"plc_a", "plc_ghost", "plc_b"}, {"plc_a", "plc_b", "plc_a1", "plc_b1", "plc_a2", "plc_b2", "plc_a3"}},
  };
  for (const auto& c : cases) {
    WorkspaceState state = interleaved();
    std::optional<PlacementId> before;
    if (c.before) before = PlacementId(*c.before);
    // The returned list covers just the moved placement's container, and it can name an id the
    // state does not hold, as the plc_ghost case shows.
    const SeatOrder order = state.move_seat(PlacementId(c.placement), before);
    std::optional<ObjectId> container;
    if (c.container) container = ObjectId(*c.container);
    EXPECT_EQ(order.container, container) << c.name;
    EXPECT_EQ(texts(order.placements), c.list) << c.name;
    EXPECT_EQ(texts(state.placements.order()), c.order) << c.name << ": other containers keep their positions";
    EXPECT_TRUE(state.placements.consistent()) << c.name;
  }
}

TEST(SeatMoves, AContainerWithOnePlacementKeepsItsOrder) {
  Build b;
  b.canvas("obj_a").text("obj_t").place("plc_a", "obj_a").place("plc_only", "obj_t", {.container = "obj_a"});
  WorkspaceState state = b;
  // Going last in a list of one lands on the same seat, yet the call still returns that list.
  const SeatOrder order = state.move_seat(PlacementId("plc_only"), std::nullopt);
  EXPECT_EQ(texts(order.placements), (std::vector<std::string>{"plc_only"}));
  EXPECT_EQ(texts(state.placements.order()), (std::vector<std::string>{"plc_a", "plc_only"}));
}

// Reseating keeps the first occurrence of each listed id that belongs to the container, then
// shares out the seats those ids already hold in list order. For plc_a3, plc_a1 the seats are 2
// and 6, so a3 takes 2, a1 takes 6 and the unlisted plc_a2 stays at 4.
TEST(SeatMoves, ReseatCases) {
  const struct {
    const char* name;
    std::optional<std::string> container;
    std::vector<std::string> list;
    std::vector<std::string> order;
  } cases[] = {
      {"reverses a container in its own seats", "obj_a", {"plc_a3", "plc_a2", "plc_a1"},
       {"plc_a", "plc_b", "plc_a3", "plc_b1", "plc_a2", "plc_b2", "plc_a1"}},
      {"a repeated id counts once, at its first occurrence", "obj_a", {"plc_a2", "plc_a1", "plc_a2"},
       {"plc_a", "plc_b", "plc_a2", "plc_b1", "plc_a1", "plc_b2", "plc_a3"}},
      {"ids of another container are ignored", "obj_a", {"plc_b2", "plc_a3", "plc_b1", "plc_a1"},
       {"plc_a", "plc_b", "plc_a3", "plc_b1", "plc_a2", "plc_b2", "plc_a1"}},
      {"fewer than two valid ids change nothing", "obj_a", {"plc_a3", "plc_b1", "plc_gone"},
       {"plc_a", "plc_b", "plc_a1", "plc_b1", "plc_a2", "plc_b2", "plc_a3"}},
      {"a subset trades only its own seats", "obj_a", {"plc_a3", "plc_a1"},
       {"plc_a", "plc_b", "plc_a3", "plc_b1", "plc_a2", "plc_b2", "plc_a1"}},
  };
  for (const auto& c : cases) {
    WorkspaceState state = interleaved();
    SeatOrder order;
    if (c.container) order.container = ObjectId(*c.container);
    for (const auto& id : c.list) order.placements.push_back(PlacementId(id));
    state.reseat(order);
    EXPECT_EQ(texts(state.placements.order()), c.order) << c.name;
    EXPECT_TRUE(state.placements.consistent()) << c.name;
  }
}

// The successor is the next placement in the same container, not the next seat: plc_a1 is followed
// by plc_a2 although plc_b1 sits between them.
TEST(SeatMoves, SuccessorAndSeatStands) {
  const WorkspaceState state = interleaved();
  const struct {
    const char* placement;
    std::optional<std::string> successor;
  } cases[] = {
      {"plc_a1", "plc_a2"}, {"plc_a2", "plc_a3"}, {"plc_a3", std::nullopt},
      {"plc_b1", "plc_b2"}, {"plc_a", "plc_b"},   {"plc_missing", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<PlacementId> expected;
    if (c.successor) expected = PlacementId(*c.successor);
    EXPECT_EQ(state.seat_successor(PlacementId(c.placement)), expected) << c.placement;
    // A missing placement and the last of a list both have no successor, but only the last one
    // stands. Comparing successors is therefore not enough; the placement must also exist.
    EXPECT_EQ(state.seat_stands(PlacementId(c.placement), expected), std::string(c.placement) != "plc_missing")
        << c.placement;
  }
  EXPECT_TRUE(state.seat_stands(PlacementId("plc_a3"), std::nullopt)) << "the last of its list stands with no before";
  // plc_a3 does come after plc_a1, but plc_a2 is between them, and only the direct successor
  // counts.
  EXPECT_FALSE(state.seat_stands(PlacementId("plc_a1"), PlacementId("plc_a3")));
  EXPECT_FALSE(state.seat_stands(PlacementId("plc_a1"), std::nullopt));
}

}  // namespace
}  // namespace corvane::reducer
