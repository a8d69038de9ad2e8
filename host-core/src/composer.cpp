#include "corvane/host_core/composer.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdlib>
#include <map>
#include <mutex>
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

bool alike(const Rect& a, const Rect& b) { return !in_obstacle_order(a, b) && !in_obstacle_order(b, a); }

bool has_nan(const Rect& r) { return std::isnan(r.x) || std::isnan(r.y) || std::isnan(r.w) || std::isnan(r.h); }

// Boxes by x, y, w and h; among boxes without a NaN, two are equivalent
// exactly when they are equal.
bool lexicographic(const Rect& a, const Rect& b) { return std::tie(a.x, a.y, a.w, a.h) < std::tie(b.x, b.y, b.w, b.h); }

Offsets sorted_offsets(std::int32_t radius) {
  Offsets found;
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

// The host always asks for the same radius: that pattern is sorted once,
// and composers share it.
const Offsets& usual_offsets() {
  static const Offsets pattern = sorted_offsets(CompositionSettings{}.offset_radius);
  return pattern;
}

// The pattern of any other radius, sorted when first asked for and kept for
// the life of the process: only tests ask for other radii.
const Offsets& offsets_of(std::int32_t radius) {
  if (radius == CompositionSettings{}.offset_radius) return usual_offsets();
  static std::mutex guard;
  static std::map<std::int32_t, Offsets> others;
  const std::lock_guard lock(guard);
  auto found = others.find(radius);
  if (found == others.end()) found = others.emplace(radius, sorted_offsets(radius)).first;
  return found->second;
}

// Both ends of a box along one axis, in order, whatever the sign of its size.
std::pair<double, double> ends(double start, double size) {
  const double end = start + size;
  return {std::min(start, end), std::max(start, end)};
}

// The box grown by `margin` on every side: the reach of a test with that
// margin.
Rect grown(const Rect& box, double margin) {
  const auto [left, right] = ends(box.x, box.w);
  const auto [top, bottom] = ends(box.y, box.h);
  return Rect{left - margin, top - margin, right - left + 2 * margin, bottom - top + 2 * margin};
}

// Far more than the rounding of any sum the tests make near `area`: an
// obstacle the tests could find overlapping a box in the area meets the area
// grown by this much.
double slack_of(const Rect& area) {
  return 1 + 1e-9 * (std::abs(area.x) + std::abs(area.y) + std::abs(area.w) + std::abs(area.h));
}

// The box, whatever the sign of its sizes, meets the area grown by `slack`.
bool meets(const Rect& box, const Rect& area, double slack) {
  const auto [left, right] = ends(box.x, box.w);
  const auto [top, bottom] = ends(box.y, box.h);
  return left <= area.x + area.w + slack && right >= area.x - slack && top <= area.y + area.h + slack &&
         bottom >= area.y - slack;
}

void fill_right_max(Nearby& near) {
  near.right_max.resize(near.rects.size());
  double right = -INFINITY;
  for (std::size_t k = 0; k < near.rects.size(); ++k) {
    right = std::max(right, near.rects[k].x + near.rects[k].w);
    near.right_max[k] = right;
  }
}

}  // namespace

Offsets offsets(std::int32_t radius) { return offsets_of(radius); }

RelationIndex::RelationIndex(const reducer::WorkspaceState& state, std::vector<RelationPair> batch,
                             std::optional<std::string> kind)
    : state_(state), batch_(std::move(batch)), kind_(std::move(kind)) {
  for (std::size_t at = 0; at < batch_.size(); ++at) {
    const auto& [from, to] = batch_[at];
    batch_ends_[from].push_back(at);
    if (!(to == from)) batch_ends_[to].push_back(at);
  }
}

std::vector<RelationPair> RelationIndex::touching(const ObjectId& object) const {
  std::vector<RelationPair> found;
  for (const ObjectId& id : state_.objects.relations_touching(object)) {
    const protocol::RelationContent* relation = state_.relation(id);
    if (relation == nullptr || (kind_ && relation->kind.text() != *kind_)) continue;
    found.emplace_back(relation->from, relation->to);
  }
  if (const auto ends = batch_ends_.find(object); ends != batch_ends_.end()) {
    for (const std::size_t at : ends->second) found.push_back(batch_[at]);
  }
  return found;
}

std::vector<RelationPair> RelationIndex::all() const {
  std::vector<RelationPair> found;
  for (const auto& [id, relation] : state_.relations()) {
    if (!kind_ || relation.kind.text() == *kind_) found.emplace_back(relation.from, relation.to);
  }
  found.insert(found.end(), batch_.begin(), batch_.end());
  return found;
}

std::vector<Rect> arranged_regions(const Slots& slots, double reach) {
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

// ---- Grid ----

using grid_cells::cell_within;
using grid_cells::kCell;
using grid_cells::kWideCells;

bool Grid::wide(const Span& span) {
  const std::int64_t rows = span.row1 - span.row0 + 1;
  const std::int64_t columns = span.column1 - span.column0 + 1;
  return rows > kWideCells || columns > kWideCells || rows * columns > kWideCells;
}

Grid Grid::of(const Slots& slots) {
  // Each box's cells with its rank among the slots (in id order), sorted:
  // by cell, then by id, as the grid's keys order them.
  std::vector<std::pair<std::int64_t, std::uint32_t>> cells;
  std::vector<std::pair<PlacementId, Rect>> wide_boxes;
  cells.reserve(slots.size());
  for (std::size_t rank = 0; rank < slots.size(); ++rank) {
    const Rect& box = slots[rank].second.rect;
    const Span span = span_of(box);
    if (wide(span)) {
      wide_boxes.emplace_back(slots[rank].first, box);
      continue;
    }
    for (std::int64_t row = span.row0; row <= span.row1; ++row) {
      for (std::int64_t column = span.column0; column <= span.column1; ++column) {
        cells.emplace_back(cell(row, column), static_cast<std::uint32_t>(rank));
      }
    }
  }
  std::sort(cells.begin(), cells.end());
  std::vector<std::pair<Key, Rect>> entries;
  entries.reserve(cells.size());
  for (const auto& [at, rank] : cells) entries.emplace_back(Key{at, slots[rank].first}, slots[rank].second.rect);
  Grid grid;
  grid.cells_ = persistent::Map<Key, Rect>::from_sorted(std::move(entries));
  grid.wide_ = persistent::Map<PlacementId, Rect>::from_sorted(std::move(wide_boxes));
  return grid;
}

void Grid::insert(const PlacementId& id, const Rect& box) {
  const Span span = span_of(box);
  if (wide(span)) {
    wide_.set(id, box);
    return;
  }
  for (std::int64_t row = span.row0; row <= span.row1; ++row) {
    for (std::int64_t column = span.column0; column <= span.column1; ++column) cells_.set(Key{cell(row, column), id}, box);
  }
}

void Grid::erase(const PlacementId& id, const Rect& box) {
  const Span span = span_of(box);
  if (wide(span)) {
    wide_.erase(id);
    return;
  }
  for (std::int64_t row = span.row0; row <= span.row1; ++row) {
    for (std::int64_t column = span.column0; column <= span.column1; ++column) cells_.erase(Key{cell(row, column), id});
  }
}

std::vector<std::pair<PlacementId, Rect>> Grid::all() const {
  std::vector<std::pair<PlacementId, Rect>> found;
  for (const auto& [id, box] : wide_) found.emplace_back(id, box);
  for (const auto& [at, box] : cells_) {
    const Span own = span_of(box);
    if (at.first == cell(own.row0, own.column0)) found.emplace_back(at.second, box);
  }
  return found;
}

// ---- Layout ----

Layout Layout::of(const reducer::WorkspaceState& state, const ObjectId& canvas, double reach) {
  const std::vector<reducer::Shared<protocol::Placement>> placements = state.placements.in(canvas);
  // The placements that stand somewhere measurable, by id (the seats hold
  // each id once), each with its place in `placements`.
  std::vector<std::pair<PlacementId, std::uint32_t>> by_id;
  by_id.reserve(placements.size());
  for (std::size_t at = 0; at < placements.size(); ++at) {
    const protocol::Placement& placement = *placements[at];
    if (placement.geometry && Rect::of(*placement.geometry).finite()) {
      by_id.emplace_back(placement.id, static_cast<std::uint32_t>(at));
    }
  }
  std::sort(by_id.begin(), by_id.end());
  Slots slots;
  std::vector<std::pair<ObjectId, std::uint32_t>> by_object;  // with the rank of the id
  std::vector<PlacementId> arranged;
  slots.reserve(by_id.size());
  by_object.reserve(by_id.size());
  for (const auto& [id, at] : by_id) {
    const protocol::Placement& placement = *placements[at];
    const bool pinned_or_locked = state.is_pinned(id) || placement.locked;
    by_object.emplace_back(placement.object, static_cast<std::uint32_t>(slots.size()));
    if (pinned_or_locked) arranged.push_back(id);
    slots.emplace_back(id, Slot{placement.object, Rect::of(*placement.geometry), pinned_or_locked});
  }
  std::sort(by_object.begin(), by_object.end());
  std::vector<std::pair<ObjectId, PlacementId>> showing;
  showing.reserve(by_object.size());
  for (const auto& [object, rank] : by_object) showing.emplace_back(object, slots[rank].first);

  Layout layout;
  layout.grid_ = Grid::of(slots);
  layout.showing_ = persistent::Set<std::pair<ObjectId, PlacementId>>::from_sorted(std::move(showing));
  layout.arranged_ = persistent::Set<PlacementId>::from_sorted(std::move(arranged));
  layout.slots_ = persistent::Map<PlacementId, Slot>::from_sorted(std::move(slots));
  layout.find_regions(reach);
  return layout;
}

void Layout::set_slot(const PlacementId& id, Slot slot) {
  if (const Slot* old = slots_.find(id)) {
    const Slot before = *old;
    grid_.erase(id, before.rect);
    showing_.erase({before.object, id});
    if (before.arranged) {
      arranged_.erase(id);
      regions_stale_ = true;
    }
  }
  grid_.insert(id, slot.rect);
  showing_.insert({slot.object, id});
  if (slot.arranged) {
    arranged_.insert(id);
    regions_stale_ = true;
  }
  slots_.set(id, std::move(slot));
}

void Layout::remove_slot(const PlacementId& id) {
  const Slot* old = slots_.find(id);
  if (old == nullptr) return;
  const Slot before = *old;
  grid_.erase(id, before.rect);
  showing_.erase({before.object, id});
  if (before.arranged) {
    arranged_.erase(id);
    regions_stale_ = true;
  }
  slots_.erase(id);
}

const std::vector<Rect>& Layout::regions() const {
  static const std::vector<Rect> none;
  return regions_ ? *regions_ : none;
}

void Layout::find_regions(double reach) {
  Slots arranged;
  for (const PlacementId& id : arranged_) {
    if (const Slot* slot = slots_.find(id)) arranged.emplace_back(id, *slot);
  }
  regions_ = arranged.size() < 2 ? nullptr
                                 : std::make_shared<const std::vector<Rect>>(arranged_regions(arranged, reach));
  regions_stale_ = false;
}

void Layout::refresh(const reducer::WorkspaceState& state, const ObjectId& canvas, const PlacementId& id) {
  const protocol::Placement* placement = state.placements.get(id);
  if (placement != nullptr && placement->container == canvas && placement->geometry) {
    const Rect rect = Rect::of(*placement->geometry);
    if (rect.finite()) {
      Slot slot{placement->object, rect, state.is_pinned(id) || placement->locked};
      if (const Slot* kept = slots_.find(id); kept == nullptr || !(*kept == slot)) set_slot(id, std::move(slot));
      return;
    }
  }
  remove_slot(id);
}

bool Layout::consistent() const {
  std::vector<std::pair<PlacementId, Rect>> boxes = grid_.all();
  std::sort(boxes.begin(), boxes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (boxes.size() != slots_.size() || showing_.size() != slots_.size()) return false;
  std::size_t at = 0;
  std::size_t arranged = 0;
  for (const auto& [id, slot] : slots_) {
    if (!(boxes[at].first == id) || !(boxes[at].second == slot.rect)) return false;
    if (!showing_.contains({slot.object, id})) return false;
    if (slot.arranged != arranged_.contains(id)) return false;
    arranged += slot.arranged ? 1 : 0;
    ++at;
  }
  return arranged == arranged_.size();
}

// ---- Nearby ----

void Nearby::file() {
  constexpr std::size_t kFewest = 96;
  constexpr std::int64_t kMostCells = 4096;
  if (all || rects.size() < kFewest) return;
  const double slack = slack_of(area);
  Cells filed;
  filed.left = area.x - slack;
  filed.top = area.y - slack;
  const double columns = std::floor((area.w + 2 * slack) / kCell) + 1;
  const double rows = std::floor((area.h + 2 * slack) / kCell) + 1;
  if (!(columns >= 1 && rows >= 1 && columns * rows <= static_cast<double>(kMostCells))) return;
  filed.columns = static_cast<std::int64_t>(columns);
  filed.rows = static_cast<std::int64_t>(rows);
  filed.cells.resize(static_cast<std::size_t>(filed.columns * filed.rows));
  for (std::size_t k = 0; k < rects.size(); ++k) {
    const Span span = filed.span_of(grown(rects[k], slack));
    const auto index = static_cast<std::uint32_t>(k);
    if ((span.column1 - span.column0 + 1) * (span.row1 - span.row0 + 1) > kWideCells) {
      filed.wide.push_back(index);
      continue;
    }
    for (std::int64_t row = span.row0; row <= span.row1; ++row) {
      for (std::int64_t column = span.column0; column <= span.column1; ++column) {
        filed.cells[static_cast<std::size_t>(row * filed.columns + column)].push_back(index);
      }
    }
  }
  cells = std::move(filed);
}

Nearby::Span Nearby::Cells::span_of(const Rect& box) const {
  auto at = [](double v, double from, std::int64_t count) { return cell_within(v - from, 0, count - 1); };
  return Span{at(box.y, top, rows), at(box.y + box.h, top, rows), at(box.x, left, columns),
              at(box.x + box.w, left, columns)};
}

bool Nearby::holds(const Rect& box, double margin) const {
  if (all) return true;
  const Rect reach = grown(box, margin);
  return reach.x >= area.x && reach.y >= area.y && reach.x + reach.w <= area.x + area.w &&
         reach.y + reach.h <= area.y + area.h;
}

// ---- Composer ----

Composer::Composer(Layout layout, std::optional<Rect> recent, const CompositionSettings& settings)
    : locus(recent), settings_(settings), layout_(std::move(layout)), search_offsets_(offsets_of(settings.offset_radius)) {}

Composer::Composer(const reducer::WorkspaceState& state, const ObjectId& canvas, const CompositionSettings& settings)
    : Composer(Layout::of(state, canvas, settings.region_reach), locus_of(state, canvas, settings), settings) {}

std::optional<Rect> Composer::locus_of(const reducer::WorkspaceState& state, const ObjectId& canvas,
                                       const CompositionSettings& settings) {
  // The newest of the canvas's recent placements is the same whether one or
  // `locus_depth` of them are asked for.
  const auto recent = state.locus(canvas, std::min<std::size_t>(1, static_cast<std::size_t>(settings.locus_depth)));
  if (recent.empty() || !recent.back()->geometry) return std::nullopt;
  const Rect rect = Rect::of(*recent.back()->geometry);
  if (!rect.finite()) return std::nullopt;
  return rect;
}

std::vector<Rect> Composer::obstacles() const {
  std::vector<Rect> all;
  all.reserve(layout_.size() + regions().size());
  for (const auto& [id, slot] : layout_.slots()) all.push_back(slot.rect);
  all.insert(all.end(), regions().begin(), regions().end());
  std::stable_sort(all.begin(), all.end(), in_obstacle_order);
  return all;
}

Nearby Composer::nearby(const Rect& area, bool ordered) const {
  Nearby near;
  if (!area.finite() || !(area.w >= 0) || !(area.h >= 0)) {
    // Nowhere a grid can narrow down: every obstacle, for any box.
    near.all = true;
    near.rects = obstacles();
    near.ordered = true;
    fill_right_max(near);
    return near;
  }
  near.area = area;
  const double slack = slack_of(area);
  const Rect wider{area.x - slack, area.y - slack, area.w + 2 * slack, area.h + 2 * slack};
  layout_.grid().near(wider, [&](const Rect& box) {
    if (meets(box, area, slack)) near.rects.push_back(box);
  });
  for (const Rect& region : regions()) {
    if (meets(region, area, slack)) near.rects.push_back(region);
  }
  if (!ordered) {
    near.file();
    if (near.cells) return near;
  }
  std::sort(near.rects.begin(), near.rects.end(), in_obstacle_order);
  near.ordered = true;
  fill_right_max(near);
  return near;
}

// The obstacles are sorted by x, with the running largest right edge beside
// them. Each test then only walks the run of obstacles whose x lies close
// enough to matter: those before it end too far left whatever their order,
// those after it start too far right. The bounds are taken with the very
// float operations of the tests themselves, which are monotonic, so a
// skipped obstacle is one the full walk would have passed over unchanged.
bool Composer::clear_of_all(const Nearby& near, const Rect& a, double margin) {
  if (near.cells && near.holds(a, margin)) {
    // Every rect that can overlap `a` is filed in a cell its reach covers.
    const Nearby::Cells& filed = *near.cells;
    for (const std::uint32_t k : filed.wide) {
      if (overlaps(a, near.rects[k], margin)) return false;
    }
    const Nearby::Span span = filed.span_of(grown(a, margin + slack_of(near.area)));
    for (std::int64_t row = span.row0; row <= span.row1; ++row) {
      for (std::int64_t column = span.column0; column <= span.column1; ++column) {
        for (const std::uint32_t k : filed.cells[static_cast<std::size_t>(row * filed.columns + column)]) {
          if (overlaps(a, near.rects[k], margin)) return false;
        }
      }
    }
    return true;
  }
  if (!near.ordered) {
    return std::none_of(near.rects.begin(), near.rects.end(), [&](const Rect& b) { return overlaps(a, b, margin); });
  }
  const double left = a.x + kEpsilon;
  const double right = a.x + a.w;
  // Before `first` every obstacle ends at or left of a.x - margin; from
  // `last` on every one starts at or right of a's right edge plus margin.
  const auto first = std::partition_point(near.right_max.begin(), near.right_max.end(),
                                          [&](double r) { return !(left < r + margin); }) -
                     near.right_max.begin();
  const auto last = std::partition_point(near.rects.begin(), near.rects.end(),
                                         [&](const Rect& b) { return right > b.x - margin + kEpsilon; }) -
                    near.rects.begin();
  for (auto k = first; k < last; ++k) {
    if (overlaps(a, near.rects[static_cast<std::size_t>(k)], margin)) return false;
  }
  return true;
}

bool Composer::clear(const Rect& a, double margin, const Nearby* near) const {
  if (near != nullptr && near->holds(a, margin)) return clear_of_all(*near, a, margin);
  const Nearby here = nearby(grown(a, margin));
  return clear_of_all(here, a, margin);
}

std::optional<Rect> Composer::search(const Rect& anchor, double w, double h) const {
  // Where the comparison is undefined (NaN) the anchor's size stands.
  const double step_x = (anchor.w < w ? w : anchor.w) + settings_.gap;
  const double step_y = (anchor.h < h ? h : anchor.h) + settings_.gap;
  const double centre_x = anchor.centre_x();
  const double centre_y = anchor.centre_y();
  // The obstacles around the anchor as far as the rings tried so far reach,
  // twice as far each time a candidate lies beyond them.
  Nearby near;
  std::int64_t reached = 0;
  auto around = [&](std::int64_t rings) {
    const double half_x = (static_cast<double>(rings) + 0.5) * std::abs(step_x) + std::abs(w) / 2 + settings_.gap;
    const double half_y = (static_cast<double>(rings) + 0.5) * std::abs(step_y) + std::abs(h) / 2 + settings_.gap;
    return Rect{centre_x - half_x, centre_y - half_y, 2 * half_x, 2 * half_y};
  };
  for (const auto& [dx, dy] : search_offsets_) {
    const Rect candidate{centre_x + dx * step_x - w / 2, centre_y + dy * step_y - h / 2, w, h};
    if (!candidate.finite()) continue;
    if (reached == 0 || !near.holds(candidate, settings_.gap)) {
      const std::int64_t ring = std::max(std::llabs(dx), std::llabs(dy));
      reached = std::min<std::int64_t>(std::max<std::int64_t>({1, 2 * reached, ring}),
                                       std::max<std::int64_t>(ring, settings_.offset_radius));
      near = nearby(around(reached), false);
    }
    if (clear(candidate, settings_.gap, &near)) return candidate;
  }
  return std::nullopt;
}

bool Composer::grounded(const Rect& rect) const { return clear(rect, std::max(settings_.gap - 1, 0.0), nullptr); }

Rect Composer::settle(const std::vector<Rect>& related, const Rect& start) const {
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
    for (const Rect& o : obstacles()) widest_target = std::max(widest_target, target_of(o));
  }
  double px = start.x;
  double py = start.y;

  // The passes walk the obstacles near the box, taken afresh whenever the
  // box's reach (grown by the widest target) leaves them: an obstacle that
  // stays out of the reach while the walk passes it pushes nothing, so
  // walking only these finds what a walk of every obstacle finds.
  const double roam = std::max(std::abs(w), std::abs(h));
  auto zone_around = [&] { return grown(Rect{px, py, w, h}, widest_target + roam); };
  Nearby zone = nearby(zone_around());
  // True when the zone had to be taken afresh for the box where it is now.
  auto follow = [&] {
    if (zone.holds(Rect{px, py, w, h}, widest_target)) return false;
    zone = nearby(zone_around());
    return true;
  };

  auto push = [&](const Rect& o, double margin) {
    const double ox = std::min(px + w, o.x + o.w + margin) - std::max(px, o.x - margin);
    const double oy = std::min(py + h, o.y + o.h + margin) - std::max(py, o.y - margin);
    if (!(ox > kEpsilon && oy > kEpsilon)) return false;
    if (oy >= ox) {
      px += o.centre_x() <= px + w / 2 ? ox : -ox;
    } else {
      py += o.centre_y() <= py + h / 2 ? oy : -oy;
    }
    return true;
  };
  // One push by every obstacle in order, with margin_of(o) <= widest. The
  // obstacles that end left of p by more than `widest` come first and push
  // nothing, so p is unchanged until the walk reaches the others; once an
  // obstacle starts right of p by `widest` or more, it and every later one
  // push nothing. Where a push takes the box out of the zone, the walk goes
  // on in the new zone after the obstacle that pushed it (after as many
  // boxes alike to it as the walk has met).
  auto pass = [&](auto margin_of, double widest) {
    follow();
    auto start_at = [&](std::size_t from) {
      const auto skipped = static_cast<std::size_t>(
          std::partition_point(zone.right_max.begin(), zone.right_max.end(),
                               [&](double r) { return r + widest <= px; }) -
          zone.right_max.begin());
      return std::max(from, skipped);
    };
    std::size_t k = start_at(0);
    std::optional<Rect> last;
    std::size_t alike_met = 0;
    while (k < zone.rects.size()) {
      const Rect o = zone.rects[k];
      if (o.x - widest >= px + w) break;
      alike_met = last && alike(*last, o) ? alike_met + 1 : 1;
      last = o;
      ++k;
      if (push(o, margin_of(o)) && follow()) {
        const auto lower = std::lower_bound(zone.rects.begin(), zone.rects.end(), o, in_obstacle_order);
        const auto upper = std::upper_bound(lower, zone.rects.end(), o, in_obstacle_order);
        const auto from = static_cast<std::size_t>(lower - zone.rects.begin()) +
                          std::min(alike_met, static_cast<std::size_t>(upper - lower));
        k = start_at(from);
      }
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
    pass([&](const Rect& o) { return gap + share * (target_of(o) - gap); }, gap + share * (widest_target - gap));
  }
  px = rounded(px);
  py = rounded(py);

  const double ground = std::max(gap - 1, 0.0);
  auto here = [&] { return Rect{px, py, w, h}; };
  auto grounded_here = [&] { return here().finite() && clear(here(), ground, &zone); };
  for (std::uint64_t t = 0; t < settings_.grounding_tries; ++t) {
    if (grounded_here()) return here();
    pass([&](const Rect&) { return gap; }, gap);
    px = rounded(px);
    py = rounded(py);
  }
  return grounded_here() ? here() : start;
}

// ---- Canvases ----

Canvases::Canvases(const reducer::WorkspaceState& state, const CompositionSettings& settings, Layouts* kept)
    : state_(state), settings_(settings), kept_(kept) {}

Composer& Canvases::get(const ObjectId& canvas) {
  auto found = composers_.find(canvas);
  if (found == composers_.end()) {
    Layout layout = kept_ != nullptr ? kept_->take(state_, canvas, settings_.region_reach)
                                     : Layout::of(state_, canvas, settings_.region_reach);
    found = composers_
                .try_emplace(canvas, std::move(layout), Composer::locus_of(state_, canvas, settings_), settings_)
                .first;
  }
  return found->second;
}

void Canvases::keep() noexcept {
  if (kept_ == nullptr) return;
  for (auto& [canvas, composer] : composers_) {
    auto [layout, changed] = std::move(composer).release();
    kept_->keep(canvas, std::move(layout), std::move(changed));
  }
}

// ---- Layouts ----

// The canvases' layouts, all brought to the same placements and pins: one
// picture of the project beside them, never older than the last call.
struct Layouts::Memory {
  struct Canvas {
    Layout layout;
    double reach = 0;
    std::uint64_t used = 0;
    std::vector<PlacementId> unsure;  // slots a batch changed, read again next time
  };
  bool seen = false;
  reducer::Seats seats;
  persistent::Set<PlacementId> pinned;
  std::map<ObjectId, Canvas> canvases;
  std::uint64_t clock = 0;
};

Layouts::Layouts(std::size_t canvases) : canvases_(std::max<std::size_t>(canvases, 1)) {}
Layouts::~Layouts() = default;
Layouts::Layouts(Layouts&&) noexcept = default;
Layouts& Layouts::operator=(Layouts&&) noexcept = default;

Layout Layouts::take(const reducer::WorkspaceState& state, const ObjectId& canvas, double reach) {
  Memory next = memory_ ? *memory_ : Memory{};
  if (next.seen) {
    // What changed since: the placements whose record differs (with the
    // canvas each stood on and stands on), and those whose pin changed.
    struct Change {
      PlacementId id;
      std::optional<ObjectId> was_on, is_on;
    };
    std::vector<Change> changes;
    reducer::Seats::changes(next.seats, state.placements,
                            [&](const PlacementId& id, const protocol::Placement* was, const protocol::Placement* is) {
                              changes.push_back(Change{id, was ? was->container : std::nullopt,
                                                       is ? is->container : std::nullopt});
                            });
    std::vector<PlacementId> pins;
    persistent::Set<PlacementId>::diff(next.pinned, state.pinned,
                                       [&](const PlacementId& id, bool) { pins.push_back(id); });
    for (auto it = next.canvases.begin(); it != next.canvases.end();) {
      const ObjectId& on = it->first;
      Layout& layout = it->second.layout;
      std::vector<const PlacementId*> touched;
      for (const Change& change : changes) {
        if (change.was_on == on || change.is_on == on) touched.push_back(&change.id);
      }
      for (const PlacementId& id : pins) touched.push_back(&id);
      for (const PlacementId& id : it->second.unsure) touched.push_back(&id);
      // A canvas changed this much is read afresh when it is next needed.
      if (touched.size() > layout.size() / 2 + 64) {
        it = next.canvases.erase(it);
        continue;
      }
      for (const PlacementId* id : touched) layout.refresh(state, on, *id);
      if (layout.regions_stale()) layout.find_regions(it->second.reach);
      it->second.unsure.clear();
      ++it;
    }
  }
  next.seen = true;
  next.seats = state.placements;
  next.pinned = state.pinned;
  auto found = next.canvases.find(canvas);
  if (found == next.canvases.end() || found->second.reach != reach) {
    found = next.canvases.insert_or_assign(canvas, Memory::Canvas{Layout::of(state, canvas, reach), reach}).first;
  }
  found->second.used = ++next.clock;
  Layout taken = found->second.layout;
  while (next.canvases.size() > canvases_) {
    auto oldest = next.canvases.begin();
    for (auto it = next.canvases.begin(); it != next.canvases.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    next.canvases.erase(oldest);
  }
  if (memory_) {
    *memory_ = std::move(next);
  } else {
    memory_ = std::make_unique<Memory>(std::move(next));
  }
  return taken;
}

void Layouts::keep(const ObjectId& canvas, Layout layout, std::vector<PlacementId> changed) noexcept {
  if (!memory_) return;
  const auto found = memory_->canvases.find(canvas);
  if (found == memory_->canvases.end()) return;
  found->second.layout = std::move(layout);
  found->second.unsure = std::move(changed);
}

}  // namespace corvane::host_core::composition
