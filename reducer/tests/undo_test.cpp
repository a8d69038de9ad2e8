// Undo through the store's steps: short operation sequences whose undo once
// lost or changed what the sequence found, each applied, undone and compared
// as the event store would.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/ink_codec/points_blob.hpp"
#include "corvane/reducer/state.hpp"
#include "store_model.hpp"

namespace corvane::reducer {
namespace undo_test {

using namespace protocol;
using namespace store_model;

const ProjectId kHere("prj_undo");
const ObjectId kTop("obj_top");

Geometry spot(double x) { return Geometry{.x = x, .y = 0, .width = 80, .height = 40}; }

Op canvas_on(const char* id, const char* placement, const ObjectId& container, double x) {
  return Op::CreateObject{.id = ObjectId(id), .label = "Pad", .content = CanvasContent{},
                          .placement = PlacementRequest{.id = PlacementId(placement), .container = container,
                                                        .geometry = spot(x)}};
}
Op canvas_on_top(const char* id, const char* placement) { return canvas_on(id, placement, kTop, 0); }
Op stroke_on(const char* id, const char* canvas) {
  const std::vector<ink_codec::InkPoint> points = {{.x = 1, .y = 2, .pressure = 0.5}, {.x = 3, .y = 4, .pressure = 0.5}};
  return Op::CreateStroke{.stroke = {.id = ObjectId(id), .canvas = ObjectId(canvas),
                                     .stroke = InkContent{.color = "red", .width = 2, .points = *ink_codec::encode(points)}}};
}
Op card_on(const char* id, const char* placement, const char* canvas, double x) {
  return Op::CreateObject{.id = ObjectId(id), .label = "card", .content = CodeContent{.text = id},
                          .placement = PlacementRequest{.id = PlacementId(placement), .container = ObjectId(canvas),
                                                        .geometry = spot(x)}};
}

// A project with its top canvas, applying batches as a person.
struct Project {
  WorkspaceState state = WorkspaceState::empty(kHere, kTop);
  Log log;

  Landed apply(const Ops& ops) {
    auto landed = apply_batch(state, ops, Actor::human("web"), log);
    EXPECT_TRUE(landed.has_value()) << show(ops) << (landed ? "" : landed.error().message());
    return landed ? *landed : Landed{};
  }
  std::string refusal(const Ops& ops) {
    auto landed = apply_batch(state, ops, Actor::human("web"), log);
    return landed ? "accepted" : landed.error().message();
  }
};

TEST(Undo, AStrokeWaitingWithItsCanvasStaysThere) {
  Project project;
  project.apply({canvas_on_top("obj_pad", "plc_pad"),
                 stroke_on("obj_mark", "obj_pad")});
  project.apply({Op::EndCanvasAppearance{.id = ObjectId("obj_pad")}});
  // Placed elsewhere, it would stand in two places once its canvas came
  // back, and the placement's undo would erase it with its kept placement.
  EXPECT_EQ(project.refusal({Op::PlaceObject{.id = PlacementId("plc_again"), .object = ObjectId("obj_mark"),
                                             .container = kTop, .geometry = spot(5)}}),
            "obj_mark is ink: a mark is in one place, and this one is already placed");
  project.apply({Op::PlaceObject{.id = PlacementId("plc_pad_back"), .object = ObjectId("obj_pad"),
                                 .container = kTop, .geometry = spot(0)}});
  EXPECT_EQ(project.state.placements_of(ObjectId("obj_mark")), std::vector<PlacementId>{PlacementId("plc_mark")});
}

TEST(Undo, AStrokeStandingElsewhereDoesNotComeBackWithItsCanvas) {
  // A log written before the placement above was refused: the stroke went
  // onto the top canvas while its own canvas was away.
  Project project;
  project.apply({canvas_on_top("obj_pad", "plc_pad"),
                 stroke_on("obj_mark", "obj_pad")});
  project.apply({Op::EndCanvasAppearance{.id = ObjectId("obj_pad")}});
  WorkspaceDelta delta;
  project.state.apply_op(Op::PlaceObject{.id = PlacementId("plc_moved"), .object = ObjectId("obj_mark"),
                                         .container = kTop, .geometry = spot(5)},
                         Actor::system(), Timestamp(), &delta);
  project.apply({Op::PlaceObject{.id = PlacementId("plc_pad_back"), .object = ObjectId("obj_pad"),
                                 .container = kTop, .geometry = spot(0)}});
  EXPECT_EQ(project.state.placements_of(ObjectId("obj_mark")), std::vector<PlacementId>{PlacementId("plc_moved")});
}

// Cards A and B grouped on a canvas whose appearance then ended.
Project pair_away() {
  Project project;
  project.apply({canvas_on_top("obj_pad", "plc_pad"), card_on("obj_a", "plc_a", "obj_pad", 0),
                 card_on("obj_b", "plc_b", "obj_pad", 100),
                 Op::GroupPlacements{.group = ObjectId("obj_pair"),
                                     .members = {PlacementId("plc_a"), PlacementId("plc_b")}}});
  project.apply({Op::EndCanvasAppearance{.id = ObjectId("obj_pad")}});
  return project;
}

TEST(Undo, ACanvasReturnUndoneKeepsItsWaitingPlacementsGroups) {
  Project project = pair_away();
  project.apply({Op::DeleteObject{.id = ObjectId("obj_a")}});
  const WorkspaceState away = project.state;

  // B comes back alone, so its group cannot stand and it returns without.
  const Landed back = project.apply({Op::PlaceObject{.id = PlacementId("plc_pad_back"), .object = ObjectId("obj_pad"),
                                                     .container = kTop, .geometry = spot(0)}});
  EXPECT_EQ(project.state.placements.get(PlacementId("plc_b"))->group, std::nullopt);
  ASSERT_TRUE(back.inverse.has_value());
  project.apply(*back.inverse);
  EXPECT_EQ(normal_form(project.state), normal_form(away))
      << difference(normal_form(away), normal_form(project.state));
  const auto* stash = project.state.departed.find(ObjectId("obj_pad"));
  ASSERT_NE(stash, nullptr);
  std::optional<ObjectId> group;
  for (const Placement& waiting : *stash) {
    if (waiting.id == PlacementId("plc_b")) group = waiting.group;
  }
  EXPECT_EQ(group, ObjectId("obj_pair"));
  EXPECT_EQ(inconsistency(project.state), "");
}

TEST(Undo, ACardWaitingWithItsCanvasComesBackWithItsPlacementOrNotAtAll) {
  // The card's placement waits with its canvas when the card is deleted; the
  // canvas placed again drops it, and ending the appearance, as undoing that
  // placement does, stashes only what came back. Undone in one batch or
  // one batch after the other, the card may not come back without it.
  const Op deleted = Op::DeleteObject{.id = ObjectId("obj_a")};
  const Op back = Op::PlaceObject{.id = PlacementId("plc_pad_back"), .object = ObjectId("obj_pad"),
                                  .container = kTop, .geometry = spot(0)};
  const std::vector<std::pair<const char*, std::vector<Ops>>> cases = {
      {"in one batch", {{deleted, back}}},
      {"in two batches", {{deleted}, {back}}},
  };
  for (const auto& [name, batches] : cases) {
    Project project = pair_away();
    const WorkspaceState away = project.state;

    std::vector<std::optional<Ops>> undos;
    for (const Ops& batch : batches) undos.push_back(project.apply(batch).inverse);
    // Undone last batch first, as far as they go.
    bool whole = true;
    for (auto undo = undos.rbegin(); undo != undos.rend(); ++undo) {
      if (!*undo) {
        whole = false;
        break;
      }
      auto undone = apply_compensation(project.state, **undo, Actor::human("web"), project.log);
      ASSERT_TRUE(undone.has_value()) << name << ": " << undone.error().message();
    }
    // The batch that deleted the card has no undo.
    EXPECT_FALSE(whole) << name;
    if (whole) {
      EXPECT_EQ(normal_form(project.state), normal_form(away))
          << name << difference(normal_form(away), normal_form(project.state));
    }
    EXPECT_EQ(inconsistency(project.state), "") << name;
  }
}

TEST(Undo, APlacementIdWaitingWithItsCanvasIsNotGivenOutAgain) {
  // Placing the canvas again would drop the waiting placement for the one
  // that took its id, and the card would be left with none; ending the
  // appearance, as that placement's undo does, could not stash it again.
  const std::vector<std::pair<const char*, Op>> cases = {
      {"placing", Op::PlaceObject{.id = PlacementId("plc_line"), .object = ObjectId("obj_other"),
                                  .container = kTop, .geometry = spot(300)}},
      {"creating", card_on("obj_new", "plc_line", "obj_top", 300)},
      {"drawing", stroke_on("obj_line", "obj_top")},
  };
  for (const auto& [name, reuse] : cases) {
    Project project;
    project.apply({canvas_on_top("obj_pad", "plc_pad"), card_on("obj_a", "plc_line", "obj_pad", 0),
                   card_on("obj_other", "plc_other", "obj_top", 200)});
    project.apply({Op::EndCanvasAppearance{.id = ObjectId("obj_pad")}});
    EXPECT_EQ(project.refusal({reuse}), "plc_line already exists") << name;

    const WorkspaceState away = project.state;
    const Landed back = project.apply({Op::PlaceObject{.id = PlacementId("plc_pad_back"), .object = ObjectId("obj_pad"),
                                                       .container = kTop, .geometry = spot(0)}});
    EXPECT_EQ(project.state.placements_of(ObjectId("obj_a")), std::vector<PlacementId>{PlacementId("plc_line")})
        << name;
    ASSERT_TRUE(back.inverse.has_value()) << name;
    ASSERT_TRUE(apply_compensation(project.state, *back.inverse, Actor::human("web"), project.log)) << name;
    EXPECT_EQ(normal_form(project.state), normal_form(away))
        << name << difference(normal_form(away), normal_form(project.state));
  }
}

TEST(Undo, ACanvasPlacedAgainOverWhatStoodInsideItWhileAwayHasNoUndo) {
  // Ending the appearance, as undoing the canvas's return does, stashes all
  // that stands inside it then. What was drawn or placed on it while it was
  // away, or on a canvas waiting with it, stood there before the return, and
  // a group it formed with it: stashed, it would leave with the canvas and
  // the group would be dissolved. Such a return has no undo; one over
  // nothing of the kind gives back the state before.
  const auto grouped_strokes_on = [](const char* canvas) {
    return Ops{stroke_on("obj_s1", canvas), stroke_on("obj_s2", canvas),
               Op::GroupPlacements{.group = ObjectId("obj_ink"),
                                   .members = {PlacementId("plc_s1"), PlacementId("plc_s2")}}};
  };
  Ops canvas_with_strokes{canvas_on("obj_new", "plc_new", ObjectId("obj_pad"), 300)};
  for (Op& op : grouped_strokes_on("obj_new")) canvas_with_strokes.push_back(std::move(op));
  struct Case {
    const char* name;
    Ops while_away;
    bool undone;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, true},
      {"a stroke on the top canvas", {stroke_on("obj_s1", "obj_top")}, true},
      {"a stroke on it", {stroke_on("obj_s1", "obj_pad")}, false},
      {"a card on it", {card_on("obj_c", "plc_c", "obj_pad", 200)}, false},
      {"a canvas on it with grouped strokes", canvas_with_strokes, false},
      {"grouped strokes on a canvas waiting with it", grouped_strokes_on("obj_inner"), false},
  };
  for (const Case& test : cases) {
    Project project;
    project.apply({canvas_on_top("obj_pad", "plc_pad"), card_on("obj_a", "plc_a", "obj_pad", 0),
                   canvas_on("obj_inner", "plc_inner", ObjectId("obj_pad"), 100)});
    project.apply({Op::EndCanvasAppearance{.id = ObjectId("obj_pad")}});
    if (!test.while_away.empty()) project.apply(test.while_away);
    const WorkspaceState away = project.state;

    const Landed back = project.apply({Op::PlaceObject{.id = PlacementId("plc_pad_back"), .object = ObjectId("obj_pad"),
                                                       .container = kTop, .geometry = spot(0)}});
    if (!test.undone) {
      EXPECT_FALSE(back.inverse.has_value()) << test.name << ": " << show(back.inverse.value_or(Ops{}));
      continue;
    }
    ASSERT_TRUE(back.inverse.has_value()) << test.name;
    auto undone = apply_compensation(project.state, *back.inverse, Actor::human("web"), project.log);
    ASSERT_TRUE(undone.has_value()) << test.name << ": " << undone.error().message();
    EXPECT_EQ(normal_form(project.state), normal_form(away))
        << test.name << difference(normal_form(away), normal_form(project.state));
  }
}

TEST(Undo, ACanvasShownInsideItselfEndsAndComesBackInItsSeat) {
  // The canvas's placement inside itself is one of those that show it, which
  // leave unkept: kept with what it holds, the undo could not place the
  // canvas under its id again, and what it holds came back from the stash
  // after it, out of its seat.
  for (const bool last : {true, false}) {
    SCOPED_TRACE(last ? "last of what it holds" : "between what it holds");
    Project project;
    project.apply({card_on("obj_a", "plc_a", "obj_top", 0), card_on("obj_b", "plc_b", "obj_top", 100),
                   Op::PlaceObject{.id = PlacementId("plc_self"), .object = kTop, .container = kTop,
                                   .geometry = spot(200)}});
    // Its placement at the project's top level goes: it is shown only in itself.
    for (const PlacementId& shown : project.state.placements_of(kTop)) {
      if (shown != PlacementId("plc_self")) project.apply({Op::RemovePlacement{.id = shown}});
    }
    if (!last) project.apply({Op::MoveSeat{.placement = PlacementId("plc_self"), .before = PlacementId("plc_b")}});
    const WorkspaceState before = project.state;
    const Landed ended = project.apply({Op::EndCanvasAppearance{.id = kTop}});
    EXPECT_FALSE(project.state.departed_holds(PlacementId("plc_self")));
    const WorkspaceState after = project.state;
    ASSERT_TRUE(ended.inverse.has_value());
    const Landed undone = project.apply(*ended.inverse);
    EXPECT_EQ(normal_form(project.state), normal_form(before))
        << difference(normal_form(before), normal_form(project.state));
    ASSERT_TRUE(undone.inverse.has_value());
    project.apply(*undone.inverse);
    EXPECT_EQ(normal_form(project.state), normal_form(after))
        << difference(normal_form(after), normal_form(project.state));
  }
}

TEST(Undo, RedoingAGroupsDeletionDeletesItAgain) {
  Project project;
  project.apply({card_on("obj_a", "plc_a", "obj_top", 0), card_on("obj_b", "plc_b", "obj_top", 100),
                 Op::GroupPlacements{.group = ObjectId("obj_pair"),
                                     .members = {PlacementId("plc_a"), PlacementId("plc_b")}}});
  const Landed deleted = project.apply({Op::DeleteObject{.id = ObjectId("obj_pair")}});
  const WorkspaceState after = project.state;
  ASSERT_TRUE(deleted.inverse.has_value());
  // The undo makes the group object, then groups the cards into it; the
  // redo must find the object again once the grouping is taken back.
  const Landed undone = project.apply(*deleted.inverse);
  ASSERT_TRUE(undone.inverse.has_value());
  project.apply(*undone.inverse);
  EXPECT_EQ(normal_form(project.state), normal_form(after))
      << difference(normal_form(after), normal_form(project.state));
}

TEST(Undo, ATextEditOnACardWithoutAddressesIsRedone) {
  // The undo gives the card its own form back after the edit; the redo then
  // restores the addressed content before redoing the edit, which the store
  // rebases on the card's version as it finds it.
  Project project;
  project.apply({Op::CreateObject{.id = ObjectId("obj_note"), .label = "note",
                                  .content = TextContent{.text = "first\n\nsecond"},
                                  .placement = PlacementRequest{.id = PlacementId("plc_note"), .container = kTop,
                                                                .geometry = spot(0)}}});
  const WorkspaceState before = project.state;
  const WorkspaceObject* note = project.state.object(ObjectId("obj_note"));
  const Landed edited = project.apply({Op::EditText{.id = ObjectId("obj_note"), .base_version = note->version,
                                                    .edits = {richtext::Remove{"legacy-0"}}, .group = "typing"}});
  const WorkspaceState after = project.state;
  ASSERT_TRUE(edited.inverse.has_value());
  auto undone = apply_compensation(project.state, *edited.inverse, Actor::human("web"), project.log);
  ASSERT_TRUE(undone.has_value()) << undone.error().message();
  EXPECT_EQ(normal_form(project.state), normal_form(before)) << difference(normal_form(before), normal_form(project.state));
  ASSERT_TRUE(undone->inverse.has_value());
  auto redone = apply_compensation(project.state, *undone->inverse, Actor::human("web"), project.log);
  ASSERT_TRUE(redone.has_value()) << show(*undone->inverse) << redone.error().message();
  EXPECT_EQ(normal_form(project.state), normal_form(after)) << difference(normal_form(after), normal_form(project.state));
}

TEST(Undo, AStrokeDrawnAgainGetsItsPaperBack) {
  // A stroke is drawn on plain paper: one with a paper of its own, erased
  // alone or with its canvas, comes back with that paper, and the redo
  // erases it again.
  const Op erasures[] = {Op::EraseStroke{.id = ObjectId("obj_mark")}, Op::DeleteObject{.id = ObjectId("obj_pad")}};
  for (const Op& erase : erasures) {
    Project project;
    project.apply({canvas_on_top("obj_pad", "plc_pad"), stroke_on("obj_mark", "obj_pad")});
    const InkContent ink = (project.state.object(ObjectId("obj_mark"))->content).get<InkContent>();
    project.apply({Op::UpdateObject{.id = ObjectId("obj_mark"), .content = ink,
                                    .fill = std::optional<std::string>("pink")}});
    const WorkspaceState before = project.state;
    const Landed erased = project.apply({erase});
    const WorkspaceState after = project.state;
    ASSERT_TRUE(erased.inverse.has_value()) << show({erase});
    const Landed undone = project.apply(*erased.inverse);
    EXPECT_EQ(normal_form(project.state), normal_form(before))
        << show({erase}) << difference(normal_form(before), normal_form(project.state));
    ASSERT_TRUE(undone.inverse.has_value()) << show({erase});
    project.apply(*undone.inverse);
    EXPECT_EQ(normal_form(project.state), normal_form(after))
        << show({erase}) << difference(normal_form(after), normal_form(project.state));
  }
}

// A card keeps a reference whose object has gone, or has become a kind a
// reference may not name. Taking back the edit that replaced the reference,
// or the card's deletion, puts the reference back as the card held it, and
// the redo takes it away again; bringing such a reference in by hand stays
// refused.
TEST(Undo, AReferenceWhoseObjectWentComesBackWithTheUndo) {
  struct Case {
    const char* name;
    const char* target;
    Op gone;
    Op removal;
  };
  const Op replaced = Op::EditText{.id = ObjectId("obj_note"), .base_version = 0,
                                   .edits = {richtext::Put{"r1", richtext::Paragraph{{richtext::Text{"typed", {}}}}}},
                                   .group = "typing"};
  const Op note_deleted = Op::DeleteObject{.id = ObjectId("obj_note")};
  const Op pad_deleted = Op::DeleteObject{.id = ObjectId("obj_pad")};
  const Op app_now_code = Op::UpdateObject{.id = ObjectId("obj_app"), .content = CodeContent{.text = "app"}};
  const std::vector<Case> cases = {
      {"a deleted canvas, the reference replaced", "obj_pad", pad_deleted, replaced},
      {"a deleted canvas, the card deleted", "obj_pad", pad_deleted, note_deleted},
      {"a mini app become code, the reference replaced", "obj_app", app_now_code, replaced},
      {"a mini app become code, the card deleted", "obj_app", app_now_code, note_deleted},
  };
  for (const Case& test : cases) {
    Project project;
    richtext::Document doc;
    doc.content = {richtext::ObjectReference{test.target}, richtext::Paragraph{{richtext::Text{"words", {}}}}};
    doc.block_ids = {"r1", "p1"};
    project.apply({canvas_on_top("obj_pad", "plc_pad"),
                   Op::CreateObject{.id = ObjectId("obj_app"), .label = "app",
                                    .content = MiniAppContent{.blob = {.hash = "h", .media_type = "text/html"}},
                                    .placement = PlacementRequest{.id = PlacementId("plc_app"), .container = kTop,
                                                                  .geometry = spot(100)}},
                   Op::CreateObject{.id = ObjectId("obj_note"), .label = "note", .content = TextContent{.doc = doc},
                                    .placement = PlacementRequest{.id = PlacementId("plc_note"), .container = kTop,
                                                                  .geometry = spot(200)}},
                   Op::CreateObject{.id = ObjectId("obj_other"), .label = "other",
                                    .content = TextContent{.text = "other"},
                                    .placement = PlacementRequest{.id = PlacementId("plc_other"), .container = kTop,
                                                                  .geometry = spot(300)}}});
    project.apply({test.gone});
    const WorkspaceState before = project.state;

    Op removal = test.removal;
    if (auto* edit = std::get_if<Op::EditText>(&removal.as_variant())) {
      edit->base_version = project.state.object(ObjectId("obj_note"))->version;
    }
    const Landed removed = project.apply({removal});
    const WorkspaceState after = project.state;
    ASSERT_TRUE(removed.inverse.has_value()) << test.name;
    auto undone = apply_compensation(project.state, *removed.inverse, Actor::human("web"), project.log);
    ASSERT_TRUE(undone.has_value()) << test.name << ": " << undone.error().message();
    EXPECT_EQ(normal_form(project.state), normal_form(before))
        << test.name << difference(normal_form(before), normal_form(project.state));
    ASSERT_TRUE(undone->inverse.has_value()) << test.name;
    auto redone = apply_compensation(project.state, *undone->inverse, Actor::human("web"), project.log);
    ASSERT_TRUE(redone.has_value()) << test.name << ": " << redone.error().message();
    EXPECT_EQ(normal_form(project.state), normal_form(after))
        << test.name << difference(normal_form(after), normal_form(project.state));

    // Fresh work may not bring the reference to another card.
    const WorkspaceObject* other = project.state.object(ObjectId("obj_other"));
    EXPECT_EQ(project.refusal({Op::EditText{.id = other->id, .base_version = other->version,
                                            .edits = {richtext::Put{"r2", richtext::ObjectReference{test.target}}},
                                            .group = "typing"}}),
              std::string("document edit refused: reference ") + test.target +
                  " must name an existing component, mini app or canvas")
        << test.name;
  }
}

}  // namespace undo_test
}  // namespace corvane::reducer
