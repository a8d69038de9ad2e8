#include "corvane/core/batch_memory.hpp"

#include <algorithm>
#include <functional>
#include <string>

namespace corvane::core {

BatchMemory BatchMemory::from_checkpoint(const std::vector<protocol::BatchId>& ids) {
  BatchMemory memory;
  memory.ring_.reserve(std::min(ids.size(), kCapacity));
  for (const protocol::BatchId& id : ids) memory.accept(id);
  return memory;
}

std::vector<protocol::BatchId> BatchMemory::in_order() const {
  std::vector<protocol::BatchId> out;
  out.reserve(ring_.size());
  for (std::size_t i = 0; i < ring_.size(); ++i) {
    out.emplace_back(ring_[(oldest_ + i) % ring_.size()].view());
  }
  return out;
}

std::size_t BatchMemory::find(std::string_view text) const {
  if (table_.empty()) return kNone;
  const std::size_t mask = table_.size() - 1;
  const std::size_t hashed = hash(text);
  const std::uint32_t bits = entry(hashed, 0) & ~kPositionMask;
  for (std::size_t slot = home(hashed);; slot = (slot + 1) & mask) {
    const std::uint32_t held = table_[slot];
    if (held == 0) return kNone;
    if ((held & ~kPositionMask) == bits && ring_[(held & kPositionMask) - 1].view() == text) return slot;
  }
}

void BatchMemory::enter(std::uint32_t at) {
  const std::size_t mask = table_.size() - 1;
  const std::size_t hashed = hash(ring_[at].view());
  std::size_t slot = home(hashed);
  while (table_[slot] != 0) slot = (slot + 1) & mask;
  table_[slot] = entry(hashed, at);
}

void BatchMemory::vacate(std::size_t slot) {
  // Backward-shift deletion: every entry of the run after the hole that
  // could stand in it moves there, so probing never stops early.
  const std::size_t mask = table_.size() - 1;
  std::size_t hole = slot;
  for (std::size_t next = (hole + 1) & mask; table_[next] != 0; next = (next + 1) & mask) {
    const std::size_t wanted = home(hash(ring_[(table_[next] & kPositionMask) - 1].view()));
    // The entry stays when its home lies cyclically in (hole, next].
    const bool stays = hole <= next ? (hole < wanted && wanted <= next) : (hole < wanted || wanted <= next);
    if (stays) continue;
    table_[hole] = table_[next];
    hole = next;
  }
  table_[hole] = 0;
}

void BatchMemory::make_room() {
  // The ring grows by an eighth at a time rather than doubling, so that a
  // store that replayed many batches does not hold room for as many again.
  if (ring_.size() == ring_.capacity()) {
    ring_.reserve(std::min(kCapacity, ring_.size() + std::max<std::size_t>(ring_.size() / 8, 64)));
  }
  if (4 * (ring_.size() + 1) <= 3 * table_.size()) return;
  std::size_t size = std::max<std::size_t>(table_.size(), 16);
  while (4 * (ring_.size() + 1) > 3 * size) size *= 2;
  table_.assign(size, 0);
  for (std::size_t at = 0; at < ring_.size(); ++at) enter(static_cast<std::uint32_t>(at));
}

void BatchMemory::accept(const protocol::BatchId& id) {
  if (contains(id)) return;
  if (ring_.size() < kCapacity) {
    make_room();
    ring_.emplace_back(id.text());
    enter(static_cast<std::uint32_t>(ring_.size() - 1));
    return;
  }
  // Full: the newest takes the oldest's place in the ring.
  vacate(find(ring_[oldest_].view()));
  ring_[oldest_] = protocol::IdText(id.text());
  enter(static_cast<std::uint32_t>(oldest_));
  oldest_ = (oldest_ + 1) % kCapacity;
}

}  // namespace corvane::core
