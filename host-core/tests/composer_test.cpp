#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <random>
#include <string>
#include <vector>

#include "composition_reference.hpp"
#include "composition_scene.hpp"
#include "corvane/host_core/composer.hpp"

namespace corvane::host_core::composition {
namespace {

using namespace testing;

// The search, grounding and settling exactly as they read, walking every
// obstacle: the reference for the composer, which walks only the obstacles
// near the box it tests.
struct Reference {
  const Composer& composer;
  const CompositionSettings& settings;

  std::vector<Rect> boxes() const {
    std::vector<Rect> all;
    for (const auto& [id, slot] : composer.slots()) all.push_back(slot.rect);
    all.insert(all.end(), composer.regions().begin(), composer.regions().end());
    return all;
  }
  std::vector<Rect> obstacles() const { return reference::obstacles_of(boxes()); }
  std::optional<Rect> search(const Rect& anchor, double w, double h) const {
    return reference::search_among(boxes(), settings, anchor, w, h);
  }
  bool grounded(const Rect& r) const { return reference::grounded_among(boxes(), settings, r); }
  Rect settle(const std::vector<Rect>& related, const Rect& start) const {
    return reference::settle_among(boxes(), settings, related, start);
  }
};

// Crowded canvases of cards of mixed sizes, some pinned so regions form:
// half stand on the search's own lattice around the origin, so candidates
// meet them exactly `gap` apart, half at fractional spots. The composer's
// walk over nearby obstacles finds what the full walk finds, spot for spot.
TEST(Composer, NearbyWalksAgreeWithFullWalks) {
  std::mt19937 random(20261217);
  const CompositionSettings settings;
  std::uniform_real_distribution<double> coordinate(-2500, 2500);
  std::uniform_real_distribution<double> size(20, 700);
  std::uniform_int_distribution<int> lattice(-8, 8);
  std::uniform_int_distribution<int> coin(0, 9);
  for (int scene_number = 0; scene_number < 12; ++scene_number) {
    Scene scene;
    const int cards = 60 + scene_number * 30;
    for (int n = 0; n < cards; ++n) {
      const std::string name = std::to_string(n);
      const Geometry at = n % 2 == 0 ? box(lattice(random) * 288.0, lattice(random) * 148.0)
                                     : box(coordinate(random), coordinate(random) / 2, size(random), size(random) / 2);
      scene.card("obj_" + name, "plc_" + name, at, {.pinned = coin(random) == 0});
    }
    Composer composer(scene.state, ObjectId(kCanvas), settings);
    const Reference reference{composer, settings};
    ASSERT_EQ(composer.obstacles(), reference.obstacles()) << scene_number;
    std::vector<Rect> placed;
    for (const auto& [id, slot] : composer.slots()) placed.push_back(slot.rect);
    for (int trial = 0; trial < 24; ++trial) {
      // The batch records, replaces and lifts slots as it goes.
      const PlacementId some = composer.slots().nth(static_cast<std::size_t>(trial * 11) % composer.slots().size()).first;
      const Rect moved{coordinate(random), coordinate(random) / 2, 260, 120};
      if (trial % 3 == 0) composer.set_slot(PlacementId("plc_new" + std::to_string(trial)), Slot{ObjectId("obj_n"), moved});
      if (trial % 3 == 1) composer.set_slot(some, Slot{ObjectId("obj_m"), moved});
      if (trial % 3 == 2) composer.remove_slot(some);
      ASSERT_EQ(composer.obstacles(), reference.obstacles()) << scene_number << "/" << trial;

      const Rect anchor = trial % 2 == 0 ? placed[static_cast<std::size_t>(trial * 7) % placed.size()]
                                         : Rect{coordinate(random), coordinate(random) / 2, size(random), size(random)};
      const auto found = composer.search(anchor, 260, 120);
      ASSERT_EQ(found, reference.search(anchor, 260, 120)) << scene_number << "/" << trial;
      const Rect start = found.value_or(Rect{anchor.x, anchor.y, 260, 120});
      std::vector<Rect> related;
      for (std::size_t k = 0; k < static_cast<std::size_t>(trial % 3); ++k) {
        related.push_back(placed[(static_cast<std::size_t>(trial) * 13 + k * 5) % placed.size()]);
      }
      ASSERT_EQ(composer.settle(related, start), reference.settle(related, start)) << scene_number << "/" << trial;
      const Rect probe = trial % 2 == 0 ? Rect{anchor.x + 288, anchor.y, 260, 120}
                                        : Rect{coordinate(random), coordinate(random) / 2, size(random), size(random)};
      ASSERT_EQ(composer.grounded(probe), reference.grounded(probe)) << scene_number << "/" << trial;
      // Boxes over and beside what stands now, after slots came and went
      // left or right of them: the walks' bounds follow every change.
      for (std::size_t k = 0; k < 8 && k < composer.slots().size(); ++k) {
        const Rect at = composer.slots().nth((static_cast<std::size_t>(trial) * 17 + k * 29) % composer.slots().size()).second.rect;
        for (const Rect& near : {at, Rect{at.x + at.w + 20, at.y, 40, 40}, Rect{at.x - 60, at.y + 10, 40, 40}}) {
          ASSERT_EQ(composer.grounded(near), reference.grounded(near)) << scene_number << "/" << trial << "/" << k;
        }
      }
    }
  }
}

// A box that reaches far right, recorded left of narrower ones, lifts the
// running right edge of every box after it in the order; lifted again, it
// lowers them. A probe over its far end then meets it, and no longer does
// once it is gone, as the full walk finds.
TEST(Composer, AWideBoxRecordedBeforeNarrowOnesIsMetAtItsFarEnd) {
  const CompositionSettings settings;
  Scene scene;
  scene.card("obj_a", "plc_a", box(0, 0, 100, 100));
  for (int n = 0; n < 6; ++n) {
    scene.card("obj_n" + std::to_string(n), "plc_n" + std::to_string(n), box(300 + n * 40, 800 + n * 200, 10, 10));
  }
  Composer composer(scene.state, ObjectId(kCanvas), settings);
  const Reference reference{composer, settings};
  const Rect far_end{1400, 0, 40, 40};
  ASSERT_TRUE(composer.grounded(far_end));

  composer.set_slot(PlacementId("plc_wide"), Slot{ObjectId("obj_wide"), Rect{50, 0, 1500, 100}});
  EXPECT_FALSE(reference.grounded(far_end));
  EXPECT_FALSE(composer.grounded(far_end));
  EXPECT_EQ(composer.search(far_end, 40, 40), reference.search(far_end, 40, 40));

  composer.remove_slot(PlacementId("plc_wide"));
  EXPECT_TRUE(composer.grounded(far_end));
  EXPECT_EQ(composer.search(far_end, 40, 40), reference.search(far_end, 40, 40));
}

}  // namespace
}  // namespace corvane::host_core::composition
