// The placements of one project with their seat order, and the small value
// types the workspace state is built from. Plain values on persistent
// collections: copying one costs a few reference counts and a copy never sees
// later changes to its original. One thread changes a value at a time; copies
// may be read from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <utility>
#include <vector>

#include "corvane/persistent/map.hpp"
#include "corvane/persistent/set.hpp"
#include "corvane/persistent/vector.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/object.hpp"

namespace corvane::reducer {

using protocol::ObjectId;
using protocol::Placement;
using protocol::PlacementId;

// An immutable record behind a counted pointer, so that the persistent
// collections copy a pointer instead of the record when they copy a path.
// The count stands with the record: one pointer a copy, eight bytes a
// record beside it. Copies may be read and dropped on any thread. Equal when
// the records are equal; a moved-from one holds nothing and may only be
// assigned to or dropped.
template <class T>
class Shared {
 public:
  Shared() : Shared(T()) {}
  Shared(T record) : box_(new Box{{1}, std::move(record)}) {}  // NOLINT: implicit by design
  Shared(const Shared& other) noexcept : box_(other.box_) { box_->refs.fetch_add(1, std::memory_order_relaxed); }
  Shared(Shared&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
  Shared& operator=(Shared other) noexcept {
    std::swap(box_, other.box_);
    return *this;
  }
  ~Shared() {
    // A count of one is ours alone: nobody else can add to it.
    if (box_ != nullptr && (box_->refs.load(std::memory_order_acquire) == 1 ||
                            box_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)) {
      delete box_;
    }
  }

  const T& operator*() const noexcept { return box_->record; }
  const T* operator->() const noexcept { return &box_->record; }
  const T& get() const noexcept { return box_->record; }
  // The record as a standard shared pointer, for a holder outside the state
  // (a message): it keeps the record alive as a copy of this would.
  std::shared_ptr<const T> pointer() const {
    return std::shared_ptr<const T>(&box_->record, [keep = *this](const T*) noexcept {});
  }

  friend bool operator==(const Shared& a, const Shared& b) {
    return a.box_ == b.box_ || a.box_->record == b.box_->record;
  }

 private:
  struct Box {
    std::atomic<std::uint32_t> refs;
    const T record;
  };
  Box* box_;
};

// Placement ids in the order they were added; an id may occur more than
// once. Removing every occurrence of an id costs O(log n) per occurrence,
// so the arrival list never walks itself to forget one id.
class PlacementList {
 public:
  PlacementList() = default;
  template <std::ranges::input_range R>
  static PlacementList from(R&& ids) {
    PlacementList list;
    for (auto&& id : ids) list.push_back(PlacementId(id));
    return list;
  }

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  bool contains(const PlacementId& id) const { return at_.contains(id); }
  // How many times `id` occurs.
  std::size_t count(const PlacementId& id) const {
    const persistent::Set<std::uint64_t>* tickets = at_.find(id);
    return tickets == nullptr ? 0 : tickets->size();
  }
  // Requires a non-empty list.
  const PlacementId& front() const { return items_.begin()->second; }
  const PlacementId& back() const { return std::prev(items_.end())->second; }

  void push_back(PlacementId id);
  // Removes the oldest entry. Requires a non-empty list.
  void pop_front();
  // Removes every occurrence of `id`; the number removed.
  std::size_t erase_all(const PlacementId& id);
  void clear() { *this = PlacementList(); }

  std::vector<PlacementId> to_vector() const;

  class const_iterator {
   public:
    using Base = persistent::Map<std::uint64_t, PlacementId>::const_iterator;
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = PlacementId;
    using difference_type = std::ptrdiff_t;
    using pointer = const PlacementId*;
    using reference = const PlacementId&;
    const_iterator() = default;
    explicit const_iterator(Base base) : base_(std::move(base)) {}
    reference operator*() const { return base_->second; }
    pointer operator->() const { return &base_->second; }
    const_iterator& operator++() { ++base_; return *this; }
    const_iterator operator++(int) { auto before = *this; ++base_; return before; }
    const_iterator& operator--() { --base_; return *this; }
    const_iterator operator--(int) { auto before = *this; --base_; return before; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.base_ == b.base_; }
   private:
    Base base_;
  };
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }

  // Equal when they hold the same ids in the same order.
  friend bool operator==(const PlacementList& a, const PlacementList& b);

 private:
  persistent::Map<std::uint64_t, PlacementId> items_;        // ticket -> id, in list order
  persistent::Map<PlacementId, persistent::Set<std::uint64_t>> at_;  // id -> its tickets
  std::uint64_t next_ = 0;
};

// A short list of placement ids, oldest first, in one block that copies
// share until one of them changes it: the list of recent activity, kept at
// a few dozen ids, is searched from end to end instead of indexed, so that
// touching a placement moves sixteen-byte ids within one block instead of
// changing two trees. An id may occur more than once.
//
// Most touches are of an id the list does not hold, or of its newest: the
// block counts its ids by a small hash of their text, so that an id whose
// bucket is empty is known absent without a walk, and dropping the oldest
// leaves its room at the front until as many have gone as stand, instead
// of moving every id left by one each time.
class RecentPlacements {
 public:
  using const_iterator = std::vector<PlacementId>::const_iterator;

  RecentPlacements() = default;

  std::size_t size() const noexcept { return block_ ? block_->ids.size() - block_->first : 0; }
  bool empty() const noexcept { return size() == 0; }
  bool contains(const PlacementId& id) const { return count(id) > 0; }
  // How many times `id` occurs.
  std::size_t count(const PlacementId& id) const;
  // Requires a non-empty list.
  const PlacementId& front() const { return block_->ids[block_->first]; }
  const PlacementId& back() const { return block_->ids.back(); }
  const_iterator begin() const {
    return block_ ? block_->ids.cbegin() + static_cast<std::ptrdiff_t>(block_->first) : const_iterator();
  }
  const_iterator end() const { return block_ ? block_->ids.cend() : const_iterator(); }

  void push_back(PlacementId id);
  // Removes every occurrence of `id`; the number removed.
  std::size_t erase_all(const PlacementId& id);
  // Makes `id` the newest entry, there once, and keeps the newest `cap`
  // entries. A list whose newest entry is already `id`, once, within the
  // cap is left as it is (and shared with its copies).
  void bring_to_end(const PlacementId& id, std::size_t cap);

  std::vector<PlacementId> to_vector() const { return {begin(), end()}; }

  friend bool operator==(const RecentPlacements& a, const RecentPlacements& b) {
    return a.block_ == b.block_ || std::ranges::equal(a, b);
  }

 private:
  static constexpr std::size_t kBuckets = 256;

  struct Block {
    // The list from `first` on; the ids before it were dropped.
    std::vector<PlacementId> ids;
    std::size_t first = 0;
    // How many of the list's ids fall in each bucket; kept while `counted`,
    // which a bucket too full for its count ends for good.
    std::array<std::uint16_t, kBuckets> held{};
    bool counted = true;

    // Whether `id`, of this bucket, may stand in the list.
    bool may_hold(std::size_t bucket) const { return !counted || held[bucket] != 0; }
    void add(std::size_t bucket);
    void remove(std::size_t bucket, std::size_t times);
    // Drops the oldest id, and the room of the dropped ones once they are
    // as many as stand.
    void drop_oldest();
    // Moves the standing ids to the block's start.
    void close_up();
  };

  static std::size_t bucket_of(const PlacementId& id);
  // The block to change, copied first when a copy shares it.
  Block& own();

  std::shared_ptr<Block> block_;
};

// One seated placement: the id it is stored under and the placement.
struct Seat {
  PlacementId id;
  Shared<Placement> placement;
  friend bool operator==(const Seat&, const Seat&) = default;
};

// A project's placements: each placement by its id, the seat order (the
// display order of every container's items, all containers interleaved in
// one list) and the appearance count of each object.
//
// Layout. The seat order is kept as one list per container. Seats are
// numbered with slots that only ever grow at the end, so the seat order is
// the ascending order of slots. Each container keeps the slots it owns and
// its placements ordered by a label: its r-th placement by label sits in
// its r-th slot. A seat move within a container changes one label and
// leaves every slot where it is, so it never touches another container;
// labels are spread apart and a container relabels itself only when two
// neighbours leave no room between them. The whole seat order is the lists
// merged by slot. The (object, placement) pairs of every placement (its
// object's appearances), the (group, placement) pairs of grouped ones and
// the transient placements are kept as sets and put in seat order when
// read.
//
// Invariants, kept by every operation and checked by `consistent`:
// - by_id_[id] holds the placement and its label; lists_[c].items[label]
//   holds the same placement exactly when its container is c (absent for
//   the top level). Every id occurs once.
// - For every container, lists_[c].slots and lists_[c].items have the same
//   size, no slot is owned by two containers and every slot is below
//   next_slot_. No container keeps an empty list.
// - (o, id) is in objects_ exactly when the placement id shows o, (g, id)
//   in groups_ exactly when its group is g, and id in transient_ exactly
//   when it is transient.
// So a container's seat list, a placement's successor, a seat move, the
// appearances of an object and the members of a group never walk the
// project.
class Seats {
 public:
  using Container = std::optional<ObjectId>;

  Seats() = default;
  // Inserts the pairs in order (see `insert`): the list order becomes the
  // seat order; a repeated id keeps its first seat and its later placement.
  template <std::ranges::input_range R>
  static Seats from_iter(R&& pairs) {
    Seats seats;
    for (auto&& [id, placement] : pairs) seats.insert(PlacementId(id), Placement(placement));
    return seats;
  }

  // Entries of the placement map.
  std::size_t size() const noexcept { return by_id_.size(); }
  bool empty() const noexcept { return by_id_.empty(); }
  bool contains(const PlacementId& id) const { return by_id_.contains(id); }
  // The placement stored under `id`, or null. Valid until these seats
  // change or go; take `shared` to keep it across a change.
  const Placement* get(const PlacementId& id) const;
  std::optional<Shared<Placement>> shared(const PlacementId& id) const;

  // A new id takes the last seat and counts one appearance of its object;
  // an id already present keeps its seat and its placement is replaced
  // (appearances move when the object differs). The placement takes `id`
  // as its own id. The replaced placement.
  std::optional<Placement> insert(const PlacementId& id, Placement placement);
  std::optional<Placement> insert(Placement placement) {
    PlacementId id = placement.id;
    return insert(id, std::move(placement));
  }
  // Removes the placement and its seat; none when there was no such id.
  std::optional<Placement> remove(const PlacementId& id);
  // Replaces the placement under `id` with fn(copy); false when absent.
  template <class F>
  bool update(const PlacementId& id, F&& fn) {
    const Entry* present = by_id_.find(id);
    if (present == nullptr) return false;
    Placement changed = *present->placement;
    fn(changed);
    changed.id = id;
    replace(id, *present, Shared<Placement>(std::move(changed)));
    return true;
  }

  // Seat order: iterating the seats yields each `Seat` in seat order. The
  // walk is laid out when `begin` is called (O(n)); iterators share it.
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Seat;
    using difference_type = std::ptrdiff_t;
    using pointer = const Seat*;
    using reference = const Seat&;
    const_iterator() = default;
    const_iterator(std::shared_ptr<const std::vector<Seat>> seats, std::size_t at)
        : seats_(std::move(seats)), at_(at) {}
    reference operator*() const { return (*seats_)[at_]; }
    pointer operator->() const { return &(*seats_)[at_]; }
    const_iterator& operator++() { ++at_; return *this; }
    const_iterator operator++(int) { auto before = *this; ++at_; return before; }
    const_iterator& operator--() { --at_; return *this; }
    const_iterator operator--(int) { auto before = *this; --at_; return before; }
    // Positions of one walk, or of a walk and `end`.
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
   private:
    std::shared_ptr<const std::vector<Seat>> seats_;
    std::size_t at_ = 0;
  };
  const_iterator begin() const;
  const_iterator end() const { return const_iterator(nullptr, size()); }

  // (id, placement) pairs in seat order, as copies.
  std::vector<std::pair<PlacementId, Placement>> iter() const;
  // The placements in seat order, as copies.
  std::vector<Placement> values() const;
  // Every id in seat order.
  std::vector<PlacementId> order() const;
  // Position of the placement in the whole seat order; none when absent.
  // Costs a look-up in every container's list.
  std::optional<std::size_t> position(const PlacementId& id) const;

  // How many placements show the object (0 when none).
  std::uint32_t appearances(const ObjectId& object) const;
  // Objects with at least one appearance, with their counts, in id order.
  std::vector<std::pair<ObjectId, std::uint32_t>> appearance_counts() const;

  // Ids of the placements with exactly this container, in seat order.
  std::vector<PlacementId> seat_list(const Container& container) const;
  // The placements with exactly this container, in seat order.
  std::vector<Shared<Placement>> in(const Container& container) const;
  std::size_t count_in(const Container& container) const;
  // Ids of the placements showing the object, in seat order.
  std::vector<PlacementId> showing(const ObjectId& object) const;
  // The placements whose group is `group`, in seat order.
  std::vector<Shared<Placement>> members(const ObjectId& group) const;
  std::size_t count_members(const ObjectId& group) const;
  // The transient placements, in seat order.
  std::vector<Shared<Placement>> transient() const;
  // The id that follows `id` in its container's seat list; none when `id`
  // is absent or last.
  std::optional<PlacementId> successor(const PlacementId& id) const;

  // The seated ids of `ids` (first occurrences only) whose container is
  // `container` exchange the seats they hold, so that their relative order
  // becomes the order given; every other seat keeps its placement. Fewer
  // than two such ids change nothing.
  void reseat(const Container& container, const std::vector<PlacementId>& ids);
  // Moves `id` within its own container's list to stand before `before`
  // (or last when `before` is absent or not in that list). Returns the
  // container and its whole list after the move, the moving id included
  // even when it is not seated (its list then is the top level's,
  // unchanged).
  std::pair<Container, std::vector<PlacementId>> move(const PlacementId& id,
                                                      const std::optional<PlacementId>& before);

  // Calls fn(id, before, after) for every placement id whose placement
  // differs between the two, in id order; `before` or `after` is null where
  // that one holds no such placement. A placement that only changed its seat
  // is not reported. What the two share (one made from the other by changes)
  // is stepped over unread, so k changes cost O(k log n). `fn` must not
  // change either.
  template <class F>
  static void changes(const Seats& before, const Seats& after, F&& fn) {
    persistent::Map<PlacementId, Entry>::diff(
        before.by_id_, after.by_id_, [&](const PlacementId& id, const Entry* was, const Entry* is) {
          if (was != nullptr && is != nullptr && was->placement == is->placement) return;
          fn(id, was != nullptr ? &*was->placement : nullptr, is != nullptr ? &*is->placement : nullptr);
        });
  }

  // Checks every invariant above by walking everything; for tests.
  bool consistent() const;

  // Equal when they hold equal placements under equal ids in the same seat
  // order (slots and labels do not matter).
  friend bool operator==(const Seats& a, const Seats& b);

 private:
  using Slots = persistent::Set<std::uint64_t>;
  using Ids = persistent::Set<PlacementId>;
  // An object or group and one placement of it.
  using Pairs = persistent::Set<std::pair<ObjectId, PlacementId>>;
  struct Entry {
    Shared<Placement> placement;
    std::uint64_t label = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  // One container's seats: the slots it owns and its placements by label
  // (each placement's id is its own).
  struct List {
    Slots slots;
    persistent::Map<std::uint64_t, Shared<Placement>> items;
    friend bool operator==(const List&, const List&) = default;
  };

  // Puts `stored` in the place of the entry present under `id`.
  void replace(const PlacementId& id, Entry present, Shared<Placement> stored);
  void index(const PlacementId& id, const Placement& placement);
  void unindex(const PlacementId& id, const Placement& placement);
  // Adds the placement to the container's list at the slot, taking a label
  // that puts it at the slot's rank; relabels the list when there is no room.
  void take_seat(const Container& container, std::uint64_t slot, const Shared<Placement>& placement);
  // Removes the seat with this label from the container's list; its slot.
  std::uint64_t leave_seat(const Container& container, std::uint64_t label);
  // Spreads the container's labels evenly again.
  void relabel(const Container& container);
  // The placements of the pairs with this first member, in seat order.
  std::vector<Shared<Placement>> placements_of(const Pairs& pairs, const ObjectId& first) const;
  std::vector<Shared<Placement>> placements_at(const std::vector<PlacementId>& ids) const;
  static std::size_t count_of(const Pairs& pairs, const ObjectId& first);
  std::vector<Seat> walk() const;

  persistent::Map<PlacementId, Entry> by_id_;
  persistent::Map<Container, List> lists_;
  Pairs objects_;
  Pairs groups_;
  Ids transient_;
  std::uint64_t next_slot_ = 0;
};

}  // namespace corvane::reducer
