#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <random>
#include <string>
#include <vector>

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
  std::vector<Rect> obstacles() const {
    std::vector<Rect> all = boxes();
    std::stable_sort(all.begin(), all.end(), [](const Rect& a, const Rect& b) {
      for (auto order : {std::strong_order(a.x, b.x), std::strong_order(a.y, b.y), std::strong_order(a.w, b.w),
                         std::strong_order(a.h, b.h)}) {
        if (order != 0) return order < 0;
      }
      return false;
    });
    return all;
  }
  bool clear(const Rect& a, double margin) const {
    const auto all = boxes();
    return std::none_of(all.begin(), all.end(), [&](const Rect& b) { return overlaps(a, b, margin); });
  }
  std::optional<Rect> search(const Rect& anchor, double w, double h) const {
    const double step_x = std::max(anchor.w, w) + settings.gap;
    const double step_y = std::max(anchor.h, h) + settings.gap;
    for (const auto& [dx, dy] : offsets(settings.offset_radius)) {
      const Rect c{anchor.centre_x() + dx * step_x - w / 2, anchor.centre_y() + dy * step_y - h / 2, w, h};
      if (clear(c, settings.gap)) return c;
    }
    return std::nullopt;
  }
  bool grounded(const Rect& r) const { return clear(r, settings.gap - 1); }
  Rect settle(const std::vector<Rect>& related, const Rect& start) const {
    const auto all = obstacles();
    const double w = start.w, h = start.h, gap = settings.gap;
    std::vector<double> targets;
    for (const Rect& o : all) {
      double t = gap + settings.margin_share * (std::min(w, o.w) + std::min(h, o.h)) / 2;
      if (std::find(related.begin(), related.end(), o) != related.end()) t += settings.related_clearance;
      targets.push_back(t);
    }
    double px = start.x, py = start.y;
    auto push = [&](const Rect& o, double j) {
      const double ox = std::min(px + w, o.x + o.w + j) - std::max(px, o.x - j);
      const double oy = std::min(py + h, o.y + o.h + j) - std::max(py, o.y - j);
      if (!(ox > kEpsilon && oy > kEpsilon)) return;
      if (oy >= ox) {
        px += o.centre_x() <= px + w / 2 ? ox : -ox;
      } else {
        py += o.centre_y() <= py + h / 2 ? oy : -oy;
      }
    };
    for (std::uint64_t i = 1; i <= settings.settle_rounds; ++i) {
      if (!related.empty()) {
        double sx = 0, sy = 0;
        const double cx = px + w / 2, cy = py + h / 2;
        for (const Rect& r : related) {
          sx += r.centre_x() - cx;
          sy += r.centre_y() - cy;
        }
        px += settings.pull * (sx / static_cast<double>(related.size()));
        py += settings.pull * (sy / static_cast<double>(related.size()));
      }
      const double share = static_cast<double>(i) / static_cast<double>(settings.settle_rounds);
      for (std::size_t k = 0; k < all.size(); ++k) push(all[k], gap + share * (targets[k] - gap));
    }
    px = std::round(px);
    py = std::round(py);
    for (std::uint64_t t = 0; t < settings.grounding_tries; ++t) {
      if (grounded({px, py, w, h})) return {px, py, w, h};
      for (const Rect& o : all) push(o, gap);
      px = std::round(px);
      py = std::round(py);
    }
    return grounded({px, py, w, h}) ? Rect{px, py, w, h} : start;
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
