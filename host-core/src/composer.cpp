#include "corvane/host_core/composer.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdlib>
#include <tuple>
#include <utility>

namespace corvane::host_core::composition {

bool Rect::finite() const {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(w) && std::isfinite(h) && std::isfinite(x + w) &&
         std::isfinite(y + h);
}

Rect united(const Rect& a, const Rect& b) {
  const double left = std::min(a.x, b.x);
  const double top = std::min(a.y, b.y);
  const double right = std::max(a.x + a.w, b.x + b.w);
  const double bottom = std::max(a.y + a.h, b.y + b.h);
  return Rect{left, top, right - left, bottom - top};
}

bool overlaps(const Rect& a, const Rect& b, double margin) {
  return a.x + kEpsilon < b.x + b.w + margin && a.x + a.w > b.x - margin + kEpsilon &&
         a.y + kEpsilon < b.y + b.h + margin && a.y + a.h > b.y - margin + kEpsilon;
}

double rounded(double value) { return std::round(value); }

namespace {

// Ascending x, then y, w and h, each in the total order of doubles, which
// keeps the order well defined whatever the values.
bool in_obstacle_order(const Rect& a, const Rect& b) {
  if (auto order = std::strong_order(a.x, b.x); order != 0) return order < 0;
  if (auto order = std::strong_order(a.y, b.y); order != 0) return order < 0;
  if (auto order = std::strong_order(a.w, b.w); order != 0) return order < 0;
  return std::strong_order(a.h, b.h) < 0;
}

bool has_nan(const Rect& r) { return std::isnan(r.x) || std::isnan(r.y) || std::isnan(r.w) || std::isnan(r.h); }

// Boxes by x, y, w and h; among boxes without a NaN, two are equivalent
// exactly when they are equal.
bool lexicographic(const Rect& a, const Rect& b) { return std::tie(a.x, a.y, a.w, a.h) < std::tie(b.x, b.y, b.w, b.h); }

std::vector<std::pair<std::int32_t, std::int32_t>> sorted_offsets(std::int32_t radius) {
  std::vector<std::pair<std::int32_t, std::int32_t>> found;
  if (radius < 0) return found;
  const auto side = static_cast<std::size_t>(radius) * 2 + 1;
  found.reserve(side * side);
  for (std::int32_t dx = -radius; dx <= radius; ++dx) {
    for (std::int32_t dy = -radius; dy <= radius; ++dy) found.emplace_back(dx, dy);
  }
  auto key = [](const std::pair<std::int32_t, std::int32_t>& o) {
    const std::int64_t dx = o.first, dy = o.second;
    return std::tuple(std::max(std::llabs(dx), std::llabs(dy)), dx * dx + dy * dy, dx, dy);
  };
  std::sort(found.begin(), found.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  return found;
}

}  // namespace

std::vector<std::pair<std::int32_t, std::int32_t>> offsets(std::int32_t radius) {
  // The host always asks for the same radius: that pattern is sorted once.
  static const std::int32_t usual = CompositionSettings{}.offset_radius;
  static const std::vector<std::pair<std::int32_t, std::int32_t>> pattern = sorted_offsets(usual);
  return radius == usual ? pattern : sorted_offsets(radius);
}

// ---- Composer ----

Composer::Composer(const reducer::WorkspaceState& state, const ObjectId& canvas, const CompositionSettings& settings)
    : settings_(settings) {
  const auto placements = state.placements.in(canvas);
  // Room for what a batch usually adds, so recording a new slot does not
  // move every slot.
  constexpr std::size_t kHeadroom = 32;
  slots_.reserve(placements.size() + kHeadroom);
  for (const auto& placement : placements) {
    if (!placement->geometry) continue;
    const Rect rect = Rect::of(*placement->geometry);
    if (!rect.finite()) continue;  // stands nowhere that can be measured
    // The seats hold each placement id once.
    slots_.emplace_back(placement->id,
                        Slot{placement->object, rect, state.is_pinned(placement->id) || placement->locked});
  }
  for (const auto& [id, relation] : state.relations()) relations.emplace_back(relation.from, relation.to);
  const auto recent = state.locus(canvas, static_cast<std::size_t>(settings.locus_depth));
  if (!recent.empty() && recent.back()->geometry) {
    const Rect rect = Rect::of(*recent.back()->geometry);
    if (rect.finite()) locus = rect;
  }
  index_slots(0);
  search_offsets = offsets(settings.offset_radius);
  regions_ = arranged_regions(slots_, settings.region_reach);

  sorted_.rects.reserve(slots_.size() + regions_.size() + kHeadroom);
  sorted_.right_max.reserve(sorted_.rects.capacity());
  for (const auto& [id, slot] : slots_) sorted_.rects.push_back(slot.rect);
  sorted_.rects.insert(sorted_.rects.end(), regions_.begin(), regions_.end());
  std::sort(sorted_.rects.begin(), sorted_.rects.end(), in_obstacle_order);
  fill_right_max(0);
}

void Composer::index_slots(std::size_t from) {
  for (std::size_t at = from; at < slots_.size(); ++at) slot_at_.insert_or_assign(slots_[at].first, at);
}

Slots::iterator Composer::find_slot(const PlacementId& id) {
  const auto found = slot_at_.find(id);
  return found == slot_at_.end() ? slots_.end() : slots_.begin() + static_cast<std::ptrdiff_t>(found->second);
}

const Slot* Composer::slot(const PlacementId& id) const {
  const auto found = slot_at_.find(id);
  return found == slot_at_.end() ? nullptr : &slots_[found->second].second;
}

void Composer::set_slot(const PlacementId& id, Slot slot) {
  add_obstacle(slot.rect);
  const auto found = find_slot(id);
  if (found == slots_.end()) {
    slot_at_.emplace(id, slots_.size());
    slots_.emplace_back(id, std::move(slot));
  } else {
    drop_obstacle(found->second.rect);
    found->second = std::move(slot);
  }
}

void Composer::remove_slot(const PlacementId& id) {
  const auto found = find_slot(id);
  if (found == slots_.end()) return;
  drop_obstacle(found->second.rect);
  const auto at = static_cast<std::size_t>(found - slots_.begin());
  slots_.erase(found);
  slot_at_.erase(id);
  index_slots(at);
}

std::vector<Rect> Composer::arranged_regions(const Slots& slots, double reach) {
  struct Cluster {
    Rect rect;
    std::size_t count;
  };
  std::vector<const Slots::value_type*> arranged;
  for (const auto& entry : slots) {
    if (entry.second.arranged) arranged.push_back(&entry);
  }
  std::sort(arranged.begin(), arranged.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::vector<Cluster> list;
  for (const auto* entry : arranged) {
    Cluster current{entry->second.rect, 1};
    std::vector<Cluster> kept;
    kept.reserve(list.size() + 1);
    for (const Cluster& entry : list) {
      if (overlaps(current.rect, entry.rect, reach)) {
        current.rect = united(current.rect, entry.rect);
        current.count += entry.count;
      } else {
        kept.push_back(entry);
      }
    }
    kept.push_back(current);
    list = std::move(kept);
  }
  std::vector<Rect> found;
  for (const Cluster& entry : list) {
    if (entry.count >= 2) found.push_back(entry.rect);
  }
  return found;
}

// The obstacles are kept sorted by x, with the running largest right edge
// beside them. Each test then only walks the run of obstacles whose x lies
// close enough to matter: those before it end too far left whatever their
// order, those after it start too far right. The bounds are taken with the
// very float operations of the tests themselves, which are monotonic, so a
// skipped obstacle is one the full walk would have passed over unchanged.
void Composer::add_obstacle(const Rect& rect) {
  auto& rects = sorted_.rects;
  const auto at = std::upper_bound(rects.begin(), rects.end(), rect, in_obstacle_order);
  const auto from = static_cast<std::size_t>(at - rects.begin());
  rects.insert(at, rect);
  sorted_.right_max.insert(sorted_.right_max.begin() + static_cast<std::ptrdiff_t>(from), 0);
  mend_right_max(from);
}

void Composer::drop_obstacle(const Rect& rect) {
  auto& rects = sorted_.rects;
  // Equal boxes are alike, so any one of them may go.
  const auto at = std::lower_bound(rects.begin(), rects.end(), rect, in_obstacle_order);
  if (at == rects.end() || in_obstacle_order(rect, *at)) return;
  const auto from = static_cast<std::size_t>(at - rects.begin());
  rects.erase(at);
  sorted_.right_max.erase(sorted_.right_max.begin() + static_cast<std::ptrdiff_t>(from));
  if (from < rects.size()) mend_right_max(from);
}

void Composer::fill_right_max(std::size_t from) {
  auto& rects = sorted_.rects;
  auto& right_max = sorted_.right_max;
  right_max.resize(rects.size());
  double right = from == 0 ? -INFINITY : right_max[from - 1];
  for (std::size_t k = from; k < rects.size(); ++k) {
    right = std::max(right, rects[k].x + rects[k].w);
    right_max[k] = right;
  }
}

// After one box went in or out at `from`, the running edges after it hold
// what they held for the same boxes, with or without that one. The first
// that comes out the same again is where the change stops: every later one
// is the largest of it and of its own boxes, as before.
void Composer::mend_right_max(std::size_t from) {
  auto& rects = sorted_.rects;
  auto& right_max = sorted_.right_max;
  double right = from == 0 ? -INFINITY : right_max[from - 1];
  right = std::max(right, rects[from].x + rects[from].w);
  right_max[from] = right;
  for (std::size_t k = from + 1; k < rects.size(); ++k) {
    right = std::max(right, rects[k].x + rects[k].w);
    if (right == right_max[k]) return;
    right_max[k] = right;
  }
}

bool Composer::clear_of_all(const Rect& a, double margin) const {
  const Sorted& obstacles = sorted_;
  const double left = a.x + kEpsilon;
  const double right = a.x + a.w;
  // Before `first` every obstacle ends at or left of a.x - margin; from
  // `last` on every one starts at or right of a's right edge plus margin.
  const auto first = std::partition_point(obstacles.right_max.begin(), obstacles.right_max.end(),
                                          [&](double r) { return !(left < r + margin); }) -
                     obstacles.right_max.begin();
  const auto last = std::partition_point(obstacles.rects.begin(), obstacles.rects.end(),
                                         [&](const Rect& b) { return right > b.x - margin + kEpsilon; }) -
                    obstacles.rects.begin();
  for (auto k = first; k < last; ++k) {
    if (overlaps(a, obstacles.rects[static_cast<std::size_t>(k)], margin)) return false;
  }
  return true;
}

std::optional<Rect> Composer::search(const Rect& anchor, double w, double h) const {
  // Where the comparison is undefined (NaN) the anchor's size stands.
  const double step_x = (anchor.w < w ? w : anchor.w) + settings_.gap;
  const double step_y = (anchor.h < h ? h : anchor.h) + settings_.gap;
  const double centre_x = anchor.centre_x();
  const double centre_y = anchor.centre_y();
  for (const auto& [dx, dy] : search_offsets) {
    const Rect candidate{centre_x + dx * step_x - w / 2, centre_y + dy * step_y - h / 2, w, h};
    if (candidate.finite() && clear_of_all(candidate, settings_.gap)) return candidate;
  }
  return std::nullopt;
}

bool Composer::grounded(const Rect& rect) const { return clear_of_all(rect, std::max(settings_.gap - 1, 0.0)); }

std::vector<Rect> Composer::obstacles() const { return sorted_.rects; }

Rect Composer::settle(const std::vector<Rect>& related, const Rect& start) const {
  const std::vector<Rect>& obstacles = sorted_.rects;
  const std::vector<double>& right_max = sorted_.right_max;
  const double w = start.w;
  const double h = start.h;
  const double gap = settings_.gap;
  // The related boxes in an order to look them up in. One with a NaN equals
  // no box, and would confuse the order, so it is left out.
  std::vector<Rect> related_sorted;
  for (const Rect& r : related) {
    if (!has_nan(r)) related_sorted.push_back(r);
  }
  std::sort(related_sorted.begin(), related_sorted.end(), lexicographic);
  auto target_of = [&](const Rect& o) {
    double target = gap + settings_.margin_share * (std::min(w, o.w) + std::min(h, o.h)) / 2;
    if (!related_sorted.empty() && !has_nan(o) &&
        std::binary_search(related_sorted.begin(), related_sorted.end(), o, lexicographic)) {
      target += settings_.related_clearance;
    }
    return target;
  };
  // Each obstacle's target is worked out only where a pass meets it, so that
  // settling on a canvas of many boxes does not walk all of them. The passes
  // need only a bound of the widest target: a wider one makes them walk
  // obstacles that push nothing, and so leaves every push as it was. No
  // target exceeds that of an obstacle at least as large as the box; where
  // that bound cannot be had, every target is looked at.
  double widest_target = gap + settings_.margin_share * (w + h) / 2 +
                         (related_sorted.empty() ? 0.0 : settings_.related_clearance);
  if (std::isfinite(widest_target) && settings_.margin_share >= 0 && settings_.related_clearance >= 0) {
    widest_target = std::max(gap, widest_target);
  } else {
    widest_target = gap;
    for (const Rect& o : obstacles) widest_target = std::max(widest_target, target_of(o));
  }
  double px = start.x;
  double py = start.y;
  auto push = [&](const Rect& o, double margin) {
    const double ox = std::min(px + w, o.x + o.w + margin) - std::max(px, o.x - margin);
    const double oy = std::min(py + h, o.y + o.h + margin) - std::max(py, o.y - margin);
    if (!(ox > kEpsilon && oy > kEpsilon)) return;
    if (oy >= ox) {
      px += o.centre_x() <= px + w / 2 ? ox : -ox;
    } else {
      py += o.centre_y() <= py + h / 2 ? oy : -oy;
    }
  };
  // One push by every obstacle in order, with margin_of(k) <= widest. The
  // obstacles that end left of p by more than `widest` come first and push
  // nothing, so p is unchanged until the walk reaches the others; once an
  // obstacle starts right of p by `widest` or more, it and every later one
  // push nothing.
  auto pass = [&](auto margin_of, double widest) {
    auto k = static_cast<std::size_t>(
        std::partition_point(right_max.begin(), right_max.end(), [&](double r) { return r + widest <= px; }) -
        right_max.begin());
    for (; k < obstacles.size(); ++k) {
      const Rect& o = obstacles[k];
      if (o.x - widest >= px + w) break;
      push(o, margin_of(k));
    }
  };

  const auto rounds = settings_.settle_rounds;
  for (std::uint64_t i = 1; i <= rounds; ++i) {
    if (!related.empty()) {
      const double own_x = px + w / 2;
      const double own_y = py + h / 2;
      double sum_x = 0;
      double sum_y = 0;
      for (const Rect& r : related) {
        sum_x += r.centre_x() - own_x;
        sum_y += r.centre_y() - own_y;
      }
      const auto n = static_cast<double>(related.size());
      px += settings_.pull * (sum_x / n);
      py += settings_.pull * (sum_y / n);
    }
    // Margins grow from just above the gap in the first round to their
    // targets in the last.
    const double share = static_cast<double>(i) / static_cast<double>(rounds);
    pass([&](std::size_t k) { return gap + share * (target_of(obstacles[k]) - gap); },
         gap + share * (widest_target - gap));
  }
  px = rounded(px);
  py = rounded(py);

  auto here = [&] { return Rect{px, py, w, h}; };
  for (std::uint64_t t = 0; t < settings_.grounding_tries; ++t) {
    if (here().finite() && grounded(here())) return here();
    pass([&](std::size_t) { return gap; }, gap);
    px = rounded(px);
    py = rounded(py);
  }
  return here().finite() && grounded(here()) ? here() : start;
}

// ---- Canvases ----

Canvases::Canvases(const reducer::WorkspaceState& state, const CompositionSettings& settings,
                   std::vector<RelationPair> batch_relations)
    : state_(state), settings_(settings), batch_relations_(std::move(batch_relations)) {}

Composer& Canvases::get(const ObjectId& canvas) {
  auto found = composers_.find(canvas);
  if (found == composers_.end()) {
    found = composers_.try_emplace(canvas, state_, canvas, settings_).first;
    auto& relations = found->second.relations;
    relations.insert(relations.end(), batch_relations_.begin(), batch_relations_.end());
  }
  return found->second;
}

}  // namespace corvane::host_core::composition
