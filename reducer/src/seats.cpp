#include "corvane/reducer/seats.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "corvane/reducer/state.hpp"

namespace corvane::reducer {

namespace {

template <class K>
void add_slot(persistent::Map<K, persistent::Set<std::uint64_t>>& index, const K& key, std::uint64_t slot) {
  const bool found = index.update(key, [slot](persistent::Set<std::uint64_t>& slots) { slots.insert(slot); });
  if (!found) {
    persistent::Set<std::uint64_t> slots;
    slots.insert(slot);
    index.set(key, std::move(slots));
  }
}

// Drops the key when its last slot goes, so no index holds an empty set.
template <class K>
void drop_slot(persistent::Map<K, persistent::Set<std::uint64_t>>& index, const K& key, std::uint64_t slot) {
  const persistent::Set<std::uint64_t>* slots = index.find(key);
  if (slots == nullptr || !slots->contains(slot)) return;
  if (slots->size() == 1) {
    index.erase(key);
  } else {
    index.update(key, [slot](persistent::Set<std::uint64_t>& s) { s.erase(slot); });
  }
}

}  // namespace

// ---- PlacementList ----

void PlacementList::push_back(PlacementId id) {
  const std::uint64_t ticket = next_++;
  items_.set(ticket, id);
  add_slot(at_, id, ticket);
}

void PlacementList::pop_front() {
  const auto first = items_.begin();
  const std::uint64_t ticket = first->first;
  const PlacementId id = first->second;
  items_.erase(ticket);
  drop_slot(at_, id, ticket);
}

std::size_t PlacementList::erase_all(const PlacementId& id) {
  const persistent::Set<std::uint64_t>* tickets = at_.find(id);
  if (tickets == nullptr) return 0;
  const persistent::Set<std::uint64_t> gone = *tickets;
  for (std::uint64_t ticket : gone) items_.erase(ticket);
  at_.erase(id);
  return gone.size();
}

std::vector<PlacementId> PlacementList::to_vector() const {
  std::vector<PlacementId> ids;
  ids.reserve(size());
  for (const PlacementId& id : *this) ids.push_back(id);
  return ids;
}

bool operator==(const PlacementList& a, const PlacementList& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// ---- Seats ----

const Placement* Seats::get(const PlacementId& id) const {
  const std::uint64_t* slot = by_id_.find(id);
  if (slot == nullptr) return nullptr;
  return &*order_.find(*slot)->placement;
}

std::optional<Shared<Placement>> Seats::shared(const PlacementId& id) const {
  const std::uint64_t* slot = by_id_.find(id);
  if (slot == nullptr) return std::nullopt;
  return order_.find(*slot)->placement;
}

std::optional<Placement> Seats::insert(const PlacementId& id, Placement placement) {
  if (const std::uint64_t* present = by_id_.find(id)) {
    const std::uint64_t slot = *present;
    Shared<Placement> old = order_.find(slot)->placement;
    unindex(*old, slot);
    index(placement, slot);
    order_.set(slot, Seat{id, std::move(placement)});
    return *old;
  }
  const std::uint64_t slot = next_slot_++;
  index(placement, slot);
  by_id_.set(id, slot);
  order_.set(slot, Seat{id, std::move(placement)});
  return std::nullopt;
}

std::optional<Placement> Seats::remove(const PlacementId& id) {
  const std::uint64_t* present = by_id_.find(id);
  if (present == nullptr) return std::nullopt;
  const std::uint64_t slot = *present;
  Shared<Placement> old = order_.find(slot)->placement;
  unindex(*old, slot);
  order_.erase(slot);
  by_id_.erase(id);
  return *old;
}

void Seats::index(const Placement& placement, std::uint64_t slot) {
  add_slot(containers_, placement.container, slot);
  add_slot(objects_, placement.object, slot);
  if (placement.group) add_slot(groups_, *placement.group, slot);
  if (placement.transient) transient_.insert(slot);
}

void Seats::unindex(const Placement& placement, std::uint64_t slot) {
  drop_slot(containers_, placement.container, slot);
  drop_slot(objects_, placement.object, slot);
  if (placement.group) drop_slot(groups_, *placement.group, slot);
  if (placement.transient) transient_.erase(slot);
}

std::vector<std::pair<PlacementId, Placement>> Seats::iter() const {
  std::vector<std::pair<PlacementId, Placement>> pairs;
  pairs.reserve(size());
  for (const Seat& seat : *this) pairs.emplace_back(seat.id, *seat.placement);
  return pairs;
}

std::vector<Placement> Seats::values() const {
  std::vector<Placement> placements;
  placements.reserve(size());
  for (const Seat& seat : *this) placements.push_back(*seat.placement);
  return placements;
}

std::vector<PlacementId> Seats::order() const {
  std::vector<PlacementId> ids;
  ids.reserve(size());
  for (const Seat& seat : *this) ids.push_back(seat.id);
  return ids;
}

std::optional<std::size_t> Seats::position(const PlacementId& id) const {
  const std::uint64_t* slot = by_id_.find(id);
  if (slot == nullptr) return std::nullopt;
  return order_.rank(*slot);
}

std::uint32_t Seats::appearances(const ObjectId& object) const {
  const Slots* slots = objects_.find(object);
  return slots == nullptr ? 0 : static_cast<std::uint32_t>(slots->size());
}

std::vector<std::pair<ObjectId, std::uint32_t>> Seats::appearance_counts() const {
  std::vector<std::pair<ObjectId, std::uint32_t>> counts;
  counts.reserve(objects_.size());
  for (const auto& [object, slots] : objects_) counts.emplace_back(object, static_cast<std::uint32_t>(slots.size()));
  return counts;
}

std::vector<Shared<Placement>> Seats::placements_at(const Slots* slots) const {
  std::vector<Shared<Placement>> placements;
  if (slots == nullptr) return placements;
  placements.reserve(slots->size());
  for (std::uint64_t slot : *slots) placements.push_back(order_.find(slot)->placement);
  return placements;
}

std::vector<PlacementId> Seats::ids_at(const Slots* slots) const {
  std::vector<PlacementId> ids;
  if (slots == nullptr) return ids;
  ids.reserve(slots->size());
  for (std::uint64_t slot : *slots) ids.push_back(order_.find(slot)->id);
  return ids;
}

std::vector<PlacementId> Seats::seat_list(const Container& container) const {
  return ids_at(containers_.find(container));
}

std::vector<Shared<Placement>> Seats::in(const Container& container) const {
  return placements_at(containers_.find(container));
}

std::size_t Seats::count_in(const Container& container) const {
  const Slots* slots = containers_.find(container);
  return slots == nullptr ? 0 : slots->size();
}

std::vector<PlacementId> Seats::showing(const ObjectId& object) const { return ids_at(objects_.find(object)); }

std::vector<Shared<Placement>> Seats::members(const ObjectId& group) const {
  return placements_at(groups_.find(group));
}

std::size_t Seats::count_members(const ObjectId& group) const {
  const Slots* slots = groups_.find(group);
  return slots == nullptr ? 0 : slots->size();
}

std::vector<Shared<Placement>> Seats::transient() const { return placements_at(&transient_); }

std::optional<PlacementId> Seats::successor(const PlacementId& id) const {
  const std::uint64_t* slot = by_id_.find(id);
  if (slot == nullptr) return std::nullopt;
  const Slots* list = containers_.find(order_.find(*slot)->placement->container);
  const auto next = list->lower_bound(*slot + 1);
  if (next == list->end()) return std::nullopt;
  return order_.find(*next)->id;
}

void Seats::reseat(const Container& container, const std::vector<PlacementId>& ids) {
  std::vector<PlacementId> kept;
  std::vector<std::uint64_t> slots;
  std::unordered_set<PlacementId> seen;
  for (const PlacementId& id : ids) {
    if (!seen.insert(id).second) continue;
    const std::uint64_t* slot = by_id_.find(id);
    if (slot == nullptr || order_.find(*slot)->placement->container != container) continue;
    kept.push_back(id);
    slots.push_back(*slot);
  }
  if (kept.size() < 2) return;
  std::vector<Seat> seats;
  seats.reserve(kept.size());
  for (std::uint64_t slot : slots) seats.push_back(*order_.find(slot));
  std::vector<std::uint64_t> targets = slots;
  std::sort(targets.begin(), targets.end());
  // The kept placements trade among the slots they already hold, so the
  // container's set of slots stays as it is; only the per-object, group and
  // transient indexes follow each placement to its new slot.
  for (std::size_t i = 0; i < seats.size(); ++i) {
    if (slots[i] == targets[i]) continue;
    unindex(*seats[i].placement, slots[i]);
  }
  for (std::size_t i = 0; i < seats.size(); ++i) {
    if (slots[i] == targets[i]) continue;
    index(*seats[i].placement, targets[i]);
    by_id_.set(seats[i].id, targets[i]);
    order_.set(targets[i], seats[i]);
  }
}

std::pair<Seats::Container, std::vector<PlacementId>> Seats::move(const PlacementId& id,
                                                                  const std::optional<PlacementId>& before) {
  const Placement* moving = get(id);
  Container container = moving != nullptr ? moving->container : Container{};
  std::vector<PlacementId> list = seat_list(container);
  std::optional<std::size_t> from;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == id) from = i;
  }
  std::erase(list, id);
  std::size_t to = list.size();
  if (before) {
    const auto at = std::find(list.begin(), list.end(), *before);
    if (at != list.end()) to = static_cast<std::size_t>(at - list.begin());
  }
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(to), id);
  if (from && *from != to) {
    // Only the seats between the old and the new rank change hands.
    const std::size_t lo = std::min(*from, to);
    const std::size_t hi = std::max(*from, to);
    // A copy: the index changes below while these slots are read.
    const Slots slots = *containers_.find(container);
    std::vector<PlacementId> ids(list.begin() + static_cast<std::ptrdiff_t>(lo),
                                 list.begin() + static_cast<std::ptrdiff_t>(hi) + 1);
    std::vector<Seat> seats;
    std::vector<std::uint64_t> old_slots;
    for (const PlacementId& moved : ids) {
      const std::uint64_t slot = *by_id_.find(moved);
      old_slots.push_back(slot);
      seats.push_back(*order_.find(slot));
    }
    for (std::size_t i = 0; i < seats.size(); ++i) unindex(*seats[i].placement, old_slots[i]);
    for (std::size_t i = 0; i < seats.size(); ++i) {
      const std::uint64_t target = slots.nth(lo + i);
      index(*seats[i].placement, target);
      by_id_.set(seats[i].id, target);
      order_.set(target, seats[i]);
    }
  }
  return {std::move(container), std::move(list)};
}

bool Seats::consistent() const {
  if (by_id_.size() != order_.size()) return false;
  std::map<Container, std::vector<std::uint64_t>> containers;
  std::map<ObjectId, std::vector<std::uint64_t>> objects;
  std::map<ObjectId, std::vector<std::uint64_t>> groups;
  std::vector<std::uint64_t> transient;
  for (const auto& [slot, seat] : order_) {
    if (slot >= next_slot_) return false;
    const std::uint64_t* back = by_id_.find(seat.id);
    if (back == nullptr || *back != slot) return false;
    containers[seat.placement->container].push_back(slot);
    objects[seat.placement->object].push_back(slot);
    if (seat.placement->group) groups[*seat.placement->group].push_back(slot);
    if (seat.placement->transient) transient.push_back(slot);
  }
  const auto same = [](const auto& expected, const auto& index) {
    if (expected.size() != index.size()) return false;
    for (const auto& [key, slots] : expected) {
      const Slots* present = index.find(key);
      if (present == nullptr || present->size() != slots.size()) return false;
      if (!std::equal(slots.begin(), slots.end(), present->begin())) return false;
    }
    return true;
  };
  return same(containers, containers_) && same(objects, objects_) && same(groups, groups_) &&
         transient.size() == transient_.size() && std::equal(transient.begin(), transient.end(), transient_.begin());
}

bool operator==(const Seats& a, const Seats& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// ---- Seat moves of the state ----

SeatOrder WorkspaceState::move_seat(const PlacementId& id, const std::optional<PlacementId>& before) {
  auto [container, list] = placements.move(id, before);
  return SeatOrder{std::move(container), std::move(list)};
}

void WorkspaceState::reseat(const SeatOrder& order) { placements.reseat(order.container, order.placements); }

}  // namespace corvane::reducer
