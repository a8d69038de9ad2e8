// `BatchMemory`: the ids of the most recently recorded batches, at most
// 100,000, so a batch sent twice is refused. First in, first out by the time
// an id was first accepted; accepting a known id does not refresh it. Plain
// value owned by one store.
//
// Layout: the ids in one ring, oldest at `oldest_` once it is full, and an
// open-addressed table of positions in the ring (linear probing, at most
// half full) to find one; about 40 bytes an id, where a node per id in a
// hash set beside a queue of copies took over 140.
#pragma once

#include <cstddef>
#include <cstdint>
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
  bool contains(const protocol::BatchId& id) const { return find(id) != kNone; }
  std::size_t size() const { return ring_.size(); }
  // Oldest first.
  std::vector<protocol::BatchId> in_order() const;

  friend bool operator==(const BatchMemory& a, const BatchMemory& b) { return a.in_order() == b.in_order(); }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The table slot holding the id, or kNone.
  std::size_t find(const protocol::BatchId& id) const;
  // Enters ring position `at` into the table, which has room for it.
  void enter(std::uint32_t at);
  // Empties the table slot and moves later entries of its run back.
  void vacate(std::size_t slot);
  // Doubles the table once it would be more than half full.
  void make_room();
  std::size_t home(const protocol::BatchId& id) const;

  std::vector<protocol::BatchId> ring_;
  std::size_t oldest_ = 0;
  // Ring position + 1 of an id; 0 for an empty slot. A power of two long.
  std::vector<std::uint32_t> table_;
};

}  // namespace corvane::core
