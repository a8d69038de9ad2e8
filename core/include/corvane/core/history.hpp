// The undo and redo ledger of one store: two stacks of entries, each naming a
// batch and holding the operations that take it back, at most 1000 each. Only
// a person's own fresh edits become undo entries; an undo batch moves its
// entry to redo, a redo batch back. The ledger lives in memory and reaches
// the disk inside checkpoints; `LedgerFold` rebuilds it from the log at open.
// Each stack's newest entry holds its operations (a run of typing grows it);
// the older ones hold them as their JSON text, read back when a plan walks
// that far. Plain values owned by one store; nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <variant>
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

// One entry as a stack keeps it: the batch, and the inverse as operations
// or, packed, as the compact JSON text of that list (about a fifth of the
// memory of the operations).
class KeptEntry {
 public:
  KeptEntry(protocol::BatchId batch, std::vector<protocol::WorkspaceOp> inverse)
      : batch(std::move(batch)), inverse_(std::move(inverse)) {}

  protocol::BatchId batch;

  // The inverse operations, read back from the text when packed.
  std::vector<protocol::WorkspaceOp> inverse() const;
  // The operations held, or null when packed.
  std::vector<protocol::WorkspaceOp>* ops() { return std::get_if<std::vector<protocol::WorkspaceOp>>(&inverse_); }
  bool packed() const { return std::holds_alternative<std::string>(inverse_); }
  void pack();
  void unpack();

  HistoryEntry entry() const { return HistoryEntry{batch, inverse()}; }

  friend bool operator==(const KeptEntry& a, const KeptEntry& b) {
    return a.batch == b.batch && a.inverse() == b.inverse();
  }

 private:
  std::variant<std::vector<protocol::WorkspaceOp>, std::string> inverse_;
};

using HistoryStack = std::deque<KeptEntry>;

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

// Pushes the entry as the newest, then drops the oldest beyond 1000. With
// `pack`, the entry it follows is packed.
void push_capped(HistoryStack& stack, KeptEntry entry, bool pack = true);

// The inverse of a whole batch: the observations' inverses from the last to
// the first, each in its own order.
std::vector<protocol::WorkspaceOp> whole_inverse(const std::vector<FoldObservation>& observations);

class HistoryLedger {
 public:
  HistoryLedger() = default;
  // Stacks given oldest first; each keeps its newest 1000 entries.
  static HistoryLedger from_stacks(std::vector<HistoryEntry> undo, std::vector<HistoryEntry> redo);

  // Records one logged batch (observations in operation order), taking
  // their inverses out of them.
  void record_batch(const std::optional<protocol::BatchId>& batch, std::vector<FoldObservation>&& observations);

  // Copies of the stacks, undo first, each oldest first.
  std::pair<std::vector<HistoryEntry>, std::vector<HistoryEntry>> stacks() const;

  // While a fold rebuilds the ledger, entries stay unpacked (most of them
  // leave again before the fold ends); `pack_all` then packs all but each
  // stack's newest and packs from there on.
  void hold_unpacked() { packing_ = false; }
  void pack_all();

  // Oldest at the front, newest at the back.
  const HistoryStack& undo() const { return undo_; }
  const HistoryStack& redo() const { return redo_; }

  friend bool operator==(const HistoryLedger& a, const HistoryLedger& b) {
    return a.undo_ == b.undo_ && a.redo_ == b.redo_;
  }

 private:
  void record_fresh(protocol::BatchId id, std::vector<protocol::WorkspaceOp> inverse);
  void push(HistoryStack& stack, protocol::BatchId id, std::vector<protocol::WorkspaceOp> inverse);

  HistoryStack undo_;
  HistoryStack redo_;
  bool packing_ = true;
};

// The ledger being rebuilt during a replay: consecutive operation events of
// one batch id are recorded as one batch.
class LedgerFold {
 public:
  explicit LedgerFold(HistoryLedger ledger) : ledger_(std::move(ledger)) { ledger_.hold_unpacked(); }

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
