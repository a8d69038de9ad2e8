// `Touch` and `Touches`: what a project's events touched, as ids only — the
// objects, placements and bindings each event's delta named (changed, then
// removed), the containers whose seat order it carried, whether it carried
// the project record, the machines or a departure, and the batch of an
// operation. A client that missed events is told what they touched as it
// stands now, so these ids are all a catch-up needs of them.
//
// `Touches` keeps the touches of a store's latest visible events, as the
// store applied them, so that a catch-up over those events needs no replay of
// the log. Plain values owned by one store; not shared across threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/protocol/event.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/message.hpp"

namespace corvane::core {

// What one event touched, packed: each entry a kind byte, a length and the
// id's bytes, in the order the event's delta named them.
struct Touch {
  std::int64_t seq = 0;
  std::string packed;

  // The touch of the event with this seq and payload that produced `delta`.
  static Touch of(std::int64_t seq, const protocol::EventPayload& payload, const protocol::WorkspaceDelta& delta);
  friend bool operator==(const Touch&, const Touch&) = default;
};

// The ids that a run of events touched, gathered in their order, and the
// batches of their operations, each once, in log order.
struct Touched {
  std::vector<protocol::ObjectId> objects, removed_objects;
  std::vector<protocol::PlacementId> placements, removed_placements;
  std::vector<protocol::BindingId> bindings, removed_bindings;
  std::vector<std::optional<protocol::ObjectId>> seats;  // containers whose order changed
  std::vector<protocol::BatchId> batches;
  std::set<protocol::BatchId> listed;  // the ids of `batches`
  bool project = false, any_seats = false, machines = false, moved_to = false;

  void add(const Touch& touch);
};

// The touches of the latest visible events of a replay of the log, oldest
// first, and the seq after which it noted every one.
struct ReplayedTouches {
  std::deque<Touch> notes;
  std::int64_t whole_after = std::numeric_limits<std::int64_t>::min();
};

class Touches {
 public:
  // The most events a catch-up reads for a client; one further behind is sent
  // a snapshot instead.
  static constexpr std::size_t kCapacity = 2000;

  // For a store whose opening applied the log through `whole_after`: the
  // events it applies from then on are noted.
  explicit Touches(std::int64_t whole_after = std::numeric_limits<std::int64_t>::min())
      : whole_after_(whole_after) {}

  // Notes the next event the store applied, visible in its log; the oldest
  // note goes beyond the capacity.
  void note(Touch touch);
  // Forgets every note: the store applied what its log will not show it (an
  // event of another project's scope, at `seq`), so the notes no longer tell
  // what a replay of the log would.
  void clear(std::int64_t seq);
  // Takes the notes of a replay of the log through `through` in place of
  // those up to there; the notes after it stay, and follow them.
  void adopt(ReplayedTouches replayed, std::int64_t through);

  // Every visible event the store applied after this seq is noted; a
  // catch-up from before it needs a replay of the log.
  std::int64_t whole_after() const { return whole_after_; }

  // Whether the notes after `since` are those of exactly the events `seqs`
  // (ascending): then they tell what those events touched.
  bool cover(std::int64_t since, const std::vector<std::int64_t>& seqs) const;
  // Adds the notes after `since` to `touched`, oldest first.
  void gather(std::int64_t since, Touched& touched) const;

  std::size_t size() const { return notes_.size(); }

 private:
  std::deque<Touch>::const_iterator after(std::int64_t since) const;

  void trim();

  std::deque<Touch> notes_;  // ascending seq
  std::int64_t whole_after_;
};

}  // namespace corvane::core
