/*
 * Runs Seats, PlacementList and RecentPlacements beside slow, plain models and through small fixed
 * scenes. In the random tests one operation goes to the real container and to its model, what the
 * two return is compared, and then the whole contents are read from both. For seats that reading
 * is expect_same, whose fatal checks end only the helper, so its callers ask HasFatalFailure
 * afterwards. Copies taken partway are kept with a copy of the model and compared at the end,
 * which shows that later changes did not reach them.
 */
#include "corvane/reducer/seats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "corvane/reducer/state.hpp"

namespace corvane::reducer {
namespace seats_test {

using Container = std::optional<ObjectId>;

// The project is the same for each placement, so two of them differ only in what the caller
// passes. No container means the top level. Callers that insert under a separate id pass the same
// text here, which keeps key and record in step.
Placement seat(const std::string& id, const std::string& object, Container container = std::nullopt,
               std::optional<std::string> group = std::nullopt, bool transient = false) {
  Placement p;
  p.id = PlacementId(id);
  p.project = protocol::ProjectId("prj_here");
  p.object = ObjectId(object);
  p.container = std::move(container);
  if (group) p.group = ObjectId(*group);
  p.transient = transient;
  return p;
}

std::vector<std::string> texts(const std::vector<PlacementId>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.text());
  return out;
}

// The seats as the rules describe them, kept literally: a map, one order
// vector walked for every question, and a count per object.
struct NaiveSeats {
  // by_id and order hold the same ids, and order holds each once. insert and remove change both
  // together; the look-ups below rely on it and do not check for a missing id.
  std::map<PlacementId, Placement> by_id;
  std::vector<PlacementId> order;
  // An object has an entry only while at least one placement shows it. expect_same compares the
  // full list of counts, so a leftover zero would fail there.
  std::map<ObjectId, std::uint32_t> appearances;

  void note(const ObjectId& o) { ++appearances[o]; }
  // A count of 2 drops to 1, while a count of 1 takes the entry out instead of leaving 0. An
  // object without an entry is ignored.
  void forget(const ObjectId& o) {
    auto at = appearances.find(o);
    if (at == appearances.end()) return;
    if (at->second > 1) {
      --at->second;
    } else {
      appearances.erase(at);
    }
  }
  // A new id goes to the end of order. A known id keeps its place even when its container changes,
  // because only the record is replaced and order is left alone.
  void insert(const PlacementId& id, const Placement& p) {
    auto at = by_id.find(id);
    if (at == by_id.end()) {
      by_id.emplace(id, p);
      order.push_back(id);
      note(p.object);
      return;
    }
    // The old object has to be read before the record is overwritten below. With the same object
    // on both sides the counts stay as they are.
    if (at->second.object != p.object) {
      forget(at->second.object);
      note(p.object);
    }
    at->second = p;
  }
  void remove(const PlacementId& id) {
    auto at = by_id.find(id);
    if (at == by_id.end()) return;
    // The object is read from the record, so its count goes down before the record is erased. The
    // id was found in by_id and is therefore in order too, which means the find below cannot hand
    // the end iterator to erase.
    forget(at->second.object);
    by_id.erase(at);
    order.erase(std::find(order.begin(), order.end(), id));
  }
  // Filters the one global order by container, so a container's list always follows that order. An
  // empty container value selects the top level, since two empty optionals compare equal.
  std::vector<PlacementId> seat_list(const Container& c) const {
    std::vector<PlacementId> ids;
    for (const auto& id : order) {
      if (by_id.at(id).container == c) ids.push_back(id);
    }
    return ids;
  }
  // The next id within the same container, not the next one in order. An unknown id and the last
  // id of a container both give nothing. The search cannot miss, because the list is built from
  // the id's own container.
  std::optional<PlacementId> successor(const PlacementId& id) const {
    auto at = by_id.find(id);
    if (at == by_id.end()) return std::nullopt;
    auto list = seat_list(at->second.container);
    auto here = std::find(list.begin(), list.end(), id);
    if (here + 1 == list.end()) return std::nullopt;
    return *(here + 1);
  }
  // Rearranges the listed ids among the positions they already occupy, so no other id shifts. With
  // order a, b, c, d in one container and the list d, a, the positions are 0 and 3 and the result
  // is d, b, c, a. Repeated ids, unknown ids and ids of another container are dropped first.
  void reseat(const Container& c, const std::vector<PlacementId>& l) {
    std::vector<PlacementId> w;
    for (const auto& id : l) {
      if (std::find(w.begin(), w.end(), id) != w.end()) continue;
      auto at = by_id.find(id);
      if (at == by_id.end() || at->second.container != c) continue;
      w.push_back(id);
    }
    // A single id would only be written back to its own position.
    if (w.size() < 2) return;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (std::find(w.begin(), w.end(), order[i]) != w.end()) positions.push_back(i);
    }
    // Both vectors have the same length, as each kept id occurs exactly once in order. The
    // positions ascend, so the first id of the list gets the earliest one.
    for (std::size_t i = 0; i < positions.size() && i < w.size(); ++i) order[positions[i]] = w[i];
  }
  // Takes the id out of its container's list, puts it back in front of before and hands the new
  // list to reseat. It goes to the end when before is empty, is the id itself or stands in another
  // container. An unknown id is treated as top level: it appears in the returned list, but reseat
  // drops it and the order does not change.
  std::pair<Container, std::vector<PlacementId>> move(const PlacementId& id, const std::optional<PlacementId>& before) {
    auto at = by_id.find(id);
    Container c = at == by_id.end() ? Container{} : at->second.container;
    auto list = seat_list(c);
    std::erase(list, id);
    std::size_t index = list.size();
    if (before) {
      auto found = std::find(list.begin(), list.end(), *before);
      if (found != list.end()) index = static_cast<std::size_t>(found - list.begin());
    }
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), id);
    reseat(c, list);
    return {c, list};
  }
};

// The model answers each question by walking its order, while the real seats are asked directly.
// The step text is attached to a failure, so the run and operation that broke the agreement can be
// read from the output.
void expect_same(const Seats& seats, const NaiveSeats& model, const std::string& step) {
  SCOPED_TRACE(step);
  ASSERT_TRUE(seats.consistent());
  ASSERT_EQ(seats.order(), model.order);
  ASSERT_EQ(seats.size(), model.by_id.size());
  for (const auto& [id, p] : model.by_id) {
    ASSERT_NE(seats.get(id), nullptr);
    ASSERT_EQ(*seats.get(id), p);
    ASSERT_EQ(seats.successor(id), model.successor(id)) << id.text();
  }
  ASSERT_EQ(seats.successor(PlacementId("plc_unknown")), std::nullopt);
  // The map iterates by object id, so appearance_counts has to return its pairs sorted that way.
  std::vector<std::pair<ObjectId, std::uint32_t>> counts(model.appearances.begin(), model.appearances.end());
  ASSERT_EQ(seats.appearance_counts(), counts);
  // Covers obj_0 to obj_7, the objects the random test draws from. Objects without a seat are
  // asked about too, and must give a count of 0 and an empty list.
  for (int o = 0; o < 8; ++o) {
    const ObjectId object("obj_" + std::to_string(o));
    const auto found = model.appearances.find(object);
    ASSERT_EQ(seats.appearances(object), found == model.appearances.end() ? 0u : found->second);
    std::vector<PlacementId> showing;
    for (const auto& id : model.order) {
      if (model.by_id.at(id).object == object) showing.push_back(id);
    }
    ASSERT_EQ(seats.showing(object), showing);
  }
  for (const Container& c : {Container{}, Container(ObjectId("obj_c0")), Container(ObjectId("obj_c1")),
                             Container(ObjectId("obj_c2"))}) {
    ASSERT_EQ(seats.seat_list(c), model.seat_list(c));
    ASSERT_EQ(seats.count_in(c), model.seat_list(c).size());
  }
  // Members and transient placements are expected in seat order across all containers, not grouped
  // by container.
  for (const std::string g : {"obj_g0", "obj_g1"}) {
    std::vector<PlacementId> members;
    for (const auto& id : model.order) {
      if (model.by_id.at(id).group == ObjectId(g)) members.push_back(id);
    }
    std::vector<PlacementId> got;
    for (const auto& p : seats.members(ObjectId(g))) got.push_back(p->id);
    ASSERT_EQ(got, members);
    ASSERT_EQ(seats.count_members(ObjectId(g)), members.size());
  }
  std::vector<PlacementId> transient;
  for (const auto& id : model.order) {
    if (model.by_id.at(id).transient) transient.push_back(id);
  }
  std::vector<PlacementId> got;
  for (const auto& p : seats.transient()) got.push_back(p->id);
  ASSERT_EQ(got, transient);
  // A position is the index in the whole order, not within a container.
  for (std::size_t i = 0; i < model.order.size(); ++i) ASSERT_EQ(seats.position(model.order[i]), i);
}

TEST(SeatsModel, RandomOperationsAgreeWithTheNaiveModel) {
  for (unsigned run = 0; run < 20; ++run) {
    // A fixed seed for each run, 1000 to 1019, makes a failing run repeatable. With just 24
    // possible ids over 400 steps, known ids come up often, so replacements and real removals are
    // frequent.
    std::mt19937 random(1000 + run);
    // Gives 0 to n - 1. n has to be positive, since the remainder by zero is undefined.
    const auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const auto placement_id = [&] { return PlacementId("plc_" + std::to_string(pick(24))); };
    const auto container = [&]() -> Container {
      const int c = pick(4);
      if (c == 3) return std::nullopt;
      return ObjectId("obj_c" + std::to_string(c));
    };
    Seats seats;
    NaiveSeats model;
    std::vector<std::pair<Seats, NaiveSeats>> kept;
    for (int step = 0; step < 400; ++step) {
      const int what = pick(10);
      std::string told;
      if (what < 4) {
        const PlacementId id = placement_id();
        std::optional<std::string> group;
        if (pick(3) == 0) group = "obj_g" + std::to_string(pick(2));
        // The language leaves the order in which these arguments draw random numbers open, so one
        // seed may give other placements with another compiler. The comparison is unaffected, as
        // both sides receive the same p.
        Placement p = seat(id.text(), "obj_" + std::to_string(pick(8)), container(), group, pick(3) == 0);
        told = "insert " + id.text();
        const auto replaced = seats.insert(id, p);
        // The model is asked before it changes, because the returned old record must exist exactly
        // when the id was already seated.
        ASSERT_EQ(replaced.has_value(), model.by_id.contains(id)) << told;
        model.insert(id, p);
      } else if (what < 6) {
        const PlacementId id = placement_id();
        told = "remove " + id.text();
        const auto removed = seats.remove(id);
        ASSERT_EQ(removed.has_value(), model.by_id.contains(id)) << told;
        model.remove(id);
      } else if (what < 8) {
        const PlacementId id = placement_id();
        std::optional<PlacementId> before;
        // One move in four names no target. The others may name the moving id itself, an id in
        // another container or one that is not seated.
        if (pick(4) != 0) before = placement_id();
        told = "move " + id.text() + " before " + (before ? before->text().str() : "none");
        ASSERT_EQ(seats.move(id, before), model.move(id, before)) << told;
      } else {
        const Container c = container();
        std::vector<PlacementId> list;
        // Zero to seven ids drawn blindly, so the list can hold repeats, unseated ids and ids from
        // other containers, all of which reseat has to skip.
        for (int n = pick(8); n > 0; --n) list.push_back(placement_id());
        told = "reseat";
        seats.reseat(c, list);
        model.reseat(c, list);
      }
      expect_same(seats, model, "run " + std::to_string(run) + " step " + std::to_string(step) + ": " + told);
      if (HasFatalFailure()) return;
      // About one step in forty keeps a copy, so roughly ten per run, each paired with the model
      // as it stood then.
      if (pick(40) == 0) kept.emplace_back(seats, model);
    }
    // Copies taken along the way never saw the later changes.
    for (std::size_t i = 0; i < kept.size(); ++i) {
      expect_same(kept[i].first, kept[i].second, "copy " + std::to_string(i));
      if (HasFatalFailure()) return;
    }
  }
}

TEST(SeatsModel, CrowdedLabelsMakeRoomAgain) {
  // Each move puts one of two seats before the other, halving the room
  // between them; a seat that changes container lands between them.
  for (int moves = 0; moves < 70; ++moves) {
    Seats seats;
    NaiveSeats model;
    const ObjectId x("obj_c0");
    for (const Placement& p : {seat("plc_x1", "obj_1", x), seat("plc_y", "obj_2", ObjectId("obj_c1")),
                               seat("plc_x3", "obj_3", x)}) {
      seats.insert(p.id, p);
      model.insert(p.id, p);
    }
    for (int i = 0; i < moves; ++i) {
      // The two roles alternate, so each move really swaps the pair. Moving plc_x3 before plc_x1
      // again would change nothing.
      const PlacementId moving(i % 2 == 0 ? "plc_x3" : "plc_x1");
      const PlacementId before(i % 2 == 0 ? "plc_x1" : "plc_x3");
      ASSERT_EQ(seats.move(moving, before), model.move(moving, before)) << moves;
    }
    // plc_y already has a seat between the two others in the whole order. Inserting it again with
    // a new container keeps that seat, so it must appear between them in obj_c0's list.
    const Placement crossing = seat("plc_y", "obj_2", x);
    seats.insert(crossing.id, crossing);
    model.insert(crossing.id, crossing);
    expect_same(seats, model, "after " + std::to_string(moves) + " moves");
    if (HasFatalFailure()) return;
    // Each round swaps plc_x3 and plc_y twice beside each other. From x1, y, x3 the first move
    // gives x1, x3, y and the second gives x1, y, x3 again.
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(seats.move(PlacementId("plc_x3"), PlacementId("plc_y")), model.move(PlacementId("plc_x3"), PlacementId("plc_y")));
      ASSERT_EQ(seats.move(PlacementId("plc_y"), PlacementId("plc_x3")), model.move(PlacementId("plc_y"), PlacementId("plc_x3")));
    }
    expect_same(seats, model, "after crowding a middle gap");
    if (HasFatalFailure()) return;
  }
}

TEST(Seats, InsertKeepsOrAppendsTheSeatAndMovesAppearances) {
  Seats seats;
  seats.insert(seat("plc_a", "obj_x"));
  seats.insert(seat("plc_b", "obj_x"));
  seats.insert(seat("plc_c", "obj_y"));
  EXPECT_EQ(seats.appearances(ObjectId("obj_x")), 2u);

  // plc_a now shows obj_y. The old record comes back, and the counts go from 2 and 1 to 1 and 2
  // for obj_x and obj_y.
  const auto replaced = seats.insert(seat("plc_a", "obj_y"));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->object, ObjectId("obj_x"));
  EXPECT_EQ(texts(seats.order()), (std::vector<std::string>{"plc_a", "plc_b", "plc_c"})) << "a replaced id keeps its seat";
  EXPECT_EQ(seats.appearances(ObjectId("obj_x")), 1u);
  EXPECT_EQ(seats.appearances(ObjectId("obj_y")), 2u);

  seats.insert(seat("plc_b", "obj_y"));
  EXPECT_EQ(seats.appearances(ObjectId("obj_x")), 0u);
  EXPECT_EQ(seats.appearance_counts().size(), 1u) << "an object whose count reaches zero has no entry";

  seats.insert(seat("plc_d", "obj_z"));
  EXPECT_EQ(seats.order().back(), PlacementId("plc_d")) << "a new id takes the last seat";
}

TEST(Seats, RemovingAnUnknownIdChangesNothing) {
  Seats seats;
  seats.insert(seat("plc_a", "obj_x"));
  const Seats before = seats;
  EXPECT_FALSE(seats.remove(PlacementId("plc_missing")).has_value());
  EXPECT_EQ(seats, before);
  EXPECT_TRUE(seats.consistent());
}

TEST(Seats, FromIterKeepsTheFirstSeatAndTheLaterRecord) {
  const std::vector<std::pair<PlacementId, Placement>> pairs{
      {PlacementId("plc_a"), seat("plc_a", "obj_x")},
      {PlacementId("plc_b"), seat("plc_b", "obj_x")},
      {PlacementId("plc_a"), seat("plc_a", "obj_y")},
  };
  // The third pair acts as a second insert of plc_a: it replaces the record but keeps the first
  // seat, and obj_x drops from 2 appearances to 1.
  const Seats seats = Seats::from_iter(pairs);
  EXPECT_EQ(texts(seats.order()), (std::vector<std::string>{"plc_a", "plc_b"}));
  EXPECT_EQ(seats.get(PlacementId("plc_a"))->object, ObjectId("obj_y"));
  EXPECT_EQ(seats.appearances(ObjectId("obj_x")), 1u);
  EXPECT_EQ(seats.appearances(ObjectId("obj_y")), 1u);
  const auto values = seats.values();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].object, ObjectId("obj_y"));
  EXPECT_EQ(Seats::from_iter(seats.iter()), seats) << "iter and from_iter round-trip";
}

TEST(Seats, EqualityIgnoresSlotNumbers) {
  Seats churned;
  churned.insert(seat("plc_gone", "obj_x"));
  churned.insert(seat("plc_a", "obj_x"));
  // plc_a was seated second here and first in the other store, yet both now hold the same single
  // seat.
  churned.remove(PlacementId("plc_gone"));
  Seats fresh;
  fresh.insert(seat("plc_a", "obj_x"));
  EXPECT_EQ(churned, fresh);
  fresh.insert(seat("plc_b", "obj_x"));
  EXPECT_NE(churned, fresh);
}

// The changes between two seats are the ids whose placement was added,
// removed or replaced; seats moved within a container are no change.
TEST(Seats, ChangesNameThePlacementsThatDiffer) {
  Seats before;
  for (int n = 0; n < 300; ++n) {
    before.insert(seat("plc_" + std::to_string(n), "obj_" + std::to_string(n % 40), ObjectId("obj_canvas")));
  }
  Seats after = before;
  after.remove(PlacementId("plc_7"));
  after.insert(seat("plc_new", "obj_x", ObjectId("obj_canvas")));
  after.update(PlacementId("plc_12"), [](Placement& p) { p.geometry = protocol::Geometry{.x = 5, .width = 9, .height = 9}; });
  after.update(PlacementId("plc_13"), [](Placement&) {});  // the same record again
  after.move(PlacementId("plc_200"), PlacementId("plc_3"));
  std::vector<std::string> changed;
  // A null was marks an added placement and a null is marks a removed one. With both set, the
  // record was replaced.
  Seats::changes(before, after, [&](const PlacementId& id, const Placement* was, const Placement* is) {
    changed.push_back(id.text() + (was ? " was" : "") + (is ? " is" : ""));
    if (was != nullptr) {
      EXPECT_EQ(*was, *before.get(id));
    }
    if (is != nullptr) {
      EXPECT_EQ(*is, *after.get(id));
    }
  });
  // The names come in text order, 12 before 7 before new, not in the order of the edits. plc_13
  // was rewritten with an equal record and plc_200 only moved, so neither is listed.
  EXPECT_EQ(changed, (std::vector<std::string>{"plc_12 was is", "plc_7 was", "plc_new is"}));
  changed.clear();
  Seats::changes(after, after, [&](const PlacementId& id, const Placement*, const Placement*) { changed.push_back(id.text()); });
  EXPECT_TRUE(changed.empty());
}

TEST(PlacementListTest, KeepsOrderAndForgetsEveryOccurrence) {
  PlacementList list;
  for (const char* id : {"plc_a", "plc_b", "plc_a", "plc_c"}) list.push_back(PlacementId(id));
  const PlacementList copy = list;
  EXPECT_EQ(list.erase_all(PlacementId("plc_a")), 2u);
  EXPECT_EQ(texts(list.to_vector()), (std::vector<std::string>{"plc_b", "plc_c"}));
  EXPECT_FALSE(list.contains(PlacementId("plc_a")));
  list.pop_front();
  EXPECT_EQ(list.front(), PlacementId("plc_c"));
  EXPECT_EQ(texts(copy.to_vector()), (std::vector<std::string>{"plc_a", "plc_b", "plc_a", "plc_c"}))
      << "a copy keeps what it held";
  EXPECT_EQ(PlacementList::from(copy.to_vector()), copy);
}

// The recent list shares its block with its copies until one changes: a
// change to either leaves the other as it was, and a list read longer than
// the cap, with an id twice, keeps the newest entries once touched.
TEST(RecentPlacementsTest, CopiesStayApartAndTheCapKeepsTheNewest) {
  RecentPlacements list;
  for (const char* id : {"plc_a", "plc_b", "plc_a", "plc_c"}) list.push_back(PlacementId(id));
  const RecentPlacements copy = list;
  // Both occurrences of plc_a go and one is added at the end, so a, b, a, c becomes b, c, a. The
  // cap of 64 has no effect on three entries.
  list.bring_to_end(PlacementId("plc_a"), 64);
  EXPECT_EQ(texts(list.to_vector()), (std::vector<std::string>{"plc_b", "plc_c", "plc_a"}));
  EXPECT_EQ(texts(copy.to_vector()), (std::vector<std::string>{"plc_a", "plc_b", "plc_a", "plc_c"}))
      << "a copy keeps what it held";
  RecentPlacements again = list;
  again.bring_to_end(PlacementId("plc_a"), 64);
  EXPECT_EQ(again, list) << "the newest, there once, stays where it is";
  // The argument comes from the list being changed. Bringing plc_b to the end gives c, a, b, and
  // the cap of 2 then drops plc_c from the front.
  again.bring_to_end(again.front(), 2);
  EXPECT_EQ(texts(again.to_vector()), (std::vector<std::string>{"plc_a", "plc_b"})) << "an entry of its own";
  EXPECT_EQ(texts(list.to_vector()), (std::vector<std::string>{"plc_b", "plc_c", "plc_a"}));
  EXPECT_EQ(list.erase_all(list.back()), 1u);
  EXPECT_EQ(list.erase_all(PlacementId("plc_a")), 0u);
  EXPECT_EQ(texts(list.to_vector()), (std::vector<std::string>{"plc_b", "plc_c"}));
  EXPECT_NE(list, copy);
  EXPECT_EQ(RecentPlacements(), RecentPlacements());
}

// The list against a plain vector doing the same: touches under the cap and
// a smaller one, pushes of ids it holds, erasures and copies taken along the
// way, over more ids than the list has buckets and a skew toward the ids
// touched last (found at the back or near it). It starts empty, and as one
// id pushed more times than a bucket counts, after which it walks for every
// look-up; each step compares the whole list and one id's count.
TEST(RecentPlacementsTest, AgreesWithAPlainListThroughTouchesDropsAndCopies) {
  // Removes the id wherever it occurs, appends it once and trims from the front. Touching a in a,
  // b, a, c with a cap of 2 gives b, c, a and then c, a.
  const auto touch = [](std::vector<PlacementId>& model, const PlacementId& id, std::size_t cap) {
    std::erase(model, id);
    model.push_back(id);
    if (model.size() > cap) model.erase(model.begin(), model.end() - static_cast<std::ptrdiff_t>(cap));
  };
  for (const std::size_t pushed : {std::size_t{0}, std::size_t{70'000}}) {
    RecentPlacements list;
    std::vector<PlacementId> model;
    for (std::size_t i = 0; i < pushed; ++i) {
      list.push_back(PlacementId("plc_many"));
      model.push_back(PlacementId("plc_many"));
    }
    std::vector<std::pair<RecentPlacements, std::vector<PlacementId>>> copies;
    std::mt19937 rng(static_cast<unsigned>(pushed) + 11);
    for (int step = 0; step < 20'000; ++step) {
      const bool recent = !model.empty() && rng() % 3 == 0;
      // Steps back 0 to 3 entries from the end, fewer when the list is shorter. The check for an
      // empty model above also keeps the remainder from being taken by zero. Other draws are
      // plc_many once in fifty, else one of 700 ids.
      const PlacementId id = recent ? model[model.size() - 1 - rng() % std::min<std::size_t>(model.size(), 4)]
                                    : PlacementId(rng() % 50 == 0 ? "plc_many" : "plc_" + std::to_string(rng() % 700));
      const unsigned roll = rng() % 100;
      if (roll < 80) {
        // Of a hundred rolls, 72 touch with the cap 64 and 8 with a cap of 1 to 6. The first touch
        // already cuts the 70'000 entries of the long start down to the cap or below.
        const std::size_t cap = roll < 72 ? 64 : 1 + rng() % 6;
        list.bring_to_end(id, cap);
        touch(model, id, cap);
      } else if (roll < 88) {
        list.push_back(id);
        model.push_back(id);
      } else if (roll < 98) {
        EXPECT_EQ(list.erase_all(id), static_cast<std::size_t>(std::erase(model, id))) << "step " << step;
      } else {
        copies.emplace_back(list, model);
      }
      ASSERT_EQ(list.to_vector(), model) << "step " << step << " from " << pushed << " pushed";
      ASSERT_EQ(list.count(id), static_cast<std::size_t>(std::ranges::count(model, id))) << "step " << step;
      if (!model.empty()) {
        EXPECT_EQ(list.front(), model.front());
        EXPECT_EQ(list.back(), model.back());
      }
    }
    for (const auto& [copy, held] : copies) EXPECT_EQ(copy.to_vector(), held) << "a copy keeps what it held";
  }
}

}  // namespace seats_test
}  // namespace corvane::reducer
