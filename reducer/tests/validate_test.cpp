// Operation validation: for each family of operations, a table of
// (state, operation) -> the refusal's kind and sentence, or "ok". Cases where
// two rules are broken pin which rule comes first.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/ink_codec/points_blob.hpp"
#include "corvane/reducer/error.hpp"
#include "corvane/reducer/state.hpp"

namespace corvane::reducer {
namespace validate_test {

using namespace protocol;
namespace rt = richtext;

// ---- Fixture ----------------------------------------------------------------

Geometry at(double x, double y, double rotation = 0) {
  // The size and z are fixed because no row varies them. What rows change is the position, to make
  // it infinite or not a number, and the rotation, which some kinds of object refuse.
  return Geometry{.x = x, .y = y, .width = 100, .height = 60, .z = 0, .rotation = rotation};
}

std::string stroke_points() {
  // Two points, though one would do for a stroke. value() unwraps the result directly, so this
  // helper relies on these points being encodable.
  const std::vector<ink_codec::InkPoint> points = {{0, 0, 0.5}, {4, 2, 0.5}};
  return ink_codec::encode(points).value();
}

// The default blob is made anew on each call but from the same points, so two calls to ink()
// compare equal in what was drawn. The restyling rows in UpdateObject depend on that. A row that
// wants a refused blob passes its own string.
InkContent ink(std::string points = stroke_points()) {
  return InkContent{.tool = InkTool::pen, .color = "black", .width = 2, .pressure_real = false,
                    .points = std::move(points)};
}

// Plain words without marks, the smallest paragraph the document rows need.
rt::Paragraph paragraph(std::string words) {
  return rt::Paragraph{.content = {rt::Text{.text = std::move(words), .marks = {}}}};
}

// A text card whose document carries block ids.
TextContent addressed(std::string words) {
  // One block and one id. The id is what sets this card apart from TextContent::markdown: with it,
  // a change of content has to come through EditText, and UpdateObject refuses to replace the
  // document.
  rt::Document doc{.content = {rt::Block(paragraph(std::move(words)))}, .block_ids = {"b1"}};
  return TextContent{.doc = std::move(doc), .text = std::nullopt, .fit = false, .form = TextForm::rectangle};
}

// A paragraph inside `depth` block quotes.
rt::Block quoted(std::size_t depth) {
  // Starts from the paragraph and wraps outwards, one quote per turn. quoted(0) is the bare
  // paragraph; quoted(2) is a quote holding a quote holding the paragraph.
  rt::Block block = paragraph("deep");
  // Reusing the variable is sound because the new quote is built completely, taking over the old
  // block, before the assignment stores it back.
  for (std::size_t i = 0; i < depth; ++i) block = rt::Blockquote{.content = {std::move(block)}};
  return block;
}

// A text card whose one block is a paragraph inside `depth` block quotes.
TextContent quoted_text(std::size_t depth) {
  // The nesting limit is tested at its edge: depth 20 passes and 21 is refused. The block id keeps
  // the document valid in every other respect.
  rt::Document doc{.content = {quoted(depth)}, .block_ids = {"b1"}};
  return TextContent{.doc = std::move(doc)};
}

// The position in the list gives the version number, counted from 1. With sources v1 and v2,
// versions 1 and 2 exist, while 0 and 3 do not. An empty list makes a template without versions,
// which creation refuses.
ComponentTemplateContent shipped(std::vector<std::string> sources) {
  ComponentTemplateContent content{.name = "Counter", .versions = {}};
  for (auto& source : sources) content.versions.push_back(ComponentTemplateVersion{.source = std::move(source)});
  return content;
}

// Without a template_project the template is one of this project. The version is not checked here,
// so rows can ask for 0 or for one past the end.
ComponentInstanceContent instance_of(std::string template_id, std::uint32_t version,
                                     std::optional<ProjectId> template_project = std::nullopt) {
  return ComponentInstanceContent{.template_ = ObjectId(std::move(template_id)),
                                  .template_project = std::move(template_project),
                                  .version = version,
                                  .props = json::Value(),
                                  .state = {}};
}

// Neither end names a project, so both are looked up in this state. Rows that need an end
// elsewhere set from_project or to_project on the result.
RelationContent relation(std::string from, std::string to) {
  return RelationContent{.from = ObjectId(std::move(from)), .to = ObjectId(std::move(to)),
                         .kind = RelationKind::related_to()};
}

// The project the fixture state serves. An operation or a record that names another id, such as
// prj_far, is treated as belonging elsewhere, which in many rows means the usual checks are
// skipped.
const ProjectId kHere("prj_here");

// Writes the record straight into the state without validating it, so the fixture and the tweaks
// can also build states that an operation would refuse. The version matters to EditText alone,
// which compares it with the base the edit was made from.
void add_object(WorkspaceState& state, std::string id, ObjectContent content, std::string label = "",
                std::uint32_t version = 1) {
  // Has to be read before the content is moved into the record below; afterwards content would be
  // left in a moved-from state. Taking the kind from the content also keeps the two from
  // disagreeing.
  ObjectKind kind = content.kind();
  state.objects.set(WorkspaceObject{.id = ObjectId(id),
                                    .project = kHere,
                                    .kind = std::move(kind),
                                    .label = std::move(label),
                                    .content = std::move(content),
                                    .fill = std::nullopt,
                                    .provenance = Provenance{},
                                    .version = version,
                                    .updated_at = Timestamp()});
}

// Like add_object, this checks nothing: the caller decides whether container and geometry fit
// together. No container means the top level. Object and placement are independent, so an object
// id that does not exist can be placed too, as the DeleteObject test does with obj_gone.
void add_placement(WorkspaceState& state, std::string id, std::string object,
                   std::optional<std::string> container, std::optional<Geometry> geometry,
                   bool locked = false) {
  state.placements.insert(Placement{
      .id = PlacementId(id),
      .project = kHere,
      .container = container ? std::optional<ObjectId>(ObjectId(*container)) : std::nullopt,
      .object = ObjectId(std::move(object)),
      .object_project = std::nullopt,
      .geometry = geometry,
      .transient = false,
      .group = std::nullopt,
      .locked = locked,
      .provenance = Provenance{}});
}

// One project with a little of everything:
//   top level: plc_root (canvas obj_root), plc_shelf (folder obj_shelf)
//   obj_root:  plc_board (canvas obj_board), plc_twice_a (canvas obj_twice),
//              plc_strokes (canvas obj_strokes, holding only the stroke plc_ink_s)
//   obj_shelf: plc_sub (folder obj_sub), plc_listed (canvas obj_listed)
//   obj_board: notes, a locked code card, a stroke, a relation's placement,
//              a mini app, a component instance, obj_twice again, plc_taken
//   unplaced:  obj_lonely (canvas), obj_ink_loose, obj_rel, obj_grp, obj_tpl,
//              obj_q, obj_ann
WorkspaceState scene() {
  // Every row starts from a fresh copy of this state, so a change here can alter the outcome of
  // rows in any test below.
  WorkspaceState state;
  // Must match the project in the records. Checks for operations that name a project compare it
  // with this one to decide whether they concern this state at all.
  state.project = kHere;
  add_object(state, "obj_root", CanvasContent{}, "Workspace");
  add_object(state, "obj_board", CanvasContent{});
  add_object(state, "obj_shelf", FolderContent{});
  add_object(state, "obj_sub", FolderContent{});
  add_object(state, "obj_listed", CanvasContent{});
  add_object(state, "obj_twice", CanvasContent{});
  // Without a placement on purpose: it can be deleted, has no appearance to end, and serves as the
  // canvas under which departed placements are kept.
  add_object(state, "obj_lonely", CanvasContent{});
  add_object(state, "obj_strokes", CanvasContent{});
  // Revision 3 rather than 1, so that an edit can be based on an earlier revision, 2, and be
  // refused as behind. Its markdown content has no block ids, unlike obj_doc on the next line.
  add_object(state, "obj_note", TextContent::markdown("hello"), "", 3);
  // At the default revision 1, with its one block addressed as b1. This is the card the edit rows
  // change successfully.
  add_object(state, "obj_doc", addressed("hello"));
  add_object(state, "obj_code", CodeContent{.text = "x = 1", .language = "python"});
  add_object(state, "obj_ink", ink());
  add_object(state, "obj_ink_s", ink());
  // A stroke without a placement, so it may still be placed once; obj_ink, which stands on the
  // board, may not.
  add_object(state, "obj_ink_loose", ink());
  // Both ends exist, which lets the update rows break one end at a time.
  add_object(state, "obj_rel", relation("obj_note", "obj_code"));
  // Has no members. It serves as an existing group that an operation may name, and as a group that
  // must not be placed.
  add_object(state, "obj_grp", GroupContent{});
  add_object(state, "obj_app", MiniAppContent{});
  // Two versions, so an instance can be tested below, at and past the range. The update rows also
  // use them to try rewriting and dropping a recorded version.
  add_object(state, "obj_tpl", shipped({"v1", "v2"}));
  // At version 1 of 2, which leaves room to move up to 2 and be accepted, while 5 is refused.
  add_object(state, "obj_inst", instance_of("obj_tpl", 1));
  add_object(state, "obj_q", QuestionContent{.prompt = "Which?"});
  // Annotates obj_note. It is the sole object that the delivery rows accept.
  add_object(state, "obj_ann", AnnotationContent{.target = ObjectId("obj_note")});

  // No container and no geometry, as the top level is a list. The two top-level placements are
  // also what the seat rows reorder.
  add_placement(state, "plc_root", "obj_root", std::nullopt, std::nullopt);
  add_placement(state, "plc_shelf", "obj_shelf", std::nullopt, std::nullopt);
  add_placement(state, "plc_board", "obj_board", "obj_root", at(0, 0));
  // The first of obj_twice's two appearances; plc_twice_b on the board is the other. Ending the
  // canvas is refused because of the pair, so neither may be dropped.
  add_placement(state, "plc_twice_a", "obj_twice", "obj_root", at(300, 0));
  add_placement(state, "plc_strokes", "obj_strokes", "obj_root", at(600, 0));
  // The one thing on obj_strokes. A canvas that holds nothing but strokes counts as empty for
  // deletion, and this placement is what shows it.
  add_placement(state, "plc_ink_s", "obj_ink_s", "obj_strokes", at(1, 1));
  // Items of a folder have no geometry, so the move rows can show that they have nowhere to move
  // to.
  add_placement(state, "plc_sub", "obj_sub", "obj_shelf", std::nullopt);
  add_placement(state, "plc_listed", "obj_listed", "obj_shelf", std::nullopt);
  add_placement(state, "plc_note", "obj_note", "obj_board", at(10, 10));
  add_placement(state, "plc_doc", "obj_doc", "obj_board", at(10, 100));
  // Locked, so that moving and removing are refused while pinning and unlocking are not. No other
  // rule stands in the way of moving a code card.
  add_placement(state, "plc_code", "obj_code", "obj_board", at(10, 200), /*locked=*/true);
  add_placement(state, "plc_ink", "obj_ink", "obj_board", at(10, 300));
  // Creating or placing a relation with a placement is refused, so the fixture writes this one
  // directly. It lets the rows show that such a placement cannot be moved but can be removed.
  add_placement(state, "plc_rel", "obj_rel", "obj_board", at(10, 400));
  add_placement(state, "plc_app", "obj_app", "obj_board", at(10, 500));
  add_placement(state, "plc_inst", "obj_inst", "obj_board", at(10, 600));
  add_placement(state, "plc_twice_b", "obj_twice", "obj_board", at(10, 700));
  // The id is chosen to match what CreateStroke derives from obj_taken. The placement shows
  // obj_note and not a stroke, so the stroke rows can tell that a taken placement id is refused
  // whatever it shows.
  add_placement(state, "plc_taken", "obj_note", "obj_board", at(10, 800), /*locked=*/true);

  // On the board and without a session. It is the binding that attach, detach and end find, and
  // its id is the one reported as taken.
  state.bindings.set(BindingId("bnd_board"),
                     AgentBinding{.id = BindingId("bnd_board"), .project = kHere, .canvas = ObjectId("obj_board")});
  // The one machine plugged in, so it can be unplugged once and cannot be plugged again.
  state.machines.push_back(ProjectMachine{.id = MachineId("mch_laptop"), .name = "Laptop", .folder = "/src"});
  return state;
}

// One row: an operation, its expected outcome and, where the shared scene is not enough, a change
// to the state first. The fields are filled by position, so their order is part of how the tables
// read.
struct Case {
  std::string name;
  // The rows mostly hand over one alternative of the operation type, which converts to it; helpers
  // that return Op do this wrapping themselves.
  WorkspaceOp op;
  // "ok", or the refusal's kind name, ": " and its sentence.
  std::string expected;
  // Empty by default, and run tests for that before calling it. Rows use it to add placements,
  // lock one, or mark the project as moved.
  std::function<void(WorkspaceState&)> tweak = {};
};

// Turns the result into text that holds the error's kind as well as its sentence, so a row fails
// if the right words come with the wrong kind of error.
std::string outcome(const WorkspaceState& state, const WorkspaceOp& op) {
  const Checked checked = state.validate(op);
  if (checked) return "ok";
  // The kind's name comes first. It tells apart refusals that share much of their wording, such as
  // UnknownObject and UnknownPlacement.
  return std::string(checked.error().name()) + ": " + checked.error().message();
}

// Each row is judged on a scene of its own, so rows neither depend on their order nor affect one
// another. Besides the outcome, it checks that validating left the state as it was, for refused
// and accepted operations alike.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    WorkspaceState state = scene();
    // The test for an empty function is needed, since calling an empty std::function throws
    // std::bad_function_call.
    if (c.tweak) c.tweak(state);
    // Copied after the tweak, so that the comparison below measures what validation did and not
    // what the row set up.
    const WorkspaceState before = state;
    EXPECT_EQ(outcome(state, c.op), c.expected) << c.name;
    // Validation decides and does not apply: even an operation answered with ok must leave the
    // state equal to the copy.
    EXPECT_TRUE(state == before) << c.name << ": validation changed the state";
  }
}

using Op = WorkspaceOp;

// The placement that goes along with a new object. It names no object of its own, because the
// object is the one being created. No container stands for the top level, as it does elsewhere in
// this fixture.
PlacementRequest request(std::string id, std::optional<std::string> container,
                         std::optional<Geometry> geometry) {
  return PlacementRequest{
      .id = PlacementId(std::move(id)),
      .container = container ? std::optional<ObjectId>(ObjectId(*container)) : std::nullopt,
      .geometry = geometry};
}

// Without a placement the object is created and stands nowhere, which is accepted. The label
// defaults to empty, the one value that groups and relations accept.
Op create(std::string id, ObjectContent content, std::string label = "",
          std::optional<PlacementRequest> placement = std::nullopt) {
  return Op::CreateObject{.id = ObjectId(std::move(id)),
                          .label = std::move(label),
                          .content = std::move(content),
                          .fill = std::nullopt,
                          .placement = std::move(placement)};
}

// A missing label and an empty one are different here. Leaving it out says nothing about the name,
// while an empty string is a label given: a stroke refuses even that, and a relation accepts it.
Op update(std::string id, ObjectContent content, std::optional<std::string> label = std::nullopt) {
  return Op::UpdateObject{.id = ObjectId(std::move(id)), .content = std::move(content), .label = std::move(label)};
}

// object_project decides how the object is treated. Left out, or set to this project, the object
// must exist here and follow the rules of its kind; set to another project, it is not looked up.
Op place(std::string id, std::string object, std::optional<std::string> container,
         std::optional<Geometry> geometry, std::optional<std::string> object_project = std::nullopt) {
  return Op::PlaceObject{
      .id = PlacementId(std::move(id)),
      .object = ObjectId(std::move(object)),
      .object_project = object_project ? std::optional<ProjectId>(ProjectId(*object_project)) : std::nullopt,
      .container = container ? std::optional<ObjectId>(ObjectId(*container)) : std::nullopt,
      .geometry = geometry};
}

// ---- Text edits ---------------------------------------------------------------

Op edit(std::string id, std::uint32_t base, std::vector<rt::TextEdit> edits, std::string group = "typing") {
  // base is the revision the edit was written against and has to equal the object's current one.
  // group names the gesture; it defaults to a valid value so that rows fail on it only when they
  // pass an empty string.
  return Op::EditText{.id = ObjectId(std::move(id)), .base_version = base, .label = std::nullopt,
                      .edits = std::move(edits), .group = std::move(group)};
}

// The checks run in a fixed order: the object exists, the revision matches, the object is a text,
// the gesture is named, and last the document accepts the edit. Rows that break two rules hold
// that order in place.
TEST(ValidateTest, EditText) {
  // The id b2 is new to obj_doc, whose one block is b1. The edit is valid in itself, so a row
  // using it is refused for some other reason.
  const rt::TextEdit put = rt::Put{.id = "b2", .block = rt::Block(paragraph("more"))};
  // obj_code shows the order: at revision 1 with base 7 the revision is reported, with base 1 the
  // kind, and an empty gesture changes nothing because the kind comes first. The same empty
  // gesture on obj_doc is reported. Nesting passes at 20 quotes and fails at 60. obj_note has no
  // stored block ids, yet removing legacy-0 is accepted: its block answers to a generated id.
  run({
      {"unknown object", edit("obj_nope", 1, {put}), "UnknownObject: no such object: obj_nope"},
      {"behind revision names present then expected", edit("obj_note", 2, {put}),
       "Document: document edit refused: obj_note is at revision 3, expected 2; keep your draft and "
       "read the current revision"},
      {"code card is kind-locked, not wrong kind", edit("obj_code", 1, {put}),
       "KindLocked: obj_code cannot change across a structural boundary; what a record is, it stays"},
      {"stale revision wins over the kind", edit("obj_code", 7, {put}),
       "Document: document edit refused: obj_code is at revision 1, expected 7; keep your draft and "
       "read the current revision"},
      {"no gesture", edit("obj_doc", 1, {put}, ""),
       "Document: document edit refused: an edit must name its gesture"},
      {"no gesture on a code card: the kind first", edit("obj_code", 1, {put}, ""),
       "KindLocked: obj_code cannot change across a structural boundary; what a record is, it stays"},
      {"the document refuses the edit", edit("obj_doc", 1, {rt::Remove{.id = "b9"}}),
       "Document: document edit refused: unknown block address"},
      {"addressed document", edit("obj_doc", 1, {put}), "ok"},
      {"sixty block quotes nest too deep to be read back",
       edit("obj_doc", 1, {rt::Put{.id = "b2", .block = quoted(60)}}),
       "Document: document edit refused: quotes, lists and tables nest at most 20 levels deep in a document"},
      {"twenty block quotes are as deep as markdown reads",
       edit("obj_doc", 1, {rt::Put{.id = "b2", .block = quoted(20)}}), "ok"},
      {"document without ids answers generated ones", edit("obj_note", 3, {rt::Remove{.id = "legacy-0"}}),
       "ok"},
  });
}

// ---- Creating objects -------------------------------------------------------------

TEST(ValidateTest, CreateObject) {
  // obj_elsewhere does not exist in the scene. With the next line naming another project for that
  // end it is not looked up, so the relation is accepted on the strength of obj_note alone.
  RelationContent far = relation("obj_elsewhere", "obj_note");
  far.from_project = ProjectId("prj_far");
  // The object's own id comes first, then the rules of its kind, then the placement. A relation
  // that is both placed and named is told about the placement. Versions run from 1 to 2 for
  // obj_tpl, so 0 and 3 are refused. A taken placement id is reported before a bad seat. A
  // container that does not exist passes here and is left to the batch check. For a canvas, a
  // rotation that is not a number counts as turned; for a card, which may turn, it is refused as
  // unwritable.
  run({
      {"id taken", create("obj_note", CodeContent{}), "AlreadyExists: obj_note already exists"},
      {"id taken beats a named relation", create("obj_note", relation("obj_note", "obj_code"), "x"),
       "AlreadyExists: obj_note already exists"},
      {"placed relation: the placement is reported before the name",
       create("obj_new", relation("obj_note", "obj_code"), "x", request("plc_new", "obj_board", at(0, 0))),
       "Relation: obj_new is a relation: a connection is not placed; it is drawn between its ends"},
      {"named relation", create("obj_new", relation("obj_note", "obj_code"), "x"),
       "Relation: obj_new is a relation: a connection has no name"},
      {"relation from a missing end", create("obj_new", relation("obj_nope", "obj_code")),
       "UnknownObject: no such object: obj_nope"},
      {"relation to a missing end", create("obj_new", relation("obj_note", "obj_gone")),
       "UnknownObject: no such object: obj_gone"},
      {"relation end in another project is not looked up", create("obj_new", far), "ok"},
      {"template without versions", create("obj_new", shipped({})),
       "Component: component invariant violated: template obj_new declares no versions; a template "
       "ships at least one"},
      {"instance of a missing template", create("obj_new", instance_of("obj_nope", 1)),
       "Component: component invariant violated: instance obj_new names template obj_nope, which "
       "does not exist"},
      {"instance of a missing template in another project",
       create("obj_new", instance_of("obj_nope", 1, ProjectId("prj_far"))),
       "Component: component invariant violated: instance obj_new names template obj_nope, which "
       "does not exist"},
      {"instance of a text", create("obj_new", instance_of("obj_note", 1)),
       "Component: component invariant violated: instance obj_new names obj_note as its template, "
       "which is a text"},
      {"instance of version 0", create("obj_new", instance_of("obj_tpl", 0)),
       "Component: component invariant violated: instance obj_new names version 0 of obj_tpl, which has 2"},
      {"instance past the last version", create("obj_new", instance_of("obj_tpl", 3)),
       "Component: component invariant violated: instance obj_new names version 3 of obj_tpl, which has 2"},
      {"instance of the last version", create("obj_new", instance_of("obj_tpl", 2)), "ok"},
      {"annotation of a missing target", create("obj_new", AnnotationContent{.target = ObjectId("obj_nope")}),
       "UnknownObject: no such object: obj_nope"},
      {"placed group, whatever its label",
       create("obj_new", GroupContent{}, "", request("plc_new", "obj_board", at(0, 0))),
       "Group: obj_new is a group: a group is not placed; it is what its members point at"},
      {"named group", create("obj_new", GroupContent{}, "Team"), "Group: obj_new is a group: a group has no name"},
      {"unnamed unplaced group", create("obj_new", GroupContent{}), "ok"},
      {"stroke the codec refuses", create("obj_new", ink("not base64!")),
       "BadStroke: obj_new carries points the codec refuses: the points blob is not base64"},
      {"stroke without points", create("obj_new", ink("")),
       "BadStroke: obj_new carries points the codec refuses: the points blob ends mid-point"},
      {"unplaced card", create("obj_new", CodeContent{}), "ok"},
      {"placement id taken", create("obj_new", CodeContent{}, "", request("plc_note", "obj_board", at(0, 0))),
       "AlreadyExists: plc_note already exists"},
      {"placement id taken beats a bad seat",
       create("obj_new", CodeContent{}, "", request("plc_note", std::nullopt, at(0, 0))),
       "AlreadyExists: plc_note already exists"},
      {"on a canvas without a position",
       create("obj_new", CodeContent{}, "", request("plc_new", "obj_board", std::nullopt)),
       "UnresolvedGeometry: plc_new has no geometry; arrival must be composed before the batch is applied"},
      {"card in a folder", create("obj_new", CodeContent{}, "", request("plc_new", "obj_shelf", std::nullopt)),
       "Containment: containment invariant violated: plc_new would stand in folder obj_shelf, which "
       "holds canvases and folders and nothing else"},
      {"canvas in a folder", create("obj_new", CanvasContent{}, "", request("plc_new", "obj_shelf", std::nullopt)),
       "ok"},
      {"position in a folder", create("obj_new", CanvasContent{}, "", request("plc_new", "obj_shelf", at(0, 0))),
       "Containment: containment invariant violated: plc_new carries geometry in folder obj_shelf, "
       "which is a list and not a surface"},
      {"position at the top level", create("obj_new", FolderContent{}, "", request("plc_new", std::nullopt, at(0, 0))),
       "Containment: containment invariant violated: plc_new carries geometry at the project's top "
       "level, which is a list and not a surface"},
      {"card at the top level", create("obj_new", CodeContent{}, "", request("plc_new", std::nullopt, std::nullopt)),
       "Containment: containment invariant violated: plc_new would stand at the project's top level, "
       "which holds canvases and folders and nothing else"},
      {"folder at the top level", create("obj_new", FolderContent{}, "", request("plc_new", std::nullopt, std::nullopt)),
       "ok"},
      {"container that is no object is left to the batch check",
       create("obj_new", CodeContent{}, "", request("plc_new", "obj_nope", std::nullopt)), "ok"},
      {"turned mini app", create("obj_new", MiniAppContent{}, "", request("plc_new", "obj_board", at(0, 0, 30))),
       "Upright: plc_new is a miniapp and does not turn: what it shows inside is a surface of its "
       "own, with hit-testing of its own"},
      {"turned stroke", create("obj_new", ink(), "", request("plc_new", "obj_board", at(0, 0, -5))),
       "Upright: plc_new is a ink and does not turn: a mark is its points, and there is no box to turn"},
      {"canvas turned by not-a-number",
       create("obj_new", CanvasContent{}, "", request("plc_new", "obj_board", at(0, 0, std::nan("")))),
       "Upright: plc_new is a canvas and does not turn: what it shows inside is a surface of its "
       "own, with hit-testing of its own"},
      {"turned card", create("obj_new", CodeContent{}, "", request("plc_new", "obj_board", at(0, 0, 45))), "ok"},
      {"a document nested too deep", create("obj_new", quoted_text(21)),
       "Document: document edit refused: quotes, lists and tables nest at most 20 levels deep in a document"},
      {"a document as deep as markdown reads", create("obj_new", quoted_text(20)), "ok"},
      {"card turned by not-a-number",
       create("obj_new", CodeContent{}, "", request("plc_new", "obj_board", at(0, 0, std::nan("")))),
       "Containment: containment invariant violated: plc_new carries a geometry that cannot be written and read "
       "back: a number that is not finite, or a value nested deeper than 64 levels"},
      {"card at an infinite position",
       create("obj_new", CodeContent{}, "", request("plc_new", "obj_board", at(INFINITY, 0))),
       "Containment: containment invariant violated: plc_new carries a geometry that cannot be written and read "
       "back: a number that is not finite, or a value nested deeper than 64 levels"},
      {"stroke of infinite width", create("obj_new", [] {
         // Starts from a valid stroke so that the width is the only thing wrong; its points would
         // pass the codec.
         InkContent wide = ink();
         // Infinity is refused because the value could not be written and read back. The refusal
         // names the object and the field, where a bad geometry names the placement.
         wide.width = INFINITY;
         return wide;
       }()),
       "Containment: containment invariant violated: obj_new carries a stroke width that cannot be written and "
       "read back: a number that is not finite, or a value nested deeper than 64 levels"},
      {"canvas whose layout cell is not a number",
       create("obj_new", CanvasContent{.layout = CanvasLayout{.cell = std::nan("")}}),
       "Containment: containment invariant violated: obj_new carries a canvas layout that cannot be written and "
       "read back: a number that is not finite, or a value nested deeper than 64 levels"},
      {"mini app whose state holds not-a-number",
       create("obj_new", MiniAppContent{.state = json::Value(json::Array{json::Value(std::nan(""))})}),
       "Containment: containment invariant violated: obj_new carries a state value that cannot be written and "
       "read back: a number that is not finite, or a value nested deeper than 64 levels"},
  });
}

// ---- Updating and deleting objects --------------------------------------------

TEST(ValidateTest, UpdateObject) {
  // Changes the colour, width and tool but keeps the points and the pressure flag. These three are
  // style, so the update is accepted.
  InkContent recoloured = ink();
  recoloured.color = "red";
  recoloured.width = 9;
  recoloured.tool = InkTool::highlighter;
  // The new points are well formed, so the codec has no objection. The refusal is there because
  // they differ from the recorded ones.
  InkContent redrawn = ink();
  redrawn.points = ink_codec::encode(std::vector<ink_codec::InkPoint>{{9, 9, 0.1}}).value();
  // The points stay the same and just the pressure flag changes. The answer is still that the
  // points are not editable, so the flag counts as part of what was drawn.
  InkContent real_pressure = ink();
  real_pressure.pressure_real = true;
  // obj_gone does not exist here. With the project set on the next line this is accepted, while
  // the same end without a project is refused as missing.
  RelationContent far_end = relation("obj_note", "obj_gone");
  far_end.to_project = ProjectId("prj_far");
  // Keeps the number of versions and changes the first source. The refusal shows that recorded
  // versions are compared by content and not just counted.
  ComponentTemplateContent rewritten = shipped({"v1 changed", "v2"});
  // Shared by three rows: new words, code, and markdown source in place of the addressed document.
  // They give the same answer, so for an addressed document this check comes before the one on
  // changing kind.
  const std::string addressed_sentence =
      "Document: document edit refused: an addressed document requires edit_text with its read "
      "revision; update_object may change its label or paper only";
  // Again the order is fixed by rows that break two rules. A stroke turned into text is told about
  // its points, not its kind. A text turned into a stroke has its points decoded first and is
  // refused for its kind when they are good. A relation's name is reported before its missing end.
  // An unaddressed text may become code, but canvas, folder, group, stroke and relation do not
  // change into something else. An addressed document passes if it is unchanged and only the label
  // differs.
  run({
      {"unknown object", update("obj_nope", CodeContent{}), "UnknownObject: no such object: obj_nope"},
      {"addressed document replaced", update("obj_doc", addressed("changed")), addressed_sentence},
      {"addressed document turned into code", update("obj_doc", CodeContent{}), addressed_sentence},
      {"addressed document as markdown source", update("obj_doc", TextContent{.text = "hello"}),
       addressed_sentence},
      {"addressed document kept, label changed", update("obj_doc", addressed("hello"), "Title"), "ok"},
      {"text without block ids becomes code", update("obj_note", CodeContent{.text = "x"}), "ok"},
      {"stroke restyled", update("obj_ink", recoloured), "ok"},
      {"stroke redrawn", update("obj_ink", redrawn), "Immutable: obj_ink is ink: a mark's points are not editable"},
      {"stroke pressure changed", update("obj_ink", real_pressure),
       "Immutable: obj_ink is ink: a mark's points are not editable"},
      {"stroke named, even with an empty label", update("obj_ink", recoloured, ""),
       "Immutable: obj_ink is ink: a mark on a surface has no name"},
      {"stroke turned into text: its points first", update("obj_ink", TextContent{.text = "x"}),
       "Immutable: obj_ink is ink: a mark's points are not editable"},
      {"text turned into a stroke the codec refuses", update("obj_note", ink("!!")),
       "BadStroke: obj_note carries points the codec refuses: the points blob is not base64"},
      {"text turned into a stroke", update("obj_note", ink()),
       "KindLocked: obj_note cannot change across a structural boundary; what a record is, it stays"},
      {"relation named", update("obj_rel", relation("obj_note", "obj_code"), "x"),
       "Relation: obj_rel is a relation: a connection has no name"},
      {"relation named, with a missing end: the name first", update("obj_rel", relation("obj_nope", "obj_code"), "x"),
       "Relation: obj_rel is a relation: a connection has no name"},
      {"relation with an empty label", update("obj_rel", relation("obj_code", "obj_note"), ""), "ok"},
      {"relation to a missing end", update("obj_rel", relation("obj_note", "obj_gone")),
       "UnknownObject: no such object: obj_gone"},
      {"relation to an end in another project", update("obj_rel", far_end), "ok"},
      {"relation turned into text", update("obj_rel", TextContent{.text = "x"}),
       "KindLocked: obj_rel cannot change across a structural boundary; what a record is, it stays"},
      {"canvas turned into a folder", update("obj_board", FolderContent{}),
       "KindLocked: obj_board cannot change across a structural boundary; what a record is, it stays"},
      {"card turned into a group", update("obj_code", GroupContent{}),
       "KindLocked: obj_code cannot change across a structural boundary; what a record is, it stays"},
      {"canvas keeps its family", update("obj_board", CanvasContent{.emoji = "🌲"}), "ok"},
      {"template gains a version", update("obj_tpl", shipped({"v1", "v2", "v3"})), "ok"},
      {"template rewrites a version", update("obj_tpl", rewritten),
       "Component: component invariant violated: template obj_tpl rewrites a recorded version; "
       "versions are append-only"},
      {"template drops a version", update("obj_tpl", shipped({"v1"})),
       "Component: component invariant violated: template obj_tpl rewrites a recorded version; "
       "versions are append-only"},
      {"instance moves to a version that does not exist", update("obj_inst", instance_of("obj_tpl", 5)),
       "Component: component invariant violated: instance obj_inst names version 5 of obj_tpl, which has 2"},
      {"instance moves to the next version", update("obj_inst", instance_of("obj_tpl", 2)), "ok"},
      {"text given a document nested too deep", update("obj_note", quoted_text(21)),
       "Document: document edit refused: quotes, lists and tables nest at most 20 levels deep in a document"},
      {"relation bent by infinity", update("obj_rel", [] {
         // Both ends exist and there is no label, so the bend set on the next line is the sole
         // reason for the refusal.
         RelationContent bent = relation("obj_note", "obj_code");
         // Negative infinity this time: the rule is that a number must be finite, whatever its
         // sign.
         bent.elbow_mid = -INFINITY;
         return bent;
       }()),
       "Containment: containment invariant violated: obj_rel carries a connection bend that cannot be written "
       "and read back: a number that is not finite, or a value nested deeper than 64 levels"},
  });
}

// Deleting is refused for a container that still holds something, with the same sentence for
// canvases and folders. For other objects, being placed is no obstacle.
TEST(ValidateTest, DeleteObject) {
  // obj_strokes holds one stroke and may go, so strokes do not count as contents. A placement
  // whose object is missing does count: the row with plc_ghost puts one on obj_lonely, and the
  // canvas is refused although, without it, the last row accepts the deletion.
  run({
      {"unknown object", Op::DeleteObject{ObjectId("obj_nope")}, "UnknownObject: no such object: obj_nope"},
      {"placed card", Op::DeleteObject{ObjectId("obj_note")}, "ok"},
      {"canvas holding cards", Op::DeleteObject{ObjectId("obj_board")},
       "CanvasNotEmpty: obj_board still contains placements; a canvas deletes only when it is empty"},
      {"folder holding a folder", Op::DeleteObject{ObjectId("obj_shelf")},
       "CanvasNotEmpty: obj_shelf still contains placements; a canvas deletes only when it is empty"},
      {"canvas holding only strokes", Op::DeleteObject{ObjectId("obj_strokes")}, "ok"},
      {"canvas holding an appearance of a missing object", Op::DeleteObject{ObjectId("obj_lonely")},
       "CanvasNotEmpty: obj_lonely still contains placements; a canvas deletes only when it is empty",
       [](WorkspaceState& s) { add_placement(s, "plc_ghost", "obj_gone", "obj_lonely", at(0, 0)); }},
      {"empty canvas", Op::DeleteObject{ObjectId("obj_lonely")}, "ok"},
  });
}

// ---- Placements -----------------------------------------------------------------

TEST(ValidateTest, PlaceObject) {
  // A taken placement id is reported before anything about the object. For another project's
  // object the kind rules are skipped, even when the id happens to be that of a relation here, but
  // a canvas still asks for a position. Naming prj_here outright is the same as naming no project.
  // A card may appear twice, while a stroke may not: obj_ink stands already and obj_ink_loose does
  // not.
  run({
      {"id taken", place("plc_note", "obj_code", "obj_board", at(0, 0)), "AlreadyExists: plc_note already exists"},
      {"id taken beats placing a relation", place("plc_note", "obj_rel", "obj_board", at(0, 0)),
       "AlreadyExists: plc_note already exists"},
      {"another project's object at the top level", place("plc_new", "obj_elsewhere", std::nullopt, std::nullopt, "prj_far"),
       "ok"},
      {"another project's object on a canvas", place("plc_new", "obj_elsewhere", "obj_board", at(0, 0), "prj_far"), "ok"},
      {"another project's object on a canvas without a position",
       place("plc_new", "obj_elsewhere", "obj_board", std::nullopt, "prj_far"),
       "UnresolvedGeometry: plc_new has no geometry; arrival must be composed before the batch is applied"},
      {"another project's object skips the relation rule", place("plc_new", "obj_rel", std::nullopt, std::nullopt, "prj_far"),
       "ok"},
      {"own project named explicitly follows the usual rules", place("plc_new", "obj_rel", "obj_board", at(0, 0), "prj_here"),
       "Relation: obj_rel is a relation: a connection is not placed; it is drawn between its ends"},
      {"relation", place("plc_new", "obj_rel", "obj_board", at(0, 0)),
       "Relation: obj_rel is a relation: a connection is not placed; it is drawn between its ends"},
      {"group", place("plc_new", "obj_grp", "obj_board", at(0, 0)),
       "Group: obj_grp is a group: a group is not placed; it is what its members point at"},
      {"stroke already placed", place("plc_new", "obj_ink", "obj_board", at(0, 0)),
       "Immutable: obj_ink is ink: a mark is in one place, and this one is already placed"},
      {"stroke not yet placed", place("plc_new", "obj_ink_loose", "obj_board", at(0, 0)), "ok"},
      {"stroke waiting with a departed canvas", place("plc_new", "obj_ink_loose", "obj_board", at(0, 0)),
       "Immutable: obj_ink_loose is ink: a mark is in one place, and this one is already placed",
       [](WorkspaceState& s) {
         // Keeps a placement of obj_ink_loose with a departed canvas, not among the live
         // placements. The row before accepts the same operation without it. A stroke that waits
         // to come back with its canvas therefore counts as placed; otherwise it could end up in
         // two places.
         s.departed.set(ObjectId("obj_lonely"),
                        persistent::Vector<Placement>{Placement{.id = PlacementId("plc_waiting"), .project = kHere,
                                                                .container = ObjectId("obj_lonely"),
                                                                .object = ObjectId("obj_ink_loose"), .geometry = at(1, 1)}});
       }},
      {"missing object", place("plc_new", "obj_nope", "obj_board", at(0, 0)), "UnknownObject: no such object: obj_nope"},
      {"card on a canvas without a position", place("plc_new", "obj_note", "obj_board", std::nullopt),
       "UnresolvedGeometry: plc_new has no geometry; arrival must be composed before the batch is applied"},
      {"card at the top level", place("plc_new", "obj_note", std::nullopt, std::nullopt),
       "Containment: containment invariant violated: plc_new would stand at the project's top level, "
       "which holds canvases and folders and nothing else"},
      {"canvas in a folder", place("plc_new", "obj_board", "obj_shelf", std::nullopt), "ok"},
      {"turned canvas", place("plc_new", "obj_board", "obj_root", at(0, 0, 90)),
       "Upright: plc_new is a canvas and does not turn: what it shows inside is a surface of its "
       "own, with hit-testing of its own"},
      {"second appearance of a card", place("plc_new", "obj_note", "obj_root", at(0, 0, 12)), "ok"},
  });
}

// Moving, removing and pinning follow different rules, so the rows try the same placements with
// more than one of them. Pinning is accepted for each placement that exists, whether stroke,
// locked or plain.
TEST(ValidateTest, MoveRemoveAndPinPlacement) {
  // The whole geometry is passed, so a move can change the rotation as well. That is why turning a
  // canvas is tested here and not as an operation of its own.
  const auto move = [](std::string id, Geometry geometry) {
    return Op(Op::MovePlacement{.id = PlacementId(std::move(id)), .geometry = geometry});
  };
  // Removes one appearance and not the object. Removing plc_shelf is accepted here although it is
  // the last one of obj_shelf; that rule is checked for the batch as a whole.
  const auto remove = [](std::string id) { return Op(Op::RemovePlacement{PlacementId(std::move(id))}); };
  const auto pin = [](std::string id) { return Op(Op::PinPlacement{PlacementId(std::move(id))}); };
  // plc_shelf stands in a list, where a move is refused anyway. Locking it breaks two rules at
  // once and shows that the lock is reported first.
  const auto lock_shelf = [](WorkspaceState& s) {
    s.placements.update(PlacementId("plc_shelf"), [](Placement& p) { p.locked = true; });
  };
  // A stroke neither moves nor is removed, and asking to turn it gives the sentence about moving.
  // A relation's placement can be removed but not moved. In a list there is nowhere to move to,
  // whatever the geometry. On a surface a canvas may move with rotation 0 and is refused at 1,
  // while a card may turn by 15. A position that is not a number is refused as unwritable.
  run({
      {"move unknown", move("plc_nope", at(0, 0)), "UnknownPlacement: no such placement: plc_nope"},
      {"move to a position that is not a number", move("plc_note", at(std::nan(""), 0)),
       "Containment: containment invariant violated: plc_note carries a geometry that cannot be written and read "
       "back: a number that is not finite, or a value nested deeper than 64 levels"},
      {"remove unknown", remove("plc_nope"), "UnknownPlacement: no such placement: plc_nope"},
      {"pin unknown", pin("plc_nope"), "UnknownPlacement: no such placement: plc_nope"},
      {"move a stroke", move("plc_ink", at(5, 5)), "Immutable: plc_ink is ink: a mark does not move"},
      {"turn a stroke: it does not move at all", move("plc_ink", at(5, 5, 30)),
       "Immutable: plc_ink is ink: a mark does not move"},
      {"remove a stroke", remove("plc_ink"), "Immutable: plc_ink is ink: erasing is how a mark leaves"},
      {"pin a stroke", pin("plc_ink"), "ok"},
      {"move a relation's placement", move("plc_rel", at(0, 0)),
       "Relation: plc_rel is a relation: a connection has no placement to move"},
      {"remove a relation's placement", remove("plc_rel"), "ok"},
      {"move a locked placement", move("plc_code", at(0, 0)),
       "Locked: plc_code is locked: a locked appearance stays where it stands; unlock it first"},
      {"remove a locked placement", remove("plc_code"),
       "Locked: plc_code is locked: a locked appearance is not removed; unlock it first"},
      {"pin a locked placement", pin("plc_code"), "ok"},
      {"remove", remove("plc_note"), "ok"},
      {"pin", pin("plc_note"), "ok"},
      {"remove at the top level", remove("plc_shelf"), "ok"},
      {"move at the top level", move("plc_shelf", at(0, 0)),
       "Containment: containment invariant violated: plc_shelf stands in the project's top level, "
       "which is a list and has nowhere to move to"},
      {"move locked at the top level: the lock first", move("plc_shelf", at(0, 0)),
       "Locked: plc_shelf is locked: a locked appearance stays where it stands; unlock it first", lock_shelf},
      {"move in a folder", move("plc_listed", at(0, 0)),
       "Containment: containment invariant violated: plc_listed stands in folder obj_shelf, which is "
       "a list and has nowhere to move to"},
      {"move a card", move("plc_note", at(50, 50)), "ok"},
      {"turn a card", move("plc_note", at(50, 50, 15)), "ok"},
      {"move a canvas unturned", move("plc_board", at(50, 50, 0)), "ok"},
      {"turn a canvas", move("plc_board", at(50, 50, 1)),
       "Upright: plc_board is a canvas and does not turn: what it shows inside is a surface of its "
       "own, with hit-testing of its own"},
      {"turn a mini app", move("plc_app", at(50, 50, 180)),
       "Upright: plc_app is a miniapp and does not turn: what it shows inside is a surface of its "
       "own, with hit-testing of its own"},
  });
}

// Ending takes a canvas or folder by object id, not by placement id, so it is defined just when
// there is exactly one appearance. None and more than one are refused with different kinds of
// error.
TEST(ValidateTest, EndCanvasAppearanceAndLock) {
  const auto end = [](std::string id) { return Op(Op::EndCanvasAppearance{ObjectId(std::move(id))}); };
  // The count takes in every appearance, wherever it stands. obj_twice has two, on obj_root and on
  // the board. obj_sub has one in the scene, in obj_shelf, and is accepted; with the two the row
  // adds it has three. Locking needs no more than an existing placement: a stroke can be locked,
  // and unlocking is not stopped by the lock itself.
  run({
      {"unknown object", end("obj_nope"), "UnknownObject: no such object: obj_nope"},
      {"not a canvas", end("obj_note"), "WrongKind: obj_note is a text, expected canvas"},
      {"no appearance", end("obj_lonely"),
       "NoAppearance: obj_lonely has no appearance to end; the subtree-ending operation needs a placed canvas"},
      {"canvas shown twice repeats its kind word", end("obj_twice"),
       "Containment: containment invariant violated: canvas obj_twice appears in 2 canvases; remove "
       "the placement you mean rather than ending the canvas"},
      {"folder shown three times", end("obj_sub"),
       "Containment: containment invariant violated: folder obj_sub appears in 3 canvases; remove "
       "the placement you mean rather than ending the folder",
       [](WorkspaceState& s) {
         // One more at the top level and one more in obj_listed. Together with plc_sub in the
         // shelf that makes the 3 in the sentence, so lists and the top level are counted along
         // with canvases.
         add_placement(s, "plc_sub_2", "obj_sub", std::nullopt, std::nullopt);
         add_placement(s, "plc_sub_3", "obj_sub", "obj_listed", std::nullopt);
       }},
      {"canvas shown once", end("obj_board"), "ok"},
      {"folder shown once", end("obj_sub"), "ok"},
      {"lock unknown", Op::LockPlacement{.id = PlacementId("plc_nope"), .locked = true},
       "UnknownPlacement: no such placement: plc_nope"},
      {"lock a stroke", Op::LockPlacement{.id = PlacementId("plc_ink"), .locked = true}, "ok"},
      {"unlock", Op::LockPlacement{.id = PlacementId("plc_code"), .locked = false}, "ok"},
  });
}

// ---- Groups and seats -------------------------------------------------------------

TEST(ValidateTest, GroupsAndSeats) {
  // Takes the members as plain strings and keeps their order, which matters because the first bad
  // member in the list is the one reported.
  const auto group = [](std::string id, std::vector<std::string> members) {
    Op::GroupPlacements op{.group = ObjectId(std::move(id)), .members = {}};
    // The vector was passed by value, so its strings can be moved out of it; each builds a
    // placement id in place.
    for (auto& m : members) op.members.emplace_back(std::move(m));
    return Op(std::move(op));
  };
  // before names the placement to stand in front of. Without it the seat goes to the end of its
  // list, which is accepted for a known placement.
  const auto seat = [](std::string placement, std::optional<std::string> before) {
    return Op(Op::MoveSeat{.placement = PlacementId(std::move(placement)),
                           .before = before ? std::optional<PlacementId>(PlacementId(*before)) : std::nullopt});
  };
  // For groups the id is checked first, then the number of members, then each member in order:
  // plc_note, plc_note, plc_nope is refused for the repeat, and plc_nope, plc_note, plc_note for
  // the unknown one. An existing group may be named again. A seat moves within one container:
  // plc_note on the board cannot go before plc_board on obj_root, nor a top-level item before one
  // in a folder, even though both are lists.
  run({
      {"group id names a card", group("obj_note", {"plc_note", "plc_doc"}), "AlreadyExists: obj_note already exists"},
      {"group id names a card, one member: the id first", group("obj_note", {"plc_doc"}),
       "AlreadyExists: obj_note already exists"},
      {"one member", group("obj_g", {"plc_note"}),
       "Group: obj_g is a group: a group unites two or more appearances, and this names 1"},
      {"no member", group("obj_g", {}), "Group: obj_g is a group: a group unites two or more appearances, and this names 0"},
      {"unknown member", group("obj_g", {"plc_note", "plc_nope"}), "UnknownPlacement: no such placement: plc_nope"},
      {"member twice", group("obj_g", {"plc_note", "plc_doc", "plc_note"}), "Group: obj_g is a group: plc_note is named twice"},
      {"member twice before an unknown one", group("obj_g", {"plc_note", "plc_note", "plc_nope"}),
       "Group: obj_g is a group: plc_note is named twice"},
      {"unknown member before a repeat", group("obj_g", {"plc_nope", "plc_note", "plc_note"}),
       "UnknownPlacement: no such placement: plc_nope"},
      {"new group", group("obj_g", {"plc_note", "plc_doc"}), "ok"},
      {"existing group", group("obj_grp", {"plc_note", "plc_doc"}), "ok"},
      {"ungroup unknown", Op::Ungroup{ObjectId("obj_nope")}, "UnknownObject: no such object: obj_nope"},
      {"ungroup a canvas", Op::Ungroup{ObjectId("obj_board")}, "WrongKind: obj_board is a canvas, expected group"},
      {"ungroup", Op::Ungroup{ObjectId("obj_grp")}, "ok"},
      {"seat of an unknown placement", seat("plc_nope", "plc_note"), "UnknownPlacement: no such placement: plc_nope"},
      {"to the end", seat("plc_note", std::nullopt), "ok"},
      {"before an unknown placement", seat("plc_note", "plc_nope"), "UnknownPlacement: no such placement: plc_nope"},
      {"before itself", seat("plc_note", "plc_note"),
       "Containment: containment invariant violated: plc_note cannot stand before itself"},
      {"before a seat of another list", seat("plc_note", "plc_board"),
       "Containment: containment invariant violated: plc_note stands in canvas obj_board and plc_board "
       "in canvas obj_root; a seat moves within its own list and never between two"},
      {"top level before a folder's item", seat("plc_shelf", "plc_sub"),
       "Containment: containment invariant violated: plc_shelf stands in the project's top level and "
       "plc_sub in folder obj_shelf; a seat moves within its own list and never between two"},
      {"within the top level", seat("plc_shelf", "plc_root"), "ok"},
      {"within a canvas", seat("plc_doc", "plc_note"), "ok"},
  });
}

// ---- Project, machines, relations, questions, components -----------------------

TEST(ValidateTest, ProjectAndMachines) {
  // All three texts are taken as given, blanks included, so the rows can show that a name or
  // folder of mere spaces counts as missing.
  const auto plug = [](std::string machine, std::string name, std::string folder) {
    return Op(Op::PlugMachine{.machine = MachineId(std::move(machine)), .name = std::move(name),
                              .folder = std::move(folder)});
  };
  // Blank means more than ASCII spaces: an ideographic space and a no-break space count as well,
  // while a repository with spaces around its name passes. A missing folder is reported before the
  // machine being plugged in already. Moving out is refused once moved_to is set, with the place
  // in the sentence, but solely for this project; prj_far passes. prj_a and prj_b are unknown here
  // and may still be reordered. The project's name is not held to the blank rule.
  run({
      {"project before itself", Op::MoveProject{.project = ProjectId("prj_a"), .before = ProjectId("prj_a")},
       "Containment: containment invariant violated: prj_a cannot stand before itself"},
      {"project before another", Op::MoveProject{.project = ProjectId("prj_a"), .before = ProjectId("prj_b")}, "ok"},
      {"project last", Op::MoveProject{.project = ProjectId("prj_a"), .before = std::nullopt}, "ok"},
      {"suggestion of blank repository", Op::DismissSuggestion{" \t\n"},
       "Containment: containment invariant violated: a dismissed suggestion names a repository, and this names none"},
      {"suggestion of ideographic space", Op::DismissSuggestion{"\u3000\u00a0"},
       "Containment: containment invariant violated: a dismissed suggestion names a repository, and this names none"},
      {"suggestion of an empty repository", Op::DismissSuggestion{""},
       "Containment: containment invariant violated: a dismissed suggestion names a repository, and this names none"},
      {"suggestion", Op::DismissSuggestion{" acme/tools "}, "ok"},
      {"the host's own machine", plug("mch_host", "", ""),
       "Containment: containment invariant violated: mch_host is the machine the host runs on, which "
       "every project has and no log records"},
      {"neither name nor folder", plug("mch_new", " ", ""),
       "Containment: containment invariant violated: mch_new plugs in with a name and a folder, and this names neither"},
      {"no folder", plug("mch_new", "Desk", "  "),
       "Containment: containment invariant violated: mch_new plugs in with a name and a folder, and this names no folder"},
      {"no name", plug("mch_new", "", "/src"),
       "Containment: containment invariant violated: mch_new plugs in with a name and a folder, and this names no name"},
      {"already plugged, without a folder: the folder first", plug("mch_laptop", "Laptop", ""),
       "Containment: containment invariant violated: mch_laptop plugs in with a name and a folder, and this names no folder"},
      {"already plugged", plug("mch_laptop", "Laptop", "/src"),
       "Containment: containment invariant violated: mch_laptop is already one of this project's machines"},
      {"plug", plug("mch_new", "Desk", "/work"), "ok"},
      {"unplug unknown", Op::UnplugMachine{MachineId("mch_new")},
       "Containment: containment invariant violated: mch_new is not one of this project's machines"},
      {"unplug", Op::UnplugMachine{MachineId("mch_laptop")}, "ok"},
      {"move out when already gone", Op::MoveProjectOutOfHost{.project = kHere, .into = Place(place::Cloud{})},
       "Containment: containment invariant violated: prj_here has already left this host; it is in the cloud",
       [](WorkspaceState& s) { s.moved_to = Place(place::Cloud{}); }},
      {"move out when gone to a machine",
       Op::MoveProjectOutOfHost{.project = kHere, .into = Place(place::Cloud{})},
       "Containment: containment invariant violated: prj_here has already left this host; it is on Desk",
       [](WorkspaceState& s) { s.moved_to = Place(place::Machine{.machine = MachineId("mch_d"), .name = "Desk"}); }},
      {"move out of another project", Op::MoveProjectOutOfHost{.project = ProjectId("prj_far"), .into = Place(place::Cloud{})},
       "ok", [](WorkspaceState& s) { s.moved_to = Place(place::Cloud{}); }},
      {"move out", Op::MoveProjectOutOfHost{.project = kHere, .into = Place(place::Cloud{})}, "ok"},
      {"move in", Op::MoveProjectIntoHost{.project = kHere, .from = ProjectOrigin{.log = LogId("log_x"), .place = Place(place::Cloud{})}},
       "ok", [](WorkspaceState& s) { s.moved_to = Place(place::Cloud{}); }},
      {"project context", Op::SetProjectContext{}, "ok"},
      {"project mark", Op::SetProjectMark{}, "ok"},
      {"project name", Op::SetProjectName{"  "}, "ok"},
      {"emoji on a folder", Op::SetCanvasEmoji{.canvas = ObjectId("obj_shelf"), .emoji = "📁"},
       "Containment: containment invariant violated: obj_shelf is not a canvas, so it cannot carry an emoji"},
      {"emoji on nothing", Op::SetCanvasEmoji{.canvas = ObjectId("obj_nope"), .emoji = std::nullopt},
       "Containment: containment invariant violated: obj_nope is not a canvas, so it cannot carry an emoji"},
      {"emoji", Op::SetCanvasEmoji{.canvas = ObjectId("obj_board"), .emoji = "🌲"}, "ok"},
  });
}

TEST(ValidateTest, RelationsQuestionsAnnotationsAndApps) {
  // The flag puts both ends in another project at once, which is how one row shows that
  // CreateRelation treats such ends differently from CreateObject.
  const auto link = [](std::string id, std::string from, std::string to, bool far = false) {
    Op::CreateRelation op{.id = ObjectId(std::move(id)), .from = ObjectId(std::move(from)),
                          .to = ObjectId(std::move(to)), .kind = RelationKind::related_to()};
    // Assigns from right to left, so both ends receive the same project.
    if (far) op.from_project = op.to_project = ProjectId("prj_far");
    return Op(std::move(op));
  };
  // One answer shared by the three answer rows, which differ just in the object they address.
  const QuestionAnswer answer{.option = "yes"};
  // The relation's own id is checked first, then the from end, then the to end. Ends are looked up
  // in this state even when they name another project, so obj_far is refused here, while a
  // relation made through CreateObject passes with such an end. Deleting an unknown relation has
  // an error kind of its own. A component instance is no mini app, so its state is not set through
  // SetMiniAppState.
  run({
      {"relation id taken", link("obj_note", "obj_nope", "obj_code"), "AlreadyExists: obj_note already exists"},
      {"relation from nothing", link("obj_new", "obj_nope", "obj_gone"), "UnknownObject: no such object: obj_nope"},
      {"relation to nothing", link("obj_new", "obj_note", "obj_gone"), "UnknownObject: no such object: obj_gone"},
      {"ends in another project are still looked up", link("obj_new", "obj_far", "obj_note", true),
       "UnknownObject: no such object: obj_far"},
      {"relation", link("obj_new", "obj_note", "obj_doc"), "ok"},
      {"delete a missing relation", Op::DeleteRelation{ObjectId("obj_nope")}, "UnknownRelation: no such relation: obj_nope"},
      {"delete a card as a relation", Op::DeleteRelation{ObjectId("obj_note")},
       "WrongKind: obj_note is a text, expected relation"},
      {"delete a relation", Op::DeleteRelation{ObjectId("obj_rel")}, "ok"},
      {"answer nothing", Op::AnswerQuestion{.id = ObjectId("obj_nope"), .answer = answer},
       "UnknownObject: no such object: obj_nope"},
      {"answer a card", Op::AnswerQuestion{.id = ObjectId("obj_code"), .answer = answer},
       "WrongKind: obj_code is a code, expected question"},
      {"answer", Op::AnswerQuestion{.id = ObjectId("obj_q"), .answer = answer}, "ok"},
      {"deliver nothing", Op::DeliverAnnotation{ObjectId("obj_nope")}, "UnknownObject: no such object: obj_nope"},
      {"deliver a question", Op::DeliverAnnotation{ObjectId("obj_q")}, "WrongKind: obj_q is a question, expected annotation"},
      {"deliver", Op::DeliverAnnotation{ObjectId("obj_ann")}, "ok"},
      {"app state of nothing", Op::SetMiniAppState{.id = ObjectId("obj_nope"), .state = json::Value()},
       "UnknownObject: no such object: obj_nope"},
      {"app state of an instance", Op::SetMiniAppState{.id = ObjectId("obj_inst"), .state = json::Value()},
       "WrongKind: obj_inst is a component_instance, expected miniapp"},
      {"app state", Op::SetMiniAppState{.id = ObjectId("obj_app"), .state = json::Value(3)}, "ok"},
  });
}

// Component state is limited in size and in depth, and both limits are tested on either side of
// the edge. The template moves are refused when the id names an object of another kind here, but
// not when it is unknown.
TEST(ValidateTest, Components) {
  // The key is fixed to count, which is why that word stands in the size sentence. No value means
  // the key is removed, and there is then nothing to measure.
  const auto set_state = [](std::string id, std::optional<json::Value> value) {
    return Op(Op::SetComponentState{.id = ObjectId(std::move(id)), .key = "count", .value = std::move(value)});
  };
  // A JSON string's compact text is its characters and two quotes.
  const json::Value at_cap(std::string(16382, 'a'));
  // 16383 characters and two quotes make 16385 bytes, one over the cap of 16384. The value above
  // has one character fewer and comes to exactly the cap, which is accepted.
  const json::Value over_cap(std::string(16383, 'a'));
  // The operation carries the template's content with it, and that may be why an id unknown to
  // this state is accepted: there is nothing here to contradict it. An id that is known has to be
  // a template.
  const auto global = [](std::string id) {
    return Op(Op::MoveComponentTemplateGlobal{.id = ObjectId(std::move(id)), .label = "Counter",
                                              .template_ = shipped({"v1"}), .provenance = Provenance{},
                                              .version = 1});
  };
  // Names this project as the destination. The rule matches that of the opposite move: an unknown
  // id passes, and a known one must be a template.
  const auto into = [](std::string id) {
    return Op(Op::MoveComponentTemplateIntoProject{.id = ObjectId(std::move(id)), .project = kHere});
  };
  // The kind is checked before the size: an oversized value sent to obj_note is refused because
  // the object is a text. The same value sent to obj_inst is refused for its bytes.
  run({
      {"state of nothing", set_state("obj_nope", json::Value(1)), "UnknownObject: no such object: obj_nope"},
      {"state of a card", set_state("obj_note", json::Value(1)),
       "WrongKind: obj_note is a text, expected component_instance"},
      {"state of a card, oversized: the kind first", set_state("obj_note", over_cap),
       "WrongKind: obj_note is a text, expected component_instance"},
      {"value of exactly the cap", set_state("obj_inst", at_cap), "ok"},
      {"value one byte over the cap", set_state("obj_inst", over_cap),
       "Component: component invariant violated: obj_inst writes 16385 bytes to \"count\"; a "
       "synced-state value caps at 16384"},
      {"value removed", set_state("obj_inst", std::nullopt), "ok"},
      {"value nested deeper than a checkpoint could carry", set_state("obj_inst", [] {
         // Begins with a bare number, which does not count as a level itself. The loop wraps it in
         // 65 arrays, one more than allowed. The text stays far below the size cap, so depth is
         // what gets refused.
         json::Value deep(1);
         // The new array is built from the old value before the assignment, so each turn adds one
         // level around what is already there.
         for (int i = 0; i < 65; ++i) deep = json::Value(json::Array{std::move(deep)});
         return deep;
       }()),
       "Containment: containment invariant violated: obj_inst carries a state value that cannot be written and "
       "read back: a number that is not finite, or a value nested deeper than 64 levels"},
      {"value nested 64 deep", set_state("obj_inst", [] {
         // The same construction with 64 arrays, the deepest that is accepted. Together with the
         // row above it fixes the limit to a single step.
         json::Value deep(1);
         for (int i = 0; i < 64; ++i) deep = json::Value(json::Array{std::move(deep)});
         return deep;
       }()),
       "ok"},
      {"template made global is a card", global("obj_note"), "WrongKind: obj_note is a text, expected component_template"},
      {"template made global is unknown here", global("obj_nope"), "ok"},
      {"template made global", global("obj_tpl"), "ok"},
      {"template taken back is an instance", into("obj_inst"),
       "WrongKind: obj_inst is a component_instance, expected component_template"},
      {"template taken back is unknown here", into("obj_nope"), "ok"},
      {"template taken back", into("obj_tpl"), "ok"},
  });
}

// ---- Canvas moves between projects ----------------------------------------------

TEST(ValidateTest, CanvasMovesBetweenProjects) {
  // project is the one the canvas leaves and into the one it goes to. Passing both lets rows make
  // them equal, or name a project this state does not serve.
  const auto out = [](std::string canvas, std::string project, std::string into) {
    return Op(Op::MoveCanvasOutOfProject{.canvas = ObjectId(std::move(canvas)), .project = ProjectId(std::move(project)),
                                         .into = ProjectId(std::move(into))});
  };
  // The parts of an arrival that rows vary, with defaults that avoid taken ids and include the
  // canvas. The default container is a canvas and no position can be given, so a row that is meant
  // to pass has to choose the top level or a folder.
  struct Arrival {
    std::string project = "prj_here";
    std::string from = "prj_far";
    // On a surface an arrival still fails for want of a position, but last of all. Rows that keep
    // this default therefore also show that their own refusal comes before that one.
    std::optional<std::string> container = "obj_root";
    // Empty by default. When set, it must name a seat in the list the canvas arrives in.
    std::optional<std::string> before;
    std::string placement = "plc_new";
    // Includes obj_new, the canvas that moves. A row that leaves it out tests records that arrive
    // without their canvas. The order matters, since the first taken id in it is the one reported.
    std::vector<std::string> objects = {"obj_new", "obj_new_card"};
    std::vector<std::string> placements = {"plc_new_card"};
    std::vector<std::string> bindings = {"bnd_new"};
  };
  // Builds the operation from ids alone. The canvas is obj_new in every row, and the carried
  // records keep the defaults in their other fields, so the rows are about ids, seats and projects
  // and not about what the records hold.
  const auto arrive = [](Arrival a) {
    Op::MoveCanvasIntoProject op{
        .canvas = ObjectId("obj_new"),
        .project = ProjectId(a.project),
        .from = CanvasOrigin{.project = ProjectId(a.from), .container = std::nullopt, .placement = PlacementId("plc_old")},
        .container = a.container ? std::optional<ObjectId>(ObjectId(*a.container)) : std::nullopt,
        .before = a.before ? std::optional<PlacementId>(PlacementId(*a.before)) : std::nullopt,
        .placement = PlacementId(a.placement),
        .records = {}};
    // The three loops keep each list's order, on which the rows about the first taken id depend.
    for (auto& id : a.objects) op.records.objects.push_back(WorkspaceObject{.id = ObjectId(id)});
    for (auto& id : a.placements) op.records.placements.push_back(Placement{.id = PlacementId(id)});
    for (auto& id : a.bindings) op.records.bindings.push_back(AgentBinding{.id = BindingId(id)});
    return Op(std::move(op));
  };
  // Keeps plc_waiting with a departed canvas and not among the live placements. An id check that
  // looked at live placements alone would miss it, which is what the two rows using this for an
  // arrival are there to catch.
  const auto keep_waiting = [](WorkspaceState& s) {
    s.departed.set(ObjectId("obj_lonely"),
                   persistent::Vector<Placement>{Placement{.id = PlacementId("plc_waiting"), .project = kHere,
                                                           .container = ObjectId("obj_lonely"),
                                                           .object = ObjectId("obj_note"), .geometry = at(1, 1)}});
  };
  // An operation for a project other than this one passes unchecked, even with taken ids or with
  // source and destination alike. Otherwise the crossing of a boundary comes first. Leaving needs
  // a canvas that stands somewhere. Arriving checks taken ids, then that the canvas is among the
  // records, then the seat named by before, and last the position. So obj_note as the sole record
  // is reported as taken, not as a missing canvas, and a missing canvas is reported before a bad
  // seat.
  run({
      {"out of another project", out("obj_nope", "prj_far", "prj_far"), "ok"},
      {"out and into the same project", out("obj_board", "prj_here", "prj_here"),
       "Containment: containment invariant violated: obj_board would move out of prj_here and into it; a move crosses a boundary"},
      {"out and into the same project, not a canvas: the boundary first", out("obj_shelf", "prj_here", "prj_here"),
       "Containment: containment invariant violated: obj_shelf would move out of prj_here and into it; a move crosses a boundary"},
      {"a folder out", out("obj_shelf", "prj_here", "prj_far"),
       "Containment: containment invariant violated: obj_shelf is not a canvas in prj_here, and only a canvas moves between projects"},
      {"nothing out", out("obj_nope", "prj_here", "prj_far"),
       "Containment: containment invariant violated: obj_nope is not a canvas in prj_here, and only a canvas moves between projects"},
      {"a canvas out", out("obj_board", "prj_here", "prj_far"), "ok"},
      {"a canvas whose appearance ended, waiting with what it held", out("obj_lonely", "prj_here", "prj_far"),
       "Containment: containment invariant violated: obj_lonely stands nowhere in prj_here; a canvas moves out of "
       "the list it is in",
       [&](WorkspaceState& s) {
         // obj_lonely stays a canvas without a live placement. The departed entry added on the
         // next line does not count as standing in a list, so the move is refused for having no
         // place to leave.
         add_object(s, "obj_lonely", CanvasContent{});
         keep_waiting(s);
       }},

      {"into another project", arrive({.project = "prj_other", .from = "prj_other", .objects = {"obj_note"}}), "ok"},
      {"from the project it arrives in names it twice", arrive({.from = "prj_here"}),
       "Containment: containment invariant violated: obj_new would arrive in prj_here from prj_here; a move crosses a boundary"},
      {"canvas id taken", arrive({.objects = {"obj_new"}}),
       "AlreadyExists: obj_new already exists",
       [](WorkspaceState& s) { add_object(s, "obj_new", CanvasContent{}); }},
      {"placement id taken", arrive({.placement = "plc_note"}), "AlreadyExists: plc_note already exists"},
      {"a carried object's id taken: the first in list order", arrive({.objects = {"obj_new", "obj_code", "obj_note"}}),
       "AlreadyExists: obj_code already exists"},
      {"a carried placement's id taken", arrive({.placements = {"plc_new_card", "plc_doc"}}),
       "AlreadyExists: plc_doc already exists"},
      {"a carried binding's id taken", arrive({.bindings = {"bnd_board"}}), "AlreadyExists: bnd_board already exists"},
      // A placement kept with a departed canvas keeps its id for the canvas's
      // return, which an arrival holding it would make lose that appearance.
      {"placement id kept with a departed canvas", arrive({.container = std::nullopt, .placement = "plc_waiting"}),
       "AlreadyExists: plc_waiting already exists", keep_waiting},
      {"a carried placement's id kept with a departed canvas", arrive({.container = std::nullopt, .placements = {"plc_new_card", "plc_waiting"}}),
       "AlreadyExists: plc_waiting already exists", keep_waiting},
      {"taken ids are reported before the missing canvas", arrive({.objects = {"obj_note"}}),
       "AlreadyExists: obj_note already exists"},
      {"records without the canvas", arrive({.objects = {"obj_new_card"}}), "UnknownObject: no such object: obj_new"},
      {"records without the canvas and a bad seat: the canvas first",
       arrive({.before = "plc_nope", .objects = {"obj_new_card"}}), "UnknownObject: no such object: obj_new"},
      {"before no placement", arrive({.before = "plc_nope"}),
       "Containment: containment invariant violated: plc_new would stand before plc_nope, which is not a seat of canvas obj_root"},
      {"before a seat of another list", arrive({.container = std::nullopt, .before = "plc_board"}),
       "Containment: containment invariant violated: plc_new would stand before plc_board, which is not a seat of the project's top level"},
      {"before a seat of its list", arrive({.container = std::nullopt, .before = "plc_shelf"}), "ok"},
      {"onto a canvas, which needs a position", arrive({.container = "obj_board"}),
       "UnresolvedGeometry: plc_new has no geometry; arrival must be composed before the batch is applied"},
      {"into a folder", arrive({.container = "obj_shelf", .before = "plc_listed"}), "ok"},
      {"at the top level", arrive({.container = std::nullopt}), "ok"},
  });
}

// ---- Strokes and bindings -------------------------------------------------------

TEST(ValidateTest, StrokesAndBindings) {
  // The points default to a valid blob, so a row is refused for its id or canvas unless it passes
  // a blob of its own. A stroke names its canvas directly and gives no placement id; that id is
  // derived from the stroke's.
  const auto stroke = [](std::string id, std::string canvas, std::string points = stroke_points()) {
    return Op(Op::CreateStroke{StrokeRecord{.id = ObjectId(std::move(id)), .canvas = ObjectId(std::move(canvas)),
                                            .stroke = ink(std::move(points))}});
  };
  // Makes a binding without a session, as the checks here concern the binding's id and its canvas.
  const auto bind = [](std::string id, std::string canvas) {
    return Op(Op::BindAgent{.id = BindingId(std::move(id)), .canvas = ObjectId(std::move(canvas))});
  };
  // The derived placement id drops each leading obj_ and puts plc_ in front: obj_taken and
  // obj_obj_taken both give plc_taken, which the scene holds. For a stroke the canvas is checked
  // before the points. Erasing is accepted for any id tried, even a card or nothing at all. For a
  // binding the taken id comes before the missing canvas. Attach, detach and end ask just for a
  // known binding, so detaching passes although bnd_board has no session.
  run({
      {"stroke id taken", stroke("obj_note", "obj_board"), "AlreadyExists: obj_note already exists"},
      {"stroke on nothing", stroke("obj_s", "obj_nope"), "UnknownObject: no such object: obj_nope"},
      {"stroke on a folder", stroke("obj_s", "obj_shelf"), "WrongKind: obj_shelf is a folder, expected canvas"},
      {"stroke on a folder with bad points: the canvas first", stroke("obj_s", "obj_shelf", "??"),
       "WrongKind: obj_shelf is a folder, expected canvas"},
      {"stroke of no point", stroke("obj_s", "obj_board", "AQ=="),
       "BadStroke: obj_s carries points the codec refuses: a stroke record holds at least one point"},
      // The stroke's placement id is derived from its id; a placement that
      // holds it already (here a locked one) is never replaced.
      {"stroke whose placement id is taken", stroke("obj_taken", "obj_board"), "AlreadyExists: plc_taken already exists"},
      {"every leading obj_ goes from the derived id", stroke("obj_obj_taken", "obj_board"),
       "AlreadyExists: plc_taken already exists"},
      {"stroke", stroke("obj_s", "obj_board"), "ok"},
      {"erase anything", Op::EraseStroke{ObjectId("obj_note")}, "ok"},
      {"erase nothing", Op::EraseStroke{ObjectId("obj_nope")}, "ok"},
      {"binding id taken", bind("bnd_board", "obj_nope"), "AlreadyExists: bnd_board already exists"},
      {"binding of nothing", bind("bnd_new", "obj_nope"), "UnknownObject: no such object: obj_nope"},
      {"binding of a folder", bind("bnd_new", "obj_shelf"), "WrongKind: obj_shelf is a folder, expected canvas"},
      {"binding", bind("bnd_new", "obj_board"), "ok"},
      {"attach to nothing", Op::AttachSession{.binding = BindingId("bnd_nope"), .session = SessionId("s1")},
       "UnknownBinding: no such binding: bnd_nope"},
      {"attach", Op::AttachSession{.binding = BindingId("bnd_board"), .session = SessionId("s1")}, "ok"},
      {"detach from nothing", Op::DetachSession{BindingId("bnd_nope")}, "UnknownBinding: no such binding: bnd_nope"},
      {"detach", Op::DetachSession{BindingId("bnd_board")}, "ok"},
      {"end nothing", Op::EndBinding{BindingId("bnd_nope")}, "UnknownBinding: no such binding: bnd_nope"},
      {"end", Op::EndBinding{BindingId("bnd_board")}, "ok"},
  });
}

}  // namespace validate_test
}  // namespace corvane::reducer
