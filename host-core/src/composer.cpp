#include "corvane/host_core/composer.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdlib>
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

std::vector<std::pair<std::int32_t, std::int32_t>> offsets(std::int32_t radius) {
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

// ---- Composer ----

Composer::Composer(const reducer::WorkspaceState& state, const ObjectId& canvas, const CompositionSettings& settings)
    : settings_(settings) {
  for (const auto& placement : state.placements.in(canvas)) {
    if (!placement->geometry) continue;
    const Rect rect = Rect::of(*placement->geometry);
    if (!rect.finite()) continue;  // stands nowhere that can be measured
    slots_.insert_or_assign(placement->id,
                            Slot{placement->object, rect, state.is_pinned(placement->id) || placement->locked});
  }
  for (const auto& [id, relation] : state.relations()) relations.emplace_back(relation.from, relation.to);
  const auto recent = state.locus(canvas, static_cast<std::size_t>(settings.locus_depth));
  if (!recent.empty() && recent.back()->geometry) {
    const Rect rect = Rect::of(*recent.back()->geometry);
    if (rect.finite()) locus = rect;
  }
  search_offsets = offsets(settings.offset_radius);
  regions = arranged_regions(slots_, settings.region_reach);
}

void Composer::set_slot(const PlacementId& id, Slot slot) {
  slots_.insert_or_assign(id, std::move(slot));
  rects_stale_ = true;
}

void Composer::remove_slot(const PlacementId& id) {
  if (slots_.erase(id) > 0) rects_stale_ = true;
}

const std::vector<Rect>& Composer::slot_rects() const {
  if (rects_stale_) {
    rects_.clear();
    rects_.reserve(slots_.size());
    for (const auto& [id, slot] : slots_) rects_.push_back(slot.rect);
    rects_stale_ = false;
  }
  return rects_;
}

std::vector<Rect> Composer::arranged_regions(const Slots& slots, double reach) {
  struct Cluster {
    Rect rect;
    std::size_t count;
  };
  std::vector<Cluster> list;
  for (const auto& [id, slot] : slots) {
    if (!slot.arranged) continue;
    Cluster current{slot.rect, 1};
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

std::optional<Rect> Composer::search(const Rect& anchor, double w, double h) const {
  // Where the comparison is undefined (NaN) the anchor's size stands.
  const double step_x = (anchor.w < w ? w : anchor.w) + settings_.gap;
  const double step_y = (anchor.h < h ? h : anchor.h) + settings_.gap;
  const double centre_x = anchor.centre_x();
  const double centre_y = anchor.centre_y();
  const std::vector<Rect>& rects = slot_rects();
  for (const auto& [dx, dy] : search_offsets) {
    const Rect candidate{centre_x + dx * step_x - w / 2, centre_y + dy * step_y - h / 2, w, h};
    if (!candidate.finite()) continue;
    auto taken = [&](const Rect& b) { return overlaps(candidate, b, settings_.gap); };
    if (std::any_of(regions.begin(), regions.end(), taken)) continue;
    if (std::any_of(rects.begin(), rects.end(), taken)) continue;
    return candidate;
  }
  return std::nullopt;
}

bool Composer::grounded(const Rect& rect) const {
  const double margin = std::max(settings_.gap - 1, 0.0);
  auto touches = [&](const Rect& b) { return overlaps(rect, b, margin); };
  const std::vector<Rect>& rects = slot_rects();
  return std::none_of(regions.begin(), regions.end(), touches) && std::none_of(rects.begin(), rects.end(), touches);
}

std::vector<Rect> Composer::obstacles() const {
  std::vector<Rect> found = slot_rects();
  found.insert(found.end(), regions.begin(), regions.end());
  // The total order of doubles keeps the sort well defined whatever the values.
  std::stable_sort(found.begin(), found.end(), [](const Rect& a, const Rect& b) {
    for (auto order : {std::strong_order(a.x, b.x), std::strong_order(a.y, b.y), std::strong_order(a.w, b.w),
                       std::strong_order(a.h, b.h)}) {
      if (order != 0) return order < 0;
    }
    return false;
  });
  return found;
}

Rect Composer::settle(const std::vector<Rect>& related, const Rect& start) const {
  const std::vector<Rect> obstacles = this->obstacles();
  const double w = start.w;
  const double h = start.h;
  const double gap = settings_.gap;
  std::vector<double> targets;
  targets.reserve(obstacles.size());
  for (const Rect& o : obstacles) {
    double target = gap + settings_.margin_share * (std::min(w, o.w) + std::min(h, o.h)) / 2;
    if (std::find(related.begin(), related.end(), o) != related.end()) target += settings_.related_clearance;
    targets.push_back(target);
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
    const double share = static_cast<double>(i) / static_cast<double>(rounds);
    for (std::size_t k = 0; k < obstacles.size(); ++k) push(obstacles[k], gap + share * (targets[k] - gap));
  }
  px = rounded(px);
  py = rounded(py);

  auto here = [&] { return Rect{px, py, w, h}; };
  for (std::uint64_t t = 0; t < settings_.grounding_tries; ++t) {
    if (here().finite() && grounded(here())) return here();
    for (const Rect& o : obstacles) push(o, gap);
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
