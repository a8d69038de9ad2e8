#include "corvane/core/batch_memory.hpp"

#include <algorithm>

namespace corvane::core {

BatchMemory BatchMemory::from_checkpoint(const std::vector<protocol::BatchId>& ids) {
  BatchMemory memory;
  memory.known_.reserve(std::min(ids.size(), kCapacity));
  for (const protocol::BatchId& id : ids) memory.accept(id);
  return memory;
}

void BatchMemory::accept(const protocol::BatchId& id) {
  if (!known_.insert(id).second) return;
  order_.push_back(id);
  while (order_.size() > kCapacity) {
    known_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace corvane::core
