// `BatchMemory`: the ids of the most recently recorded batches, at most
// 100,000, so a batch sent twice is refused. First in, first out by the time
// an id was first accepted; accepting a known id does not refresh it. Plain
// value owned by one store.
//
// Layout: the ids' texts in one ring of identifier texts (16 bytes: a text
// of up to 15 bytes stands in place, a longer one on the heap), oldest at `oldest_`
// once it is full, and an open-addressed table of positions in the ring
// (linear probing, at most three quarters full) to find one; about 24 bytes
// an id, where a node per id in a hash set beside a queue of copies took
// over 140. Each table entry also holds 15 bits of its id's hash, so that a
// probe reads the ring only for an entry whose bits match: the ring is
// larger than the caches, and a new id (most of what a replay accepts)
// would otherwise read a ring cell for every entry its probe passed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/protocol/ids.hpp"

namespace corvane::core {

class BatchMemory {
 public:
  static constexpr std::size_t kCapacity = 100'000;

  BatchMemory() = default;
  // The last 100,000 distinct ids of the list, each at its first place.
  static BatchMemory from_checkpoint(const std::vector<protocol::BatchId>& ids);

  void accept(const protocol::BatchId& id);
  bool contains(const protocol::BatchId& id) const { return find(id.text()) != kNone; }
  std::size_t size() const { return ring_.size(); }
  // Oldest first.
  std::vector<protocol::BatchId> in_order() const;

  friend bool operator==(const BatchMemory& a, const BatchMemory& b) { return a.in_order() == b.in_order(); }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // A table entry: the hash bits above, ring position + 1 in the low bits.
  static constexpr unsigned kPositionBits = 17;
  static constexpr std::uint32_t kPositionMask = (std::uint32_t{1} << kPositionBits) - 1;
  static_assert(kCapacity < kPositionMask, "ring positions + 1 fit in the entry's low bits");

  // The table slot holding the id, or kNone.
  std::size_t find(std::string_view id) const;
  // Enters ring position `at` into the table, which has room for it.
  void enter(std::uint32_t at);
  // Empties the table slot and moves later entries of its run back.
  void vacate(std::size_t slot);
  // Makes room in the ring for one more id, and doubles the table once it
  // would be more than three quarters full.
  void make_room();
  static std::size_t hash(std::string_view id) { return std::hash<std::string_view>{}(id); }
  std::size_t home(std::size_t hash) const { return hash & (table_.size() - 1); }
  // The entry of ring position `at` for an id of this hash.
  static std::uint32_t entry(std::size_t hash, std::uint32_t at) {
    return static_cast<std::uint32_t>(hash >> (64 - (32 - kPositionBits))) << kPositionBits | (at + 1);
  }

  std::vector<protocol::IdText> ring_;
  std::size_t oldest_ = 0;
  // Entries (see `entry`); 0 for an empty slot. A power of two long.
  std::vector<std::uint32_t> table_;
};

}  // namespace corvane::core
