#include "corvane/core/history.hpp"

#include <iterator>
#include <string>
#include <type_traits>
#include <variant>

#include "corvane/json/json.hpp"

namespace corvane::core {

using protocol::WorkspaceOp;

std::vector<WorkspaceOp> KeptEntry::inverse() const {
  if (const auto* ops = std::get_if<std::vector<WorkspaceOp>>(&inverse_)) return *ops;
  // The text was written from operations by the same kit, so it reads back;
  // were it ever refused, the entry would take back nothing.
  auto read = json::from_text<std::vector<WorkspaceOp>>(std::get<std::string>(inverse_));
  return read ? std::move(*read) : std::vector<WorkspaceOp>{};
}

void KeptEntry::pack() {
  const auto* ops = std::get_if<std::vector<WorkspaceOp>>(&inverse_);
  if (ops == nullptr) return;
  std::string text = json::to_text(*ops);
  text.shrink_to_fit();
  inverse_ = std::move(text);
}

void KeptEntry::unpack() {
  if (packed()) inverse_ = inverse();
}

void push_capped(HistoryStack& stack, KeptEntry entry, bool pack) {
  if (pack && !stack.empty()) stack.back().pack();
  stack.push_back(std::move(entry));
  while (stack.size() > kHistoryCap) stack.pop_front();
}

namespace {

// The inverses of the kept observations, the last first; taken out of the
// observations when they may be changed.
template <class Observations, class Keep>
std::vector<WorkspaceOp> inverse_of(Observations& observations, Keep keep) {
  constexpr bool take = !std::is_const_v<Observations>;
  std::vector<WorkspaceOp> out;
  for (auto at = observations.rbegin(); at != observations.rend(); ++at) {
    if (!at->inverse || !keep(*at)) continue;
    if constexpr (take) {
      if (out.empty()) {
        out = std::move(*at->inverse);
      } else {
        out.insert(out.end(), std::make_move_iterator(at->inverse->begin()),
                   std::make_move_iterator(at->inverse->end()));
      }
    } else {
      out.insert(out.end(), at->inverse->begin(), at->inverse->end());
    }
  }
  return out;
}

const auto every = [](const FoldObservation&) { return true; };

// Only a person's operations are theirs to undo.
std::vector<WorkspaceOp> persons_inverse(std::vector<FoldObservation>& observations) {
  return inverse_of(observations, [](const FoldObservation& o) { return o.actor.is_human(); });
}

// Removes the first entry (from the oldest) naming `of`, and every newer one.
// The entry that is then the newest holds its operations again.
void cut_at(HistoryStack& stack, const protocol::BatchId& of) {
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (stack[i].batch == of) {
      stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(i), stack.end());
      if (!stack.empty()) stack.back().unpack();
      return;
    }
  }
}

// Whether an entry's inverse is one edit_text, or one edit_text followed by
// the update that gives the same card its form from before the first edit.
bool is_typing(const std::vector<WorkspaceOp>& inverse) {
  if (inverse.empty() || inverse.size() > 2) return false;
  const auto* edit = std::get_if<WorkspaceOp::EditText>(&inverse.front());
  if (edit == nullptr) return false;
  if (inverse.size() == 1) return true;
  const auto* form = std::get_if<WorkspaceOp::UpdateObject>(&inverse.back());
  return form != nullptr && form->id == edit->id && form->content.holds<protocol::TextContent>();
}

// A run of typing: one edit_text inverse after another of the same text and
// gesture, each based on the version the previous one left.
bool continues_typing(HistoryStack& undo, const std::vector<WorkspaceOp>& inverse) {
  if (undo.empty() || inverse.size() != 1) return false;
  undo.back().unpack();
  const std::vector<WorkspaceOp>& newest = *undo.back().ops();
  if (!is_typing(newest)) return false;
  const auto* last = std::get_if<WorkspaceOp::EditText>(&newest.front());
  const auto* next = std::get_if<WorkspaceOp::EditText>(&inverse.front());
  if (next == nullptr) return false;
  return last->id == next->id && last->group == next->group &&
         next->base_version == static_cast<std::uint32_t>(last->base_version + 1u);
}

}  // namespace

std::vector<WorkspaceOp> whole_inverse(const std::vector<FoldObservation>& observations) {
  return inverse_of(observations, every);
}

HistoryLedger HistoryLedger::from_stacks(std::vector<HistoryEntry> undo, std::vector<HistoryEntry> redo) {
  HistoryLedger ledger;
  // Only the entries that stay are packed.
  const auto fill = [](HistoryStack& stack, std::vector<HistoryEntry>& entries) {
    const std::size_t skip = entries.size() > kHistoryCap ? entries.size() - kHistoryCap : 0;
    for (std::size_t i = skip; i < entries.size(); ++i) {
      push_capped(stack, KeptEntry(std::move(entries[i].batch), std::move(entries[i].inverse)));
    }
  };
  fill(ledger.undo_, undo);
  fill(ledger.redo_, redo);
  return ledger;
}

std::pair<std::vector<HistoryEntry>, std::vector<HistoryEntry>> HistoryLedger::stacks() const {
  const auto entries = [](const HistoryStack& stack) {
    std::vector<HistoryEntry> out;
    out.reserve(stack.size());
    for (const KeptEntry& kept : stack) out.push_back(kept.entry());
    return out;
  };
  return {entries(undo_), entries(redo_)};
}

void HistoryLedger::pack_all() {
  for (HistoryStack* stack : {&undo_, &redo_}) {
    for (std::size_t i = 0; i + 1 < stack->size(); ++i) (*stack)[i].pack();
  }
  packing_ = true;
}

void HistoryLedger::push(HistoryStack& stack, protocol::BatchId id, std::vector<WorkspaceOp> inverse) {
  push_capped(stack, KeptEntry(std::move(id), std::move(inverse)), packing_);
}

void HistoryLedger::record_fresh(protocol::BatchId id, std::vector<WorkspaceOp> inverse) {
  redo_.clear();
  if (continues_typing(undo_, inverse)) {
    auto& last = std::get<WorkspaceOp::EditText>(undo_.back().ops()->front());
    auto& next = std::get<WorkspaceOp::EditText>(inverse.front());
    decltype(next.edits) edits = std::move(next.edits);
    edits.insert(edits.end(), std::make_move_iterator(last.edits.begin()), std::make_move_iterator(last.edits.end()));
    last.edits = std::move(edits);
    if (!last.label && next.label) last.label = std::move(next.label);
    last.base_version = next.base_version;
    return;
  }
  push(undo_, std::move(id), std::move(inverse));
}

void HistoryLedger::record_batch(const std::optional<protocol::BatchId>& batch,
                                 std::vector<FoldObservation>&& observations) {
  if (observations.empty()) return;
  const protocol::BatchId id =
      batch ? *batch : protocol::BatchId("bch_replay_" + std::to_string(observations.front().seq));
  const auto& cause = observations.front().cause;
  if (!cause) {
    std::vector<WorkspaceOp> inverse = persons_inverse(observations);
    if (!inverse.empty()) record_fresh(id, std::move(inverse));
    return;
  }
  std::visit(
      [&](const auto& verb) {
        using Verb = std::decay_t<decltype(verb)>;
        if constexpr (std::is_same_v<Verb, protocol::cause::Undo>) {
          cut_at(undo_, verb.of);
          std::vector<WorkspaceOp> inverse = inverse_of(observations, every);
          if (!inverse.empty()) push(redo_, id, std::move(inverse));
        } else if constexpr (std::is_same_v<Verb, protocol::cause::Redo>) {
          cut_at(redo_, verb.of);
          std::vector<WorkspaceOp> inverse = inverse_of(observations, every);
          if (!inverse.empty()) push(undo_, id, std::move(inverse));
        } else if constexpr (std::is_same_v<Verb, protocol::cause::Restore>) {
          std::vector<WorkspaceOp> inverse = inverse_of(observations, every);
          if (!inverse.empty()) {
            redo_.clear();
            push(undo_, id, std::move(inverse));
          }
        }
        // A turn revert records nothing.
      },
      static_cast<const protocol::CompensationCause::variant&>(*cause));
}

void LedgerFold::observe_op(const std::optional<protocol::BatchId>& batch, FoldObservation observation) {
  if (!batch) {
    boundary();
    ledger_.record_batch(std::nullopt, {std::move(observation)});
    return;
  }
  if (!pending_batch_ || *pending_batch_ != *batch) boundary();
  pending_batch_ = batch;
  pending_.push_back(std::move(observation));
}

bool LedgerFold::uses_inverse(const std::optional<protocol::BatchId>& batch, const protocol::Actor& actor,
                              const std::optional<protocol::CompensationCause>& cause) const {
  // A batch is recorded with the cause of its first operation.
  const bool joins = batch && pending_batch_ && *pending_batch_ == *batch && !pending_.empty();
  const std::optional<protocol::CompensationCause>& recorded = joins ? pending_.front().cause : cause;
  return recorded.has_value() || actor.is_human();
}

void LedgerFold::boundary() {
  // The observations' room is kept for the next batch.
  if (!pending_.empty()) ledger_.record_batch(pending_batch_, std::move(pending_));
  pending_.clear();
  pending_batch_.reset();
}

HistoryLedger LedgerFold::finish() && {
  boundary();
  ledger_.pack_all();
  return std::move(ledger_);
}

}  // namespace corvane::core
