/*
 * Files reply slots under numbers, so an answer that comes back with a number reaches its ask
 * once.
 */
#include "corvane/host/machine/pending_asks.hpp"

namespace corvane::host::machine {

std::uint64_t PendingAsks::add(ReplySlot slot) {
  // Asks that ended without an answer here would otherwise leave their slots behind.
  std::erase_if(slots_, [](const auto& entry) { return entry.second.settled(); });
  const std::uint64_t number = ++last_;
  slots_.emplace(number, std::move(slot));
  return number;
}

bool PendingAsks::answer(std::uint64_t number, plug::MachineAnswer answer) {
  auto pending = slots_.extract(number);
  if (!pending) return false;
  pending.mapped().answer(std::move(answer));
  return true;
}

}  // namespace corvane::host::machine
