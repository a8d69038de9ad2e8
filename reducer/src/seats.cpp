#include "corvane/reducer/seats.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "corvane/reducer/state.hpp"

namespace corvane::reducer {

namespace {

template <class K, class V>
void add_member(persistent::Map<K, persistent::Set<V>>& index, const K& key, const V& member) {
  const bool found = index.update(key, [&member](persistent::Set<V>& members) { members.insert(member); });
  if (!found) {
    persistent::Set<V> members;
    members.insert(member);
    index.set(key, std::move(members));
  }
}

// Drops the key when its last member goes, so no index holds an empty set.
// Requires the member to be there.
template <class K, class V>
void drop_member(persistent::Map<K, persistent::Set<V>>& index, const K& key, const V& member) {
  bool emptied = false;
  index.update(key, [&](persistent::Set<V>& members) {
    members.erase(member);
    emptied = members.empty();
  });
  if (emptied) index.erase(key);
}

}  // namespace

// ---- PlacementList ----

void PlacementList::push_back(PlacementId id) {
  const std::uint64_t ticket = next_++;
  items_.set(ticket, id);
  add_member(at_, id, ticket);
}

void PlacementList::pop_front() {
  const auto first = items_.begin();
  const std::uint64_t ticket = first->first;
  const PlacementId id = first->second;
  items_.erase(ticket);
  drop_member(at_, id, ticket);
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

namespace {

// Labels start this far apart, so about 32 moves into one gap fit before a
// container relabels itself.
constexpr std::uint64_t kGap = std::uint64_t{1} << 32;

// A label strictly between `lower` and `upper` (none: no upper bound).
std::optional<std::uint64_t> label_between(std::uint64_t lower, std::optional<std::uint64_t> upper) {
  if (!upper) {
    if (lower > UINT64_MAX - kGap) return std::nullopt;
    return lower + kGap;
  }
  if (*upper - lower < 2) return std::nullopt;
  return lower + (*upper - lower) / 2;
}

}  // namespace

const Placement* Seats::get(const PlacementId& id) const {
  const Entry* entry = by_id_.find(id);
  return entry == nullptr ? nullptr : &*entry->placement;
}

std::optional<Shared<Placement>> Seats::shared(const PlacementId& id) const {
  const Entry* entry = by_id_.find(id);
  if (entry == nullptr) return std::nullopt;
  return entry->placement;
}

std::optional<Placement> Seats::insert(const PlacementId& id, Placement placement) {
  // The id a placement is stored under is its id, whatever the record said.
  placement.id = id;
  Shared<Placement> stored(std::move(placement));
  if (const Entry* present = by_id_.find(id)) {
    const Entry old = *present;
    const Placement& was = *old.placement;
    if (was.object != stored->object || was.group != stored->group || was.transient != stored->transient) {
      unindex(id, was);
      index(id, *stored);
    }
    if (was.container == stored->container) {
      lists_.update(stored->container, [&](List& list) { list.items.set(old.label, Seat{id, stored}); });
      by_id_.set(id, Entry{stored, old.label});
    } else {
      // The seat stays where it is and changes owner.
      const std::uint64_t slot = leave_seat(old.placement->container, old.label);
      pattern_.set(slot, stored->container);
      take_seat(stored->container, slot, Seat{id, stored});
    }
    return *old.placement;
  }
  const std::uint64_t slot = next_slot_++;
  const Container container = stored->container;
  index(id, *stored);
  pattern_.set(slot, container);
  take_seat(container, slot, Seat{id, std::move(stored)});
  return std::nullopt;
}

std::optional<Placement> Seats::remove(const PlacementId& id) {
  const Entry* present = by_id_.find(id);
  if (present == nullptr) return std::nullopt;
  const Entry old = *present;
  unindex(id, *old.placement);
  pattern_.erase(leave_seat(old.placement->container, old.label));
  by_id_.erase(id);
  return *old.placement;
}

void Seats::index(const PlacementId& id, const Placement& placement) {
  add_member(objects_, placement.object, id);
  if (placement.group) add_member(groups_, *placement.group, id);
  if (placement.transient) transient_.insert(id);
}

void Seats::unindex(const PlacementId& id, const Placement& placement) {
  drop_member(objects_, placement.object, id);
  if (placement.group) drop_member(groups_, *placement.group, id);
  if (placement.transient) transient_.erase(id);
}

void Seats::take_seat(const Container& container, std::uint64_t slot, Seat seat) {
  for (;;) {
    std::optional<std::uint64_t> label;
    const auto place = [&](List& list) {
      list.slots.insert(slot);
      const std::size_t rank = list.slots.rank(slot);
      const std::uint64_t lower = rank > 0 ? list.items.nth(rank - 1).first : 0;
      std::optional<std::uint64_t> upper;
      if (rank < list.items.size()) upper = list.items.nth(rank).first;
      label = label_between(lower, upper);
      if (label) {
        list.items.set(*label, seat);
      } else {
        list.slots.erase(slot);
      }
    };
    if (!lists_.update(container, place)) {
      List list;
      place(list);
      lists_.set(container, std::move(list));
    }
    if (label) {
      by_id_.set(seat.id, Entry{seat.placement, *label});
      return;
    }
    relabel(container);
  }
}

std::uint64_t Seats::leave_seat(const Container& container, std::uint64_t label) {
  std::uint64_t slot = 0;
  bool emptied = false;
  lists_.update(container, [&](List& list) {
    slot = list.slots.nth(list.items.rank(label));
    list.items.erase(label);
    list.slots.erase(slot);
    emptied = list.items.empty();
  });
  if (emptied) lists_.erase(container);
  return slot;
}

void Seats::relabel(const Container& container) {
  List list = *lists_.find(container);
  std::vector<std::pair<std::uint64_t, Seat>> items;
  items.reserve(list.items.size());
  for (const auto& [label, seat] : list.items) {
    const std::uint64_t fresh = kGap * (items.size() + 1);
    by_id_.set(seat.id, Entry{seat.placement, fresh});
    items.emplace_back(fresh, seat);
  }
  list.items = persistent::Map<std::uint64_t, Seat>::from_sorted(std::move(items));
  lists_.set(container, std::move(list));
}

std::vector<Seat> Seats::walk() const {
  struct Cursor {
    const List* list = nullptr;
    std::vector<Seat> seats;
    std::size_t next = 0;
  };
  std::unordered_map<Container, Cursor> cursors;
  std::vector<Seat> seats;
  seats.reserve(size());
  for (const auto& [slot, container] : pattern_) {
    Cursor& cursor = cursors[container];
    if (cursor.list == nullptr) {
      cursor.list = lists_.find(container);
      for (const auto& [label, seat] : cursor.list->items) cursor.seats.push_back(seat);
    }
    seats.push_back(cursor.seats[cursor.next++]);
  }
  return seats;
}

Seats::const_iterator Seats::begin() const {
  return const_iterator(std::make_shared<const std::vector<Seat>>(walk()), 0);
}

std::vector<std::pair<PlacementId, Placement>> Seats::iter() const {
  std::vector<std::pair<PlacementId, Placement>> pairs;
  pairs.reserve(size());
  for (const Seat& seat : walk()) pairs.emplace_back(seat.id, *seat.placement);
  return pairs;
}

std::vector<Placement> Seats::values() const {
  std::vector<Placement> placements;
  placements.reserve(size());
  for (const Seat& seat : walk()) placements.push_back(*seat.placement);
  return placements;
}

std::vector<PlacementId> Seats::order() const {
  std::vector<PlacementId> ids;
  ids.reserve(size());
  for (const Seat& seat : walk()) ids.push_back(seat.id);
  return ids;
}

std::optional<std::size_t> Seats::position(const PlacementId& id) const {
  const Entry* entry = by_id_.find(id);
  if (entry == nullptr) return std::nullopt;
  const List& list = *lists_.find(entry->placement->container);
  return pattern_.rank(list.slots.nth(list.items.rank(entry->label)));
}

std::uint32_t Seats::appearances(const ObjectId& object) const {
  const Ids* ids = objects_.find(object);
  return ids == nullptr ? 0 : static_cast<std::uint32_t>(ids->size());
}

std::vector<std::pair<ObjectId, std::uint32_t>> Seats::appearance_counts() const {
  std::vector<std::pair<ObjectId, std::uint32_t>> counts;
  counts.reserve(objects_.size());
  for (const auto& [object, ids] : objects_) counts.emplace_back(object, static_cast<std::uint32_t>(ids.size()));
  return counts;
}

std::vector<Shared<Placement>> Seats::placements_at(const Ids* ids) const {
  std::vector<std::pair<std::uint64_t, Shared<Placement>>> seated;
  if (ids == nullptr) return {};
  // One placement (most objects have one appearance) is in seat order as it stands.
  if (ids->size() == 1) return {by_id_.find(*ids->begin())->placement};
  seated.reserve(ids->size());
  for (const PlacementId& id : *ids) {
    const Entry& entry = *by_id_.find(id);
    const List& list = *lists_.find(entry.placement->container);
    seated.emplace_back(list.slots.nth(list.items.rank(entry.label)), entry.placement);
  }
  std::sort(seated.begin(), seated.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Shared<Placement>> placements;
  placements.reserve(seated.size());
  for (auto& [slot, placement] : seated) placements.push_back(std::move(placement));
  return placements;
}

std::vector<PlacementId> Seats::seat_list(const Container& container) const {
  std::vector<PlacementId> ids;
  if (const List* list = lists_.find(container)) {
    ids.reserve(list->items.size());
    for (const auto& [label, seat] : list->items) ids.push_back(seat.id);
  }
  return ids;
}

std::vector<Shared<Placement>> Seats::in(const Container& container) const {
  std::vector<Shared<Placement>> placements;
  if (const List* list = lists_.find(container)) {
    placements.reserve(list->items.size());
    for (const auto& [label, seat] : list->items) placements.push_back(seat.placement);
  }
  return placements;
}

std::size_t Seats::count_in(const Container& container) const {
  const List* list = lists_.find(container);
  return list == nullptr ? 0 : list->items.size();
}

std::vector<PlacementId> Seats::showing(const ObjectId& object) const {
  const Ids* shown = objects_.find(object);
  if (shown != nullptr && shown->size() == 1) return {*shown->begin()};
  std::vector<PlacementId> ids;
  for (const Shared<Placement>& placement : placements_at(shown)) ids.push_back(placement->id);
  return ids;
}

std::vector<Shared<Placement>> Seats::members(const ObjectId& group) const {
  return placements_at(groups_.find(group));
}

std::size_t Seats::count_members(const ObjectId& group) const {
  const Ids* ids = groups_.find(group);
  return ids == nullptr ? 0 : ids->size();
}

std::vector<Shared<Placement>> Seats::transient() const { return placements_at(&transient_); }

std::optional<PlacementId> Seats::successor(const PlacementId& id) const {
  const Entry* entry = by_id_.find(id);
  if (entry == nullptr) return std::nullopt;
  const List& list = *lists_.find(entry->placement->container);
  const auto next = list.items.lower_bound(entry->label + 1);
  if (next == list.items.end()) return std::nullopt;
  return next->second.id;
}

void Seats::reseat(const Container& container, const std::vector<PlacementId>& ids) {
  std::vector<Seat> seats;
  std::vector<std::uint64_t> labels;
  std::unordered_set<PlacementId> seen;
  for (const PlacementId& id : ids) {
    if (!seen.insert(id).second) continue;
    const Entry* entry = by_id_.find(id);
    if (entry == nullptr || entry->placement->container != container) continue;
    seats.push_back(Seat{id, entry->placement});
    labels.push_back(entry->label);
  }
  if (seats.size() < 2) return;
  // The kept placements trade the labels they hold, and with them their seats.
  std::sort(labels.begin(), labels.end());
  List list = *lists_.find(container);
  for (std::size_t i = 0; i < seats.size(); ++i) {
    by_id_.set(seats[i].id, Entry{seats[i].placement, labels[i]});
    list.items.set(labels[i], std::move(seats[i]));
  }
  lists_.set(container, std::move(list));
}

std::pair<Seats::Container, std::vector<PlacementId>> Seats::move(const PlacementId& id,
                                                                  const std::optional<PlacementId>& before) {
  const Entry* moving = by_id_.find(id);
  if (moving == nullptr) {
    // Nothing moves; the answer is the top level's list with the id put in.
    std::vector<PlacementId> list = seat_list(std::nullopt);
    auto at = list.end();
    if (before) at = std::find(list.begin(), list.end(), *before);
    list.insert(at, id);
    return {std::nullopt, std::move(list)};
  }
  const Entry entry = *moving;
  const Container container = entry.placement->container;
  List list = *lists_.find(container);
  list.items.erase(entry.label);
  std::optional<std::uint64_t> label;
  const Entry* target = before && *before != id ? by_id_.find(*before) : nullptr;
  if (target != nullptr && target->placement->container == container) {
    const auto upper = list.items.lower_bound(target->label);
    const std::uint64_t lower = upper == list.items.begin() ? 0 : std::prev(upper)->first;
    label = label_between(lower, target->label);
  } else {
    label = label_between(list.items.empty() ? 0 : std::prev(list.items.end())->first, std::nullopt);
  }
  if (label) {
    by_id_.set(id, Entry{entry.placement, *label});
    list.items.set(*label, Seat{id, entry.placement});
    lists_.set(container, list);
  } else {
    // No room between the neighbours: lay the whole list out afresh.
    std::vector<Seat> seats;
    for (const auto& [held, seat] : list.items) {
      if (target != nullptr && seat.id == *before) seats.push_back(Seat{id, entry.placement});
      seats.push_back(seat);
    }
    if (target == nullptr || target->placement->container != container) seats.push_back(Seat{id, entry.placement});
    std::vector<std::pair<std::uint64_t, Seat>> items;
    for (Seat& seat : seats) {
      const std::uint64_t fresh = kGap * (items.size() + 1);
      by_id_.set(seat.id, Entry{seat.placement, fresh});
      items.emplace_back(fresh, std::move(seat));
    }
    list.items = persistent::Map<std::uint64_t, Seat>::from_sorted(std::move(items));
    lists_.set(container, list);
  }
  std::vector<PlacementId> ids;
  ids.reserve(list.items.size());
  for (const auto& [held, seat] : list.items) ids.push_back(seat.id);
  return {container, std::move(ids)};
}

bool Seats::consistent() const {
  std::map<ObjectId, std::set<PlacementId>> objects;
  std::map<ObjectId, std::set<PlacementId>> groups;
  std::set<PlacementId> transient;
  for (const auto& [id, entry] : by_id_) {
    const List* list = lists_.find(entry.placement->container);
    if (list == nullptr) return false;
    const Seat* seat = list->items.find(entry.label);
    if (seat == nullptr || seat->id != id || !(seat->placement == entry.placement)) return false;
    objects[entry.placement->object].insert(id);
    if (entry.placement->group) groups[*entry.placement->group].insert(id);
    if (entry.placement->transient) transient.insert(id);
  }
  std::size_t seated = 0;
  std::size_t owned = 0;
  for (const auto& [container, list] : lists_) {
    if (list.items.empty() || list.items.size() != list.slots.size()) return false;
    seated += list.items.size();
    for (std::uint64_t slot : list.slots) {
      const Container* owner = pattern_.find(slot);
      if (owner == nullptr || *owner != container || slot >= next_slot_) return false;
      ++owned;
    }
  }
  if (seated != by_id_.size() || owned != pattern_.size()) return false;
  const auto same = [](const auto& expected, const auto& index) {
    if (expected.size() != index.size()) return false;
    for (const auto& [key, members] : expected) {
      const auto* present = index.find(key);
      if (present == nullptr || present->size() != members.size()) return false;
      if (!std::equal(members.begin(), members.end(), present->begin())) return false;
    }
    return true;
  };
  return same(objects, objects_) && same(groups, groups_) && transient.size() == transient_.size() &&
         std::equal(transient.begin(), transient.end(), transient_.begin());
}

bool operator==(const Seats& a, const Seats& b) { return a.size() == b.size() && a.walk() == b.walk(); }

// ---- Seat moves of the state ----

SeatOrder WorkspaceState::move_seat(const PlacementId& id, const std::optional<PlacementId>& before) {
  auto [container, list] = placements.move(id, before);
  return SeatOrder{std::move(container), std::move(list)};
}

void WorkspaceState::reseat(const SeatOrder& order) { placements.reseat(order.container, order.placements); }

}  // namespace corvane::reducer
