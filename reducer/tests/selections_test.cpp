/*
 * Lays out small workspaces with Build, converts them to a WorkspaceState and checks what the
 * state derives from them: listings, the operations that clear temporary cards, annotation
 * deliveries and the checks on a batch. Results are mostly flattened to id texts, so their order
 * is compared along with their contents. The sweep tests run tables of scenes that start from
 * sweep_scene and turn the resulting operations into words with op_texts. Tests that alter a state
 * after building it keep it non-const and query it again after the change.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "corvane/reducer/state.hpp"
#include "state_builders.hpp"

namespace corvane::reducer {
namespace selections_test {

using namespace testing;

// Turns operations into short texts such as "end obj_tc", in the order they were produced. An
// operation holds one kind at a time, so it adds at most one line; a kind not named here adds
// none.
std::vector<std::string> op_texts(const std::vector<WorkspaceOp>& ops) {
  std::vector<std::string> out;
  for (const WorkspaceOp& op : ops) {
    if (const auto* end = std::get_if<ops::EndCanvasAppearance>(&op)) out.push_back("end " + end->id.text());
    if (const auto* remove = std::get_if<ops::RemovePlacement>(&op)) out.push_back("remove " + remove->id.text());
    if (const auto* gone = std::get_if<ops::DeleteObject>(&op)) out.push_back("delete " + gone->id.text());
    if (const auto* deliver = std::get_if<ops::DeliverAnnotation>(&op)) out.push_back("deliver " + deliver->id.text());
  }
  return out;
}

TEST(Selections, BindingsOfOrderByCreationThenId) {
  Build b;
  b.canvas("obj_c").canvas("obj_d").canvas("obj_e");
  // bnd_b and bnd_a share a creation time, so the id decides and bnd_a comes first although it was
  // added later. bnd_z leads through its earlier date, where sorting by id alone would put it
  // last.
  b.binding("bnd_b", "obj_c", "2024-01-01T00:00:00.000Z");
  b.binding("bnd_a", "obj_c", "2024-01-01T00:00:00.000Z");
  b.binding("bnd_0", "obj_c", "2024-02-01T00:00:00.000Z");
  b.binding("bnd_z", "obj_c", "2023-12-31T23:59:59.999Z");
  b.binding("bnd_d", "obj_d", "2024-01-01T00:00:00.000Z");
  const WorkspaceState state = b;
  std::vector<std::string> ids;
  for (const auto& binding : state.bindings_of(ObjectId("obj_c"))) ids.push_back(binding.id.text());
  EXPECT_EQ(ids, (std::vector<std::string>{"bnd_z", "bnd_a", "bnd_b", "bnd_0"}));
  // Only exactly one binding counts as sole: obj_c with four and obj_e with none both give
  // nothing.
  EXPECT_EQ(state.sole_binding(ObjectId("obj_c")), std::nullopt) << "several bindings: none";
  ASSERT_TRUE(state.sole_binding(ObjectId("obj_d")).has_value());
  EXPECT_EQ(state.sole_binding(ObjectId("obj_d"))->id, BindingId("bnd_d"));
  EXPECT_TRUE(state.bindings_of(ObjectId("obj_e")).empty());
  EXPECT_EQ(state.sole_binding(ObjectId("obj_e")), std::nullopt);
  EXPECT_EQ(state.bindings_on(ObjectId("obj_c")).size(), 4u);
  // bnd_0 was created last but has the smallest id, which tells this order apart from that of
  // bindings_of.
  EXPECT_EQ(state.bindings_on(ObjectId("obj_c")).front(), BindingId("bnd_0")) << "bindings_on is in id order";
}

TEST(Selections, PlacementListsAndLocus) {
  Build b;
  b.canvas("obj_c").canvas("obj_d").text("obj_t");
  b.place("plc_c", "obj_c");
  for (const char* id : {"plc_1", "plc_2", "plc_3", "plc_4", "plc_5"}) b.place(id, "obj_t", {.container = "obj_c"});
  b.place("plc_d1", "obj_t", {.container = "obj_d"});
  WorkspaceState state = b;
  // Collects the placements of one object across containers, so plc_d1 from obj_d is included,
  // while placements_in stays within one container.
  EXPECT_EQ(texts(state.placements_of(ObjectId("obj_t"))),
            (std::vector<std::string>{"plc_1", "plc_2", "plc_3", "plc_4", "plc_5", "plc_d1"}));
  EXPECT_EQ(texts(state.placements_in(ObjectId("obj_c"))),
            (std::vector<std::string>{"plc_1", "plc_2", "plc_3", "plc_4", "plc_5"}));
  EXPECT_EQ(texts(state.seat_list(std::nullopt)), (std::vector<std::string>{"plc_c"})) << "top level";
  // obj_t is shown in containers but holds nothing itself.
  EXPECT_TRUE(state.placements_in(ObjectId("obj_t")).empty());

  // Touches run from oldest to newest, so plc_3 ends as the newest. plc_4 is then removed from the
  // placements directly, without telling the recent list.
  for (const char* id : {"plc_2", "plc_d1", "plc_5", "plc_1", "plc_4", "plc_3"}) state.touch(PlacementId(id));
  state.placements.remove(PlacementId("plc_4"));
  const struct {
    std::size_t n;
    std::vector<std::string> expected;
  } cases[] = {
      {0, {}},
      {2, {"plc_1", "plc_3"}},
      {3, {"plc_5", "plc_1", "plc_3"}},
      {10, {"plc_2", "plc_5", "plc_1", "plc_3"}},
  };
  // Read from the newest end, the touches are 3, 4, 1, 5, d1, 2. plc_4 has no seat and plc_d1
  // stands in obj_d, and skipped entries do not use up n: for n = 2 the result is plc_1 and plc_3.
  // With n = 10 just four remain.
  for (const auto& c : cases) {
    EXPECT_EQ(texts(state.locus(ObjectId("obj_c"), c.n)), c.expected)
        << "n=" << c.n << ": newest n of the container, oldest first, unseated ids skipped";
  }
}

TEST(Selections, SubtreePlacementsListsNestedContentFirst) {
  Build b;
  b.canvas("obj_c").folder("obj_f").canvas("obj_shared").canvas("obj_inner").text("obj_t");
  b.place("plc_c", "obj_c");
  b.place("plc_t1", "obj_t", {.container = "obj_c"});
  b.place("plc_f", "obj_f", {.container = "obj_c"});
  b.place("plc_in_f", "obj_inner", {.container = "obj_f"});
  b.place("plc_in_inner", "obj_t", {.container = "obj_inner"});
  b.place("plc_shared_here", "obj_shared", {.container = "obj_c"});
  b.place("plc_shared_there", "obj_shared");
  b.place("plc_in_shared", "obj_t", {.container = "obj_shared"});
  const WorkspaceState state = b;
  // The seats of obj_c are taken in order and the contents of a nested container come before its
  // own placement: plc_in_inner, then plc_in_f, then plc_f. obj_shared also stands at the top
  // level, so plc_shared_here is listed but plc_in_shared is not.
  EXPECT_EQ(texts(state.subtree_placements(ObjectId("obj_c"))),
            (std::vector<std::string>{"plc_t1", "plc_in_inner", "plc_in_f", "plc_f", "plc_shared_here"}))
      << "a folder's items before the folder; a container shown twice is listed, not entered";
}

TEST(Selections, SubtreeWalkSurvivesDeepNestingAndCycles) {
  Build b;
  // Deep enough that a walk calling itself once per level could run out of stack.
  const int depth = 20000;
  for (int i = 0; i <= depth; ++i) b.canvas("obj_" + std::to_string(i));
  // Canvas i stands in canvas i - 1, which makes one chain from obj_0 down to obj_20000.
  for (int i = 1; i <= depth; ++i) {
    b.place("plc_" + std::to_string(i), "obj_" + std::to_string(i), {.container = "obj_" + std::to_string(i - 1)});
  }
  // The deepest canvas holds the first one again: the visited set stops there.
  b.place("plc_0", "obj_0", {.container = "obj_" + std::to_string(depth)});
  const WorkspaceState state = b;
  const auto subtree = state.subtree_placements(ObjectId("obj_0"));
  // plc_0 to plc_20000 each occur once, although the chain closes into a ring.
  ASSERT_EQ(subtree.size(), static_cast<std::size_t>(depth) + 1);
  // Nested content comes first, so the outermost placement is last, and plc_0, which stands in the
  // deepest canvas, is first.
  EXPECT_EQ(subtree.back()->id, PlacementId("plc_1"));
  EXPECT_EQ(subtree.front()->id, PlacementId("plc_0"));
  // Counts obj_0 itself and the 20000 canvases below it, each once despite the ring.
  EXPECT_EQ(state.moving_subtree(ObjectId("obj_0")).moving_objects.size(), static_cast<std::size_t>(depth) + 1);
}

TEST(Selections, MovingSubtreeKeepsObjectsShownElsewhere) {
  Build b;
  b.canvas("obj_c").canvas("obj_other").text("obj_only").text("obj_both").relation("obj_r1", "obj_only", "obj_both");
  // Of the three relations, obj_r1 and obj_r2 have an end at an object that moves. obj_r0 joins
  // two objects that stay, so it stays as well.
  b.relation("obj_r0", "obj_other", "obj_both").relation("obj_r2", "obj_c", "obj_other");
  b.place("plc_c", "obj_c").place("plc_other", "obj_other");
  b.place("plc_only", "obj_only", {.container = "obj_c"});
  b.place("plc_both_in", "obj_both", {.container = "obj_c"});
  b.place("plc_both_out", "obj_both", {.container = "obj_other"});
  b.place("plc_only_2", "obj_only", {.container = "obj_c"});
  b.binding("bnd_2", "obj_c", "2024-01-01T00:00:00.000Z").binding("bnd_1", "obj_other", "2024-01-01T00:00:00.000Z");
  // The state is a temporary that is gone after this statement, so the result has to own what is
  // read from it below.
  const MovingSubtree moving = WorkspaceState(b).moving_subtree(ObjectId("obj_c"));
  // The canvas's own placement is reported here, apart from the placements inside it.
  EXPECT_EQ(texts(moving.shown_at), (std::vector<std::string>{"plc_c"}));
  std::vector<std::string> inner;
  for (const auto& p : moving.inner_placements) inner.push_back(p.id.text());
  EXPECT_EQ(inner, (std::vector<std::string>{"plc_only", "plc_both_in", "plc_only_2"}));
  // obj_only is shown twice, but both times inside obj_c, so it moves. obj_both also stands in
  // obj_other and stays behind, although its placement plc_both_in is among the inner ones.
  EXPECT_EQ(texts(moving.moving_objects), (std::vector<std::string>{"obj_c", "obj_only"}));
  EXPECT_EQ(texts(moving.moving_relations), (std::vector<std::string>{"obj_r1", "obj_r2"}));
  // bnd_1 belongs to obj_other, which does not move, so only the binding of obj_c goes along.
  ASSERT_EQ(moving.moving_bindings.size(), 1u);
  EXPECT_EQ(moving.moving_bindings[0], BindingId("bnd_2"));
  EXPECT_EQ(moving.moving_set, (std::set<ObjectId>{ObjectId("obj_c"), ObjectId("obj_only")}));
}

// A person's canvas with temporary things on it.
Build sweep_scene() {
  Build b;
  // The two texts get no placement here; each case seats them as it needs. obj_q names obj_card as
  // its candidate, which matters only to the case that answers the question.
  b.canvas("obj_main").text("obj_card").text("obj_other").question("obj_q", {"obj_card"});
  b.place("plc_main", "obj_main");
  return b;
}

// A temporary placement leaves unless it is pinned or locked, its object is referenced, or the
// intent answers a question that has the object as a candidate. Each exception has a case that
// differs from a swept one by little else.
TEST(Sweeps, TemporaryCardsAndCanvases) {
  const AskPayload ask{"go on"};
  const struct {
    const char* name;
    // A temporary canvas with a single placement ends as a whole, and its contents get no
    // operations of their own, even when a nested canvas was seated first. A pinned or referenced
    // card inside keeps the canvas and its temporary cards. If the canvas is shown elsewhere too,
    // just the temporary placement goes.
    Build scene;
    // The kind of payload matters: edits sweep nothing and an ask sweeps. An answer sweeps too,
    // but spares the candidates of its question.
    IntentPayload payload;
    // These name objects, not placements, so "obj_card" protects any temporary placement that
    // shows that object.
    std::vector<std::string> references;
    std::vector<std::string> expected;
  } cases[] = {
      {"an edits intent sweeps nothing",
       sweep_scene().place("plc_t", "obj_other", {.container = "obj_main", .transient = true}), EditsPayload{}, {}, {}},
      {"a temporary card leaves",
       sweep_scene().place("plc_t", "obj_other", {.container = "obj_main", .transient = true}), ask, {},
       {"remove plc_t"}},
      {"pinned, locked and referenced cards stay",
       sweep_scene()
           .place("plc_pinned", "obj_other", {.container = "obj_main", .transient = true})
           .pin("plc_pinned")
           .place("plc_locked", "obj_other", {.container = "obj_main", .transient = true, .locked = true})
           .place("plc_ref", "obj_card", {.container = "obj_main", .transient = true})
           .place("plc_plain", "obj_main", {.container = "obj_main"}),
       ask, {"obj_card"}, {}},
      {"an answer keeps the question's candidate",
       sweep_scene()
           .place("plc_candidate", "obj_card", {.container = "obj_main", .transient = true})
           .place("plc_t", "obj_other", {.container = "obj_main", .transient = true}),
       AnswerPayload{.question = ObjectId("obj_q")}, {}, {"remove plc_t"}},
      {"an ask does not protect candidates",
       sweep_scene().place("plc_candidate", "obj_card", {.container = "obj_main", .transient = true}), ask, {},
       {"remove plc_candidate"}},
      {"a temporary canvas leaves whole, its contents get nothing of their own",
       sweep_scene()
           .canvas("obj_tc")
           .place("plc_tc", "obj_tc", {.container = "obj_main", .transient = true})
           .place("plc_inside", "obj_other", {.container = "obj_tc", .transient = true})
           .canvas("obj_nested")
           .place("plc_nested", "obj_nested", {.container = "obj_tc", .transient = true})
           .place("plc_deep", "obj_other", {.container = "obj_nested", .transient = true}),
       ask, {}, {"end obj_tc"}},
      {"a nested temporary canvas seated first still ends only the outer one",
       sweep_scene()
           .canvas("obj_tc")
           .canvas("obj_nested")
           .place("plc_nested", "obj_nested", {.container = "obj_tc", .transient = true})
           .place("plc_tc", "obj_tc", {.container = "obj_main", .transient = true}),
       ask, {}, {"end obj_tc"}},
      {"a temporary canvas holding a pinned card stays whole",
       sweep_scene()
           .canvas("obj_tc")
           .place("plc_tc", "obj_tc", {.container = "obj_main", .transient = true})
           .place("plc_keep", "obj_other", {.container = "obj_tc"})
           .pin("plc_keep")
           .place("plc_temp", "obj_other", {.container = "obj_tc", .transient = true}),
       ask, {}, {}},
      {"a temporary canvas holding a referenced card stays whole",
       sweep_scene()
           .canvas("obj_tc")
           .place("plc_tc", "obj_tc", {.container = "obj_main", .transient = true})
           .place("plc_temp", "obj_card", {.container = "obj_tc", .transient = true}),
       ask, {"obj_card"}, {}},
      {"a temporary canvas shown elsewhere loses only this placement",
       sweep_scene()
           .canvas("obj_tc")
           .place("plc_tc", "obj_tc", {.container = "obj_main", .transient = true})
           .place("plc_tc_2", "obj_tc", {.container = "obj_main"})
           .place("plc_inside", "obj_other", {.container = "obj_tc"}),
       ask, {}, {"remove plc_tc"}},
      {"a placement of a missing object still leaves",
       sweep_scene().place("plc_ghost", "obj_ghost", {.container = "obj_main", .transient = true}), ask, {},
       {"remove plc_ghost"}},
  };
  for (const auto& c : cases) {
    const WorkspaceState state = c.scene;
    std::vector<ObjectId> references;
    for (const auto& r : c.references) references.push_back(ObjectId(r));
    // The order of the operations is part of the expectation, as whole vectors are compared.
    EXPECT_EQ(op_texts(state.sweeps_for(c.payload, references)), c.expected) << c.name;
  }
}

// A template leaves only together with its instances, and only if nothing lasting uses one of
// them. A lasting card, a pinned card or a text that refers to an instance keeps the template and
// its instances, though a temporary card still goes. A template of the global scope stays in any
// case.
TEST(Sweeps, ComponentTemplates) {
  const AskPayload ask{"go on"};
  const struct {
    const char* name;
    Build scene;
    // Cards and canvases go first, then the instances by id, then their template. In the first
    // case obj_i1 was never placed, yet it is deleted along with obj_i2 and ahead of it, although
    // obj_i2 was built first.
    std::vector<std::string> expected;
  } cases[] = {
      {"a template whose only card is temporary leaves after its instances",
       sweep_scene()
           .component_template("obj_tpl")
           .instance("obj_i2", "obj_tpl")
           .instance("obj_i1", "obj_tpl")
           .place("plc_i2", "obj_i2", {.container = "obj_main", .transient = true}),
       {"remove plc_i2", "delete obj_i1", "delete obj_i2", "delete obj_tpl"}},
      {"a lasting card of another instance keeps the template",
       sweep_scene()
           .component_template("obj_tpl")
           .instance("obj_i1", "obj_tpl")
           .instance("obj_i2", "obj_tpl")
           .place("plc_i1", "obj_i1", {.container = "obj_main", .transient = true})
           .place("plc_i2", "obj_i2", {.container = "obj_main"}),
       {"remove plc_i1"}},
      {"a text card referencing an instance keeps the template",
       sweep_scene()
           .component_template("obj_tpl")
           .instance("obj_i1", "obj_tpl")
           .text_referencing("obj_doc", "obj_i1")
           .place("plc_i1", "obj_i1", {.container = "obj_main", .transient = true}),
       {"remove plc_i1"}},
      {"a template of the global scope never leaves",
       sweep_scene()
           .component_template("obj_tpl", global_project())
           .instance("obj_i1", "obj_tpl")
           .place("plc_i1", "obj_i1", {.container = "obj_main", .transient = true}),
       {"remove plc_i1"}},
      {"an instance inside a leaving canvas dooms its template",
       sweep_scene()
           .component_template("obj_tpl")
           .instance("obj_i1", "obj_tpl")
           .canvas("obj_tc")
           .place("plc_tc", "obj_tc", {.container = "obj_main", .transient = true})
           .place("plc_i1", "obj_i1", {.container = "obj_tc"}),
       {"end obj_tc", "delete obj_i1", "delete obj_tpl"}},
      {"a pinned temporary instance keeps its template",
       sweep_scene()
           .component_template("obj_tpl")
           .instance("obj_i1", "obj_tpl")
           .instance("obj_i2", "obj_tpl")
           .place("plc_i1", "obj_i1", {.container = "obj_main", .transient = true})
           .pin("plc_i1")
           .place("plc_i2", "obj_i2", {.container = "obj_main", .transient = true}),
       {"remove plc_i2"}},
  };
  for (const auto& c : cases) {
    const WorkspaceState state = c.scene;
    // Payload and references are the same for each case, so a different outcome comes from the
    // scene alone.
    EXPECT_EQ(op_texts(state.sweeps_for(ask, {})), c.expected) << c.name;
  }
}

TEST(Selections, DeliveriesForUnsentAnnotations) {
  Build b;
  b.text("obj_t").annotation("obj_unsent", "obj_t", AnnotationDelivery::unsent);
  b.annotation("obj_sent", "obj_t", AnnotationDelivery::delivered);
  const WorkspaceState state = b;
  // Wraps an annotation id in an edit, whether or not the id names an annotation.
  const auto annotated = [](const char* id) { return EditSummary(AnnotatedEdit{.annotation = ObjectId(id)}); };
  const std::vector<EditSummary> edits{
      annotated("obj_unsent"), annotated("obj_sent"), annotated("obj_gone"), annotated("obj_t"),
      EditSummary(ObjectDeletedEdit{}), annotated("obj_unsent"),
  };
  // Only the unsent annotation gives a delivery, once for each edit that names it, so the repeated
  // edit yields a second one. The delivered annotation, the missing object, the text and the
  // deletion edit are passed over without an error.
  EXPECT_EQ(op_texts(state.deliveries_for(edits)), (std::vector<std::string>{"deliver obj_unsent", "deliver obj_unsent"}));
}

TEST(Selections, WhatDeletingTakesAlong) {
  Build b;
  b.canvas("obj_c").ink("obj_i1").ink("obj_i2").text("obj_t");
  b.place("plc_c", "obj_c");
  b.place("plc_i2", "obj_i2", {.container = "obj_c"});
  b.place("plc_t", "obj_t", {.container = "obj_c"});
  b.place("plc_i1", "obj_i1", {.container = "obj_c"});
  b.binding("bnd_b", "obj_c", "2024-01-01T00:00:00.000Z").binding("bnd_a", "obj_c", "2025-01-01T00:00:00.000Z");
  const WorkspaceState state = b;
  // Only placements of ink objects count, so plc_t is left out. The order is that of the seats:
  // plc_i2 was placed before plc_i1.
  EXPECT_EQ(texts(state.strokes_in(ObjectId("obj_c"))), (std::vector<std::string>{"plc_i2", "plc_i1"}));
  const auto bound = state.bindings_on(ObjectId("obj_c"));
  ASSERT_EQ(bound.size(), 2u);
  // In id order bnd_a comes first, although it was created a year after bnd_b.
  EXPECT_EQ(bound[0], BindingId("bnd_a"));
}

TEST(BatchChecks, TouchedContainersAndGroups) {
  Build b;
  b.canvas("obj_c").canvas("obj_d").folder("obj_f").text("obj_t").group("obj_g").group("obj_h");
  b.place("plc_c", "obj_c").place("plc_t", "obj_t", {.container = "obj_c", .group = "obj_g"});
  // The earlier state is kept because a removed placement may have to be looked up as it was
  // before the batch.
  const WorkspaceState before = b;
  WorkspaceState after = before;
  // plc_new has no container, so it stands at the top level, and it exists in the later state
  // only.
  after.placements.insert(Placement{.id = PlacementId("plc_new"), .object = ObjectId("obj_f")});
  // Filled by hand, so it can hold odd mixtures: plc_new is both removed and placed, and
  // plc_unknown is in neither state and must add nothing.
  WorkspaceDelta delta;
  delta.objects.push_back(*after.object(ObjectId("obj_t")));
  delta.objects.push_back(*after.object(ObjectId("obj_d")));
  delta.objects.push_back(*after.object(ObjectId("obj_h")));
  delta.removed_placements.push_back(PlacementId("plc_c"));
  delta.removed_placements.push_back(PlacementId("plc_new"));
  delta.removed_placements.push_back(PlacementId("plc_unknown"));
  delta.placements.push_back(Placement{.id = PlacementId("plc_new"), .object = ObjectId("obj_f")});
  delta.placements.push_back(*after.placements.get(PlacementId("plc_t")));
  // obj_d counts because it is itself a changed canvas, and obj_f because plc_new shows it. obj_c
  // is named twice, by plc_c, which shows it, and by plc_t, which stands in it, but is listed
  // once. obj_t and obj_h hold no placements of their own and are left out.
  EXPECT_EQ(texts(after.touched_containers(delta, before)), (std::vector<std::string>{"obj_c", "obj_d", "obj_f"}));
  // obj_g is reached through the changed placement plc_t, while obj_h is a changed group that has
  // no members.
  EXPECT_EQ(texts(after.touched_groups(delta)), (std::vector<std::string>{"obj_g", "obj_h"}));
  // The delta stays as it was; only the objects of the later state shrink, so the shorter answers
  // below show that ids are checked against that state.
  after.objects.erase(ObjectId("obj_h"));
  after.objects.erase(ObjectId("obj_d"));
  EXPECT_EQ(texts(after.touched_groups(delta)), (std::vector<std::string>{"obj_g"})) << "only groups that still exist";
  EXPECT_EQ(texts(after.touched_containers(delta, before)), (std::vector<std::string>{"obj_c", "obj_f"}));
}

TEST(BatchChecks, CanvasStandsAndGroupSentences) {
  Build b;
  b.canvas("obj_c").canvas("obj_gone").folder("obj_f").canvas("obj_away").text("obj_t").group("obj_g").group("obj_solo");
  b.place("plc_c", "obj_c");
  b.place("plc_1", "obj_t", {.container = "obj_c", .group = "obj_g"});
  b.place("plc_2", "obj_t", {.group = "obj_g"});
  b.place("plc_3", "obj_t", {.container = "obj_c", .group = "obj_solo"});
  b.place("plc_4", "obj_t", {.container = "obj_c", .group = "obj_missing"});
  WorkspaceState state = b;
  // obj_away has no placement, and this entry alone makes the difference from obj_gone, which
  // fails below. Its value is left at the default.
  state.departed.set(ObjectId("obj_away"), {});
  EXPECT_TRUE(state.check_canvas_stands(ObjectId("obj_c")).has_value());
  EXPECT_TRUE(state.check_canvas_stands(ObjectId("obj_away")).has_value()) << "a departed subtree keeps it standing";
  // The whole message is compared, including the word for the kind of container: canvas here,
  // folder for obj_f.
  EXPECT_EQ(state.check_canvas_stands(ObjectId("obj_gone")).error().message(),
            "containment invariant violated: canvas obj_gone would be left with no placement; end its appearance "
            "rather than removing the last one");
  EXPECT_EQ(state.check_canvas_stands(ObjectId("obj_f")).error().message(),
            "containment invariant violated: folder obj_f would be left with no placement; end its appearance rather "
            "than removing the last one");
  // plc_1 stands in obj_c and plc_2 has no container, which the message calls the top level. The
  // members are named in seat order.
  EXPECT_EQ(state.check_group(ObjectId("obj_g")).error().message(),
            "obj_g is a group: plc_1 stands in canvas obj_c and plc_2 in the project's top level; a group's members "
            "stand in one container");
  // plc_3 is the only member, and a group needs at least two.
  EXPECT_EQ(state.check_group(ObjectId("obj_solo")).error().message(),
            "obj_solo is a group: a group unites two or more appearances, and 1 points at this one");
  // Here the object is missing altogether, so the message names the placement that points at it.
  EXPECT_EQ(state.check_group(ObjectId("obj_missing")).error().message(),
            "containment invariant violated: plc_4 names obj_missing as its group, which is not a group of this "
            "project");
  EXPECT_TRUE(state.check_group(ObjectId("obj_t")).has_value()) << "no placement names it as a group";
  // With plc_2 in obj_c both members share one container. Nothing else changes, so the split was
  // the only reason for the earlier error.
  state.placements.update(PlacementId("plc_2"), [](Placement& p) { p.container = ObjectId("obj_c"); });
  EXPECT_TRUE(state.check_group(ObjectId("obj_g")).has_value());
}

}  // namespace selections_test
}  // namespace corvane::reducer
