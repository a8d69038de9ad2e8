/*
 * Checks what a ReducerError shows to the outside: the sentence from message(), the kind from
 * index() and name(), the debug text, and equality. The first two tests run tables over the error
 * kinds, one row for each expected sentence or name, and the second table must match the variant
 * in length and order. The debug and equality tests work on single examples. The tests share no
 * state, so they can run in any order.
 */
#include "corvane/reducer/error.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace corvane::reducer {
namespace {

using E = ReducerError;

// The name is used only to label a failing row. Rows that fill an error's fields by position
// depend on the order in which those fields are declared.
struct SentenceCase {
  const char* name;
  ReducerError error;
  std::string sentence;
};

TEST(ReducerErrorTest, EveryKindHasItsSentence) {
  // Expected sentences are written out in full instead of being assembled from the fields, so a
  // change of wording shows up here. Neighbouring string literals are joined by the compiler, so a
  // line break inside a sentence adds nothing to it.
  const std::vector<SentenceCase> cases = {
      {"Document", E::Document{"an edit must name its gesture"},
       "document edit refused: an edit must name its gesture"},
      {"AlreadyExists", E::AlreadyExists{"obj_a"}, "obj_a already exists"},
      {"UnknownObject", E::UnknownObject{"obj_a"}, "no such object: obj_a"},
      {"UnknownPlacement", E::UnknownPlacement{"plc_a"}, "no such placement: plc_a"},
      {"UnknownRelation", E::UnknownRelation{"obj_r"}, "no such relation: obj_r"},
      {"UnknownBinding", E::UnknownBinding{"bnd"}, "no such binding: bnd"},
      {"Binding", E::Binding{"obj_a is bound to an agent but is not a canvas"},
       "binding invariant violated: obj_a is bound to an agent but is not a canvas"},
      {"Component", E::Component{"template obj_t declares no versions; a template ships at least one"},
       "component invariant violated: template obj_t declares no versions; a template ships at "
       "least one"},
      {"Containment", E::Containment{"obj_a cannot stand before itself"},
       "containment invariant violated: obj_a cannot stand before itself"},
      {"CanvasNotEmpty", E::CanvasNotEmpty{"obj_c"},
       "obj_c still contains placements; a canvas deletes only when it is empty"},
      {"NoAppearance", E::NoAppearance{"obj_c"},
       "obj_c has no appearance to end; the subtree-ending operation needs a placed canvas"},
      {"KindLocked", E::KindLocked{"obj_c"},
       "obj_c cannot change across a structural boundary; what a record is, it stays"},
      {"UnresolvedGeometry", E::UnresolvedGeometry{"plc_a"},
       "plc_a has no geometry; arrival must be composed before the batch is applied"},
      {"BadStroke", E::BadStroke{"obj_s", "a stroke holds at least one point"},
       "obj_s carries points the codec refuses: a stroke holds at least one point"},
      {"Immutable", E::Immutable{"obj_s", "a mark does not move"},
       "obj_s is ink: a mark does not move"},
      {"Relation", E::Relation{"obj_r", "a connection has no name"},
       "obj_r is a relation: a connection has no name"},
      {"Locked", E::Locked{"plc_a", "a locked appearance is not removed; unlock it first"},
       "plc_a is locked: a locked appearance is not removed; unlock it first"},
      {"Group", E::Group{"obj_g", "a group has no name"}, "obj_g is a group: a group has no name"},
      // The kind word stands between the id and the detail.
      {"Upright",
       E::Upright{"plc_a", "miniapp",
                  "what it shows inside is a surface of its own, with hit-testing of its own"},
       "plc_a is a miniapp and does not turn: what it shows inside is a surface of its own, with "
       "hit-testing of its own"},
      // The kind found comes before the kind expected.
      {"WrongKind", E::WrongKind{.id = "obj_a", .found = "text", .expected = "canvas"},
       "obj_a is a text, expected canvas"},
      // Details go in as they come: no quoting, no change of case.
      {"detail kept verbatim", E::Containment{"\"Quoted\" Upper"},
       "containment invariant violated: \"Quoted\" Upper"},
      {"empty id", E::AlreadyExists{""}, " already exists"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all the sentences that differ.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.sentence) << c.name;
  }
}

TEST(ReducerErrorTest, KindsAreDeclaredInOrderWithTheirNames) {
  // The errors are left with default fields because only the kind matters here. The order of the
  // rows is part of the test: a new kind needs its row at the position it has in the variant.
  const std::vector<std::pair<ReducerError, std::string_view>> kinds = {
      {E::Document{}, "Document"},
      {E::AlreadyExists{}, "AlreadyExists"},
      {E::UnknownObject{}, "UnknownObject"},
      {E::UnknownPlacement{}, "UnknownPlacement"},
      {E::UnknownRelation{}, "UnknownRelation"},
      {E::UnknownBinding{}, "UnknownBinding"},
      {E::Binding{}, "Binding"},
      {E::Component{}, "Component"},
      {E::Containment{}, "Containment"},
      {E::CanvasNotEmpty{}, "CanvasNotEmpty"},
      {E::NoAppearance{}, "NoAppearance"},
      {E::KindLocked{}, "KindLocked"},
      {E::UnresolvedGeometry{}, "UnresolvedGeometry"},
      {E::BadStroke{}, "BadStroke"},
      {E::Immutable{}, "Immutable"},
      {E::Relation{}, "Relation"},
      {E::Locked{}, "Locked"},
      {E::Group{}, "Group"},
      {E::Upright{}, "Upright"},
      {E::WrongKind{}, "WrongKind"},
  };
  // Ties the table to the variant, so a kind added without a row fails here. It is an ASSERT
  // because the positions compared below mean nothing once the lengths differ.
  ASSERT_EQ(kinds.size(), std::variant_size_v<ReducerError::variant>);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // index() is the position in the variant, so moving a kind within the declaration fails here
    // even though its name is unchanged.
    EXPECT_EQ(kinds[i].first.index(), i) << kinds[i].second;
    EXPECT_EQ(kinds[i].first.name(), kinds[i].second);
  }
}

TEST(ReducerErrorTest, DebugFormNamesTheKindAndItsFields) {
  // The debug text names the kind and then each field with its value in quotes, in declared order,
  // whereas message() builds a sentence.
  EXPECT_EQ(ReducerError(E::WrongKind{.id = "obj_a", .found = "text", .expected = "canvas"}).debug(),
            R"(WrongKind { id: "obj_a", found: "text", expected: "canvas" })");
  EXPECT_EQ(ReducerError(E::Upright{"plc_a", "ink", "w"}).debug(),
            R"(Upright { id: "plc_a", kind: "ink", what: "w" })");
  EXPECT_EQ(ReducerError(E::Locked{"plc_a", "w"}).debug(), R"(Locked { id: "plc_a", what: "w" })");
  EXPECT_EQ(ReducerError(E::NoAppearance{"obj_c"}).debug(), R"(NoAppearance { id: "obj_c" })");
  // Quotes inside a value are escaped here; message() passes them through as they are.
  EXPECT_EQ(ReducerError(E::Document{"say \"x\""}).debug(),
            R"(Document { reason: "say \"x\"" })");
  std::ostringstream out;
  // Streaming an error gives the debug text and not the sentence.
  out << ReducerError(E::UnknownBinding{"b"});
  EXPECT_EQ(out.str(), R"(UnknownBinding { id: "b" })");
}

TEST(ReducerErrorTest, EqualityComparesKindAndFields) {
  EXPECT_EQ(ReducerError(E::UnknownObject{"a"}), ReducerError(E::UnknownObject{"a"}));
  EXPECT_NE(ReducerError(E::UnknownObject{"a"}), ReducerError(E::UnknownObject{"b"}));
  // Both errors carry the same id, so only the kind can tell them apart.
  EXPECT_NE(ReducerError(E::UnknownObject{"a"}), ReducerError(E::UnknownPlacement{"a"}));
  // The expected word compares by its text, wherever it is stored.
  const std::string canvas = "canvas";
  // One word comes from a std::string and the other from a literal, so they lie at different
  // addresses. Comparing pointers would wrongly call the errors different.
  EXPECT_EQ(ReducerError(E::WrongKind{"a", "text", canvas}),
            ReducerError(E::WrongKind{"a", "text", "canvas"}));
}

}  // namespace
}  // namespace corvane::reducer
