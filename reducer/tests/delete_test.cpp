// Deleting objects with what hangs on them, ending a canvas's appearance with
// its subtree kept in `departed`, and bringing that subtree back.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apply_fixture.hpp"
#include "corvane/ink_codec/points_blob.hpp"

namespace corvane::reducer::apply_testing {
namespace delete_test {

namespace ops = protocol::ops;

// Creating a stroke takes no placement id: the reducer makes one from the object id, so obj_s1
// turns up as plc_s1 in the canvas test below. The points go through the real codec and its result
// is dereferenced at once, so they have to be points the codec accepts.
WorkspaceOp stroke(std::string id, std::string canvas) {
  std::vector<ink_codec::InkPoint> points{{1, 2, 0.5}, {5, 9, 0.5}};
  return ops::CreateStroke{.stroke = {.id = ObjectId(std::move(id)),
                                      .canvas = ObjectId(std::move(canvas)),
                                      .stroke = {.color = "black", .width = 2, .points = *ink_codec::encode(points)}}};
}
WorkspaceOp remove(std::string id) { return ops::DeleteObject{.id = ObjectId(std::move(id))}; }
WorkspaceOp end(std::string canvas) { return ops::EndCanvasAppearance{.id = ObjectId(std::move(canvas))}; }
WorkspaceOp note(std::string id, std::string target, protocol::AnnotationDelivery delivery) {
  return create(std::move(id), protocol::AnnotationContent{.target = ObjectId(std::move(target)),
                                                           .text = "look",
                                                           .delivery = delivery});
}

// A canvas at the top level with two cards on it.
void board(Scene& scene) {
  // The canvas comes first because both cards name it as their container. The tests below compare
  // against these ids and this order, so a change here reaches all tests that call board.
  scene.build({canvas("obj_c", "plc_c"), card("obj_a", "plc_a", "obj_c"), card("obj_b", "plc_b", "obj_c")});
}

TEST(DeleteObject, MissingObjectChangesNothing) {
  Scene scene;
  board(scene);
  scene.run(relate("obj_r", "obj_a", "obj_b"), person());  // leaves a pending edit
  // Taken after the relation, so the comparison covers a pending list with something in it. A
  // deletion that found nothing but still cleared or extended that list would show here even if
  // its delta were empty.
  const WorkspaceState before = scene.state;
  EXPECT_EQ(scene.run(remove("obj_gone"), person()), WorkspaceDelta{});
  EXPECT_EQ(scene.state, before);
}

TEST(DeleteObject, WhatAPersonsDeletionRecords) {
  // One row of the table. The scenery is run by a person whatever actor the row names, so
  // relations and notes made there leave summaries of their own before the operation under test
  // runs.
  struct Case {
    std::string name;
    std::vector<WorkspaceOp> scenery;  // made by a person
    WorkspaceOp op;
    Actor actor;
    // The whole pending list in order, with what the scenery left in it, not just what the
    // deletion added.
    std::vector<protocol::EditSummary> pending_after;
  };
  auto ref = [](std::string id, std::string kind) {
    return protocol::ObjectRef{.id = ObjectId(std::move(id)), .kind = protocol::ObjectKind(std::move(kind))};
  };
  // A card's reference is expected with its label set to an empty string, while the annotation's
  // reference in the table keeps the label ObjectRef starts with.
  auto card_ref = [&](std::string id) {
    auto r = ref(std::move(id), "text");
    r.label = "";
    return r;
  };
  // Expected in the delivered case too: delivering a note leaves its summary in the pending list,
  // and the deletion is appended behind it. Only a note that is still unsent has its summary taken
  // out again.
  const protocol::EditSummary unsent_note = protocol::AnnotatedEdit{
      .annotation = ObjectId("obj_n"), .target = card_ref("obj_a"), .text = "look"};
  // Adding and then removing a relation does not cancel out: both summaries stay, first the
  // addition, then the removal. When an agent removes the relation, the person's addition is left
  // standing alone.
  std::vector<Case> cases{
      {"an unsent note is withdrawn, not reported", {note("obj_n", "obj_a", protocol::AnnotationDelivery::unsent)},
       remove("obj_n"), person(), {}},
      {"a delivered note is reported deleted",
       {note("obj_n", "obj_a", protocol::AnnotationDelivery::unsent),
        ops::DeliverAnnotation{.id = ObjectId("obj_n")}},
       remove("obj_n"), person(), {unsent_note, protocol::ObjectDeletedEdit{ref("obj_n", "annotation")}}},
      {"a relation is reported removed with both ends", {relate("obj_r", "obj_a", "obj_b")}, remove("obj_r"),
       person(),
       {protocol::RelationAddedEdit{card_ref("obj_a"), card_ref("obj_b"), "supports"},
        protocol::RelationRemovedEdit{card_ref("obj_a"), card_ref("obj_b"), "supports"}}},
      {"delete_relation records the same", {relate("obj_r", "obj_a", "obj_b")},
       ops::DeleteRelation{.id = ObjectId("obj_r")}, person(),
       {protocol::RelationAddedEdit{card_ref("obj_a"), card_ref("obj_b"), "supports"},
        protocol::RelationRemovedEdit{card_ref("obj_a"), card_ref("obj_b"), "supports"}}},
      {"an agent's deletion records nothing", {relate("obj_r", "obj_a", "obj_b")}, remove("obj_r"), agent(),
       {protocol::RelationAddedEdit{card_ref("obj_a"), card_ref("obj_b"), "supports"}}},
      {"a card is reported deleted as it was", {}, remove("obj_a"), person(),
       {protocol::ObjectDeletedEdit{card_ref("obj_a")}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh scene for each row keeps pending edits from leaking into the next one and lets the
    // rows reuse the same ids.
    Scene scene;
    board(scene);
    for (const WorkspaceOp& op : test.scenery) scene.run(op, person());
    scene.run(test.op, test.actor);
    EXPECT_EQ(std::vector<protocol::EditSummary>(scene.state.pending_edits.begin(), scene.state.pending_edits.end()),
              test.pending_after);
  }
}

TEST(DeleteObject, DeleteRelationNamesOnlyRelations) {
  Scene scene;
  board(scene);
  const WorkspaceState before = scene.state;
  // obj_a exists but is a card, so the operation has to be turned away by the object's kind and
  // not merely because the id is unknown.
  EXPECT_EQ(scene.run(ops::DeleteRelation{.id = ObjectId("obj_a")}), WorkspaceDelta{});
  EXPECT_EQ(scene.state, before);
}

TEST(DeleteObject, TakesItsPlacementsAndDissolvesThinGroups) {
  Scene scene;
  board(scene);
  // obj_a now has two placements, plc_a on the canvas and plc_a2 on the root, and plc_a shares a
  // group with plc_b. Deleting obj_a takes both placements, which leaves obj_g with plc_b alone. A
  // group of one does not stand, so obj_g goes too and plc_b is reported as changed because its
  // group was cleared.
  scene.build({place("plc_a2", "obj_a", "obj_root"), group("obj_g", {"plc_a", "plc_b"})});
  WorkspaceDelta delta = scene.run(remove("obj_a"));
  EXPECT_EQ(texts(delta.removed_objects), (Strings{"obj_a", "obj_g"}));
  EXPECT_EQ(texts(delta.removed_placements), (Strings{"plc_a", "plc_a2"})) << "seat order";
  EXPECT_EQ(placement_ids(delta.placements), Strings{"plc_b"});
  EXPECT_EQ(scene.placement("plc_b")->group, std::nullopt);
  EXPECT_EQ(scene.object("obj_g"), nullptr);
  // A placement that is gone must not stay behind among the touched ones.
  EXPECT_FALSE(scene.touched("plc_a"));
}

TEST(DeleteObject, DeletingAGroupClearsItsMembers) {
  Scene scene;
  board(scene);
  scene.build({group("obj_g", {"plc_a", "plc_b"})});
  WorkspaceDelta delta = scene.run(remove("obj_g"));
  EXPECT_EQ(texts(delta.removed_objects), Strings{"obj_g"});
  // The members outlive the group, but each one is reported because its group field changed.
  EXPECT_EQ(placement_ids(delta.placements), (Strings{"plc_a", "plc_b"}));
  // The member count is asked separately, since clearing the field on the placements alone could
  // leave the count for obj_g behind.
  EXPECT_EQ(scene.state.placements.count_members(ObjectId("obj_g")), 0u);
}

TEST(DeleteObject, ACanvasTakesItsStrokesRelationsAndBindings) {
  Scene scene;
  // The order matters. obj_s1 is drawn while the canvas is shown, so ending the appearance moves
  // its placement to the stash; obj_s2 is drawn afterwards and gets a live placement. The deletion
  // therefore has to find strokes in both places.
  scene.build({canvas("obj_k", "plc_k", "obj_root"), card("obj_a", "plc_a", "obj_root"), stroke("obj_s1", "obj_k"),
               end("obj_k"),  // the first stroke now waits in the canvas's stash
               stroke("obj_s2", "obj_k"), relate("obj_r", "obj_a", "obj_k"),
               ops::BindAgent{.id = protocol::BindingId("bnd_1"), .canvas = ObjectId("obj_k")},
               ops::BindAgent{.id = protocol::BindingId("bnd_2"), .canvas = ObjectId("obj_root")}});
  ASSERT_EQ(scene.departed("obj_k"), Strings{"plc_s1"});

  WorkspaceDelta delta = scene.run(remove("obj_k"));
  EXPECT_EQ(texts(delta.removed_objects), (Strings{"obj_k", "obj_r", "obj_s2", "obj_s1"}));
  // plc_s1 is not listed, because it already left the live placements when the appearance ended.
  // Its stroke object is still among the removed objects above.
  EXPECT_EQ(texts(delta.removed_placements), Strings{"plc_s2"});
  // Only the binding on the deleted canvas goes; bnd_2 sits on the root and is checked to survive.
  EXPECT_EQ(texts(delta.removed_bindings), Strings{"bnd_1"});
  EXPECT_FALSE(scene.state.departed.contains(ObjectId("obj_k")));
  for (const char* gone : {"obj_k", "obj_r", "obj_s1", "obj_s2"}) EXPECT_EQ(scene.object(gone), nullptr) << gone;
  EXPECT_NE(scene.object("obj_a"), nullptr);
  EXPECT_TRUE(scene.state.bindings.contains(protocol::BindingId("bnd_2")));
}

// An outer canvas on the root with a card and an inner canvas shown only
// there, which holds a card of its own.
void nested(Scene& scene) {
  scene.build({canvas("obj_o", "plc_o", "obj_root"), canvas("obj_i", "plc_i", "obj_o"),
               card("obj_x", "plc_x", "obj_i"), card("obj_y", "plc_y", "obj_o")});
}

TEST(EndCanvasAppearance, StashesEachLevelUnderItsContainer) {
  Scene scene;
  nested(scene);
  // Copied before the run, because ending the appearance takes the live placement away. The copy
  // is later compared with the stashed one field for field.
  const auto inner = *scene.placement("plc_i");
  WorkspaceDelta delta = scene.run(end("obj_o"));

  // Contents come before their container: plc_x before plc_i, and plc_o last of all.
  EXPECT_EQ(texts(delta.removed_placements), (Strings{"plc_x", "plc_i", "plc_y", "plc_o"}));
  EXPECT_TRUE(delta.objects.empty());
  // Each stash holds only what stood directly in that canvas, so plc_x waits under obj_i and not
  // under obj_o. The ended placement plc_o is in neither.
  EXPECT_EQ(scene.departed("obj_o"), (Strings{"plc_i", "plc_y"}));
  EXPECT_EQ(scene.departed("obj_i"), Strings{"plc_x"});
  EXPECT_EQ((*scene.state.departed.find(ObjectId("obj_o")))[0], inner) << "kept as it was";
  for (const char* kept : {"obj_o", "obj_i", "obj_x", "obj_y"}) EXPECT_NE(scene.object(kept), nullptr) << kept;
  EXPECT_EQ(scene.state.placements.size(), 1u) << "only the root's own placement is left";
  // A canvas without an appearance still has to pass as a standing canvas.
  EXPECT_TRUE(scene.state.check_canvas_stands(ObjectId("obj_o")).has_value());
}

TEST(EndCanvasAppearance, PlacingAgainBringsEveryLevelBack) {
  Scene scene;
  nested(scene);
  scene.run(end("obj_o"));
  WorkspaceDelta delta = scene.run(place("plc_o2", "obj_o", "obj_root"), person());

  // The other way round from ending: a container is listed before its contents. The new plc_o2
  // takes the place of plc_o, which does not return, while the inner placements come back under
  // their old ids.
  EXPECT_EQ(placement_ids(delta.placements), (Strings{"plc_o2", "plc_i", "plc_x", "plc_y"}));
  EXPECT_TRUE(scene.state.departed.empty());
  EXPECT_EQ(scene.seat_list("obj_o"), (Strings{"plc_i", "plc_y"}));
  EXPECT_EQ(scene.seat_list("obj_i"), Strings{"plc_x"});
  // Only the placement that was made is touched and pinned.
  EXPECT_EQ(scene.activity().back(), "plc_o2");
  EXPECT_FALSE(scene.touched("plc_x"));
  EXPECT_FALSE(scene.pinned("plc_i"));
  EXPECT_TRUE(scene.pinned("plc_o2"));
}

TEST(EndCanvasAppearance, WhatIsStashedAndWhatComesBack) {
  struct Case {
    std::string name;
    std::vector<WorkspaceOp> before_end;
    std::vector<WorkspaceOp> before_return;
    Strings departed_o;
    // The marker is needed because an empty list already means something else: the inner canvas
    // has an entry with nothing in it.
    Strings departed_i;  // "-" when the inner canvas has no entry
    Strings restored;    // placements the return reports after the new one
  };
  // In the first row obj_i is still shown through plc_i2, so plc_x stays live and is neither
  // stashed nor restored. In the last two rows plc_y is stashed as usual, and what happens before
  // the return, its id being taken or its object deleted, makes the return skip it.
  std::vector<Case> cases{
      {"a nested canvas shown elsewhere too is stashed but not entered",
       {place("plc_i2", "obj_i", "obj_root")}, {}, {"plc_i", "plc_y"}, {"-"}, {"plc_i", "plc_y"}},
      {"an empty nested canvas gets an entry of its own",
       {remove("obj_x")}, {}, {"plc_i", "plc_y"}, {}, {"plc_i", "plc_y"}},
      {"a stash whose id is in use again is dropped",
       {}, {create("obj_z", code_content("z"), "plc_y", "obj_root", box())}, {"plc_i", "plc_y"}, {"plc_x"},
       {"plc_i", "plc_x"}},
      {"a stash whose object is gone is dropped", {}, {remove("obj_y")}, {"plc_i", "plc_y"}, {"plc_x"},
       {"plc_i", "plc_x"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Scene scene;
    nested(scene);
    scene.build(test.before_end);
    scene.run(end("obj_o"));
    EXPECT_EQ(scene.departed("obj_o"), test.departed_o);
    if (test.departed_i == Strings{"-"}) {
      EXPECT_FALSE(scene.state.departed.contains(ObjectId("obj_i")));
    } else {
      EXPECT_EQ(scene.departed("obj_i"), test.departed_i);
    }
    scene.build(test.before_return);
    WorkspaceDelta delta = scene.run(place("plc_o2", "obj_o", "obj_root"));
    Strings expected{"plc_o2"};
    expected.insert(expected.end(), test.restored.begin(), test.restored.end());
    EXPECT_EQ(placement_ids(delta.placements), expected);
  }
}

TEST(EndCanvasAppearance, AStashInUseKeepsTheCurrentPlacement) {
  Scene scene;
  nested(scene);
  scene.run(end("obj_o"));
  scene.build({create("obj_z", code_content("z"), "plc_y", "obj_root", box())});
  scene.run(place("plc_o2", "obj_o", "obj_root"));
  // The table above shows that the stashed plc_y is not reported; this shows that the live plc_y,
  // now holding obj_z on the root, was not overwritten or moved either.
  EXPECT_EQ(scene.placement("plc_y")->object, ObjectId("obj_z"));
  EXPECT_EQ(scene.placement("plc_y")->container, kRoot);
}

TEST(EndCanvasAppearance, DissolvesGroupsItSplits) {
  Scene scene;
  nested(scene);
  // obj_g lies wholly inside the ended canvas, while obj_h joins the canvas's own placement with a
  // card beside it on the root, so the two groups lose their members in different ways.
  scene.build({card("obj_w", "plc_w", "obj_o"), group("obj_g", {"plc_y", "plc_w"}),
               card("obj_v", "plc_v", "obj_root"), group("obj_h", {"plc_o", "plc_v"})});
  WorkspaceDelta delta = scene.run(end("obj_o"));
  // obj_g's members both wait in the stash and keep pointing at it; obj_h
  // loses the canvas's own placement and is left with one member.
  EXPECT_EQ(texts(delta.removed_objects), (Strings{"obj_g", "obj_h"}));
  EXPECT_EQ(scene.placement("plc_v")->group, std::nullopt);
  EXPECT_EQ(scene.departed("obj_o"), (Strings{"plc_i", "plc_y", "plc_w"}));
}

TEST(EndCanvasAppearance, DeepNestingNeedsNoDeepStack) {
  // Each canvas holds the next; the walks and the return must not recurse.
  constexpr int kDepth = 50000;
  Scene scene;
  scene.build({canvas("obj_n0", "plc_n0", "obj_root")});
  // Starts at 1 because obj_n0 already stands on the root; canvas i is placed in canvas i - 1.
  for (int i = 1; i < kDepth; ++i) {
    scene.run(canvas("obj_n" + std::to_string(i), "plc_n" + std::to_string(i), "obj_n" + std::to_string(i - 1)),
              system_actor());
  }
  WorkspaceDelta ended = scene.run(end("obj_n0"));
  EXPECT_EQ(ended.removed_placements.size(), static_cast<std::size_t>(kDepth));
  // The innermost canvas holds nothing but gets an entry as well, so the count is 50000 and not
  // 49999.
  EXPECT_EQ(scene.state.departed.size(), static_cast<std::size_t>(kDepth));
  WorkspaceDelta back = scene.run(place("plc_again", "obj_n0", "obj_root"));
  // plc_again and the 49999 inner placements make 50000; plc_n0 itself is not restored.
  EXPECT_EQ(back.placements.size(), static_cast<std::size_t>(kDepth));
  EXPECT_TRUE(scene.state.departed.empty());
  EXPECT_EQ(scene.placement("plc_n49999")->container, ObjectId("obj_n49998"));
}

}  // namespace delete_test
}  // namespace corvane::reducer::apply_testing
