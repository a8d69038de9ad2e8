// Inverse operations: what each operation's undo is against the state
// before it, built from hand-made states.
#include "corvane/reducer/inverse.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/json/json.hpp"
#include "corvane/reducer/state.hpp"
#include "test_scene.hpp"

namespace corvane::reducer {
namespace {

using namespace protocol;
using namespace test_scene;
using Op = WorkspaceOp;
using Ops = std::vector<WorkspaceOp>;

// Turns a list of operations into text, one line of JSON per operation, so that two lists can be
// compared as strings and a failure prints what differs. Order counts: the same operations in
// another order give another text, which is how the tables below pin the order of an inverse's
// steps.
std::string show(const std::optional<Ops>& ops) {
  // A missing list and an empty one must read differently: a missing one gives "no inverse", an
  // empty one gives the empty string. Without this line the loop below would also read an optional
  // that holds nothing.
  if (!ops) return "no inverse";
  std::string out;
  for (const Op& op : *ops) out += json::to_text(op) + "\n";
  return out;
}

// A board canvas on the top level holding cards a, b and c and a stroke, in
// that order, and a side canvas holding another appearance of c.
Scene board() {
  // The order of the place calls is the seat order that the expected MoveSeat operations rely on.
  // plc_side_item is placed between plc_a and plc_b but sits in obj_side, so the lists read: top
  // level plc_board, plc_side; obj_board plc_a, plc_b, plc_c, plc_ink; obj_side plc_side_item
  // alone. Changing this order changes the expected inverses of many tests.
  Scene scene;
  scene.object("obj_board", CanvasContent{}, "Board")
      .object("obj_side", CanvasContent{}, "Side")
      .object("obj_a", TextContent::markdown("a"), "A")
      .object("obj_b", TextContent::markdown("b"), "B")
      .object("obj_c", TextContent::markdown("c"), "C")
      .object("obj_ink", ink("pts"))
      .place("plc_board", "obj_board", std::nullopt)
      .place("plc_side", "obj_side", std::nullopt)
      .place("plc_a", "obj_a", "obj_board", at(0, 0))
      .place("plc_side_item", "obj_c", "obj_side", at(5, 5))
      .place("plc_b", "obj_b", "obj_board", at(10, 0))
      .place("plc_c", "obj_c", "obj_board", at(20, 0))
      .place("plc_ink", "obj_ink", "obj_board", at(1, 1));
  return scene;
}

// One row of a table: an operation and the inverse it must have. An empty optional in `expected`
// says that the operation has no inverse, which differs from an inverse with no steps.
struct Case {
  const char* name;
  Op op;
  std::optional<Ops> expected;
};

// Inverts every row against the same state, which is not changed between rows: a row's operation
// is not applied, so rows don't build on each other and may stand in any order. The check is an
// EXPECT, so one wrong row still lets the rest report, each under its name.
void check_table(const WorkspaceState& before, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(show(inverse::invert(c.op, before)), show(c.expected)) << c.name;
  }
}

// These are the fifteen kinds for which `has_inverse` in the generator answers false, so a kind
// that gains or loses an inverse has to change in both places. The pin, canvas out and emoji rows
// name a placement and a canvas that do stand in the board, so a missing target is not what leaves
// them without an inverse.
TEST(Inverse, OperationsThatAreNeverUndone) {
  const WorkspaceState before = board().state;
  const std::vector<Case> cases = {
      {"pin", Op::PinPlacement{.id = PlacementId("plc_a")}, std::nullopt},
      {"move project", Op::MoveProject{.project = kProject}, std::nullopt},
      {"dismiss", Op::DismissSuggestion{.repo = "r"}, std::nullopt},
      {"answer", Op::AnswerQuestion{.id = ObjectId("obj_a")}, std::nullopt},
      {"deliver", Op::DeliverAnnotation{.id = ObjectId("obj_a")}, std::nullopt},
      {"mini app state", Op::SetMiniAppState{.id = ObjectId("obj_a")}, std::nullopt},
      {"template global", Op::MoveComponentTemplateGlobal{.id = ObjectId("obj_t")}, std::nullopt},
      {"template back", Op::MoveComponentTemplateIntoProject{.id = ObjectId("obj_t"), .project = kProject},
       std::nullopt},
      {"canvas out", Op::MoveCanvasOutOfProject{.canvas = ObjectId("obj_board"), .project = kProject},
       std::nullopt},
      {"project out", Op::MoveProjectOutOfHost{.project = kProject, .into = place::Cloud{}}, std::nullopt},
      {"project in", Op::MoveProjectIntoHost{.project = kProject}, std::nullopt},
      {"context", Op::SetProjectContext{.path = "/p"}, std::nullopt},
      {"mark", Op::SetProjectMark{}, std::nullopt},
      {"name", Op::SetProjectName{.name = "n"}, std::nullopt},
      {"emoji", Op::SetCanvasEmoji{.canvas = ObjectId("obj_board"), .emoji = "x"}, std::nullopt},
  };
  check_table(before, cases);
}

// Holds the operations whose inverse is mostly a single step, each next to the rows where the
// target is unknown or of the wrong kind and there is nothing to give back. Two rows about
// attaching need a second step, because a session and a folder cannot be put back in one.
TEST(Inverse, OneOperationAnswers) {
  Scene scene = board();
  // The four bindings cover the four combinations of session and folder: bnd_full has both,
  // bnd_empty neither, bnd_idle only a folder and bnd_busy only a session. How an attach is undone
  // depends on which of these stood before, so a row on one binding doesn't stand in for another.
  // obj_unplaced_ink is left without a placement, since a stroke that already stands somewhere may
  // not be placed.
  scene.object("obj_inst", ComponentInstanceContent{.template_ = ObjectId("obj_t"), .version = 1,
                                                    .state = {{"count", json::Value(3)}}})
      .object("obj_rel", RelationContent{.from = ObjectId("obj_a"), .to = ObjectId("obj_b"),
                                         .kind = RelationKind::related_to()})
      .object("obj_plain_rel", RelationContent{.from = ObjectId("obj_b"), .to = ObjectId("obj_c")})
      .bind("bnd_full", "obj_board", "ses_1", "/work")
      .bind("bnd_empty", "obj_board", std::nullopt)
      .bind("bnd_idle", "obj_board", std::nullopt, "/idle")
      .bind("bnd_busy", "obj_board", "ses_3")
      .object("obj_unplaced_ink", ink("loose"));
  // An UnplugMachine carries only the machine's id, so its inverse has to read the name, folder
  // and repository from this record in the state before. All three are filled in, so that losing
  // one of them shows in the text.
  scene.state.machines.push_back(ProjectMachine{.id = MachineId("mch_lap"), .name = "Lap",
                                                .folder = "/src", .repository = "repo"});
  // plc_b starts out locked, so the row that unlocks it must answer with a lock: the flag given
  // back is the one found in the state.
  scene.lock("plc_b");
  // Only obj_rel gets a fill; obj_plain_rel stays without one. The two rows that delete them show
  // that a fill comes back where there was one and that none is made up where there was none.
  scene.state.objects.update(ObjectId("obj_rel"), [](WorkspaceObject& o) { o.fill = "pink"; });
  const WorkspaceState& before = scene.state;
  const RelationContent relation = *before.relation(ObjectId("obj_rel"));

  // Seats are given back by naming the successor: plc_a stood before plc_b, so its undo moves it
  // before plc_b, while plc_ink was last, so its undo names no `before`, which means the end. An
  // attach's undo touches the folder only where the operation changed it. For bnd_idle that takes
  // an attach naming "/idle" and then a detach, as a detach names no folder. bnd_busy had no
  // folder to name, so the binding is ended and bound again with ses_3.
  const std::vector<Case> cases = {
      {"create object is deleted", Op::CreateObject{.id = ObjectId("obj_new"), .label = "x"},
       Ops{Op::DeleteObject{.id = ObjectId("obj_new")}}},
      {"placing a card removes the placement",
       Op::PlaceObject{.id = PlacementId("plc_new"), .object = ObjectId("obj_a"),
                       .container = ObjectId("obj_side"), .geometry = at(1, 2)},
       Ops{Op::RemovePlacement{.id = PlacementId("plc_new")}}},
      {"placing an unknown object removes the placement",
       Op::PlaceObject{.id = PlacementId("plc_new"), .object = ObjectId("obj_gone")},
       Ops{Op::RemovePlacement{.id = PlacementId("plc_new")}}},
      // Only a stroke that stands nowhere may be placed; erasing it would
      // lose a mark that was there before.
      {"placing a stroke has no undo",
       Op::PlaceObject{.id = PlacementId("plc_new"), .object = ObjectId("obj_unplaced_ink"),
                       .container = ObjectId("obj_side"), .geometry = at(1, 2)},
       std::nullopt},
      {"moving a placement moves it back",
       Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(50, 50)},
       Ops{Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(0, 0)}}},
      {"moving a placement without geometry", Op::MovePlacement{.id = PlacementId("plc_board"), .geometry = at(1, 1)},
       std::nullopt},
      {"moving an unknown placement", Op::MovePlacement{.id = PlacementId("plc_gone"), .geometry = at(1, 1)},
       std::nullopt},
      {"locking takes the flag back", Op::LockPlacement{.id = PlacementId("plc_b"), .locked = false},
       Ops{Op::LockPlacement{.id = PlacementId("plc_b"), .locked = true}}},
      {"locking an unknown placement", Op::LockPlacement{.id = PlacementId("plc_gone"), .locked = true},
       std::nullopt},
      {"moving a seat in the middle", Op::MoveSeat{.placement = PlacementId("plc_a")},
       Ops{Op::MoveSeat{.placement = PlacementId("plc_a"), .before = PlacementId("plc_b")}}},
      {"moving the last seat", Op::MoveSeat{.placement = PlacementId("plc_ink"), .before = PlacementId("plc_a")},
       Ops{Op::MoveSeat{.placement = PlacementId("plc_ink")}}},
      {"moving an unknown seat", Op::MoveSeat{.placement = PlacementId("plc_gone")}, std::nullopt},
      {"plugging unplugs", Op::PlugMachine{.machine = MachineId("mch_new"), .name = "N", .folder = "/f"},
       Ops{Op::UnplugMachine{.machine = MachineId("mch_new")}}},
      {"unplugging plugs the record back", Op::UnplugMachine{.machine = MachineId("mch_lap")},
       Ops{Op::PlugMachine{.machine = MachineId("mch_lap"), .name = "Lap", .folder = "/src",
                           .repository = "repo"}}},
      {"unplugging an unknown machine", Op::UnplugMachine{.machine = MachineId("mch_gone")}, std::nullopt},
      {"a new relation is deleted as a relation",
       Op::CreateRelation{.id = ObjectId("obj_r2"), .from = ObjectId("obj_a"), .to = ObjectId("obj_c")},
       Ops{Op::DeleteRelation{.id = ObjectId("obj_r2")}}},
      {"a deleted relation comes back as an object with an empty label and the paper it was given",
       Op::DeleteRelation{.id = ObjectId("obj_rel")},
       Ops{Op::CreateObject{.id = ObjectId("obj_rel"), .label = "", .content = relation, .fill = "pink"}}},
      {"a deleted plain relation comes back plain", Op::DeleteRelation{.id = ObjectId("obj_plain_rel")},
       Ops{Op::CreateObject{.id = ObjectId("obj_plain_rel"), .label = "",
                            .content = *before.relation(ObjectId("obj_plain_rel"))}}},
      {"deleting a relation that is a card", Op::DeleteRelation{.id = ObjectId("obj_a")}, std::nullopt},
      {"a state value comes back",
       Op::SetComponentState{.id = ObjectId("obj_inst"), .key = "count", .value = json::Value(4)},
       Ops{Op::SetComponentState{.id = ObjectId("obj_inst"), .key = "count", .value = json::Value(3)}}},
      {"a new state key is removed again",
       Op::SetComponentState{.id = ObjectId("obj_inst"), .key = "fresh", .value = json::Value(true)},
       Ops{Op::SetComponentState{.id = ObjectId("obj_inst"), .key = "fresh"}}},
      {"state of something that is no instance",
       Op::SetComponentState{.id = ObjectId("obj_a"), .key = "k", .value = json::Value(1)}, std::nullopt},
      {"a new stroke is erased",
       Op::CreateStroke{.stroke = {.id = ObjectId("obj_s2"), .canvas = ObjectId("obj_board"), .stroke = ink("p")}},
       Ops{Op::EraseStroke{.id = ObjectId("obj_s2")}}},
      {"an erased stroke is drawn again on its canvas", Op::EraseStroke{.id = ObjectId("obj_ink")},
       Ops{Op::CreateStroke{
           .stroke = {.id = ObjectId("obj_ink"), .canvas = ObjectId("obj_board"), .stroke = ink("pts")}}}},
      {"erasing something that is no stroke", Op::EraseStroke{.id = ObjectId("obj_a")}, std::nullopt},
      {"binding ends the binding", Op::BindAgent{.id = BindingId("bnd_new"), .canvas = ObjectId("obj_board")},
       Ops{Op::EndBinding{.id = BindingId("bnd_new")}}},
      {"attaching over a session attaches the old one without a folder",
       Op::AttachSession{.binding = BindingId("bnd_full"), .session = SessionId("ses_2")},
       Ops{Op::AttachSession{.binding = BindingId("bnd_full"), .session = SessionId("ses_1")}}},
      {"attaching with a folder puts the old folder back",
       Op::AttachSession{.binding = BindingId("bnd_full"), .session = SessionId("ses_2"), .directory = "/other"},
       Ops{Op::AttachSession{.binding = BindingId("bnd_full"), .session = SessionId("ses_1"),
                             .directory = "/work"}}},
      {"attaching to an empty binding detaches",
       Op::AttachSession{.binding = BindingId("bnd_empty"), .session = SessionId("ses_2")},
       Ops{Op::DetachSession{.binding = BindingId("bnd_empty")}}},
      {"attaching with a folder to a binding without a session names the old folder, then detaches",
       Op::AttachSession{.binding = BindingId("bnd_idle"), .session = SessionId("ses_2"), .directory = "/other"},
       Ops{Op::AttachSession{.binding = BindingId("bnd_idle"), .session = SessionId("ses_2"), .directory = "/idle"},
           Op::DetachSession{.binding = BindingId("bnd_idle")}}},
      {"attaching its own folder again changes only the session",
       Op::AttachSession{.binding = BindingId("bnd_idle"), .session = SessionId("ses_2"), .directory = "/idle"},
       Ops{Op::DetachSession{.binding = BindingId("bnd_idle")}}},
      {"a folder given to a binding that had none is taken back by binding it again",
       Op::AttachSession{.binding = BindingId("bnd_busy"), .session = SessionId("ses_2"), .directory = "/other"},
       Ops{Op::EndBinding{.id = BindingId("bnd_busy")},
           Op::BindAgent{.id = BindingId("bnd_busy"), .canvas = ObjectId("obj_board"), .session = SessionId("ses_3")}}},
      {"attaching to an unknown binding",
       Op::AttachSession{.binding = BindingId("bnd_gone"), .session = SessionId("ses_2")}, std::nullopt},
      {"detaching attaches the session again", Op::DetachSession{.binding = BindingId("bnd_full")},
       Ops{Op::AttachSession{.binding = BindingId("bnd_full"), .session = SessionId("ses_1")}}},
      {"detaching an empty binding", Op::DetachSession{.binding = BindingId("bnd_empty")}, std::nullopt},
      {"ending a binding binds it again", Op::EndBinding{.id = BindingId("bnd_full")},
       Ops{Op::BindAgent{.id = BindingId("bnd_full"), .canvas = ObjectId("obj_board"),
                         .session = SessionId("ses_1"), .directory = "/work"}}},
      {"ending an unknown binding", Op::EndBinding{.id = BindingId("bnd_gone")}, std::nullopt},
  };
  check_table(before, cases);
}

// What undoes a placing depends on whether the object already had an appearance: a canvas or
// folder that had none goes back to having none through EndCanvasAppearance, and one that had an
// appearance loses just the new placement.
TEST(Inverse, PlacingACanvas) {
  Scene scene = board();
  // Neither object is given a placement, so both have no appearance before the operation.
  // obj_side, used in the last row, already stands at the top level through plc_side.
  scene.object("obj_loose", CanvasContent{}).object("obj_shelf", FolderContent{});
  const WorkspaceState& before = scene.state;
  const std::vector<Case> cases = {
      {"a canvas without an appearance ends its appearance again",
       Op::PlaceObject{.id = PlacementId("plc_new"), .object = ObjectId("obj_loose")},
       Ops{Op::EndCanvasAppearance{.id = ObjectId("obj_loose")}}},
      {"a folder without an appearance ends its appearance again",
       Op::PlaceObject{.id = PlacementId("plc_new"), .object = ObjectId("obj_shelf")},
       Ops{Op::EndCanvasAppearance{.id = ObjectId("obj_shelf")}}},
      // Ending the appearance would take the canvas's other appearance
      // along (and is refused for a canvas shown twice).
      {"a canvas that already stands elsewhere loses only the new placement",
       Op::PlaceObject{.id = PlacementId("plc_new"), .object = ObjectId("obj_side"),
                       .container = ObjectId("obj_board"), .geometry = at(0, 0)},
       Ops{Op::RemovePlacement{.id = PlacementId("plc_new")}}},
  };
  check_table(before, cases);
}

// The inverse of an update carries the old content in each case, but the old label and fill only
// where the operation set them. An optional left out means "leave alone", so the content-only row
// doesn't mention the yellow fill although the card has one.
TEST(Inverse, UpdatingAnObjectPutsBackWhatItChanged) {
  Scene scene;
  scene.object("obj_card", CodeContent{.text = "x = 1"}, "Card");
  // Only obj_card has a fill. That gives the two ways of undoing a fill set to red: obj_card goes
  // back to yellow, and obj_plain has to be cleared.
  scene.state.objects.update(ObjectId("obj_card"), [](WorkspaceObject& o) { o.fill = "yellow"; });
  scene.object("obj_plain", CodeContent{.text = "y"}, "Plain");
  // Built by hand to equal what obj_card was given above, so the expected content doesn't come
  // from the state under test.
  const ObjectContent code = CodeContent{.text = "x = 1"};
  const ObjectContent next = TextContent::markdown("changed");
  // The fill of an update has two levels: leaving it out keeps the present fill, while giving an
  // optional that holds no string clears it. The obj_plain row needs the second form; with the
  // fill left out, the undo would leave the card red.
  const std::vector<Case> cases = {
      {"content only", Op::UpdateObject{.id = ObjectId("obj_card"), .content = next},
       Ops{Op::UpdateObject{.id = ObjectId("obj_card"), .content = code}}},
      {"label too", Op::UpdateObject{.id = ObjectId("obj_card"), .content = next, .label = "New"},
       Ops{Op::UpdateObject{.id = ObjectId("obj_card"), .content = code, .label = "Card"}}},
      {"fill replaced",
       Op::UpdateObject{.id = ObjectId("obj_card"), .content = next, .fill = std::optional<std::string>("red")},
       Ops{Op::UpdateObject{.id = ObjectId("obj_card"), .content = code,
                            .fill = std::optional<std::string>("yellow")}}},
      {"fill set where there was none puts a clearing fill",
       Op::UpdateObject{.id = ObjectId("obj_plain"), .content = next, .fill = std::optional<std::string>("red")},
       Ops{Op::UpdateObject{.id = ObjectId("obj_plain"), .content = CodeContent{.text = "y"},
                            .fill = std::optional<std::string>()}}},
      {"unknown object", Op::UpdateObject{.id = ObjectId("obj_gone"), .content = next}, std::nullopt},
  };
  check_table(scene.state, cases);
}

// A card an update gives an addressed document takes only block edits from
// then on: updating it back to what it was is refused, so such an update has
// no undo. An update that keeps an addressed document's blocks has one.
TEST(Inverse, AnUpdateToAnAddressedDocumentIsUndoneOnlyWhereTheBlocksStay) {
  // A document of one paragraph whose block carries the id b1. The id is what makes it addressed;
  // the markdown card below has the same word "typed" but is stored without block ids.
  const richtext::Document addressed{.content = {richtext::Paragraph{{richtext::Text{"typed", {}}}}},
                                     .block_ids = {"b1"}};
  Scene scene;
  scene.object("obj_code", CodeContent{.text = "x = 1"}, "Code")
      .object("obj_note", TextContent{.doc = addressed}, "Note")
      .object("obj_md", TextContent::markdown("typed"), "Markdown");
  // Equal to what obj_note already holds, so it serves both as the update that turns the other
  // cards into addressed documents and as the content that the undo of the fitted row gives back.
  const ObjectContent made = TextContent{.doc = addressed};
  // Same blocks and same id as `made`, with only `fit` turned on. Going back to `made` therefore
  // changes no block, which is why this update can be undone.
  const ObjectContent fitted = TextContent{.doc = addressed, .fit = true};
  const std::vector<Case> cases = {
      {"a code card made an addressed document", Op::UpdateObject{.id = ObjectId("obj_code"), .content = made},
       std::nullopt},
      {"a markdown card made an addressed document", Op::UpdateObject{.id = ObjectId("obj_md"), .content = made},
       std::nullopt},
      {"the same blocks, fitted", Op::UpdateObject{.id = ObjectId("obj_note"), .content = fitted},
       Ops{Op::UpdateObject{.id = ObjectId("obj_note"), .content = made}}},
      {"a code card given markdown", Op::UpdateObject{.id = ObjectId("obj_code"),
                                                           .content = TextContent::markdown("x")},
       Ops{Op::UpdateObject{.id = ObjectId("obj_code"), .content = CodeContent{.text = "x = 1"}}}},
  };
  check_table(scene.state, cases);
  // Where the inverse is given, it applies after the update.
  for (const Case& c : cases) {
    // A variable called `inverse` doesn't hide the namespace of that name: a name followed by `::`
    // is looked up only among namespaces, types and templates that give types. That is why the
    // variable can even be initialised from `inverse::invert`, here and in the tests below.
    const std::optional<Ops> inverse = inverse::invert(c.op, scene.state);
    if (!inverse) continue;
    // Each row gets its own copy, so an applied update doesn't reach the next row or the
    // `scene.state` that the next inverse is computed from.
    WorkspaceState after = scene.state;
    // The update must be accepted before it is applied. If it were refused, the state after it
    // would say nothing about the inverse, so the test stops here instead of going on.
    ASSERT_TRUE(after.validate(c.op).has_value()) << c.name;
    WorkspaceDelta delta;
    after.apply_op(c.op, Actor::human("web"), Timestamp(), &delta);
    // Both inverses that reach this line have a single step, so checking it against the state
    // right after the update is enough. An inverse with several steps would need each one applied
    // before the next is validated, since later steps may name what earlier ones create.
    for (const Op& op : *inverse) EXPECT_TRUE(after.validate(op).has_value()) << c.name;
  }
}

// Checks an edit's inverse by what it does to the document and not by its exact list of edits: the
// edit is applied to the original document, the inverse's edits to the result, and the original
// must come out. The version, label and typing group are compared directly.
TEST(Inverse, EditTextTurnsTheDocumentBack) {
  Scene scene;
  // The number after the label is the object's version, which each edit's `base_version` below
  // repeats. obj_top sits at the largest 32-bit value, for the case where no version follows.
  scene.object("obj_note", text_of({"one", "two"}, {"b1", "b2"}), "Note", 4)
      .object("obj_md", TextContent::markdown("first\n\nsecond"), "Md", 2)
      .object("obj_top", text_of({"x"}, {"b1"}), "Top", UINT32_MAX)
      .object("obj_code", CodeContent{.text = "c"});
  const WorkspaceState& before = scene.state;

  // One edit of each effect: b1 is replaced, b2 is removed and b3, which the card doesn't have, is
  // added. From b1 "one" and b2 "two" this leaves b1 "ONE" and b3 "three", so the inverse has to
  // restore a text, bring back a block and drop one.
  const std::vector<richtext::TextEdit> edits = {
      richtext::Put{"b1", richtext::Paragraph{{richtext::Text{"ONE", {}}}}},
      richtext::Remove{"b2"},
      richtext::Put{"b3", richtext::Paragraph{{richtext::Text{"three", {}}}}},
  };
  // `base_version` is 4, the version obj_note has in the state, and the edit also renames the
  // card, so the inverse must carry a label.
  const Op edit = Op::EditText{.id = ObjectId("obj_note"), .base_version = 4, .label = "Renamed",
                               .edits = edits, .group = "typing-1"};
  auto inverse = inverse::invert(edit, before);
  ASSERT_TRUE(inverse.has_value());
  ASSERT_EQ(inverse->size(), 1u);
  const auto& back = std::get<Op::EditText>(inverse->front());
  EXPECT_EQ(back.id, ObjectId("obj_note"));
  // The inverse is meant to run after the edit, when the card has moved on by one version: 4
  // becomes 5. With 4 here it would name a version the card no longer has.
  EXPECT_EQ(back.base_version, 5u) << "the version the edit leaves";
  // The old label comes back because the edit gave a new one; the markdown edit further down gives
  // none and its inverse leaves the label out.
  EXPECT_EQ(back.label, std::optional<std::string>("Note"));
  EXPECT_EQ(back.group, "typing-1");
  // Read from the state before, which inverting doesn't change, so this is the card's document
  // ahead of the edit.
  const richtext::Document original =
      (before.object(ObjectId("obj_note"))->content).get<TextContent>().document();
  auto edited = original.edited(edits);
  ASSERT_TRUE(edited.has_value());
  // The inverse's edits are applied to the edited document, not to the original: they name blocks
  // as the edit leaves them, among them b3, which the original doesn't have.
  auto restored = edited->edited(back.edits);
  ASSERT_TRUE(restored.has_value());
  // Compares the whole document, so b2 must be back with its id and its place, not only with its
  // words.
  EXPECT_EQ(*restored, original);

  // A card stored as markdown comes back to the same blocks; its blocks are
  // addressed from then on, by the ids it answered before.
  const richtext::Document markdown =
      (before.object(ObjectId("obj_md"))->content).get<TextContent>().document();
  // "new" is an id the card doesn't have, so this put adds a block and the inverse has to take it
  // away again.
  const std::vector<richtext::TextEdit> append = {
      richtext::Put{"new", richtext::Paragraph{{richtext::Text{"third", {}}}}}};
  auto md_inverse = inverse::invert(
      Op::EditText{.id = ObjectId("obj_md"), .base_version = 2, .edits = append, .group = "g"}, before);
  ASSERT_TRUE(md_inverse.has_value());
  const auto& md_back = std::get<Op::EditText>(md_inverse->front());
  // Version 2 plus the one step of the edit.
  EXPECT_EQ(md_back.base_version, 3u);
  EXPECT_EQ(md_back.label, std::nullopt) << "an edit without a label leaves the label alone";
  auto md_restored = markdown.edited(append)->edited(md_back.edits);
  ASSERT_TRUE(md_restored.has_value());
  // Content and ids are compared separately instead of the whole documents. After the round trip
  // the blocks have stored ids, while the markdown document answers the same ids without storing
  // them, so a comparison of the two documents could differ where nothing a reader addresses has
  // changed.
  EXPECT_EQ(md_restored->content, markdown.content);
  EXPECT_EQ(md_restored->ids(), markdown.ids());

  // Each row lacks one thing an inverse needs: a following version, a text card, the object
  // itself, or edits that fit. obj_note has only b1 and b2, so removing b9 fails and there is no
  // edited document to turn back from.
  const std::vector<Case> none = {
      // Versions hold at the last u32 value, so the version after the edit
      // is that value again and no inverse can name it as "one more".
      {"edit at the last version", Op::EditText{.id = ObjectId("obj_top"), .base_version = UINT32_MAX,
                                                 .edits = {richtext::Remove{"b1"}}, .group = "g"},
       std::nullopt},
      {"edit of a code card", Op::EditText{.id = ObjectId("obj_code"), .base_version = 1, .group = "g"},
       std::nullopt},
      {"edit of a missing object", Op::EditText{.id = ObjectId("obj_gone"), .base_version = 1, .group = "g"},
       std::nullopt},
      {"edits that do not apply",
       Op::EditText{.id = ObjectId("obj_note"), .base_version = 4, .edits = {richtext::Remove{"b9"}}, .group = "g"},
       std::nullopt},
  };
  check_table(before, none);
}

// The document an edit's inverse works out is the one applying the edit
// makes: replaying the edit with it leaves the state applying it leaves.
TEST(Inverse, AnEditReplayedWithTheDocumentItsInverseMadeAppliesAlike) {
  // Besides the inverse, `invert` can hand out the document it worked out. This test applies each
  // edit the ordinary way and replays it with that document, from two copies of the same state,
  // and requires equal results, so that a caller may skip computing the edit twice.
  Scene scene = board();
  // obj_note has stored block ids, while obj_c from the board is markdown and has two placements,
  // plc_c and plc_side_item. The two rows that yield a document use one of them each.
  scene.object("obj_note", text_of({"one", "two"}, {"b1", "b2"}), "Note", 4)
      .place("plc_note", "obj_note", "obj_board", at(30, 0))
      .object("obj_top", text_of({"x"}, {"b1"}), "Top", UINT32_MAX);
  const WorkspaceState& before = scene.state;
  const Actor person = Actor::human("web");
  // One actor and one time are shared by both paths; two different times could make the states
  // differ for a reason that has nothing to do with the document.
  const Timestamp when("2026-02-02T00:00:00.000Z");
  const richtext::TextEdit put = richtext::Put{"b1", richtext::Paragraph{{richtext::Text{"ONE", {}}}}};
  // `made` says whether inverting the operation is expected to hand out a document.
  struct Edit {
    const char* name;
    Op op;
    bool made;
  };
  // The edit at the last version would fit the card, since obj_top does have a block b1, but with
  // no version to name there is no inverse, and no document is handed out either.
  const std::vector<Edit> edits = {
      {"a card with block ids, renamed", Op::EditText{.id = ObjectId("obj_note"), .base_version = 4, .label = "New",
                                                      .edits = {put, richtext::Remove{"b2"}}, .group = "g"},
       true},
      {"a card of markdown seen on two canvases",
       Op::EditText{.id = ObjectId("obj_c"), .base_version = 1,
                    .edits = {richtext::Put{"new", richtext::Paragraph{{richtext::Text{"more", {}}}}}}, .group = "g"},
       true},
      {"edits that do not apply",
       Op::EditText{.id = ObjectId("obj_note"), .base_version = 4, .edits = {richtext::Remove{"b9"}}, .group = "g"},
       false},
      {"an edit at the last version", Op::EditText{.id = ObjectId("obj_top"), .base_version = UINT32_MAX,
                                                   .edits = {put}, .group = "g"},
       false},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    // Declared inside the loop so that each edit starts with an empty one; a document left from an
    // earlier row would hide an edit that hands out none.
    std::optional<richtext::Document> made;
    (void)inverse::invert(edit.op, before, &made);
    // Checked before the document is used, and it stops the test on a mismatch, since the replay
    // below moves out of `made`.
    ASSERT_EQ(made.has_value(), edit.made);
    if (!made) continue;
    // Both copies are taken from `before`, so neither path sees what the other did.
    WorkspaceState applied = before;
    applied.apply_op(edit.op, person, when, nullptr);
    WorkspaceState replayed = before;
    // The document is moved into the replay, so `made` must not be read after this line.
    replayed.replay_edit(std::get<Op::EditText>(edit.op), person, when, std::move(*made));
    // Guards the comparison below: if both paths did nothing, they would agree as well.
    EXPECT_NE(applied, before);
    EXPECT_EQ(replayed, applied);
  }
}

// A removed placement comes back as a chain: it is placed, moved to its seat, grouped and locked,
// and a step is left out where there was nothing to restore. Placing must come first, as the other
// steps name the placement.
TEST(Inverse, RemovingAPlacementPlacesItBackInItsSeatGroupAndLock) {
  Scene scene = board();
  // All three cards share a group but only plc_b is locked, so the plc_b row ends with a lock and
  // the plc_c row doesn't.
  scene.group("obj_trio", {"plc_a", "plc_b", "plc_c"}).lock("plc_b");
  // The `transient` flag travels in the PlaceObject itself and has no step of its own, as the
  // second row shows.
  scene.state.placements.update(PlacementId("plc_c"), [](Placement& p) { p.transient = true; });
  const WorkspaceState& before = scene.state;
  // The group is formed again by naming its full membership, in seat order, and not just the
  // placement that returns. Both removals from this group share this step.
  const Op trio = Op::GroupPlacements{
      .group = ObjectId("obj_trio"), .members = {PlacementId("plc_a"), PlacementId("plc_b"), PlacementId("plc_c")}};
  // A placed object lands at the end of its list, hence the seat moves. Removing plc_b leaves a,
  // c, ink; placing it gives a, c, ink, b; moving it before plc_c gives a, b, c, ink again.
  // plc_side_item is the only one in its list, so the end is already its seat.
  const std::vector<Case> cases = {
      {"a grouped, locked placement in the middle of its list", Op::RemovePlacement{.id = PlacementId("plc_b")},
       Ops{Op::PlaceObject{.id = PlacementId("plc_b"), .object = ObjectId("obj_b"),
                           .container = ObjectId("obj_board"), .geometry = at(10, 0)},
           Op::MoveSeat{.placement = PlacementId("plc_b"), .before = PlacementId("plc_c")}, trio,
           Op::LockPlacement{.id = PlacementId("plc_b"), .locked = true}}},
      {"a transient placement followed by a stroke", Op::RemovePlacement{.id = PlacementId("plc_c")},
       Ops{Op::PlaceObject{.id = PlacementId("plc_c"), .object = ObjectId("obj_c"),
                           .container = ObjectId("obj_board"), .geometry = at(20, 0), .transient = true},
           Op::MoveSeat{.placement = PlacementId("plc_c"), .before = PlacementId("plc_ink")}, trio}},
      {"the last of its list gets no seat move", Op::RemovePlacement{.id = PlacementId("plc_side_item")},
       Ops{Op::PlaceObject{.id = PlacementId("plc_side_item"), .object = ObjectId("obj_c"),
                           .container = ObjectId("obj_side"), .geometry = at(5, 5)}}},
      {"an unknown placement", Op::RemovePlacement{.id = PlacementId("plc_gone")}, std::nullopt},
  };
  check_table(before, cases);

  // `as_it_stood` gives the steps that follow the placing. For an unknown placement, and for
  // plc_side, which is last at the top level, ungrouped and unlocked, it gives no steps, shown as
  // an empty string and not as "no inverse".
  EXPECT_EQ(show(inverse::as_it_stood(before, PlacementId("plc_gone"))), show(Ops{}));
  EXPECT_EQ(show(inverse::as_it_stood(before, PlacementId("plc_side"))), show(Ops{}));
  // `back_in_its_seat` answers nothing both for an unknown placement and for one that is last in
  // its list, so its caller can't tell the two apart by the answer alone.
  EXPECT_EQ(inverse::back_in_its_seat(before, PlacementId("plc_gone")), std::nullopt);
  EXPECT_EQ(inverse::back_in_its_seat(before, PlacementId("plc_ink")), std::nullopt);
}

// Covers grouping and ungrouping, including groups that an operation enlarges or robs. Undoing
// such a grouping takes two steps, as dissolving a group doesn't by itself give its members back
// to the groups they had before.
TEST(Inverse, GroupsFormedAndUndone) {
  Scene scene = board();
  // The added card makes the board a, b, c, ink, d. obj_pair holds plc_a and plc_b, and obj_lone
  // holds the only placement of the side canvas.
  scene.object("obj_d", TextContent::markdown("d"))
      .place("plc_d", "obj_d", "obj_board", at(30, 0))
      .group("obj_pair", {"plc_a", "plc_b"})
      .group("obj_lone", {"plc_side_item"});
  const WorkspaceState& before = scene.state;
  // The step that puts plc_a and plc_b back into obj_pair, shared by three rows: after ungrouping
  // it, after enlarging it, and after another group took plc_b.
  const Op pair = Op::GroupPlacements{.group = ObjectId("obj_pair"),
                                      .members = {PlacementId("plc_a"), PlacementId("plc_b")}};
  // Growing obj_pair by plc_c and plc_d makes a group of four; dissolving it frees all four, and
  // `pair` then gathers just a and b. When obj_new takes plc_b and plc_c, dissolving obj_new
  // leaves plc_b free, so `pair` is needed there too, while plc_c had no group to return to.
  const std::vector<Case> cases = {
      {"a new group is ungrouped",
       Op::GroupPlacements{.group = ObjectId("obj_new"), .members = {PlacementId("plc_c"), PlacementId("plc_d")}},
       Ops{Op::Ungroup{.group = ObjectId("obj_new")}}},
      {"ungrouping forms the group again with its members in seat order", Op::Ungroup{.group = ObjectId("obj_pair")},
       Ops{pair}},
      {"ungrouping a group of one", Op::Ungroup{.group = ObjectId("obj_lone")}, std::nullopt},
      // Ungrouping takes every member out, so the members the group had
      // and the groups the operation took members from are formed again.
      {"growing an existing group",
       Op::GroupPlacements{.group = ObjectId("obj_pair"), .members = {PlacementId("plc_c"), PlacementId("plc_d")}},
       Ops{Op::Ungroup{.group = ObjectId("obj_pair")}, pair}},
      {"taking a member from another group",
       Op::GroupPlacements{.group = ObjectId("obj_new"), .members = {PlacementId("plc_b"), PlacementId("plc_c")}},
       Ops{Op::Ungroup{.group = ObjectId("obj_new")}, pair}},
  };
  check_table(before, cases);
}

// Ending an appearance is undone by placing the canvas again and then restoring its seat, group
// and lock, followed by the groups inside it. The scene grows between the two tables, so the first
// one sees only plc_board and plc_side at the top level.
TEST(Inverse, EndingACanvasAppearancePlacesItBack) {
  Scene scene = board();
  // The canvas gets no placement, so it has no appearance to end and nothing to place back.
  scene.object("obj_hidden", CanvasContent{});
  check_table(scene.state,
              {
                  {"a canvas at the top level followed by another", Op::EndCanvasAppearance{.id = ObjectId("obj_board")},
                   Ops{Op::PlaceObject{.id = PlacementId("plc_board"), .object = ObjectId("obj_board")},
                       Op::MoveSeat{.placement = PlacementId("plc_board"), .before = PlacementId("plc_side")}}},
                  {"a canvas with no placement", Op::EndCanvasAppearance{.id = ObjectId("obj_hidden")}, std::nullopt},
              });

  // The canvas's own lock and group come back; a group that lay wholly
  // inside the canvas is dissolved by the ending and formed again.
  scene.object("obj_far", CanvasContent{})
      .place("plc_far", "obj_far", std::nullopt)
      .group("obj_tops", {"plc_side", "plc_far"})
      .group("obj_inner", {"plc_side_item"})
      .lock("plc_side");
  // plc_e joins the side canvas after plc_side_item, which fixes the order in which the inner
  // group's members are listed.
  scene.object("obj_e", TextContent::markdown("e")).place("plc_e", "obj_e", "obj_side", at(9, 9));
  // The group obj_inner was formed above with one member, before plc_e existed, so the second
  // member is added by setting the field directly.
  scene.state.placements.update(PlacementId("plc_e"), [](Placement& p) { p.group = ObjectId("obj_inner"); });
  // No step places plc_side_item or plc_e, yet the last one groups them: they have to be back once
  // the canvas is placed. The inner group therefore has to come after the PlaceObject. obj_tops
  // holds plc_side and plc_far, so it is named in full, and plc_far also serves as the seat's
  // successor.
  check_table(scene.state,
              {
                  {"a locked, grouped canvas holding a group", Op::EndCanvasAppearance{.id = ObjectId("obj_side")},
                   Ops{Op::PlaceObject{.id = PlacementId("plc_side"), .object = ObjectId("obj_side")},
                       Op::MoveSeat{.placement = PlacementId("plc_side"), .before = PlacementId("plc_far")},
                       Op::GroupPlacements{.group = ObjectId("obj_tops"),
                                           .members = {PlacementId("plc_side"), PlacementId("plc_far")}},
                       Op::LockPlacement{.id = PlacementId("plc_side"), .locked = true},
                       Op::GroupPlacements{.group = ObjectId("obj_inner"),
                                           .members = {PlacementId("plc_side_item"), PlacementId("plc_e")}}}},
              });
}

// Recreating an object also means giving back its placements with seat, group and lock, and the
// relations that pointed at it. Further scenes cover what can't be recreated and an object with
// several placements.
TEST(Inverse, DeletingAnObjectRecreatesItWithEverythingItTookAlong) {
  Scene scene = board();
  // The board becomes a, b, c, ink, d. Two of the three relations have obj_b at one end; obj_rel_x
  // joins a and c, so deleting b doesn't concern it and it must not appear in the inverse.
  scene.object("obj_d", TextContent::markdown("d"))
      .place("plc_d", "obj_d", "obj_board", at(30, 0))
      .group("obj_pair", {"plc_b", "plc_d"})
      .lock("plc_b")
      .object("obj_rel_z", RelationContent{.from = ObjectId("obj_a"), .to = ObjectId("obj_b")})
      .object("obj_rel_y", RelationContent{.from = ObjectId("obj_b"), .to = ObjectId("obj_c")})
      .object("obj_rel_x", RelationContent{.from = ObjectId("obj_a"), .to = ObjectId("obj_c")});
  scene.state.objects.update(ObjectId("obj_b"), [](WorkspaceObject& o) { o.fill = "blue"; });
  // Just one of the two affected relations is coloured, so the expected steps show a fill for
  // obj_rel_y and none for obj_rel_z.
  scene.state.objects.update(ObjectId("obj_rel_y"), [](WorkspaceObject& o) { o.fill = "green"; });
  const WorkspaceState& before = scene.state;
  const WorkspaceObject& card = *before.object(ObjectId("obj_b"));
  const Op pair = Op::GroupPlacements{.group = ObjectId("obj_pair"),
                                      .members = {PlacementId("plc_b"), PlacementId("plc_d")}};
  // The card is created first, since its placement and both relations name it. obj_rel_y comes
  // back ahead of obj_rel_z although it was added after it, so the order in which relations were
  // added doesn't decide the order here.
  check_table(
      before,
      {
          {"a grouped, locked card with a successor and two relations, one coloured", Op::DeleteObject{.id = ObjectId("obj_b")},
           Ops{Op::CreateObject{.id = ObjectId("obj_b"), .label = "B", .content = card.content, .fill = "blue"},
               Op::PlaceObject{.id = PlacementId("plc_b"), .object = ObjectId("obj_b"),
                               .container = ObjectId("obj_board"), .geometry = at(10, 0)},
               Op::MoveSeat{.placement = PlacementId("plc_b"), .before = PlacementId("plc_c")}, pair,
               Op::LockPlacement{.id = PlacementId("plc_b"), .locked = true},
               Op::CreateObject{.id = ObjectId("obj_rel_y"), .label = "",
                                .content = *before.relation(ObjectId("obj_rel_y")), .fill = "green"},
               Op::CreateObject{.id = ObjectId("obj_rel_z"), .label = "",
                                .content = *before.relation(ObjectId("obj_rel_z"))}}},
          {"a missing object", Op::DeleteObject{.id = ObjectId("obj_gone")}, std::nullopt},
      });

  // A canvas whose appearance ended stands only through its departed
  // subtree, which deleting erases: recreating the canvas would leave it
  // with no placement, so there is no undo at all.
  Scene away = board();
  // obj_away is given no placement; what is left of it is the entry in `departed` that the next
  // statement sets.
  away.object("obj_away", CanvasContent{}, "Away").object("obj_e", TextContent::markdown("e"));
  // `departed` maps a canvas to the placements that left with it. It is written by hand here, with
  // plc_e naming obj_away as its container, as it would inside a canvas that is shown.
  away.state.departed.set(ObjectId("obj_away"), persistent::Vector<Placement>{Placement{
                                                    .id = PlacementId("plc_e"), .project = kProject,
                                                    .container = ObjectId("obj_away"), .object = ObjectId("obj_e"),
                                                    .geometry = at(1, 1)}});
  // An entry with no placements still marks the canvas as waiting, so it must be told apart from
  // having no entry at all; the second row expects no inverse for it too.
  away.state.departed.set(ObjectId("obj_empty"), persistent::Vector<Placement>{});
  away.object("obj_empty", CanvasContent{});
  check_table(away.state, {
                              {"a canvas waiting with its subtree", Op::DeleteObject{.id = ObjectId("obj_away")},
                               std::nullopt},
                              {"a canvas that waits with nothing inside", Op::DeleteObject{.id = ObjectId("obj_empty")},
                               std::nullopt},
                          });

  // An annotation outlives the object it was made on, but none can be made
  // on an object that is gone: deleting one whose object is gone has no
  // undo, while one whose object stands comes back as it was.
  Scene notes = board();
  // obj_a stands in the board and obj_gone is in no scene, so the two annotations differ in
  // whether their target exists. Neither gets a label, which is why the recreated one has an empty
  // label.
  notes.object("obj_note", AnnotationContent{.target = ObjectId("obj_a"), .text = "look"})
      .object("obj_orphan", AnnotationContent{.target = ObjectId("obj_gone"), .text = "lost"});
  const WorkspaceObject& note = *notes.state.object(ObjectId("obj_note"));
  check_table(notes.state, {
                               {"an annotation whose object stands", Op::DeleteObject{.id = ObjectId("obj_note")},
                                Ops{Op::CreateObject{.id = ObjectId("obj_note"), .label = "", .content = note.content}}},
                               {"an annotation whose object is gone", Op::DeleteObject{.id = ObjectId("obj_orphan")},
                                std::nullopt},
                           });

  // An object shown twice in one list, one placement right after the
  // other: seats are taken back from the last, so each one's successor
  // already stands where it stood.
  Scene twice = board();
  // The new placement lands at the end, giving a, b, c, ink, c2; the move on the next line then
  // puts it right after plc_c.
  twice.place("plc_c2", "obj_c", "obj_board", at(40, 0));
  twice.state.move_seat(PlacementId("plc_c2"), PlacementId("plc_ink"));  // board: a b c c2 ink
  const WorkspaceObject& c = *twice.state.object(ObjectId("obj_c"));
  // After the delete the board is a, b, ink. Placing both again gives a, b, ink, c, c2; moving c2
  // before ink gives a, b, c2, ink, c; moving c before c2 gives a, b, c, c2, ink. Taken the other
  // way round, c would go before c2 while both are still at the end, then c2 before ink, leaving
  // a, b, c2, ink, c. plc_side_item is last in its own list and needs no move.
  check_table(twice.state,
              {
                  {"an object with adjacent placements", Op::DeleteObject{.id = ObjectId("obj_c")},
                   Ops{Op::CreateObject{.id = ObjectId("obj_c"), .label = "C", .content = c.content},
                       Op::PlaceObject{.id = PlacementId("plc_side_item"), .object = ObjectId("obj_c"),
                                       .container = ObjectId("obj_side"), .geometry = at(5, 5)},
                       Op::PlaceObject{.id = PlacementId("plc_c"), .object = ObjectId("obj_c"),
                                       .container = ObjectId("obj_board"), .geometry = at(20, 0)},
                       Op::PlaceObject{.id = PlacementId("plc_c2"), .object = ObjectId("obj_c"),
                                       .container = ObjectId("obj_board"), .geometry = at(40, 0)},
                       Op::MoveSeat{.placement = PlacementId("plc_c2"), .before = PlacementId("plc_ink")},
                       Op::MoveSeat{.placement = PlacementId("plc_c"), .before = PlacementId("plc_c2")}}},
              });
}

// Deleting a canvas takes its agent bindings and strokes along, so the inverse brings them back
// after the canvas itself has been created and placed.
TEST(Inverse, DeletingACanvasBindsItsAgentsAndDrawsItsStrokesAgain) {
  Scene scene;
  // Two orders are set up on purpose: plc_s2 is seated before plc_s1 although obj_s1 was created
  // first, and bnd_b is bound before bnd_a.
  scene.object("obj_pad", CanvasContent{}, "Pad")
      .object("obj_s1", ink("one"))
      .object("obj_s2", ink("two"))
      .place("plc_pad", "obj_pad", std::nullopt)
      .place("plc_s2", "obj_s2", "obj_pad", at(0, 0))
      .place("plc_s1", "obj_s1", "obj_pad", at(0, 0))
      .bind("bnd_b", "obj_pad", "ses_1")
      .bind("bnd_a", "obj_pad", std::nullopt, "/dir");
  // The strokes return in seat order, s2 and then s1, so each lands at the end in its own place
  // and no seat moves are needed. The bindings return as bnd_a, then bnd_b, not in the order they
  // were made. A stroke needs no PlaceObject: CreateStroke names its canvas.
  check_table(scene.state,
              {
                  {"a canvas with bindings and strokes", Op::DeleteObject{.id = ObjectId("obj_pad")},
                   Ops{Op::CreateObject{.id = ObjectId("obj_pad"), .label = "Pad", .content = CanvasContent{}},
                       Op::PlaceObject{.id = PlacementId("plc_pad"), .object = ObjectId("obj_pad")},
                       Op::BindAgent{.id = BindingId("bnd_a"), .canvas = ObjectId("obj_pad"), .directory = "/dir"},
                       Op::BindAgent{.id = BindingId("bnd_b"), .canvas = ObjectId("obj_pad"),
                                     .session = SessionId("ses_1")},
                       Op::CreateStroke{.stroke = {.id = ObjectId("obj_s2"), .canvas = ObjectId("obj_pad"),
                                                   .stroke = ink("two")}},
                       Op::CreateStroke{.stroke = {.id = ObjectId("obj_s1"), .canvas = ObjectId("obj_pad"),
                                                   .stroke = ink("one")}}}},
              });
}

// Drawing a stroke again gives it a placement id that follows from its object id: obj_ink comes
// back as plc_ink. Seat, group and lock can be restored only where the old placement had that same
// id, since those steps name it.
TEST(Inverse, AnErasedStrokeIsDrawnBackIntoItsSeatGroupAndLock) {
  Scene scene = board();
  // obj_odd is placed as plc_elsewhere, an id that doesn't match its own, while obj_ink and
  // obj_ink2 have matching ones.
  scene.object("obj_ink2", ink("more"))
      .place("plc_ink2", "obj_ink2", "obj_board", at(2, 2))
      .object("obj_odd", ink("odd"))
      .place("plc_elsewhere", "obj_odd", "obj_board", at(3, 3));
  scene.state.move_seat(PlacementId("plc_ink"), PlacementId("plc_a"));  // board: ink a b c ink2 odd
  // The group also holds plc_ink2, which isn't erased, so the step that forms the group again must
  // name both strokes.
  scene.group("obj_marks", {"plc_ink", "plc_ink2"}).lock("plc_ink");
  // Erasing obj_ink leaves a, b, c, ink2, odd. Drawn again it lands at the end, so it is moved
  // before plc_a to be first once more, and only then grouped and locked.
  check_table(scene.state,
              {
                  {"a grouped, locked stroke with a successor", Op::EraseStroke{.id = ObjectId("obj_ink")},
                   Ops{Op::CreateStroke{.stroke = {.id = ObjectId("obj_ink"), .canvas = ObjectId("obj_board"),
                                                   .stroke = ink("pts")}},
                       Op::MoveSeat{.placement = PlacementId("plc_ink"), .before = PlacementId("plc_a")},
                       Op::GroupPlacements{.group = ObjectId("obj_marks"),
                                           .members = {PlacementId("plc_ink"), PlacementId("plc_ink2")}},
                       Op::LockPlacement{.id = PlacementId("plc_ink"), .locked = true}}},
                  // Drawn again, it comes back under another placement id than
                  // it had, so nothing can name its seat.
                  {"a stroke placed under an id of its own", Op::EraseStroke{.id = ObjectId("obj_odd")},
                   Ops{Op::CreateStroke{.stroke = {.id = ObjectId("obj_odd"), .canvas = ObjectId("obj_board"),
                                                   .stroke = ink("odd")}}}},
              });
}

// Moving a canvas in is undone by two operations for two projects: one takes it out of this
// project, the other brings it into the project it came from. The operation out has no inverse of
// its own, as the table of operations that are never undone shows.
TEST(Inverse, ACanvasMovedInLeavesAndArrivesBackWhereItCameFrom) {
  // The canvas's records as they were in the other project: one object, still carrying prj_there
  // as its project.
  const CanvasSubtree records{
      .objects = {WorkspaceObject{.id = ObjectId("obj_moved"), .project = ProjectId("prj_there"),
                                  .kind = ObjectKind("canvas"), .content = CanvasContent{}}},
  };
  // Source and destination differ in every field, so a value that isn't swapped in the inverse
  // shows up: prj_there, obj_folder and plc_there on one side, kProject, obj_board and plc_here on
  // the other.
  const Op in = Op::MoveCanvasIntoProject{
      .canvas = ObjectId("obj_moved"),
      .project = kProject,
      .from = {.project = ProjectId("prj_there"), .container = ObjectId("obj_folder"),
               .placement = PlacementId("plc_there")},
      .container = ObjectId("obj_board"),
      .before = PlacementId("plc_b"),
      .placement = PlacementId("plc_here"),
      .records = records,
  };
  // The board doesn't contain obj_moved, so the inverse takes its values from the operation
  // itself. What was in `from` becomes the destination, and the old destination becomes `from`.
  // The records pass through unchanged. The return names no `before`, since `from` holds a
  // container and a placement but no successor to go back in front of.
  check_table(board().state,
              {
                  {"canvas moved in", in,
                   Ops{Op::MoveCanvasOutOfProject{.canvas = ObjectId("obj_moved"), .project = kProject,
                                                  .into = ProjectId("prj_there")},
                       Op::MoveCanvasIntoProject{
                           .canvas = ObjectId("obj_moved"),
                           .project = ProjectId("prj_there"),
                           .from = {.project = kProject, .container = ObjectId("obj_board"),
                                    .placement = PlacementId("plc_here")},
                           .container = ObjectId("obj_folder"),
                           .placement = PlacementId("plc_there"),
                           .records = records,
                       }}},
              });
}

}  // namespace
}  // namespace corvane::reducer
