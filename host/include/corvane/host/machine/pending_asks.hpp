// The asks of one plug session that wait for their answers, by number. The
// session numbers each ask it sends from 1, never reusing a number, and routes
// each answer to its ask's slot by that number. Belongs to the session's task
// alone; not shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "corvane/host/machine/asker.hpp"

namespace corvane::host::machine {

class PendingAsks {
 public:
  // Keeps the slot under the next number and returns the number. Slots whose
  // askers no longer wait (their time ran out) are forgotten first, so a plug
  // that never answers does not grow the map.
  std::uint64_t add(ReplySlot slot);
  // Hands the answer to the ask of that number; false, and the answer
  // dropped, when no such ask waits (an unknown number, a second answer, or
  // an ask forgotten).
  bool answer(std::uint64_t number, plug::MachineAnswer answer);
  std::size_t size() const { return slots_.size(); }
  // The asks still waiting get no answer.
  void clear() { slots_.clear(); }

 private:
  std::map<std::uint64_t, ReplySlot> slots_;
  std::uint64_t last_ = 0;
};

}  // namespace corvane::host::machine
