// Composition with the layouts it keeps from one call to the next, held to
// the reference that reads every canvas whole on every call: over thousands
// of batches on a seeded canvas (cards placed without a position, related
// ones, forced and unforced, with a geometry, several at once, questions
// whose alternatives are framed, moves and placements in the batch) and as
// the project changes between batches in every other way a placement can
// (moved, pinned, locked, removed, added, the whole placement map read
// again), every batch comes out as the reference lays it out.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "composition_reference.hpp"
#include "composition_scene.hpp"
#include "corvane/host_core/composer.hpp"
#include "corvane/host_core/composition.hpp"
#include "corvane/json/json.hpp"

namespace corvane::host_core::composition {
namespace {

using namespace testing;

const char* const kSide = "obj_side";    // a second canvas
const char* const kShelf = "obj_shelf";  // a folder

// What the batches and the changes between them have exercised.
struct Tally {
  int placed = 0;      // placements composition chose
  int related = 0;     // of those, beside related objects
  int unforced = 0;    // of those, with force false
  int frames = 0;      // frames made for alternatives
  int outside = 0;     // changes made between batches
  int refused = 0;     // batches the reducer did not take
};

class World {
 public:
  explicit World(unsigned seed) : random_(seed) {
    scene_.object(kSide, CanvasContent{});
    scene_.state.placements.insert(Placement{.id = PlacementId("plc_side"), .project = kProject,
                                             .object = ObjectId(kSide)});
    scene_.object(kShelf, FolderContent{});
    scene_.state.placements.insert(Placement{.id = PlacementId("plc_shelf"), .project = kProject,
                                             .object = ObjectId(kShelf)});
    // Cards on the search's own lattice, so that candidates meet them
    // exactly `gap` apart; cards of every size at fractional spots; pinned
    // and locked ones that cluster into regions; and a few odd ones: very
    // wide, very far, empty, turned inside out, and one that stands nowhere.
    for (int n = 0; n < 600; ++n) {
      const std::string name = "s" + std::to_string(n);
      Geometry at = n % 3 == 0 ? box(lattice() * 288.0, lattice() * 148.0)
                               : box(coordinate(), coordinate() / 2, 20 + fraction() * 680, 10 + fraction() * 340);
      if (n == 5) at = box(-4000, 2500, 9000, 40);
      if (n == 6) at = box(3e12, -2e12);
      if (n == 7) at = box(100, 100, 0, 0);
      if (n == 8) at = box(700, -300, -50, 80);
      if (n == 9) at.x = std::nan("");
      scene_.card("obj_" + name, "plc_" + name, at,
                  {.pinned = pick(12) == 0, .locked = pick(20) == 0, .recent = pick(4) == 0,
                   .transient = pick(10) == 0},
                  pick(15) == 0 ? kSide : kCanvas);
      if (pick(3) == 0 && n > 0) {
        scene_.relation("obj_rs" + name, "obj_" + name, "obj_s" + std::to_string(pick(static_cast<unsigned>(n))),
                        pick(3) == 0 ? "supports" : "related-to");
      }
    }
  }

  reducer::WorkspaceState& state() { return scene_.state; }

  // The ids of what the batch itself makes.
  static std::set<std::string> made_by(const std::vector<WorkspaceOp>& ops) {
    std::set<std::string> ids;
    for (const WorkspaceOp& op : ops) {
      if (const auto* create = std::get_if<WorkspaceOp::CreateObject>(&op)) {
        ids.insert(std::string(create->id.text()));
        if (create->placement) ids.insert(std::string(create->placement->id.text()));
      } else if (const auto* place = std::get_if<WorkspaceOp::PlaceObject>(&op)) {
        ids.insert(std::string(place->id.text()));
      } else if (const auto* relation = std::get_if<WorkspaceOp::CreateRelation>(&op)) {
        ids.insert(std::string(relation->id.text()));
      }
    }
    return ids;
  }

  // A batch as agents and people send them.
  std::vector<WorkspaceOp> batch(Tally& tally) {
    std::vector<WorkspaceOp> ops;
    const std::vector<std::pair<PlacementId, ObjectId>> here = on(kCanvas);
    if (here.empty()) return ops;
    auto some = [&] { return here[pick(static_cast<unsigned>(here.size()))]; };
    const unsigned shape = pick(100);
    if (shape < 6) {
      ops.emplace_back(WorkspaceOp::MovePlacement{.id = some().first, .geometry = spot()});
    } else if (shape < 9) {
      ops.emplace_back(WorkspaceOp::PlaceObject{.id = PlacementId("plc_again" + std::to_string(++minted_)),
                                                .object = some().second, .container = ObjectId(kCanvas),
                                                .geometry = spot()});
    } else if (shape < 11) {
      ops.emplace_back(WorkspaceOp::RemovePlacement{.id = some().first});
    }
    std::vector<std::string> made;
    const int cards = pick(100) < 12 ? 2 + static_cast<int>(pick(5)) : 1;
    std::string new_folder;
    for (int c = 0; c < cards; ++c) {
      const std::string id = "obj_n" + std::to_string(++minted_);
      Ask ask;
      const unsigned where = pick(100);
      if (where < 3) ask.container = kSide;
      if (where == 3) ask.container = kShelf;
      if (where == 4) ask.container = nullptr;
      if (where == 5) {
        new_folder = "obj_f" + std::to_string(minted_);
        ask.container = new_folder.c_str();
      }
      const unsigned force = pick(100);
      if (force < 10) ask.force = false;
      if (force >= 95) ask.force = true;
      if (pick(100) < 6) {
        Geometry given = spot();
        given.z = static_cast<std::int32_t>(pick(5));
        given.rotation = pick(2) == 0 ? 0.0 : 15.0;
        ask.geometry = given;
      }
      WorkspaceOp create_op = create(id, ask);
      std::vector<WorkspaceOp> relations;
      if (pick(100) < 30) {
        const int count = 1 + static_cast<int>(pick(3));
        for (int r = 0; r < count; ++r) {
          const std::string other = !made.empty() && pick(4) == 0 ? made[pick(static_cast<unsigned>(made.size()))]
                                                                  : std::string(some().second.text());
          const std::string rel = "obj_r" + std::to_string(++minted_);
          const std::string kind = pick(3) == 0 ? "supports" : "related-to";
          relations.push_back(pick(2) == 0 ? relate(rel, id, other, kind) : relate(rel, other, id, kind));
        }
        if (ask.container == kCanvas && !ask.geometry) ++tally.related;
      }
      if (ask.container == kCanvas && !ask.geometry) {
        ++tally.placed;
        if (ask.force == false) ++tally.unforced;
      }
      // Relations before the card they name are laid out alike, though the
      // store refuses them.
      const bool relations_first = pick(5) == 0;
      if (relations_first) ops.insert(ops.end(), relations.begin(), relations.end());
      ops.push_back(std::move(create_op));
      if (!relations_first) ops.insert(ops.end(), relations.begin(), relations.end());
      made.push_back(id);
    }
    if (!new_folder.empty()) {
      ops.emplace_back(WorkspaceOp::CreateObject{.id = ObjectId(new_folder), .label = "folder",
                                                 .content = FolderContent{},
                                                 .placement = PlacementRequest{.id = PlacementId("plc_" + new_folder)}});
    }
    if (pick(100) < 10) {
      // A question whose options name cards of the canvas (now and then the
      // same one twice, a canvas, or one that stands elsewhere), with cards
      // that support some of them.
      std::vector<std::string> candidates;
      const int count = 1 + static_cast<int>(pick(3));
      for (int k = 0; k < count; ++k) {
        const unsigned odd = pick(20);
        candidates.push_back(odd == 0   ? std::string(kSide)
                             : odd == 1 && !candidates.empty() ? candidates.front()
                                                               : std::string(some().second.text()));
        if (pick(2) == 0) {
          ops.push_back(relate("obj_r" + std::to_string(++minted_), std::string(some().second.text()),
                               candidates.back(), "supports"));
        }
      }
      Ask ask;
      if (pick(5) == 0) ask.force = false;
      ops.push_back(question("obj_q" + std::to_string(++minted_), candidates, ask));
    }
    return ops;
  }

  // The project changed between batches by what composition never sees: a
  // person's moves, pins, locks, removals and new cards, or the placements
  // read afresh.
  void change_outside(int step, Tally& tally) {
    ++tally.outside;
    std::vector<std::pair<PlacementId, ObjectId>> here = on(kCanvas);
    reducer::WorkspaceState& state = scene_.state;
    const PlacementId one = here[pick(static_cast<unsigned>(here.size()))].first;
    switch (pick(7)) {
      case 0:
        state.placements.update(one, [&](Placement& p) { p.geometry = spot(); });
        state.activity.bring_to_end(one, 64);
        break;
      case 1:
        if (!state.pinned.insert(one)) state.pinned.erase(one);
        break;
      case 2:
        state.placements.update(one, [](Placement& p) { p.locked = !p.locked; });
        break;
      case 3:
        state.placements.remove(one);
        break;
      case 4: {
        const std::string name = "obj_o" + std::to_string(++minted_);
        scene_.card(name, "plc_" + name, spot(), {.pinned = pick(3) == 0, .recent = pick(2) == 0});
        break;
      }
      case 5:
        state.placements.update(one, [](Placement& p) { p.container = ObjectId(kSide); });
        break;
      default:
        if (step % 3 == 0) state.placements = reducer::Seats::from_iter(state.placements.iter());
        break;
    }
  }

  // Applies the batch as the store would, or not at all when an operation
  // of it is refused.
  bool apply(const std::vector<WorkspaceOp>& ops) {
    reducer::WorkspaceState staged = scene_.state;
    for (const WorkspaceOp& op : ops) {
      if (!staged.validate(op)) return false;
      protocol::WorkspaceDelta delta;
      staged.apply_op(op, Actor::system(), Timestamp(), &delta);
    }
    scene_.state = std::move(staged);
    return true;
  }

 private:
  std::vector<std::pair<PlacementId, ObjectId>> on(const char* canvas) const {
    std::vector<std::pair<PlacementId, ObjectId>> found;
    for (const auto& placement : scene_.state.placements.in(ObjectId(canvas))) {
      found.emplace_back(placement->id, placement->object);
    }
    return found;
  }
  unsigned pick(unsigned n) { return static_cast<unsigned>(random_() % n); }
  double fraction() { return static_cast<double>(random_()) / 4294967296.0; }
  double coordinate() { return (fraction() - 0.5) * 5000; }
  int lattice() { return static_cast<int>(pick(17)) - 8; }
  Geometry spot() { return pick(2) == 0 ? box(lattice() * 288.0, lattice() * 148.0) : box(coordinate(), coordinate() / 2); }

  std::mt19937 random_;
  Scene scene_;
  int minted_ = 0;
};

// The result with the ids composition minted for frames (those neither the
// state nor the batch holds) replaced by their order of appearance, as JSON
// text, one operation a line.
std::string normal(const std::vector<WorkspaceOp>& ops, const reducer::WorkspaceState& state,
                   const std::set<std::string>& made) {
  std::map<std::string, std::string> renamed;
  auto rename = [&](auto& id) {
    using Id = std::remove_cvref_t<decltype(id)>;
    const std::string text(id.text());
    bool held = false;
    if constexpr (std::is_same_v<Id, ObjectId>) {
      held = state.objects.contains(id);
    } else {
      held = state.placements.contains(id);
    }
    if (held || made.contains(text)) return;
    auto [at, fresh] = renamed.try_emplace(text, text.substr(0, 4) + "minted" + std::to_string(renamed.size()));
    id = Id(at->second);
  };
  std::string out;
  for (WorkspaceOp op : ops) {
    if (auto* create = std::get_if<WorkspaceOp::CreateObject>(&op)) {
      rename(create->id);
      if (create->placement) rename(create->placement->id);
      if (const auto* asked = create->content.get_if<QuestionContent>()) {
        QuestionContent options = *asked;
        for (QuestionOption& option : options.options) {
          if (auto* candidate = std::get_if<QuestionCandidate>(&option)) rename(candidate->object);
        }
        create->content = std::move(options);
      }
    } else if (auto* place = std::get_if<WorkspaceOp::PlaceObject>(&op)) {
      rename(place->id);
      if (place->container) rename(*place->container);
    }
    out += json::to_text(op) + "\n";
  }
  return out;
}

TEST(CompositionKeptLayouts, EveryBatchIsLaidOutAsReadingEachCanvasWholeLaysItOut) {
  World world(20260301);
  Layouts kept;
  Layouts one(1);  // keeps one canvas: the other is read afresh whenever they take turns
  Tally tally;
  const CompositionSettings settings;
  for (int step = 0; step < 1800; ++step) {
    if (step % 7 == 3) world.change_outside(step, tally);
    const std::vector<WorkspaceOp> ops = world.batch(tally);
    const std::set<std::string> made = World::made_by(ops);
    const std::vector<WorkspaceOp> expected = reference::resolve(world.state(), ops, settings);
    const std::vector<WorkspaceOp> laid_out = resolve(world.state(), ops, kept, settings);
    const std::string as_read = normal(expected, world.state(), made);
    ASSERT_EQ(normal(laid_out, world.state(), made), as_read) << "step " << step;
    ASSERT_EQ(normal(resolve(world.state(), ops, one, settings), world.state(), made), as_read) << "step " << step;
    for (const WorkspaceOp& op : laid_out) {
      const auto* create = std::get_if<WorkspaceOp::CreateObject>(&op);
      if (create != nullptr && create->content.holds<CanvasContent>()) ++tally.frames;
    }
    if (!world.apply(laid_out)) ++tally.refused;
  }
  // The run met what it is meant to: thousands of placements, many of them
  // beside related cards, unforced ones, frames, and changes between batches.
  EXPECT_GE(tally.placed, 2000);
  EXPECT_GE(tally.related, 500);
  EXPECT_GE(tally.unforced, 150);
  EXPECT_GE(tally.frames, 150);
  EXPECT_GE(tally.outside, 200);
  EXPECT_LE(tally.refused, 400);
}

}  // namespace
}  // namespace corvane::host_core::composition
