/*
 * Keeps placements in one overall order that is stored split by container, and keeps two kinds of
 * id list beside it. Within a container sparse labels give the order, while slots, unique across
 * containers, say where its seats fall in the whole; label and slot are paired by rank, not stored
 * together. take_seat and leave_seat change labels and slots together, whereas move and reseat
 * change labels alone, and by_id_ has to follow either way. The id lists are one ordered by rising
 * tickets and one of recent ids whose block is copied before a change if others share it.
 */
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
  // `update` reports whether the key was there, so a set that exists is changed in place and a new
  // one is built for a missing key.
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
  // Emptiness is noted inside the update and acted on after it, so the key is not erased while its
  // own set is being changed.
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
  // Tickets rise and are not handed out again, so the order of items_ by ticket is the order of
  // pushing. The same id may stand several times: pushing a, b, a at ticket 5 gives 5:a, 6:b, 7:a,
  // with at_ holding a under {5, 7}.
  const std::uint64_t ticket = next_++;
  items_.set(ticket, id);
  add_member(at_, id, ticket);
}

// The list must not be empty, since the first entry is read unchecked. Ticket and id are copied
// out before the erase removes the entry they come from.
void PlacementList::pop_front() {
  const auto first = items_.begin();
  const std::uint64_t ticket = first->first;
  const PlacementId id = first->second;
  items_.erase(ticket);
  drop_member(at_, id, ticket);
}

// Finds the id's entries through its tickets instead of scanning the list, and returns how many
// went. The ticket set is copied because its entry in at_ is gone by the time its size is read.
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

// Tickets are left out of the comparison: two lists with the same ids in the same order are equal
// even if one had other entries pushed and removed before.
bool operator==(const PlacementList& a, const PlacementList& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// ---- RecentPlacements ----

std::size_t RecentPlacements::bucket_of(const PlacementId& id) {
  // 32-bit FNV-1a, with the high half folded into the low bits that the mask keeps. The mask
  // reaches all buckets only when kBuckets is a power of two. The cast to unsigned char keeps the
  // hash the same whether or not plain char is signed.
  std::uint32_t hash = 2166136261u;
  for (const char c : id.text()) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return (hash ^ (hash >> 16)) & (kBuckets - 1);
}

// A bucket that is full cannot count one more id, so counting is given up for the whole block
// rather than left to wrap. After that `held` is no longer kept up, and bring_to_end bounds its
// walk by the list's size instead.
void RecentPlacements::Block::add(std::size_t bucket) {
  if (!counted) return;
  if (held[bucket] == UINT16_MAX) {
    counted = false;
    return;
  }
  ++held[bucket];
}

// `times` must not exceed what the bucket holds, or the count would wrap.
void RecentPlacements::Block::remove(std::size_t bucket, std::size_t times) {
  if (counted) held[bucket] = static_cast<std::uint16_t>(held[bucket] - times);
}

// Needs a standing id. The bucket is worked out before the entry is blanked. Dropping only
// advances `first`, and the gap is closed once it is at least as long as what stands: with 10
// entries the fifth drop moves the 5 left. A close-up thus moves no more ids than were dropped
// since the last one, which keeps drops cheap on average.
void RecentPlacements::Block::drop_oldest() {
  remove(bucket_of(ids[first]), 1);
  ids[first] = PlacementId();
  ++first;
  if (first >= ids.size() - first) close_up();
}

void RecentPlacements::Block::close_up() {
  if (first == 0) return;
  ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(first));
  first = 0;
}

// An empty bucket answers without a scan. A bucket in use proves nothing, since different ids may
// share it, so the ids are then compared one by one.
std::size_t RecentPlacements::count(const PlacementId& id) const {
  if (!block_ || !block_->may_hold(bucket_of(id))) return 0;
  return static_cast<std::size_t>(std::ranges::count(*this, id));
}

// Gives a block that may be changed, and has to be called before any write. It may replace block_,
// so pointers and offsets into the old block do not hold afterwards.
RecentPlacements::Block& RecentPlacements::own() {
  if (!block_) {
    block_ = std::make_shared<Block>();
  } else if (block_.use_count() == 1) {
    // The last other holder let go with a release of its count; what it
    // read of the block happens before the changes that follow.
    std::atomic_thread_fence(std::memory_order_acquire);
  } else {
    // Only the standing ids are copied.
    auto copy = std::make_shared<Block>();
    copy->ids.assign(begin(), end());
    // The counts fit the shorter copy as they are, because drop_oldest already took the dropped
    // ids out of them.
    copy->held = block_->held;
    copy->counted = block_->counted;
    block_ = std::move(copy);
  }
  return *block_;
}

void RecentPlacements::push_back(PlacementId id) {
  Block& block = own();
  block.add(bucket_of(id));
  block.ids.push_back(std::move(id));
}

// Looks before it calls own(), so a shared block is not copied when there is nothing to erase. The
// gap is closed first because its blanked entries would match a default id and be counted as
// erased.
std::size_t RecentPlacements::erase_all(const PlacementId& id) {
  if (!contains(id)) return 0;
  const PlacementId gone = id;  // `id` may be one of the entries
  Block& block = own();
  block.close_up();
  const auto erased = static_cast<std::size_t>(std::erase(block.ids, gone));
  block.remove(bucket_of(gone), erased);
  return erased;
}

// Leaves the id at the newest end exactly once, then drops the oldest down to `cap`. With cap 3,
// touching a in [a, b, c] gives [b, c, a], and touching a new d gives [b, c, d]. A cap of 0
// empties the list, the touched id included.
void RecentPlacements::bring_to_end(const PlacementId& id, std::size_t cap) {
  // A walk from the newest end, where the id's bucket says it may stand,
  // finds where it stands and how often, and stops once it has met as many
  // as its bucket holds: the newest id, touched again, is found at once,
  // and an id there once moves to the end without a second walk.
  const std::size_t bucket = bucket_of(id);
  const std::size_t n = size();
  std::size_t at = n;  // counted from the oldest
  std::size_t times = 0;
  if (n > 0 && block_->may_hold(bucket)) {
    const PlacementId* const entries = block_->ids.data() + block_->first;
    // The bucket's count may include other ids that share it, so it is an upper bound on how often
    // this one occurs; the walk may still run to the oldest entry.
    const std::size_t most = block_->counted ? block_->held[bucket] : n;
    for (std::size_t i = n; i-- > 0 && times < most;) {
      if (entries[i] == id) {
        at = i;
        ++times;
      }
    }
  }
  // Already newest and within the cap: returning here spares a shared block the copy that own()
  // would make.
  if (times == 1 && at + 1 == n && n <= cap) return;
  PlacementId newest = id;  // `id` may be one of the entries
  Block& block = own();
  if (times == 1) {
    // `at` counts from the oldest standing id, and block.first is read after own(), since a copy
    // has no gap at its front. Rotating keeps the same ids, so the bucket counts need no change.
    const auto from = block.ids.begin() + static_cast<std::ptrdiff_t>(block.first + at);
    std::rotate(from, from + 1, block.ids.end());
  } else {
    // Several occurrences are all erased and a single one is added back below; an id that was
    // absent goes straight to the adding.
    if (times > 1) {
      block.close_up();
      block.remove(bucket, static_cast<std::size_t>(std::erase(block.ids, newest)));
    }
    block.add(bucket);
    block.ids.push_back(std::move(newest));
  }
  while (size() > cap) block.drop_oldest();
}

// ---- Seats ----

namespace {

// Labels start this far apart, so about 32 moves into one gap fit before a
// container relabels itself.
constexpr std::uint64_t kGap = std::uint64_t{1} << 32;

// A label strictly between `lower` and `upper` (none: no upper bound).
std::optional<std::uint64_t> label_between(std::uint64_t lower, std::optional<std::uint64_t> upper) {
  // Lower bound 0 stands for the front of the list, as a label given out is greater than its lower
  // bound. Between 4 and 7 the answer is 5; between 4 and 5 there is none, and the caller has to
  // lay out the labels again.
  if (!upper) {
    if (lower > UINT64_MAX - kGap) return std::nullopt;
    return lower + kGap;
  }
  if (*upper - lower < 2) return std::nullopt;
  return lower + (*upper - lower) / 2;
}

}  // namespace

// The pointer is borrowed from the stored record; a caller that must outlast a change to the seats
// takes `shared` instead. Null for an unknown id.
const Placement* Seats::get(const PlacementId& id) const {
  const Entry* entry = by_id_.find(id);
  return entry == nullptr ? nullptr : &*entry->placement;
}

std::optional<Shared<Placement>> Seats::shared(const PlacementId& id) const {
  const Entry* entry = by_id_.find(id);
  if (entry == nullptr) return std::nullopt;
  return entry->placement;
}

// Returns the placement that stood under this id, or none if it is new. A new one takes the next
// slot, higher than those given before, so it comes last in the whole order and in its container;
// a known one keeps its slot.
std::optional<Placement> Seats::insert(const PlacementId& id, Placement placement) {
  // The id a placement is stored under is its id, whatever the record said.
  placement.id = id;
  Shared<Placement> stored(std::move(placement));
  if (const Entry* present = by_id_.find(id)) {
    std::optional<Placement> was = *present->placement;
    replace(id, *present, std::move(stored));
    return was;
  }
  const std::uint64_t slot = next_slot_++;
  index(id, *stored);
  take_seat(stored->container, slot, stored);
  return std::nullopt;
}

void Seats::replace(const PlacementId& id, Entry present, Shared<Placement> stored) {
  // `present` is a copy: the entry it stood for goes below.
  const Placement& was = *present.placement;
  // The indexes are keyed by these three fields alone, so other changes, geometry for instance,
  // leave them untouched.
  if (was.object != stored->object || was.group != stored->group || was.transient != stored->transient) {
    unindex(id, was);
    index(id, *stored);
  }
  if (was.container == stored->container) {
    // The list takes a copy and by_id_ then takes the handle itself; in the other order the list
    // would store a moved-from one.
    lists_.update(stored->container, [&](List& list) { list.items.set(present.label, stored); });
    by_id_.update(id, [&](Entry& entry) { entry.placement = std::move(stored); });
  } else {
    // The seat stays where it is and changes owner.
    const std::uint64_t slot = leave_seat(was.container, present.label);
    // Keeping the slot keeps the place in the whole order. If the new container holds slots {1, 5}
    // and slot 3 arrives, the placement gets rank 1 there and is seated between the two.
    take_seat(stored->container, slot, stored);
  }
}

std::optional<Placement> Seats::remove(const PlacementId& id) {
  const Entry* present = by_id_.find(id);
  if (present == nullptr) return std::nullopt;
  // Copied because the record is still needed after its entry is erased, both for the return value
  // and for the container and label.
  const Entry old = *present;
  unindex(id, *old.placement);
  leave_seat(old.placement->container, old.label);
  by_id_.erase(id);
  return *old.placement;
}

void Seats::index(const PlacementId& id, const Placement& placement) {
  objects_.insert({placement.object, id});
  if (placement.group) groups_.insert({*placement.group, id});
  if (placement.transient) transient_.insert(id);
}

// Must be given the placement as it was indexed, not its successor, or the old pairs stay behind.
void Seats::unindex(const PlacementId& id, const Placement& placement) {
  objects_.erase({placement.object, id});
  if (placement.group) groups_.erase({*placement.group, id});
  if (placement.transient) transient_.erase(id);
}

// Adds the slot first, since its rank tells which two labels the placement goes between. With
// slots {2, 9} and slot 4 the rank is 1, so the label falls between the first and second. If those
// labels touch, the slot is taken out again, the container is relabelled and the loop retries with
// wide gaps. A missing container starts with an empty list, where the first label is kGap, so no
// empty list is stored.
void Seats::take_seat(const Container& container, std::uint64_t slot, const Shared<Placement>& placement) {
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
        list.items.set(*label, placement);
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
      by_id_.set(placement->id, Entry{placement, *label});
      return;
    }
    relabel(container);
  }
}

// Returns the slot freed, so that replace can carry it to another container. It is looked up by
// the label's rank, which is right only while both are still in the list; hence the lookup comes
// before the erasures.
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

// Spreads the labels to kGap, 2 * kGap and so on without changing the order or the slots. by_id_
// holds a copy of the label and is rewritten along with the list. The container must have a list.
void Seats::relabel(const Container& container) {
  List list = *lists_.find(container);
  std::vector<std::pair<std::uint64_t, Shared<Placement>>> items;
  items.reserve(list.items.size());
  for (const auto& [label, placement] : list.items) {
    const std::uint64_t fresh = kGap * (items.size() + 1);
    by_id_.set(placement->id, Entry{placement, fresh});
    items.emplace_back(fresh, placement);
  }
  list.items = persistent::Map<std::uint64_t, Shared<Placement>>::from_sorted(std::move(items));
  lists_.set(container, std::move(list));
}

std::vector<Seat> Seats::walk() const {
  // Each list's r-th placement by label holds its r-th slot; merged by slot,
  // the lists give the whole order.
  std::vector<std::pair<std::uint64_t, const Shared<Placement>*>> seated;
  seated.reserve(size());
  for (const auto& [container, list] : lists_) {
    auto slot = list.slots.begin();
    // Slots and items are stepped together, which relies on their being equal in number. With
    // slots {0, 2} in one container and {1} in another, the second container's placement comes out
    // between the first one's two.
    for (const auto& [label, placement] : list.items) seated.emplace_back(*slot++, &placement);
  }
  std::sort(seated.begin(), seated.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Seat> seats;
  seats.reserve(seated.size());
  for (const auto& [slot, placement] : seated) seats.push_back(Seat{(*placement)->id, *placement});
  return seats;
}

// The iterator runs over a snapshot: later changes to the seats do not show in it, and each call
// to begin() gathers and sorts all placements anew.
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

// Counts the smaller slots over all containers, its own included, without building the whole
// order. For slot 2 in {0, 2} beside {1} that is 1 + 1 = 2, counted from zero.
std::optional<std::size_t> Seats::position(const PlacementId& id) const {
  const Entry* entry = by_id_.find(id);
  if (entry == nullptr) return std::nullopt;
  const List& own = *lists_.find(entry->placement->container);
  const std::uint64_t slot = own.slots.nth(own.items.rank(entry->label));
  std::size_t before = 0;
  for (const auto& [container, list] : lists_) before += list.slots.rank(slot);
  return before;
}

// Pairs are sorted by object first, so those of one object form a single run, and the count ends
// where the object changes.
std::size_t Seats::count_of(const Pairs& pairs, const ObjectId& first) {
  std::size_t count = 0;
  for (auto at = pairs.lower_bound({first, PlacementId()}); at != pairs.end() && at->first == first; ++at) ++count;
  return count;
}

std::uint32_t Seats::appearances(const ObjectId& object) const {
  return static_cast<std::uint32_t>(count_of(objects_, object));
}

std::vector<std::pair<ObjectId, std::uint32_t>> Seats::appearance_counts() const {
  std::vector<std::pair<ObjectId, std::uint32_t>> counts;
  for (const auto& [object, id] : objects_) {
    // Pairs of one object are adjacent, so comparing with the last count is enough to tell a new
    // object. An object without placements has no entry in the result.
    if (counts.empty() || counts.back().first != object) counts.emplace_back(object, 0);
    ++counts.back().second;
  }
  return counts;
}

// Ids must all be known, as the lookups are not checked. Labels compare only within one container,
// so placements from several are ordered by slot, found through the label's rank.
std::vector<Shared<Placement>> Seats::placements_at(const std::vector<PlacementId>& ids) const {
  // One placement (most objects have one appearance) is in seat order as it stands.
  if (ids.size() == 1) return {by_id_.find(ids.front())->placement};
  std::vector<std::pair<std::uint64_t, Shared<Placement>>> seated;
  seated.reserve(ids.size());
  for (const PlacementId& id : ids) {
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

std::vector<Shared<Placement>> Seats::placements_of(const Pairs& pairs, const ObjectId& first) const {
  std::vector<PlacementId> ids;
  for (auto at = pairs.lower_bound({first, PlacementId()}); at != pairs.end() && at->first == first; ++at) {
    ids.push_back(at->second);
  }
  return placements_at(ids);
}

// Labels alone give a container's own order, so the slots are not consulted. A container without a
// list gives an empty answer.
std::vector<PlacementId> Seats::seat_list(const Container& container) const {
  std::vector<PlacementId> ids;
  if (const List* list = lists_.find(container)) {
    ids.reserve(list->items.size());
    for (const auto& [label, placement] : list->items) ids.push_back(placement->id);
  }
  return ids;
}

std::vector<Shared<Placement>> Seats::in(const Container& container) const {
  std::vector<Shared<Placement>> placements;
  if (const List* list = lists_.find(container)) {
    placements.reserve(list->items.size());
    for (const auto& [label, placement] : list->items) placements.push_back(placement);
  }
  return placements;
}

std::size_t Seats::count_in(const Container& container) const {
  const List* list = lists_.find(container);
  return list == nullptr ? 0 : list->items.size();
}

std::vector<PlacementId> Seats::showing(const ObjectId& object) const {
  std::vector<PlacementId> ids;
  for (auto at = objects_.lower_bound({object, PlacementId()}); at != objects_.end() && at->first == object; ++at) {
    ids.push_back(at->second);
  }
  // One placement is in seat order as it stands.
  if (ids.size() < 2) return ids;
  // The index yields ids in id order; going through placements_at puts them in seat order.
  std::vector<PlacementId> seated;
  for (const Shared<Placement>& placement : placements_at(ids)) seated.push_back(placement->id);
  return seated;
}

std::vector<Shared<Placement>> Seats::members(const ObjectId& group) const { return placements_of(groups_, group); }

std::size_t Seats::count_members(const ObjectId& group) const { return count_of(groups_, group); }

std::vector<Shared<Placement>> Seats::transient() const {
  return placements_at(std::vector<PlacementId>(transient_.begin(), transient_.end()));
}

std::optional<PlacementId> Seats::successor(const PlacementId& id) const {
  const Entry* entry = by_id_.find(id);
  if (entry == nullptr) return std::nullopt;
  const List& list = *lists_.find(entry->placement->container);
  // The first label above its own belongs to the next placement in the same container. The last
  // one there has no successor, even if another container's placement follows it in the whole
  // order.
  const auto next = list.items.lower_bound(entry->label + 1);
  if (next == list.items.end()) return std::nullopt;
  return next->second->id;
}

// Puts the named placements in the given order among the seats they already hold. With a, b, c at
// labels 10, 20, 30, naming c then a gives c 10 and a 30 while b stays at 20. Repeated ids,
// unknown ones and those of another container are passed over, and slots do not change.
void Seats::reseat(const Container& container, const std::vector<PlacementId>& ids) {
  std::vector<Shared<Placement>> seats;
  std::vector<std::uint64_t> labels;
  std::unordered_set<PlacementId> seen;
  for (const PlacementId& id : ids) {
    if (!seen.insert(id).second) continue;
    const Entry* entry = by_id_.find(id);
    if (entry == nullptr || entry->placement->container != container) continue;
    seats.push_back(entry->placement);
    labels.push_back(entry->label);
  }
  if (seats.size() < 2) return;
  // The kept placements trade the labels they hold, and with them their seats.
  std::sort(labels.begin(), labels.end());
  List list = *lists_.find(container);
  for (std::size_t i = 0; i < seats.size(); ++i) {
    // Set before the next line moves the handle away.
    by_id_.set(seats[i]->id, Entry{seats[i], labels[i]});
    list.items.set(labels[i], std::move(seats[i]));
  }
  lists_.set(container, std::move(list));
}

// Seats the placement right before `before`, or last in its container when that is none, unknown,
// the placement itself or in another container. Slots stay as they are: the container keeps its
// places in the whole order, and its placements shift among them. Returns the container and its
// full order after the move.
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
  // Taken out of the working copy first, so that the search for neighbours cannot meet the moving
  // placement itself.
  list.items.erase(entry.label);
  std::optional<std::uint64_t> label;
  const Entry* target = before && *before != id ? by_id_.find(*before) : nullptr;
  if (target != nullptr && target->placement->container == container) {
    const auto upper = list.items.lower_bound(target->label);
    const std::uint64_t lower = upper == list.items.begin() ? 0 : std::prev(upper)->first;
    // With a, b, c at 1, 2 and 3 times kGap, moving c before b gives it 1.5 times kGap.
    label = label_between(lower, target->label);
  } else {
    label = label_between(list.items.empty() ? 0 : std::prev(list.items.end())->first, std::nullopt);
  }
  if (label) {
    by_id_.set(id, Entry{entry.placement, *label});
    list.items.set(*label, entry.placement);
    lists_.set(container, list);
  } else {
    // No room between the neighbours: lay the whole list out afresh.
    std::vector<Shared<Placement>> seats;
    for (const auto& [held, placement] : list.items) {
      if (target != nullptr && placement->id == *before) seats.push_back(entry.placement);
      seats.push_back(placement);
    }
    // Completes the loop above: a target in this container was met there, and in the remaining
    // cases the placement goes last. `target` points into by_id_, so it is read before the loop
    // below rewrites that index.
    if (target == nullptr || target->placement->container != container) seats.push_back(entry.placement);
    std::vector<std::pair<std::uint64_t, Shared<Placement>>> items;
    for (Shared<Placement>& placement : seats) {
      const std::uint64_t fresh = kGap * (items.size() + 1);
      by_id_.set(placement->id, Entry{placement, fresh});
      items.emplace_back(fresh, std::move(placement));
    }
    list.items = persistent::Map<std::uint64_t, Shared<Placement>>::from_sorted(std::move(items));
    lists_.set(container, list);
  }
  std::vector<PlacementId> ids;
  ids.reserve(list.items.size());
  for (const auto& [held, placement] : list.items) ids.push_back(placement->id);
  return {container, std::move(ids)};
}

// Checks the stored structures against one another: by_id_ against the lists, the slots against
// their rules, and the three indexes against sets rebuilt from the placements.
bool Seats::consistent() const {
  std::set<std::pair<ObjectId, PlacementId>> objects;
  std::set<std::pair<ObjectId, PlacementId>> groups;
  std::set<PlacementId> transient;
  for (const auto& [id, entry] : by_id_) {
    if (entry.placement->id != id) return false;
    const List* list = lists_.find(entry.placement->container);
    if (list == nullptr) return false;
    const Shared<Placement>* seat = list->items.find(entry.label);
    if (seat == nullptr || !(*seat == entry.placement)) return false;
    objects.emplace(entry.placement->object, id);
    if (entry.placement->group) groups.emplace(*entry.placement->group, id);
    if (entry.placement->transient) transient.insert(id);
  }
  std::size_t seated = 0;
  std::vector<std::uint64_t> slots;
  for (const auto& [container, list] : lists_) {
    if (list.items.empty() || list.items.size() != list.slots.size()) return false;
    seated += list.items.size();
    for (std::uint64_t slot : list.slots) {
      // A slot at or above next_slot_ would be handed out a second time by a later insert.
      if (slot >= next_slot_) return false;
      slots.push_back(slot);
    }
  }
  std::sort(slots.begin(), slots.end());
  // The first loop showed that each entry has its seat; equal totals then rule out a seat without
  // an entry. Equal neighbours among the sorted slots mean that two containers claim one slot.
  if (seated != by_id_.size() || std::adjacent_find(slots.begin(), slots.end()) != slots.end()) return false;
  const auto same = [](const auto& expected, const auto& index) {
    return expected.size() == index.size() && std::equal(expected.begin(), expected.end(), index.begin());
  };
  return same(objects, objects_) && same(groups, groups_) && same(transient, transient_);
}

// Compares ids and placements in seat order. Labels and slots may differ, as they depend on past
// moves and removals.
bool operator==(const Seats& a, const Seats& b) { return a.size() == b.size() && a.walk() == b.walk(); }

// ---- Seat moves of the state ----

SeatOrder WorkspaceState::move_seat(const PlacementId& id, const std::optional<PlacementId>& before) {
  // The result is the container's whole order, in the form that the state's reseat takes, so the
  // same order can be set again from it.
  auto [container, list] = placements.move(id, before);
  return SeatOrder{std::move(container), std::move(list)};
}

void WorkspaceState::reseat(const SeatOrder& order) { placements.reseat(order.container, order.placements); }

}  // namespace corvane::reducer
