// Applying object and placement operations: each case sets a scene, applies
// one operation as one actor, and checks the state and the delta after it.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apply_fixture.hpp"
#include "corvane/ink_codec/points_blob.hpp"

namespace corvane::reducer::apply_testing {
namespace apply_test {

namespace ops = protocol::ops;

// One row of a table. The expectation is a function, not a set of expected values, because
// operations differ in the records they touch. It gets the scene as const, so a check can't alter
// what later checks in the same row read.
struct Case {
  std::string name;
  std::function<void(Scene&)> setup;
  WorkspaceOp op;
  Actor actor;
  std::function<void(const Scene&, const WorkspaceDelta&)> expect;
};

// A canvas at the top level with two cards on it, all made by the system.
void board(Scene& scene) {
  // The order matters to later checks: the seats on obj_c start as plc_a, plc_b, and activity as
  // plc_c, plc_a, plc_b. Both cards start at version 1, the base_version that the edits of an
  // untouched card use.
  scene.build({canvas("obj_c", "plc_c"), card("obj_a", "plc_a", "obj_c"), card("obj_b", "plc_b", "obj_c")});
}

// Runs each row on a new Scene: the setup, then the one operation, then the checks on its delta.
// What the setup changed is in the state but not in that delta. A failed ASSERT inside expect
// leaves just that function, so the rows after it still run.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Scene scene;
    // A row may leave setup empty, and calling an empty std::function throws.
    if (test.setup) test.setup(scene);
    WorkspaceDelta delta = scene.run(test.op, test.actor);
    test.expect(scene, delta);
  }
}

TEST(ApplyPlacements, PlacingRecordsWhoPlacedIt) {
  // obj_t is created without a placement, so whatever the checks find on plc_t was put there by
  // the operation under test.
  auto loose_card = [](Scene& scene) {
    board(scene);
    scene.build({create("obj_t", text_content("loose"))});
  };
  run_cases({
      {"a person's placement is pinned and touched", loose_card, place("plc_t", "obj_t", "obj_c"), person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         // The same operation is given to three kinds of actor. A person's placement is pinned and
         // touched, an agent's is touched and marked as arrived, and the system's is touched and
         // nothing more.
         EXPECT_EQ(placement_ids(d.placements), Strings{"plc_t"});
         EXPECT_TRUE(s.pinned("plc_t"));
         EXPECT_TRUE(s.touched("plc_t"));
         EXPECT_FALSE(s.arrived("plc_t"));
         EXPECT_EQ(s.placement("plc_t")->provenance.actor, person());
         EXPECT_EQ(s.placement("plc_t")->provenance.created_at, s.now());
         // Without a requested seat, the new placement goes after those already on the canvas.
         EXPECT_EQ(s.seat_list("obj_c"), (Strings{"plc_a", "plc_b", "plc_t"}));
       }},
      {"an agent's placement is an arrival", loose_card, place("plc_t", "obj_t", "obj_c"), agent(),
       [](const Scene& s, const WorkspaceDelta&) {
         EXPECT_FALSE(s.pinned("plc_t"));
         EXPECT_TRUE(s.touched("plc_t"));
         EXPECT_TRUE(s.arrived("plc_t"));
       }},
      {"the system's placement is only touched", loose_card, place("plc_t", "obj_t", "obj_c"), system_actor(),
       [](const Scene& s, const WorkspaceDelta&) {
         EXPECT_FALSE(s.pinned("plc_t"));
         EXPECT_TRUE(s.touched("plc_t"));
         EXPECT_FALSE(s.arrived("plc_t"));
       }},
      {"an object of this project is stored without its project", loose_card,
       [] {
         // place() returns the general WorkspaceOp, so the concrete operation is taken out to set
         // a field that the helper has no argument for, then wrapped again.
         auto op = std::get<ops::PlaceObject>(place("plc_t", "obj_t", "obj_c"));
         op.object_project = kProject;
         return WorkspaceOp(op);
       }(),
       person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         // An empty object_project is the one stored form for a local object. State and delta must
         // agree on it, or two records of the same placement would compare as different.
         EXPECT_EQ(s.placement("plc_t")->object_project, std::nullopt);
         EXPECT_EQ(d.placements.at(0).object_project, std::nullopt);
       }},
      {"an object of another project keeps its project", loose_card,
       [] {
         // obj_far has no record in this scene. A placement may show an object of another project,
         // and object_project is what tells it apart from a local id.
         auto op = std::get<ops::PlaceObject>(place("plc_t", "obj_far", "obj_c"));
         op.object_project = kElsewhere;
         return WorkspaceOp(op);
       }(),
       person(),
       [](const Scene& s, const WorkspaceDelta&) {
         EXPECT_EQ(s.placement("plc_t")->object_project, kElsewhere);
       }},
  });
}

TEST(ApplyObjects, Creating) {
  // The session is written straight into the state. An agent's actor value carries a session id,
  // and the origin "terminal" is found by looking that id up in this table, so the session has to
  // be there before the operation runs.
  auto with_session = [](Scene& scene) {
    board(scene);
    protocol::SessionInfo info;
    info.id = protocol::SessionId("ses_a");
    info.origin = "terminal";
    scene.state.sessions.set(info.id, info);
  };
  run_cases({
      {"a new object starts at version 1, made now by the actor", board,
       create("obj_n", code_content("x"), "plc_n", "obj_c", box()), system_actor(),
       [](const Scene& s, const WorkspaceDelta& d) {
         // Asserted before use because the lines below dereference the pointer.
         const auto* object = s.object("obj_n");
         ASSERT_NE(object, nullptr);
         EXPECT_EQ(object->version, 1u);
         EXPECT_EQ(object->kind.text(), "code");
         EXPECT_EQ(object->project, kProject);
         EXPECT_EQ(object->updated_at, s.now());
         EXPECT_EQ(object->provenance, (protocol::Provenance{system_actor(), s.now(), std::nullopt}));
         // Creating with a placement reports both records, the object here and its placement in a
         // list of its own.
         EXPECT_EQ(d.objects, std::vector<protocol::WorkspaceObject>{*object});
         EXPECT_EQ(placement_ids(d.placements), Strings{"plc_n"});
         EXPECT_EQ(s.placement("plc_n")->geometry, box());
       }},
      {"an agent's record carries its session's origin", with_session,
       create("obj_n", code_content("x"), "plc_n", "obj_c", box()), agent("ses_a"),
       [](const Scene& s, const WorkspaceDelta&) {
         // The object and the placement made by one operation get the same origin. An agent whose
         // session is not in the table, as in the next row, gets an empty origin and its object is
         // still created.
         EXPECT_EQ(s.object("obj_n")->provenance.origin, "terminal");
         EXPECT_EQ(s.placement("plc_n")->provenance.origin, "terminal");
         EXPECT_TRUE(s.arrived("plc_n"));
       }},
      {"an agent of an unknown session has no origin", with_session,
       create("obj_n", code_content("x")), agent("ses_other"),
       [](const Scene& s, const WorkspaceDelta&) { EXPECT_EQ(s.object("obj_n")->provenance.origin, std::nullopt); }},
      {"a person's relation is a pending edit", board, create("obj_r", [] {
         // The content is wrapped as ObjectContent, the type create() takes. Both ends are the
         // board's text cards, so the edit checked below can state their kind as well as their
         // ids.
         return ObjectContent(protocol::RelationContent{.from = ObjectId("obj_a"), .to = ObjectId("obj_b"),
                                                        .kind = protocol::RelationKind("supports")});
       }()),
       person(),
       [](const Scene& s, const WorkspaceDelta&) {
         // The count is asserted first, since the next line reads element 0. std::get then throws
         // if the edit is of another type.
         ASSERT_EQ(s.state.pending_edits.size(), 1u);
         auto edit = std::get<protocol::RelationAddedEdit>(s.state.pending_edits[0]);
         EXPECT_EQ(edit.from.id, ObjectId("obj_a"));
         // The edit holds a reference with the kind of each end, so it can be read without looking
         // the objects up again.
         EXPECT_EQ(edit.from.kind.text(), "text");
         EXPECT_EQ(edit.to.id, ObjectId("obj_b"));
         EXPECT_EQ(edit.kind, "supports");
       }},
      {"an agent's relation is no pending edit", board, relate("obj_r", "obj_a", "obj_b"), agent(),
       [](const Scene& s, const WorkspaceDelta&) { EXPECT_TRUE(s.state.pending_edits.empty()); }},
      {"a person's annotation is a pending note on its target", board, create("obj_n", [] {
         return ObjectContent(protocol::AnnotationContent{.target = ObjectId("obj_a"), .text = "why?",
                                                          .emphasis = protocol::AnnotationEmphasis::strike});
       }()),
       person(),
       [](const Scene& s, const WorkspaceDelta&) {
         ASSERT_EQ(s.state.pending_edits.size(), 1u);
         auto edit = std::get<protocol::AnnotatedEdit>(s.state.pending_edits[0]);
         EXPECT_EQ(edit.annotation, ObjectId("obj_n"));
         // The target is compared with what object_ref gives for the same object, so the edit and
         // other references to it keep one shape.
         EXPECT_EQ(edit.target, s.state.object_ref(ObjectId("obj_a")));
         EXPECT_EQ(edit.text, "why?");
         EXPECT_EQ(edit.emphasis, protocol::AnnotationEmphasis::strike);
         EXPECT_EQ(edit.file_changed, std::nullopt);
       }},
  });
}

// Returns the concrete type so that a row can still set fill or label before wrapping it. Left
// unset, both mean that the object keeps what it has.
ops::UpdateObject update(std::string id, ObjectContent content) {
  return ops::UpdateObject{.id = ObjectId(std::move(id)), .content = std::move(content)};
}

TEST(ApplyObjects, EditingAndUpdating) {
  // The setup itself updates obj_a, taking it from version 1 to 2. A row that updates it once more
  // therefore expects version 3.
  auto papered = [](Scene& scene) {
    board(scene);
    scene.build({[] {
      auto op = update("obj_a", text_content("a card"));
      // The fill has three states: not set keeps the paper, set to a value replaces it, and set to
      // an empty optional clears it. The explicit std::optional type makes it clear which level is
      // meant.
      op.fill = std::optional<std::string>("yellow");
      return WorkspaceOp(op);
    }()});
  };
  auto emoji_canvas = [](Scene& scene) {
    scene.build({create("obj_e", canvas_content("🌊"), "plc_e")});
  };
  // Starts from ordinary text content and sets the two fields an edit has to carry over. This
  // update raises the card to version 2, which is why its row edits with base_version 2.
  auto shaped = [](Scene& scene) {
    board(scene);
    protocol::TextContent card = text_content("a card").get<protocol::TextContent>();
    card.fit = true;
    card.form = protocol::TextForm::ellipse;
    scene.build({update("obj_a", card)});
  };
  // Serves both as the block that is put and as the expected result. The second edit row captures
  // it by copy for its comparison.
  richtext::Document heading{.content = {richtext::Heading{.level = 1, .content = {richtext::Text{.text = "Title"}}}}};
  run_cases({
      {"an edit with a label changes document and label", board,
       ops::EditText{.id = ObjectId("obj_a"),
                     .base_version = 1,
                     .label = "renamed",
                     .edits = {richtext::Put{.id = "legacy-0", .block = heading.content[0]}},
                     .group = "typing"},
       person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         const auto* object = s.object("obj_a");
         const auto& text = object->content.get<protocol::TextContent>();
         // A text card holds either markdown source or a document. The first edit moves it to the
         // document form, and the old source has to go, or the card would hold two texts that can
         // differ.
         ASSERT_TRUE(text.doc.has_value());
         EXPECT_EQ(text.text, std::nullopt) << "the markdown source is dropped";
         // The put names the existing block legacy-0, so the heading is the card's one block
         // afterwards and no second block appears.
         EXPECT_EQ(text.doc->content.size(), 1u);
         EXPECT_TRUE(std::holds_alternative<richtext::Heading>(text.doc->content[0]));
         EXPECT_EQ(object->label, "renamed");
         // Document and label change in one operation, so the version rises once, from 1 to 2.
         EXPECT_EQ(object->version, 2u);
         EXPECT_EQ(object->updated_at, s.now());
         EXPECT_EQ(object_ids(d.objects), Strings{"obj_a"});
         EXPECT_EQ(s.activity().back(), "plc_a");
       }},
      {"an edit keeps the card's fit and form", shaped,
       ops::EditText{.id = ObjectId("obj_a"),
                     .base_version = 2,
                     .edits = {richtext::Put{.id = "legacy-0", .block = heading.content[0]}},
                     .group = "typing"},
       person(),
       [heading](const Scene& s, const WorkspaceDelta&) {
         // The edit rebuilds the text content around a new document. Fit and form are part of that
         // same content, so they have to be copied across or the card would fall back to its
         // default shape.
         const auto& text = s.object("obj_a")->content.get<protocol::TextContent>();
         EXPECT_TRUE(text.fit);
         EXPECT_EQ(text.form, protocol::TextForm::ellipse);
         ASSERT_TRUE(text.doc.has_value());
         EXPECT_EQ(text.doc->content, heading.content);
       }},
      {"edits the document refuses leave the card, but touch it", board,
       ops::EditText{.id = ObjectId("obj_a"),
                     .base_version = 1,
                     .edits = {richtext::Remove{.id = "no-such-block"}},
                     .group = "typing"},
       person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         // The document has no block with that id, so the version stays 1 and no object is
         // reported. The touch is recorded all the same: activity doesn't depend on whether the
         // edit took hold.
         EXPECT_EQ(s.object("obj_a")->version, 1u);
         EXPECT_TRUE(d.objects.empty());
         EXPECT_EQ(s.activity().back(), "plc_a");
       }},
      {"a null fill clears the paper", papered,
       [] {
         auto op = update("obj_a", text_content("b"));
         // Sets the outer optional and leaves the inner one empty, which asks for the paper to be
         // removed. Not assigning fill would keep "yellow", as the next row shows.
         op.fill = std::optional<std::string>();
         return WorkspaceOp(op);
       }(),
       person(), [](const Scene& s, const WorkspaceDelta&) { EXPECT_EQ(s.object("obj_a")->fill, std::nullopt); }},
      {"no fill keeps the paper", papered, update("obj_a", text_content("b")), person(),
       [](const Scene& s, const WorkspaceDelta&) {
         EXPECT_EQ(s.object("obj_a")->fill, "yellow");
         // Version 1 on creation, 2 from the setup's yellow paper, 3 from this update.
         EXPECT_EQ(s.object("obj_a")->version, 3u);
         EXPECT_EQ(s.object("obj_a")->label, "") << "no label keeps the label";
       }},
      {"a fill replaces the paper", papered,
       [] {
         auto op = update("obj_a", text_content("b"));
         op.fill = std::optional<std::string>("blue");
         op.label = "named";
         return WorkspaceOp(op);
       }(),
       person(),
       [](const Scene& s, const WorkspaceDelta&) {
         EXPECT_EQ(s.object("obj_a")->fill, "blue");
         EXPECT_EQ(s.object("obj_a")->label, "named");
       }},
      {"new canvas content keeps the canvas's emoji", emoji_canvas, update("obj_e", canvas_content("🔥")), person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         // The operation brings 🔥, yet the canvas keeps 🌊. The delta is checked too, because a
         // copy taken from the operation's content would send out an emoji that the state does not
         // hold.
         EXPECT_EQ(s.object("obj_e")->content.get<protocol::CanvasContent>().emoji, "🌊");
         EXPECT_EQ(d.objects.at(0).content.get<protocol::CanvasContent>().emoji, "🌊");
       }},
      {"a text card may become code", board, update("obj_a", code_content("int x;")), person(),
       [](const Scene& s, const WorkspaceDelta&) {
         // The kind follows the new content. If it stayed "text", the object would be listed under
         // a kind that its content does not match.
         EXPECT_EQ(s.object("obj_a")->kind.text(), "code");
         EXPECT_EQ(s.activity().back(), "plc_a");
       }},
      {"updating a missing object changes nothing", board, update("obj_gone", code_content("x")), person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         // An update does not create: obj_gone is still absent afterwards, and the delta is empty.
         EXPECT_EQ(d, WorkspaceDelta{});
         EXPECT_EQ(s.object("obj_gone"), nullptr);
       }},
  });
}

TEST(ApplyPlacements, MovingPinningLocking) {
  auto transient_card = [](Scene& scene) {
    board(scene);
    scene.build({card("obj_t", "plc_t", "obj_c", /*transient=*/true)});
  };
  // The lock is set by the setup, not by a person, so the row that uses it starts with a locked
  // placement and repeats the same value.
  auto locked = [](Scene& scene) {
    board(scene);
    scene.build({ops::LockPlacement{.id = PlacementId("plc_a"), .locked = true}});
  };
  run_cases({
      {"a move sets the geometry and a person's move pins", board,
       ops::MovePlacement{.id = PlacementId("plc_a"), .geometry = box(300, 400)}, person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         EXPECT_EQ(s.placement("plc_a")->geometry, box(300, 400));
         // The reported placement equals the stored one, so the geometry has to be set before the
         // copy for the delta is taken.
         EXPECT_EQ(d.placements, std::vector<protocol::Placement>{*s.placement("plc_a")});
         EXPECT_TRUE(s.pinned("plc_a"));
         EXPECT_EQ(s.activity().back(), "plc_a");
       }},
      {"an agent's move does not pin", board, ops::MovePlacement{.id = PlacementId("plc_a"), .geometry = box(1, 2)},
       agent(), [](const Scene& s, const WorkspaceDelta&) { EXPECT_FALSE(s.pinned("plc_a")); }},
      {"moving a missing placement still records the id", board,
       ops::MovePlacement{.id = PlacementId("plc_gone"), .geometry = box()}, person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         // The touch comes with the operation, not with the record. Code that reads the activity
         // list therefore has to cope with ids that have no placement.
         EXPECT_EQ(d, WorkspaceDelta{});
         EXPECT_EQ(s.activity().back(), "plc_gone");
       }},
      {"pinning a temporary card makes it lasting", transient_card, ops::PinPlacement{.id = PlacementId("plc_t")},
       agent(),
       [](const Scene& s, const WorkspaceDelta& d) {
         // Two separate marks are involved. The transient flag is part of the placement's record
         // and is cleared for an agent as well; the pinned mark lies outside the record and is set
         // when a person acts.
         EXPECT_FALSE(s.placement("plc_t")->transient);
         EXPECT_EQ(placement_ids(d.placements), Strings{"plc_t"});
         EXPECT_FALSE(s.pinned("plc_t"));
       }},
      {"pinning a lasting card changes no record but pins it for a person", board,
       ops::PinPlacement{.id = PlacementId("plc_a")}, person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         // The card was not transient, so its record stays equal and the delta is empty. The pin
         // and the touch are kept in the state without being reported.
         EXPECT_EQ(d, WorkspaceDelta{});
         EXPECT_TRUE(s.pinned("plc_a"));
         EXPECT_EQ(s.activity().back(), "plc_a");
       }},
      {"locking changes the flag", board, ops::LockPlacement{.id = PlacementId("plc_a"), .locked = true}, person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         EXPECT_TRUE(s.placement("plc_a")->locked);
         EXPECT_EQ(placement_ids(d.placements), Strings{"plc_a"});
         EXPECT_TRUE(s.pinned("plc_a"));
       }},
      {"locking a locked placement changes no record", locked,
       ops::LockPlacement{.id = PlacementId("plc_a"), .locked = true}, agent(),
       [](const Scene& s, const WorkspaceDelta& d) {
         // Setting the flag to the value it has reports no placement, but the touch is still
         // recorded.
         EXPECT_EQ(d, WorkspaceDelta{});
         EXPECT_EQ(s.activity().back(), "plc_a");
       }},
  });
}

// A stroke on a canvas; its placement is "plc_" and the id after "obj_".
WorkspaceOp drawn(std::string id, std::string canvas) {
  // The points are packed into the blob form that a stroke stores. A stroke drawn as obj_s1 is
  // placed as plc_s1, the id under which the rows below put it in a group.
  std::vector<ink_codec::InkPoint> points{{1, 2, 0.5}, {5, 9, 0.5}};
  return ops::CreateStroke{.stroke = {.id = ObjectId(std::move(id)),
                                      .canvas = ObjectId(std::move(canvas)),
                                      .stroke = {.color = "black", .width = 2, .points = *ink_codec::encode(points)}}};
}

// Every group has two or more members in one container, and no placement
// names a group that is not there.
void expect_groups_stand(const Scene& s) {
  // Two passes are needed. This one finds group objects with too few members, including none; the
  // second starts from the placements and finds a group name whose object is gone. Neither pass
  // would see the other's case.
  for (const ObjectId& id : s.state.objects.holding<protocol::GroupContent>()) {
    const Checked checked = s.state.check_group(id);
    EXPECT_TRUE(checked.has_value()) << checked.error().message();
  }
  for (const protocol::Placement& placement : s.state.placements.values()) {
    if (!placement.group) continue;
    const Checked checked = s.state.check_group(*placement.group);
    EXPECT_TRUE(checked.has_value()) << checked.error().message();
  }
}

// A canvas whose records name a group that did not travel: two cards share
// one group, a third names another group alone.
WorkspaceOp arriving_with_groups() {
  protocol::CanvasSubtree records;
  // The records hold the canvas and its cards but no group object. The group names live in the
  // placements alone, so the arrival has to make the group objects itself.
  protocol::WorkspaceObject canvas_record{.id = ObjectId("obj_v"), .project = kElsewhere,
                                          .kind = protocol::ObjectKind("canvas"), .content = canvas_content()};
  records.objects.push_back(canvas_record);
  // v1 and v2 name obj_vg and v3 names obj_lone. By the rule of two members, obj_vg can be formed
  // on arrival and obj_lone cannot, so v3 has to lose its group name.
  for (const char* id : {"v1", "v2", "v3"}) {
    records.objects.push_back(protocol::WorkspaceObject{.id = ObjectId(std::string("obj_") + id),
                                                        .project = kElsewhere,
                                                        .kind = protocol::ObjectKind("code"),
                                                        .content = code_content(id)});
    records.placements.push_back(protocol::Placement{
        .id = PlacementId(std::string("plc_") + id), .project = kElsewhere, .container = ObjectId("obj_v"),
        .object = ObjectId(std::string("obj_") + id), .geometry = box(),
        .group = ObjectId(std::string(id) == "v3" ? "obj_lone" : "obj_vg")});
  }
  return ops::MoveCanvasIntoProject{.canvas = ObjectId("obj_v"), .project = kProject,
                                    .from = {.project = kElsewhere, .placement = PlacementId("plc_far")},
                                    .placement = PlacementId("plc_v"), .records = records};
}

TEST(ApplyPlacements, RemovingAndGrouping) {
  // The third card, obj_d, stays outside the group. Rows use it to draw a member away into another
  // group or to enlarge obj_g to three.
  auto grouped = [](Scene& scene) {
    board(scene);
    scene.build({card("obj_d", "plc_d", "obj_c"), group("obj_g", {"plc_a", "plc_b"})});
  };
  // The board's two cards grouped, its appearance ended: both wait in the
  // stash naming a group that the ending dissolved.
  auto waiting = [grouped](Scene& scene) {
    grouped(scene);
    scene.build({ops::EndCanvasAppearance{.id = ObjectId("obj_c")}});
  };
  run_cases({
      {"removing one of two members dissolves the group", grouped, ops::RemovePlacement{.id = PlacementId("plc_a")},
       person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         // Taking plc_a out leaves obj_g with one member, below the two it needs. So one removal
         // has three effects: plc_a is removed, plc_b is reported with its group cleared, and the
         // group object is deleted.
         EXPECT_EQ(texts(d.removed_placements), Strings{"plc_a"});
         EXPECT_EQ(placement_ids(d.placements), Strings{"plc_b"});
         EXPECT_EQ(d.placements.at(0).group, std::nullopt);
         EXPECT_EQ(texts(d.removed_objects), Strings{"obj_g"});
         EXPECT_EQ(s.object("obj_g"), nullptr);
         EXPECT_EQ(s.placement("plc_b")->group, std::nullopt);
         EXPECT_NE(s.object("obj_a"), nullptr) << "the object stays without a placement";
         EXPECT_EQ(s.state.placements.appearances(ObjectId("obj_a")), 0u);
       }},
      {"removing a missing placement still reports it", board, ops::RemovePlacement{.id = PlacementId("plc_gone")},
       person(),
       [](const Scene&, const WorkspaceDelta& d) {
         // The removal is reported by the id in the operation, whether or not a placement was
         // found.
         EXPECT_EQ(texts(d.removed_placements), Strings{"plc_gone"});
         EXPECT_TRUE(d.removed_objects.empty());
       }},
      {"removing forgets activity, arrival and pin", [](Scene& scene) {
         board(scene);
         // Run as an agent and then pinned by a person, so that plc_t has all three marks. Without
         // this the checks below would hold even if removal forgot nothing.
         scene.run(card("obj_t", "plc_t", "obj_c"), agent());
         scene.run(ops::PinPlacement{.id = PlacementId("plc_t")}, person());
       },
       ops::RemovePlacement{.id = PlacementId("plc_t")}, person(),
       [](const Scene& s, const WorkspaceDelta&) {
         EXPECT_FALSE(s.touched("plc_t"));
         EXPECT_FALSE(s.arrived("plc_t"));
         EXPECT_FALSE(s.pinned("plc_t"));
       }},
      {"a new group starts empty-labelled at version 1", board, group("obj_g", {"plc_a", "plc_b"}), person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         // Grouping makes the group object itself, at version 1 and with an empty label, and
         // reports it along with each member, since a member's record names its group.
         const auto* made = s.object("obj_g");
         ASSERT_NE(made, nullptr);
         EXPECT_EQ(made->kind.text(), "group");
         EXPECT_EQ(made->label, "");
         EXPECT_EQ(made->version, 1u);
         EXPECT_EQ(object_ids(d.objects), Strings{"obj_g"});
         EXPECT_EQ(placement_ids(d.placements), (Strings{"plc_a", "plc_b"}));
         EXPECT_EQ(s.placement("plc_b")->group, ObjectId("obj_g"));
       }},
      {"taking the last-but-one member dissolves the old group", grouped, group("obj_h", {"plc_a", "plc_d"}),
       person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         // obj_g had a and b. When obj_h takes a, b is left alone, so obj_g is dissolved in the
         // same operation and b's group is cleared.
         EXPECT_EQ(s.object("obj_g"), nullptr);
         EXPECT_EQ(texts(d.removed_objects), Strings{"obj_g"});
         EXPECT_EQ(s.placement("plc_b")->group, std::nullopt);
         EXPECT_EQ(s.placement("plc_a")->group, ObjectId("obj_h"));
         // Members first, then the old group's last member as it leaves.
         EXPECT_EQ(placement_ids(d.placements), (Strings{"plc_a", "plc_d", "plc_b"}));
       }},
      {"grouping into an existing group keeps its object", grouped, group("obj_g", {"plc_a", "plc_b", "plc_d"}),
       person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         // The object obj_g exists already and is not reported again. The members are, plc_a and
         // plc_b included, although their group stays the same.
         EXPECT_TRUE(d.objects.empty());
         EXPECT_EQ(placement_ids(d.placements), (Strings{"plc_a", "plc_b", "plc_d"}));
         EXPECT_EQ(s.state.placements.count_members(ObjectId("obj_g")), 3u);
       }},
      {"ungrouping clears every member and removes the group", grouped, ops::Ungroup{.group = ObjectId("obj_g")},
       person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         EXPECT_EQ(placement_ids(d.placements), (Strings{"plc_a", "plc_b"}));
         EXPECT_EQ(texts(d.removed_objects), Strings{"obj_g"});
         EXPECT_EQ(s.object("obj_g"), nullptr);
       }},
      {"ungrouping names only groups", board, ops::Ungroup{.group = ObjectId("obj_a")}, person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         // obj_a is a text card. Without a check that the id names a group, ungrouping would
         // delete an ordinary object.
         EXPECT_NE(s.object("obj_a"), nullptr);
         EXPECT_EQ(d, WorkspaceDelta{});
       }},
      {"erasing a stroke of a group of two dissolves the group",
       [](Scene& scene) {
         board(scene);
         // Groups hold placements, so a stroke and a card can share one. The stroke is named by
         // its placement plc_s1, not by its object id.
         scene.build({drawn("obj_s1", "obj_c"), group("obj_g", {"plc_a", "plc_s1"})});
       },
       ops::EraseStroke{.id = ObjectId("obj_s1")}, person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         // Erasing deletes the stroke's object, unlike RemovePlacement, which leaves the object.
         // The group is reported after the stroke because its loss follows from the erasure.
         EXPECT_EQ(texts(d.removed_objects), (Strings{"obj_s1", "obj_g"}));
         EXPECT_EQ(s.placement("plc_a")->group, std::nullopt);
         expect_groups_stand(s);
       }},
      {"deleting a canvas dissolves the groups of its strokes",
       [](Scene& scene) {
         // Both members lie on the canvas being deleted, so the group loses all its members at
         // once instead of being left with one.
         scene.build({canvas("obj_k", "plc_k"), drawn("obj_s1", "obj_k"), drawn("obj_s2", "obj_k"),
                      group("obj_g", {"plc_s1", "plc_s2"})});
       },
       ops::DeleteObject{.id = ObjectId("obj_k")}, person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         // The canvas comes first, then its strokes, and last the group that had held them.
         EXPECT_EQ(texts(d.removed_objects), (Strings{"obj_k", "obj_s1", "obj_s2", "obj_g"}));
         EXPECT_EQ(s.object("obj_g"), nullptr);
         expect_groups_stand(s);
       }},
      {"a canvas moving out leaves no group behind",
       [grouped](Scene& scene) {
         grouped(scene);
         // This adds a second group one level up: the leaving canvas's own placement plc_c
         // together with plc_x. The move then affects a group inside the canvas and a group around
         // it.
         scene.build({canvas("obj_x", "plc_x"), group("obj_h", {"plc_c", "plc_x"})});
       },
       ops::MoveCanvasOutOfProject{.canvas = ObjectId("obj_c"), .project = kProject, .into = kElsewhere}, person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         EXPECT_EQ(s.object("obj_g"), nullptr) << "its members left";
         // obj_g loses all its members and obj_h keeps just plc_x. Both are dissolved, but obj_h
         // has a member that stays behind and must have its group name cleared.
         EXPECT_EQ(s.object("obj_h"), nullptr) << "left with one member";
         EXPECT_EQ(s.placement("plc_x")->group, std::nullopt);
         EXPECT_EQ(texts(d.removed_objects), (Strings{"obj_c", "obj_a", "obj_b", "obj_d", "obj_g", "obj_h"}));
         expect_groups_stand(s);
       }},
      {"a canvas moving in forms its groups again", board, arriving_with_groups(), person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         // The group object did not travel, so it is made here from the name that plc_v1 and
         // plc_v2 share, and it belongs to this project from the start.
         const auto* formed = s.object("obj_vg");
         ASSERT_NE(formed, nullptr);
         EXPECT_EQ(formed->kind.text(), "group");
         EXPECT_EQ(formed->project, kProject);
         EXPECT_EQ(s.placement("plc_v1")->group, ObjectId("obj_vg"));
         EXPECT_EQ(s.placement("plc_v3")->group, std::nullopt) << "a group of one is not formed";
         EXPECT_EQ(s.object("obj_lone"), nullptr);
         // The travelling records are reported in their own order and the formed group after them.
         // The cards' placements name obj_vg, so their records and the group have to arrive in one
         // delta.
         EXPECT_EQ(object_ids(d.objects), (Strings{"obj_v", "obj_v1", "obj_v2", "obj_v3", "obj_vg"}));
         expect_groups_stand(s);
       }},
      {"a template leaving dissolves the group of its placement",
       [](Scene& scene) {
         board(scene);
         // The template has a placement on the canvas and shares a group with a card, so its
         // departure has to update the group as a removed placement would.
         scene.build({create("obj_tpl", protocol::ComponentTemplateContent{.name = "t"}, "plc_tpl", "obj_c", box()),
                      group("obj_g", {"plc_a", "plc_tpl"})});
       },
       ops::MoveComponentTemplateIntoProject{.id = ObjectId("obj_tpl"), .project = kElsewhere}, person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         // For this project, moving the template into kElsewhere is a departure: the template is
         // removed, and the group that would keep one member goes with it.
         EXPECT_EQ(texts(d.removed_objects), (Strings{"obj_tpl", "obj_g"}));
         EXPECT_EQ(s.placement("plc_a")->group, std::nullopt);
         expect_groups_stand(s);
       }},
      {"a canvas placed again forms the groups of its stash again", waiting,
       place("plc_c2", "obj_c", std::nullopt, std::nullopt), person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         // Ending the appearance dissolved obj_g, but the waiting placements kept its name. When
         // both return they form the group again under the same id.
         const auto* formed = s.object("obj_g");
         ASSERT_NE(formed, nullptr);
         EXPECT_EQ(formed->kind.text(), "group");
         // The cards' objects stayed in the project while their placements waited, so the group is
         // the one object that is new.
         EXPECT_EQ(object_ids(d.objects), Strings{"obj_g"});
         EXPECT_EQ(s.placement("plc_a")->group, ObjectId("obj_g"));
         EXPECT_EQ(s.placement("plc_b")->group, ObjectId("obj_g"));
         expect_groups_stand(s);
       }},
      {"a stash whose group comes back with one member returns ungrouped",
       [waiting](Scene& scene) {
         waiting(scene);
         // obj_b is deleted while its placement waits, so plc_a comes back as the one member of
         // obj_g. A group of one is not formed, and plc_a must drop the name, or it would point to
         // an object that does not exist.
         scene.build({ops::DeleteObject{.id = ObjectId("obj_b")}});
       },
       place("plc_c2", "obj_c", std::nullopt, std::nullopt), person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         EXPECT_EQ(s.object("obj_g"), nullptr);
         EXPECT_TRUE(d.objects.empty());
         EXPECT_EQ(s.placement("plc_a")->group, std::nullopt);
         expect_groups_stand(s);
       }},
  });
}

TEST(ApplyPlacements, Seats) {
  run_cases({
      {"a person's seat move reports the order and pins, without a touch", board,
       ops::MoveSeat{.placement = PlacementId("plc_b"), .before = PlacementId("plc_a")}, person(),
       [](const Scene& s, const WorkspaceDelta& d) {
         ASSERT_TRUE(d.seats.has_value());
         // The delta gives the container's complete new order, not the single step, so a receiver
         // can replace its list. Here plc_b before plc_a turns a, b into b, a.
         EXPECT_EQ(*d.seats, (std::vector<protocol::SeatOrder>{
                                 {ObjectId("obj_c"), {PlacementId("plc_b"), PlacementId("plc_a")}}}));
         EXPECT_EQ(s.seat_list("obj_c"), (Strings{"plc_b", "plc_a"}));
         EXPECT_TRUE(s.pinned("plc_b"));
         EXPECT_EQ(s.activity(), (Strings{"plc_c", "plc_a", "plc_b"})) << "unchanged";
       }},
      {"an agent's seat move does not pin", board, ops::MoveSeat{.placement = PlacementId("plc_a")}, agent(),
       [](const Scene& s, const WorkspaceDelta& d) {
         EXPECT_EQ(d.seats->size(), 1u);
         // Without .before the placement goes to the end, so moving plc_a gives b, a, the same
         // order that the first row reaches from the other side.
         EXPECT_EQ(s.seat_list("obj_c"), (Strings{"plc_b", "plc_a"}));
         EXPECT_FALSE(s.pinned("plc_a"));
       }},
  });
}

TEST(ApplyObjects, OperationsTakingEffectElsewhereChangeNothing) {
  // These operations are accepted but have no effect on this state, so the check covers the whole
  // state as well as the delta.
  for (const WorkspaceOp& op : {WorkspaceOp(ops::MoveProject{.project = kProject}),
                                WorkspaceOp(ops::DismissSuggestion{.repo = "github.com/x/y"})}) {
    Scene scene;
    board(scene);
    const WorkspaceState before = scene.state;
    EXPECT_EQ(scene.run(op), WorkspaceDelta{});
    EXPECT_EQ(scene.state, before);
  }
}

// A delta holds values, not references into the state. The first one still shows box(1, 1) after
// the second move, so a delta can be kept or sent later without a change underneath it.
TEST(ApplyObjects, DeltaCopiesDoNotFollowLaterChanges) {
  Scene scene;
  board(scene);
  WorkspaceDelta first = scene.run(ops::MovePlacement{.id = PlacementId("plc_a"), .geometry = box(1, 1)});
  scene.run(ops::MovePlacement{.id = PlacementId("plc_a"), .geometry = box(2, 2)});
  EXPECT_EQ(first.placements.at(0).geometry, box(1, 1));
}

TEST(ApplyObjects, AppendsToTheDeltaItIsGiven) {
  Scene scene;
  board(scene);
  WorkspaceDelta delta;
  // Calls apply_op directly because scene.run gives a new delta each time, and this test needs
  // both operations to write into one.
  scene.state.apply_op(update("obj_a", code_content("1")), person(), second(100), &delta);
  scene.state.apply_op(update("obj_a", code_content("2")), person(), second(101), &delta);
  // An object changed twice appears twice, each copy as it was then.
  ASSERT_EQ(delta.objects.size(), 2u);
  // The card starts at version 1, so the copies show 2 and then 3. Entries are added in the order
  // of the changes and not merged by id, so the last copy of an object is the current one.
  EXPECT_EQ(delta.objects[0].version, 2u);
  EXPECT_EQ(delta.objects[1].version, 3u);
}

}  // namespace apply_test
}  // namespace corvane::reducer::apply_testing
