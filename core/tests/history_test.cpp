// The undo and redo ledger: what each kind of batch does to the two stacks,
// the typing merge, the cap, the JSON form of an entry, and the fold that
// rebuilds the ledger from logged operations.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/core/history.hpp"
#include "corvane/json/json.hpp"

namespace corvane::core {
namespace history_test {

using namespace protocol;
using Op = WorkspaceOp;
using Ops = std::vector<WorkspaceOp>;

// The tests feed observations, each with an actor, a cause, an inverse and a seq, to
// HistoryLedger::record_batch and compare the batch ids left on the undo and redo stacks.
// LedgerFold takes the same observations one event at a time, groups them into batches and hands
// back a ledger from finish(). Both stacks run from oldest to newest, so back() is the entry that
// typing may merge into. The small builders below keep the operations short; most tests use pins
// where the content of an inverse does not matter.
const Actor kPerson = Actor::human("web");
const Actor kAgent = Actor::agent(SessionId("ses_1"), RuntimeId("claude"));

Op pin(const char* id) { return Op::PinPlacement{PlacementId(id)}; }
// Builds the inverse of one typing step: remove the block again, starting from version base. The
// defaults share one text and one group, so two calls whose bases differ by one are fit to merge.
Op typing(std::uint32_t base, const char* block, const char* group = "g", const char* id = "obj_t") {
  return Op::EditText{.id = ObjectId(id), .base_version = base,
                      .edits = {richtext::Remove{block}}, .group = group};
}
// An inverse of nullopt stands for an operation that cannot be undone. The seq matters when the
// batch has no id, since the entry is then named by it.
FoldObservation seen(const Actor& actor, std::optional<Ops> inverse, std::int64_t seq = 1,
                     std::optional<CompensationCause> cause = std::nullopt) {
  return FoldObservation{.actor = actor, .cause = std::move(cause), .inverse = std::move(inverse), .seq = seq};
}
HistoryEntry entry(const char* batch, Ops inverse) { return HistoryEntry{BatchId(batch), std::move(inverse)}; }

std::vector<std::string> ids(const HistoryStack& stack) {
  std::vector<std::string> out;
  for (const KeptEntry& e : stack) out.push_back(e.batch.text());
  return out;
}

// Without a cause the actor decides: a person's batch with an inverse goes on undo and empties
// redo, while an agent's or the system's changes nothing. With a cause the actor does not decide:
// the agent's undo and restore below move the stacks, and a person's turn revert leaves them
// alone.
TEST(HistoryLedger, WhatEachBatchDoesToTheStacks) {
  struct Case {
    const char* name;
    std::optional<CompensationCause> cause;
    std::vector<FoldObservation> observations;
    // Undo and redo take away the named entry and everything newer. Undoing u2 leaves [u1],
    // although u3 was on top, and puts the new entry on redo. An unknown name removes nothing but
    // the new entry is still pushed; a missing inverse removes the named entry and pushes nothing.
    std::vector<std::string> undo, redo;
  };
  // Every case starts from undo [u1, u2, u3] and redo [r1, r2].
  const std::vector<Case> cases = {
      {"an agent's batch", std::nullopt, {seen(kAgent, Ops{pin("plc_1")})}, {"u1", "u2", "u3"}, {"r1", "r2"}},
      {"the system's batch", std::nullopt, {seen(Actor::system(), Ops{pin("plc_1")})}, {"u1", "u2", "u3"}, {"r1", "r2"}},
      {"a person's batch without inverses", std::nullopt, {seen(kPerson, std::nullopt)}, {"u1", "u2", "u3"}, {"r1", "r2"}},
      {"a person's fresh edit", std::nullopt, {seen(kPerson, Ops{pin("plc_1")})}, {"u1", "u2", "u3", "new"}, {}},
      {"undo of the second newest", CompensationCause::Undo{BatchId("u2")}, {seen(kAgent, Ops{pin("plc_1")})},
       {"u1"}, {"r1", "r2", "new"}},
      {"undo of an unknown batch", CompensationCause::Undo{BatchId("zz")}, {seen(kPerson, Ops{pin("plc_1")})},
       {"u1", "u2", "u3"}, {"r1", "r2", "new"}},
      {"undo without inverse", CompensationCause::Undo{BatchId("u3")}, {seen(kPerson, std::nullopt)}, {"u1", "u2"},
       {"r1", "r2"}},
      {"redo of the newest", CompensationCause::Redo{BatchId("r2")}, {seen(kPerson, Ops{pin("plc_1")})},
       {"u1", "u2", "u3", "new"}, {"r1"}},
      {"redo of the oldest", CompensationCause::Redo{BatchId("r1")}, {seen(kPerson, Ops{pin("plc_1")})},
       {"u1", "u2", "u3", "new"}, {}},
      {"restore", CompensationCause::Restore{ObjectId("obj_1"), 4}, {seen(kAgent, Ops{pin("plc_1")})},
       {"u1", "u2", "u3", "new"}, {}},
      {"restore without inverse", CompensationCause::Restore{ObjectId("obj_1"), 4}, {seen(kAgent, std::nullopt)},
       {"u1", "u2", "u3"}, {"r1", "r2"}},
      {"turn revert", CompensationCause::RevertTurn{SessionId("ses_1")}, {seen(kPerson, Ops{pin("plc_1")})},
       {"u1", "u2", "u3"}, {"r1", "r2"}},
      {"no observations", std::nullopt, {}, {"u1", "u2", "u3"}, {"r1", "r2"}},
  };
  for (const Case& test : cases) {
    HistoryLedger ledger = HistoryLedger::from_stacks(
        {entry("u1", {pin("a")}), entry("u2", {pin("b")}), entry("u3", {pin("c")})},
        {entry("r1", {pin("d")}), entry("r2", {pin("e")})});
    std::vector<FoldObservation> observations = test.observations;
    // The case's cause replaces whatever seen() set, so all observations of a batch carry the same
    // one.
    for (FoldObservation& o : observations) o.cause = test.cause;
    ledger.record_batch(BatchId("new"), std::move(observations));
    EXPECT_EQ(ids(ledger.undo()), test.undo) << test.name;
    EXPECT_EQ(ids(ledger.redo()), test.redo) << test.name;
  }
}

TEST(HistoryLedger, InversesRunFromTheLastOperationBack) {
  HistoryLedger ledger;
  ledger.record_batch(BatchId("bch_mix"), {seen(kPerson, Ops{pin("a1"), pin("a2")}), seen(kPerson, std::nullopt),
                                           seen(kAgent, Ops{pin("agent")}), seen(kPerson, Ops{pin("c")})});
  ASSERT_EQ(ledger.undo().size(), 1u);
  // Observations are taken from last to first, but the operations inside one keep their order:
  // {a1, a2} followed by {c} gives c, a1, a2. The agent's part of the mixed batch is left out
  // here, whereas whole_inverse below takes every actor's.
  EXPECT_EQ(ledger.undo().back().inverse(), (Ops{pin("c"), pin("a1"), pin("a2")}));
  EXPECT_EQ(whole_inverse({seen(kPerson, Ops{pin("a")}), seen(kAgent, Ops{pin("b")})}), (Ops{pin("b"), pin("a")}));

  // Without a batch id the entry is named by the first event's seq.
  ledger.record_batch(std::nullopt, {seen(kPerson, Ops{pin("x")}, 42)});
  EXPECT_EQ(ledger.undo().back().batch, BatchId("bch_replay_42"));
}

TEST(HistoryLedger, TypingMergesIntoOneEntry) {
  HistoryLedger ledger;
  ledger.record_batch(BatchId("bch_1"), {seen(kPerson, Ops{typing(5, "one")})});
  ledger.record_batch(BatchId("bch_2"), {seen(kPerson, Ops{typing(6, "two")})});
  ledger.record_batch(BatchId("bch_3"), {seen(kPerson, Ops{typing(7, "three")})});
  ASSERT_EQ(ids(ledger.undo()), std::vector<std::string>{"bch_1"});
  // The list is held in a local because merged refers into it and is used in the statements after
  // this one.
  const Ops newest = ledger.undo().back().inverse();
  const auto& merged = std::get<Op::EditText>(newest.front());
  // The merged entry keeps the first batch's id but takes the newest base, 7, and puts the newest
  // edit in front, as the last block typed has to come off first.
  EXPECT_EQ(merged.base_version, 7u);
  EXPECT_EQ(merged.edits, (decltype(merged.edits){richtext::Remove{"three"}, richtext::Remove{"two"},
                                                  richtext::Remove{"one"}}));

  struct Case {
    const char* name;
    Ops inverse;
  };
  // The entry on top has base 7, so a lone edit of obj_t in group g with base 8 would merge. Each
  // case breaks one of these conditions.
  const std::vector<Case> apart = {
      {"another gesture", {typing(8, "x", "other")}},
      {"a version two ahead", {typing(9, "x")}},
      {"another text", {typing(8, "x", "g", "obj_other")}},
      {"two operations", {typing(8, "x"), pin("p")}},
  };
  for (const Case& test : apart) {
    // Working on a copy gives each case the same starting entry and leaves the ledger as it was
    // for the steps after the loop.
    HistoryLedger copy = ledger;
    copy.record_batch(BatchId("bch_next"), {seen(kPerson, test.inverse)});
    EXPECT_EQ(copy.undo().size(), 2u) << test.name;
  }
  // After an entry of two operations, typing starts a new entry.
  ledger.record_batch(BatchId("bch_two"), {seen(kPerson, Ops{pin("p"), pin("q")})});
  // Base 8 would follow the 7 of bch_1, but only the newest entry is considered for a merge, and
  // that is bch_two.
  ledger.record_batch(BatchId("bch_4"), {seen(kPerson, Ops{typing(8, "four")})});
  EXPECT_EQ(ids(ledger.undo()), (std::vector<std::string>{"bch_1", "bch_two", "bch_4"}));
  // Label: taken when the entry has none, kept when it has one.
  Op labelled = typing(9, "five");
  std::get<Op::EditText>(labelled).label = "Title";
  // Bases 9 and 10 continue the 8 of bch_4, so both labelled edits merge into that entry: the
  // first gives it "Title" and the second cannot replace it.
  ledger.record_batch(BatchId("bch_5"), {seen(kPerson, Ops{labelled})});
  Op relabelled = typing(10, "six");
  std::get<Op::EditText>(relabelled).label = "Other";
  ledger.record_batch(BatchId("bch_6"), {seen(kPerson, Ops{relabelled})});
  EXPECT_EQ(std::get<Op::EditText>(ledger.undo().back().inverse().front()).label, "Title");
}

TEST(HistoryLedger, StacksHoldAtMostAThousand) {
  std::vector<HistoryEntry> stored;
  for (int i = 0; i < 1500; ++i) stored.push_back(entry(("bch_" + std::to_string(i)).c_str(), {pin("p")}));
  HistoryLedger ledger = HistoryLedger::from_stacks(stored, {});
  ASSERT_EQ(ledger.undo().size(), 1000u);
  // The cap drops the oldest entries: of bch_0 to bch_1499 the first 500 go. One more push below
  // drops bch_500 in turn.
  EXPECT_EQ(ledger.undo().front().batch, BatchId("bch_500"));
  ledger.record_batch(BatchId("bch_new"), {seen(kPerson, Ops{pin("q")})});
  EXPECT_EQ(ledger.undo().size(), 1000u);
  EXPECT_EQ(ledger.undo().front().batch, BatchId("bch_501"));
  EXPECT_EQ(ledger.stacks().first.back().batch, BatchId("bch_new"));
}

// Entries behind each stack's newest are kept as text and read back whole; an
// entry that becomes the newest again (after an undo) holds its operations,
// so typing still merges into it.
TEST(HistoryLedger, OlderEntriesAreKeptAsText) {
  const auto packing = [](const HistoryStack& stack) {
    std::vector<bool> out;
    for (const KeptEntry& e : stack) out.push_back(e.packed());
    return out;
  };
  HistoryLedger ledger;
  ledger.record_batch(BatchId("bch_1"), {seen(kPerson, Ops{typing(7, "one")})});
  ledger.record_batch(BatchId("bch_2"), {seen(kPerson, Ops{pin("p"), pin("q")})});
  ledger.record_batch(BatchId("bch_3"), {seen(kPerson, Ops{pin("r")})});
  EXPECT_EQ(packing(ledger.undo()), (std::vector<bool>{true, true, false}));
  // stacks() returns entries with their operations, so this comparison also shows that the packed
  // text reads back without loss.
  EXPECT_EQ(ledger.stacks().first,
            (std::vector<HistoryEntry>{entry("bch_1", {typing(7, "one")}), entry("bch_2", {pin("p"), pin("q")}),
                                       entry("bch_3", {pin("r")})}));

  ledger.record_batch(BatchId("bch_u3"), {seen(kPerson, Ops{pin("r")}, 1, CompensationCause::Undo{BatchId("bch_3")})});
  ledger.record_batch(BatchId("bch_u2"), {seen(kPerson, Ops{pin("p")}, 2, CompensationCause::Undo{BatchId("bch_2")})});
  // Two undos took bch_3 and bch_2 off, so bch_1 is on top again and must be unpacked. On redo,
  // bch_u3 was packed when bch_u2 came to lie above it.
  EXPECT_EQ(packing(ledger.undo()), (std::vector<bool>{false}));
  EXPECT_EQ(packing(ledger.redo()), (std::vector<bool>{true, false}));
  ledger.record_batch(BatchId("bch_4"), {seen(kPerson, Ops{typing(8, "two")})});
  ASSERT_EQ(ids(ledger.undo()), std::vector<std::string>{"bch_1"});
  // Base 8 follows the 7 of bch_1, so the edit joins it under the old id, with the newer removal
  // first.
  EXPECT_EQ(ledger.undo().back().inverse(), (Ops{Op::EditText{.id = ObjectId("obj_t"), .base_version = 8,
                                                              .edits = {richtext::Remove{"two"}, richtext::Remove{"one"}},
                                                              .group = "g"}}));

  // Read from a checkpoint, and rebuilt by a fold: all but the newest packed.
  const HistoryLedger read = HistoryLedger::from_stacks(
      {entry("bch_a", {pin("a")}), entry("bch_b", {pin("b")}), entry("bch_c", {pin("c")})}, {});
  EXPECT_EQ(packing(read.undo()), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(read.undo()[1].inverse(), Ops{pin("b")});
  LedgerFold fold{read};
  fold.observe_op(BatchId("bch_d"), seen(kPerson, Ops{pin("d")}, 4));
  fold.observe_op(BatchId("bch_e"), seen(kPerson, Ops{pin("e")}, 5));
  // No later event ends bch_e, so finish() has to deliver the batch still being gathered. It is
  // called on an rvalue, and the fold is not used afterwards.
  const HistoryLedger folded = std::move(fold).finish();
  EXPECT_EQ(packing(folded.undo()), (std::vector<bool>{true, true, true, true, false}));
  EXPECT_EQ(ids(folded.undo()), (std::vector<std::string>{"bch_a", "bch_b", "bch_c", "bch_d", "bch_e"}));
  EXPECT_EQ(folded.undo()[3].inverse(), Ops{pin("d")});
}

TEST(HistoryLedger, EntryJson) {
  const HistoryEntry e = entry("bch_1", {pin("plc_1")});
  EXPECT_EQ(json::to_text(e), R"({"batch":"bch_1","inverse":[{"op":"pin_placement","id":"plc_1"}]})");
  EXPECT_EQ(json::from_text<HistoryEntry>(json::to_text(e)), e);
  // An entry without its inverse is refused, not read as one with an empty list.
  EXPECT_FALSE(json::from_text<HistoryEntry>(R"({"batch":"bch_1"})"));
}

TEST(LedgerFold, ConsecutiveEventsOfOneBatchAreOneEntry) {
  LedgerFold fold{HistoryLedger{}};
  fold.observe_op(BatchId("bch_a"), seen(kPerson, Ops{pin("1")}, 1));
  fold.observe_op(BatchId("bch_a"), seen(kPerson, Ops{pin("2")}, 2));
  fold.observe_op(BatchId("bch_b"), seen(kPerson, Ops{pin("3")}, 3));
  fold.boundary();  // an agent event of the project
  // The id is the same as before, but boundary() has ended the run, so this event starts a second
  // bch_b entry and does not join the first.
  fold.observe_op(BatchId("bch_b"), seen(kPerson, Ops{pin("4")}, 5));
  fold.observe_op(std::nullopt, seen(kPerson, Ops{pin("5")}, 6));
  fold.observe_op(BatchId("bch_c"), seen(kPerson, Ops{pin("6")}, 7));
  const HistoryLedger ledger = std::move(fold).finish();
  EXPECT_EQ(ids(ledger.undo()), (std::vector<std::string>{"bch_a", "bch_b", "bch_b", "bch_replay_6", "bch_c"}));
  // Both events of bch_a share one entry, with the later event's inverse first.
  EXPECT_EQ(ledger.undo().front().inverse(), (Ops{pin("2"), pin("1")}));
}

}  // namespace history_test
}  // namespace corvane::core
