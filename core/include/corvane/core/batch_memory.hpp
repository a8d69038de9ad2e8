// `BatchMemory`: the ids of the most recently recorded batches, at most
// 100,000, so a batch sent twice is refused. First in, first out by the time
// an id was first accepted; accepting a known id does not refresh it. Plain
// value owned by one store.
#pragma once

#include <cstddef>
#include <deque>
#include <unordered_set>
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
  bool contains(const protocol::BatchId& id) const { return known_.contains(id); }
  std::size_t size() const { return order_.size(); }
  // Oldest first.
  std::vector<protocol::BatchId> in_order() const { return {order_.begin(), order_.end()}; }

  friend bool operator==(const BatchMemory& a, const BatchMemory& b) { return a.order_ == b.order_; }

 private:
  std::deque<protocol::BatchId> order_;
  std::unordered_set<protocol::BatchId> known_;
};

}  // namespace corvane::core
