// The undo and redo ledger of one store: two stacks of entries, each naming a
// batch and holding the operations that take it back, at most 1000 each. Only
// a person's own fresh edits become undo entries; an undo batch moves its
// entry to redo, a redo batch back. The ledger lives in memory and reaches
// the disk inside checkpoints; `LedgerFold` rebuilds it from the log at open.
// Plain values owned by one store; nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/protocol/event.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/object.hpp"
#include "corvane/protocol/op.hpp"

namespace corvane::core {

inline constexpr std::size_t kHistoryCap = 1000;

struct HistoryEntry {
  // The batch this entry takes back; for a batch replayed without an id,
  // "bch_replay_" and the seq of its first event.
  protocol::BatchId batch;
  // Never empty; applied in list order.
  std::vector<protocol::WorkspaceOp> inverse;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

using HistoryStack = std::deque<HistoryEntry>;

// What the ledger learns about one logged operation.
struct FoldObservation {
  protocol::Actor actor;
  std::optional<protocol::CompensationCause> cause;
  std::optional<std::vector<protocol::WorkspaceOp>> inverse;  // against the state just before
  std::int64_t seq = 0;
};

// A compensation: ordinary operations, never empty, applied in order as one
// batch that carries its cause.
struct CompensationPlan {
  std::vector<protocol::WorkspaceOp> ops;
  protocol::CompensationCause cause;
  friend bool operator==(const CompensationPlan&, const CompensationPlan&) = default;
};

// Pushes the entry as the newest, then drops the oldest beyond 1000.
void push_capped(HistoryStack& stack, HistoryEntry entry);

// The inverse of a whole batch: the observations' inverses from the last to
// the first, each in its own order.
std::vector<protocol::WorkspaceOp> whole_inverse(const std::vector<FoldObservation>& observations);

class HistoryLedger {
 public:
  HistoryLedger() = default;
  // Stacks given oldest first; each keeps its newest 1000 entries.
  static HistoryLedger from_stacks(std::vector<HistoryEntry> undo, std::vector<HistoryEntry> redo);

  // Records one logged batch (observations in operation order).
  void record_batch(const std::optional<protocol::BatchId>& batch, const std::vector<FoldObservation>& observations);

  // Copies of the stacks, undo first, each oldest first.
  std::pair<std::vector<HistoryEntry>, std::vector<HistoryEntry>> stacks() const;

  // Oldest at the front, newest at the back.
  const HistoryStack& undo() const { return undo_; }
  const HistoryStack& redo() const { return redo_; }

  friend bool operator==(const HistoryLedger&, const HistoryLedger&) = default;

 private:
  void record_fresh(protocol::BatchId id, std::vector<protocol::WorkspaceOp> inverse);

  HistoryStack undo_;
  HistoryStack redo_;
};

// The ledger being rebuilt during a replay: consecutive operation events of
// one batch id are recorded as one batch.
class LedgerFold {
 public:
  explicit LedgerFold(HistoryLedger ledger) : ledger_(std::move(ledger)) {}

  void observe_op(const std::optional<protocol::BatchId>& batch, FoldObservation observation);
  // Whether the inverse of an operation about to be observed can reach the
  // ledger: a batch with a cause keeps every operation's, a fresh one only
  // a person's. Replay works the others out for nothing.
  bool uses_inverse(const std::optional<protocol::BatchId>& batch, const protocol::Actor& actor,
                    const std::optional<protocol::CompensationCause>& cause) const;
  // Any other event of the project ends the batch being read.
  void boundary();
  HistoryLedger finish() &&;

 private:
  HistoryLedger ledger_;
  std::vector<FoldObservation> pending_;
  std::optional<protocol::BatchId> pending_batch_;
};

}  // namespace corvane::core

template <>
struct corvane::json::Record<corvane::core::HistoryEntry> {
  using T = corvane::core::HistoryEntry;
  static constexpr std::string_view name = "HistoryEntry";
  static constexpr auto members = Table{
      required("batch", &T::batch),
      required("inverse", &T::inverse),
  };
};
