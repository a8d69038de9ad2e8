/*
 * Remembers which ids recent events changed, so that the changes after a given seq can be listed.
 * Touch::of packs one event's ids into a single string, and Touched::add unpacks such strings into
 * lists. Touches keeps the notes ordered by seq and bounded in number, with whole_after_ marking
 * the seq through which notes were let go. gather is complete only where cover says that the notes
 * match the log's seqs.
 */
#include "corvane/core/touches.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <variant>

namespace corvane::core {

namespace {

// The kinds of entries of a packed touch.
enum Kind : char {
  kObject = 'o',
  kRemovedObject = 'O',
  kPlacement = 'p',
  kRemovedPlacement = 'P',
  kBinding = 'b',
  kRemovedBinding = 'B',
  kSeats = 'S',         // the delta carried seat orders; its containers follow
  kSeatsIn = 's',       // a container whose order changed
  kSeatsAtTop = 't',    // the top level's order changed
  kProject = 'r',
  kMachines = 'm',
  kMovedTo = 'v',
  kBatch = 'k',         // the batch of an operation event
};

// One byte of kind, four of length in the machine's own byte order, then the text: an id of 5
// characters takes 10 bytes. Touched::add reads this layout back and has to change with it.
void put(std::string& packed, Kind kind, std::string_view text = {}) {
  const auto length = static_cast<std::uint32_t>(text.size());
  packed.push_back(kind);
  packed.append(reinterpret_cast<const char*>(&length), sizeof length);
  packed.append(text);
}

}  // namespace

Touch Touch::of(std::int64_t seq, const protocol::EventPayload& payload, const protocol::WorkspaceDelta& delta) {
  Touch touch{.seq = seq, .packed = {}};
  std::string& packed = touch.packed;
  for (const protocol::WorkspaceObject& object : delta.objects) put(packed, kObject, object.id.text());
  for (const protocol::ObjectId& id : delta.removed_objects) put(packed, kRemovedObject, id.text());
  for (const protocol::Placement& placement : delta.placements) put(packed, kPlacement, placement.id.text());
  for (const protocol::PlacementId& id : delta.removed_placements) put(packed, kRemovedPlacement, id.text());
  for (const protocol::AgentBinding& binding : delta.bindings) put(packed, kBinding, binding.id.text());
  for (const protocol::BindingId& id : delta.removed_bindings) put(packed, kRemovedBinding, id.text());
  if (delta.project) put(packed, kProject);
  if (delta.seats) {
    // Written even when the list of orders is empty, so a delta that carried seats stays distinct
    // from one that carried none.
    put(packed, kSeats);
    for (const protocol::SeatOrder& order : *delta.seats) {
      if (order.container) {
        put(packed, kSeatsIn, order.container->text());
      } else {
        put(packed, kSeatsAtTop);
      }
    }
  }
  if (delta.machines) put(packed, kMachines);
  if (delta.moved_to) put(packed, kMovedTo);
  if (const auto* logged = std::get_if<protocol::payload::Op>(&payload); logged != nullptr && logged->batch) {
    put(packed, kBatch, logged->batch->text());
  }
  packed.shrink_to_fit();
  return touch;
}

void Touched::add(const Touch& touch) {
  const std::string& packed = touch.packed;
  for (std::size_t at = 0; at < packed.size();) {
    const auto kind = static_cast<Kind>(packed[at]);
    std::uint32_t length = 0;
    // Copied out because the length can stand at an offset that is not aligned for a 32-bit read.
    std::memcpy(&length, packed.data() + at + 1, sizeof length);
    const std::string_view text(packed.data() + at + 1 + sizeof length, length);
    at += 1 + sizeof length + length;
    switch (kind) {
      case kObject: objects.emplace_back(text); break;
      case kRemovedObject: removed_objects.emplace_back(text); break;
      case kPlacement: placements.emplace_back(text); break;
      case kRemovedPlacement: removed_placements.emplace_back(text); break;
      case kBinding: bindings.emplace_back(text); break;
      case kRemovedBinding: removed_bindings.emplace_back(text); break;
      case kSeats: any_seats = true; break;
      case kSeatsIn: seats.emplace_back(protocol::ObjectId(text)); break;
      case kSeatsAtTop: seats.emplace_back(std::nullopt); break;
      case kProject: project = true; break;
      case kMachines: machines = true; break;
      case kMovedTo: moved_to = true; break;
      case kBatch:
        // Several events of one batch each bring its id; listed lets only the first into batches.
        // The other lists may repeat an id.
        if (listed.emplace(text).second) batches.emplace_back(text);
        break;
    }
  }
}

void Touches::note(Touch touch) {
  notes_.push_back(std::move(touch));
  trim();
}

void Touches::clear(std::int64_t seq) {
  notes_.clear();
  // max keeps the mark from moving back when seq is older than what was already let go.
  whole_after_ = std::max(whole_after_, seq);
}

// Puts the replayed notes first and keeps only this object's own notes after through, so an event
// known to both is not listed twice. With through 20 and own notes 18, 20 and 23, only 23 is
// appended. The replayed notes must be in order and end by through, or the searches by seq break.
void Touches::adopt(ReplayedTouches replayed, std::int64_t through) {
  std::deque<Touch> notes = std::move(replayed.notes);
  for (auto later = std::ranges::upper_bound(notes_, through, {}, &Touch::seq); later != notes_.end(); ++later) {
    notes.push_back(std::move(*later));
  }
  notes_ = std::move(notes);
  whole_after_ = replayed.whole_after;
  trim();
}

void Touches::trim() {
  // The seq is read before pop_front runs: letting go of the note for 12 leaves the mark at 12.
  for (; notes_.size() > kCapacity; notes_.pop_front()) whole_after_ = notes_.front().seq;
}

// The first note strictly later than since. The binary search needs the notes in seq order.
std::deque<Touch>::const_iterator Touches::after(std::int64_t since) const {
  return std::ranges::upper_bound(notes_, since, {}, &Touch::seq);
}

// seqs has to list the events after since. With notes 5, 7 and 9 and since 5, only 7 and 9 in that
// order are covered.
bool Touches::cover(std::int64_t since, const std::vector<std::int64_t>& seqs) const {
  auto note = after(since);
  // A note the capacity let go, or an event of the log this store never
  // applied, leaves the two apart.
  if (static_cast<std::size_t>(notes_.end() - note) != seqs.size()) return false;
  return std::equal(seqs.begin(), seqs.end(), note, notes_.end(),
                    [](std::int64_t seq, const Touch& touch) { return seq == touch.seq; });
}

void Touches::gather(std::int64_t since, Touched& touched) const {
  for (auto note = after(since); note != notes_.end(); ++note) touched.add(*note);
}

}  // namespace corvane::core
