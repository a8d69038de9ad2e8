/*
 * Checks that workspace operations keep their JSON form: how they are written, which looser texts
 * are read, and what sentence a refused text gives. every_operation() pairs one value with one
 * expected text per operation, and the first test writes the values and reads the texts back. Two
 * later tables cover inputs that differ from the written form and faulty inputs with their
 * messages. The remaining tests cover the states of a fill, numeric tags in parsed values,
 * batches, and the moments and places that go along with a move. The shared constants are read
 * only, so the tests need no order.
 */
#include "corvane/protocol/op.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvane::protocol {
namespace op_test {

using json::from_text;
using json::from_value;
using json::to_text;

// One fixed time stands in the provenance, the moment, the answer and the intent. Most expected
// texts repeat its digits as a literal, so changing it means changing those as well.
const Timestamp t1("2026-03-01T10:00:00.000Z");
const std::string t1_text = R"("2026-03-01T10:00:00.000Z")";

// The empty origin is written as null and not left out, which is why by_agent_text ends in
// `"origin":null`. The two are a pair: a change to the session, runtime or time here must be made
// there too.
Provenance by_agent() {
  return Provenance{Actor::agent(SessionId("s1"), RuntimeId("claude")), t1, std::nullopt};
}
// A std::string and not a macro, so rows join it to their literals with `+`. Adjacent literals are
// merged by the compiler first; only the pieces around each `+` are joined at run time.
const std::string by_agent_text =
    R"({"actor":{"actor":"agent","session":"s1","runtime":"claude"},)"
    R"("created_at":"2026-03-01T10:00:00.000Z","origin":null})";

// A rotation of 0 leaves the key out of the written text, so only the box that passes 15 shows
// `"rotation":15.0`.
Geometry box(double x, double y, double w, double h, std::int32_t z, double rotation = 0) {
  return Geometry{x, y, w, h, z, rotation};
}

// The operations in declaration order; each text is the form the writer must
// produce, and reading it must give the value back.
struct FormCase {
  std::string what;
  WorkspaceOp op;
  // The compact form, compared as a whole string, so key order and spacing count.
  std::string text;
};

// Row i must hold the alternative with index i, from edit_text at 0 to set_canvas_emoji at 38,
// because the test below compares the place in the list with `op.index()`. A new operation goes in
// at its declared position, and the expected count of 39 moves with it. Values are filled in by
// position, so swapping two fields of the same type, such as two ObjectIds in a row, still
// compiles and shows only in the expected text.
std::vector<FormCase> every_operation() {
  // The records from here to `moment` are the load of one row, move_canvas_into_project. They fit
  // together: the placement sits inside `obj_canvas`, the binding is on that canvas, and binding
  // and moment use session `s1`. The empty fill leaves no key in the text.
  WorkspaceObject canvas{ObjectId("obj_canvas"), ProjectId("prj_a"), ObjectKind("canvas"),
                         "Board", CanvasContent{}, std::nullopt, by_agent(), 1, t1};
  Placement inside{PlacementId("plc_in"), ProjectId("prj_a"), ObjectId("obj_canvas"),
                   ObjectId("obj_note"), std::nullopt, box(1, 2, 3, 4, 0), false, std::nullopt,
                   false, by_agent()};
  AgentBinding binding{BindingId("bnd_1"), ProjectId("prj_a"), ObjectId("obj_canvas"),
                       SessionId("s1"), std::nullopt, by_agent()};
  // Two tags come out of this payload: the moment's `kind` is `agent`, and the event inside it has
  // its own tag, `turn_started`.
  CarriedMoment moment{t1, Actor::agent(SessionId("s1"), RuntimeId("claude")),
                       CarriedPayload::Agent{AgentEventKind::TurnStarted{}}};

  // `z` goes in before `a`, and the row expects `{"z":1,"a":[true,null]}`, so the object must keep
  // insertion order. A container that sorted its keys would fail there.
  json::Object state;
  state.emplace("z", 1);
  state.emplace("a", json::Array{true, nullptr});

  // Some rows hold a rule of their own. In update_object the last value is an outer optional
  // holding an empty inner one, which writes `"fill":null`; an empty outer one would write
  // nothing. The stroke's ink keys stand beside `id` and `canvas` without an object around them.
  // The answer writes its empty `object` and `text` as null. `  Spaced  ` keeps its blanks, so the
  // name is not trimmed here. group_placements lists `plc_b` before `plc_a`, and the members must
  // keep that order.
  return {
      {"edit_text",
       WorkspaceOp::EditText{ObjectId("obj_t"), 4, "Notes",
                             {richtext::Remove{"b1"}, richtext::Order{{"b2", "b3"}}}, "g1"},
       R"({"op":"edit_text","id":"obj_t","base_version":4,"label":"Notes","edits":[)"
       R"({"edit":"remove","id":"b1"},{"edit":"order","ids":["b2","b3"]}],"group":"g1"})"},
      {"create_object",
       WorkspaceOp::CreateObject{ObjectId("obj_c"), "Hello", CodeContent{"x = 1", "python"},
                                 "yellow",
                                 PlacementRequest{PlacementId("plc_c"), ObjectId("obj_canvas"),
                                                  box(10, 20, 300, 200, 1), true, false}},
       R"({"op":"create_object","id":"obj_c","label":"Hello","content":{"type":"code",)"
       R"("text":"x = 1","language":"python"},"fill":"yellow","placement":{"id":"plc_c",)"
       R"("container":"obj_canvas","geometry":{"x":10.0,"y":20.0,"width":300.0,)"
       R"("height":200.0,"z":1},"transient":true,"force":false}})"},
      {"update_object",
       WorkspaceOp::UpdateObject{ObjectId("obj_c"), TextContent{std::nullopt, "# hi"}, "New",
                                 std::optional<std::string>{}},
       R"({"op":"update_object","id":"obj_c","content":{"type":"text","text":"# hi"},)"
       R"("label":"New","fill":null})"},
      {"delete_object", WorkspaceOp::DeleteObject{ObjectId("obj_c")},
       R"({"op":"delete_object","id":"obj_c"})"},
      {"place_object",
       WorkspaceOp::PlaceObject{PlacementId("plc_p"), ObjectId("obj_o"), ProjectId("prj_b"),
                                ObjectId("obj_canvas"), box(0, 0, 50, 60, 3, 15), true},
       R"({"op":"place_object","id":"plc_p","object":"obj_o","object_project":"prj_b",)"
       R"("container":"obj_canvas","geometry":{"x":0.0,"y":0.0,"width":50.0,"height":60.0,)"
       R"("z":3,"rotation":15.0},"transient":true})"},
      {"move_placement",
       WorkspaceOp::MovePlacement{PlacementId("plc_p"), box(-5.5, 0.25, 120, 80, -2)},
       R"({"op":"move_placement","id":"plc_p","geometry":{"x":-5.5,"y":0.25,"width":120.0,)"
       R"("height":80.0,"z":-2}})"},
      {"remove_placement", WorkspaceOp::RemovePlacement{PlacementId("plc_p")},
       R"({"op":"remove_placement","id":"plc_p"})"},
      {"end_canvas_appearance", WorkspaceOp::EndCanvasAppearance{ObjectId("obj_canvas")},
       R"({"op":"end_canvas_appearance","id":"obj_canvas"})"},
      {"pin_placement", WorkspaceOp::PinPlacement{PlacementId("plc_p")},
       R"({"op":"pin_placement","id":"plc_p"})"},
      {"lock_placement", WorkspaceOp::LockPlacement{PlacementId("plc_p"), true},
       R"({"op":"lock_placement","id":"plc_p","locked":true})"},
      {"group_placements",
       WorkspaceOp::GroupPlacements{ObjectId("obj_g"), {PlacementId("plc_b"), PlacementId("plc_a")}},
       R"({"op":"group_placements","group":"obj_g","members":["plc_b","plc_a"]})"},
      {"ungroup", WorkspaceOp::Ungroup{ObjectId("obj_g")}, R"({"op":"ungroup","group":"obj_g"})"},
      {"move_seat", WorkspaceOp::MoveSeat{PlacementId("plc_a"), PlacementId("plc_b")},
       R"({"op":"move_seat","placement":"plc_a","before":"plc_b"})"},
      {"move_project", WorkspaceOp::MoveProject{ProjectId("prj_a"), ProjectId("prj_b")},
       R"({"op":"move_project","project":"prj_a","before":"prj_b"})"},
      {"dismiss_suggestion", WorkspaceOp::DismissSuggestion{"github.com/a/b"},
       R"({"op":"dismiss_suggestion","repo":"github.com/a/b"})"},
      {"plug_machine",
       WorkspaceOp::PlugMachine{MachineId("mch_m"), "Studio", "/src/app", "git@x:y"},
       R"({"op":"plug_machine","machine":"mch_m","name":"Studio","folder":"/src/app",)"
       R"("repository":"git@x:y"})"},
      {"unplug_machine", WorkspaceOp::UnplugMachine{MachineId("mch_m")},
       R"({"op":"unplug_machine","machine":"mch_m"})"},
      {"create_relation",
       WorkspaceOp::CreateRelation{ObjectId("obj_r"), ObjectId("obj_a"), ProjectId("prj_a"),
                                   ObjectId("obj_b"), ProjectId("prj_b"),
                                   RelationKind("supports"), Side::east, Side::west,
                                   RelationRun::elbowed, RelationDash::dashed, RelationHead::dot,
                                   RelationHead::triangle, 0.25},
       R"({"op":"create_relation","id":"obj_r","from":"obj_a","from_project":"prj_a",)"
       R"("to":"obj_b","to_project":"prj_b","kind":"supports","from_side":"east",)"
       R"("to_side":"west","run":"elbowed","dash":"dashed","start":"dot","end":"triangle",)"
       R"("elbow_mid":0.25})"},
      {"delete_relation", WorkspaceOp::DeleteRelation{ObjectId("obj_r")},
       R"({"op":"delete_relation","id":"obj_r"})"},
      {"answer_question",
       WorkspaceOp::AnswerQuestion{ObjectId("obj_q"),
                                   QuestionAnswer{"Yes", std::nullopt, std::nullopt, t1}},
       R"({"op":"answer_question","id":"obj_q","answer":{"option":"Yes","object":null,)"
       R"("text":null,"answered_at":"2026-03-01T10:00:00.000Z"}})"},
      {"deliver_annotation", WorkspaceOp::DeliverAnnotation{ObjectId("obj_n")},
       R"({"op":"deliver_annotation","id":"obj_n"})"},
      {"set_mini_app_state", WorkspaceOp::SetMiniAppState{ObjectId("obj_m"), json::Value(state)},
       R"({"op":"set_mini_app_state","id":"obj_m","state":{"z":1,"a":[true,null]}})"},
      {"set_component_state",
       WorkspaceOp::SetComponentState{ObjectId("obj_i"), "count", json::Value(3)},
       R"({"op":"set_component_state","id":"obj_i","key":"count","value":3})"},
      {"move_component_template_global",
       WorkspaceOp::MoveComponentTemplateGlobal{
           ObjectId("obj_tpl"), "Counter",
           ComponentTemplateContent{"counter", {ComponentTemplateVersion{"export default 1"}}},
           by_agent(), 2},
       R"({"op":"move_component_template_global","id":"obj_tpl","label":"Counter",)"
       R"("template":{"name":"counter","versions":[{"source":"export default 1"}]},)"
       R"("provenance":)" + by_agent_text + R"(,"version":2})"},
      {"move_component_template_into_project",
       WorkspaceOp::MoveComponentTemplateIntoProject{ObjectId("obj_tpl"), ProjectId("prj_a")},
       R"({"op":"move_component_template_into_project","id":"obj_tpl","project":"prj_a"})"},
      {"move_canvas_out_of_project",
       WorkspaceOp::MoveCanvasOutOfProject{ObjectId("obj_canvas"), ProjectId("prj_a"),
                                           ProjectId("prj_b")},
       R"({"op":"move_canvas_out_of_project","canvas":"obj_canvas","project":"prj_a",)"
       R"("into":"prj_b"})"},
      {"move_canvas_into_project",
       WorkspaceOp::MoveCanvasIntoProject{
           ObjectId("obj_canvas"), ProjectId("prj_b"),
           CanvasOrigin{ProjectId("prj_a"), ObjectId("obj_folder"), PlacementId("plc_old")},
           ObjectId("obj_top"), PlacementId("plc_x"), PlacementId("plc_new"),
           CanvasSubtree{{canvas}, {inside}, {binding}, {moment}}},
       R"({"op":"move_canvas_into_project","canvas":"obj_canvas","project":"prj_b",)"
       R"("from":{"project":"prj_a","container":"obj_folder","placement":"plc_old"},)"
       R"("container":"obj_top","before":"plc_x","placement":"plc_new","records":{)"
       R"("objects":[{"id":"obj_canvas","project":"prj_a","kind":"canvas","label":"Board",)"
       R"("content":{"type":"canvas"},"provenance":)" + by_agent_text +
           R"(,"version":1,"updated_at":"2026-03-01T10:00:00.000Z"}],)"
           R"("placements":[{"id":"plc_in","project":"prj_a","container":"obj_canvas",)"
           R"("object":"obj_note","geometry":{"x":1.0,"y":2.0,"width":3.0,"height":4.0,"z":0},)"
           R"("transient":false,"provenance":)" + by_agent_text +
           R"(}],"bindings":[{"id":"bnd_1","project":"prj_a","canvas":"obj_canvas",)"
           R"("session":"s1","provenance":)" + by_agent_text +
           R"(}],"moments":[{"at":"2026-03-01T10:00:00.000Z","actor":{"actor":"agent",)"
           R"("session":"s1","runtime":"claude"},"kind":"agent","event":{"event":"turn_started"}}]}})"},
      {"move_project_out_of_host",
       WorkspaceOp::MoveProjectOutOfHost{ProjectId("prj_a"),
                                         Place::Machine{MachineId("mch_m"), "Studio"}},
       R"({"op":"move_project_out_of_host","project":"prj_a","into":{"place":"machine",)"
       R"("machine":"mch_m","name":"Studio"}})"},
      {"move_project_into_host",
       WorkspaceOp::MoveProjectIntoHost{ProjectId("prj_a"),
                                        ProjectOrigin{LogId("log_abc"), Place::Cloud{}}},
       R"({"op":"move_project_into_host","project":"prj_a","from":{"log":"log_abc",)"
       R"("place":{"place":"cloud"}}})"},
      {"create_stroke",
       WorkspaceOp::CreateStroke{StrokeRecord{
           ObjectId("obj_s"), ObjectId("obj_canvas"),
           InkContent{InkTool::highlighter, "#f00", 2.5, true, "AAEC"}}},
       R"({"op":"create_stroke","stroke":{"id":"obj_s","canvas":"obj_canvas",)"
       R"("tool":"highlighter","color":"#f00","width":2.5,"pressure_real":true,)"
       R"("points":"AAEC"}})"},
      {"erase_stroke", WorkspaceOp::EraseStroke{ObjectId("obj_s")},
       R"({"op":"erase_stroke","id":"obj_s"})"},
      {"bind_agent",
       WorkspaceOp::BindAgent{BindingId("bnd_1"), ObjectId("obj_canvas"), SessionId("s1"),
                              "/src/app"},
       R"({"op":"bind_agent","id":"bnd_1","canvas":"obj_canvas","session":"s1",)"
       R"("directory":"/src/app"})"},
      {"attach_session",
       WorkspaceOp::AttachSession{BindingId("bnd_1"), SessionId("s2"), "/src/other"},
       R"({"op":"attach_session","binding":"bnd_1","session":"s2","directory":"/src/other"})"},
      {"detach_session", WorkspaceOp::DetachSession{BindingId("bnd_1")},
       R"({"op":"detach_session","binding":"bnd_1"})"},
      {"end_binding", WorkspaceOp::EndBinding{BindingId("bnd_1")},
       R"({"op":"end_binding","id":"bnd_1"})"},
      {"set_project_context", WorkspaceOp::SetProjectContext{"/src/app", "github.com/a/b"},
       R"({"op":"set_project_context","path":"/src/app","repo":"github.com/a/b"})"},
      {"set_project_mark",
       WorkspaceOp::SetProjectMark{ProjectMark{BuiltMark{"sunset", "A", std::nullopt}}},
       R"({"op":"set_project_mark","mark":{"type":"built","gradient":"sunset","glyph":"A"}})"},
      {"set_project_name", WorkspaceOp::SetProjectName{"  Spaced  "},
       R"({"op":"set_project_name","name":"  Spaced  "})"},
      {"set_canvas_emoji", WorkspaceOp::SetCanvasEmoji{ObjectId("obj_canvas"), "x"},
       R"({"op":"set_canvas_emoji","canvas":"obj_canvas","emoji":"x"})"},
  };
}

TEST(WorkspaceOpForm, EveryOperationIsWrittenByItsTableAndReadsBack) {
  const auto cases = every_operation();
  // Guards the table itself. A row missing from the middle would shift the indices, but a missing
  // last row would go unnoticed, since the loop looks only at rows that exist.
  ASSERT_EQ(cases.size(), 39u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The position matters beyond this table, because a numeric tag is read as this index: moving
    // alternatives could make 3 mean something other than delete_object.
    EXPECT_EQ(c.op.index(), i) << c.what << " stands at its declared position";
    // Writer and reader are each held against the same literal. A mistake made alike in both would
    // survive a plain round trip but not this comparison.
    EXPECT_EQ(to_text(c.op), c.text) << c.what;
    auto back = from_text<WorkspaceOp>(c.text);
    // ASSERT, because the next line dereferences the result. The streamed part is evaluated only
    // when the check fails, so error() is asked for only when there is no value.
    ASSERT_TRUE(back.has_value()) << c.what << ": " << back.error().message;
    EXPECT_TRUE(*back == c.op) << c.what;
    // The indented form carries the same keys.
    auto pretty = from_text<WorkspaceOp>(to_text(c.op, json::Style::pretty));
    // The indented text has no literal to match; only the value read back is checked, so its
    // whitespace may change.
    ASSERT_TRUE(pretty.has_value()) << c.what << ": " << pretty.error().message;
    EXPECT_TRUE(*pretty == c.op) << c.what;
  }
}

// Texts read and the form they are written back in.
TEST(WorkspaceOpForm, ReadsLenientlyAndWritesCanonically) {
  struct Case {
    std::string what;
    // Equals `written` in some rows, which then show that the text is already in its final form.
    std::string read;
    std::string written;
  };
  // Missing and null are settled key by key. A missing placement, a missing label of update_object
  // and a missing geometry of a placement request come back as null; a missing fill stays missing
  // and a null one stays null. set_component_state drops a null value, while set_mini_app_state
  // keeps it. Older names, such as `note` for `text` or `space` for `container`, come back as the
  // current ones. In the array form values go by position, so optional ones can be left out only
  // at the end, as in `["move_seat","p"]`.
  const std::vector<Case> cases = {
      {"op after the other keys, unknown keys ignored",
       R"({"id":"obj_x","future":{"a":1},"op":"delete_object"})",
       R"({"op":"delete_object","id":"obj_x"})"},
      {"older name of the global template move",
       R"({"op":"make_component_template_global","id":"t","label":"L",)"
       R"("template":{"name":"n","versions":[]},"provenance":{"actor":{"actor":"system"},)"
       R"("created_at":"x"},"version":1})",
       R"({"op":"move_component_template_global","id":"t","label":"L",)"
       R"("template":{"name":"n","versions":[]},"provenance":{"actor":{"actor":"system"},)"
       R"("created_at":"x","origin":null},"version":1})"},
      {"older name of the template move into a project",
       R"({"op":"take_component_template_back","id":"t","project":"prj_a"})",
       R"({"op":"move_component_template_into_project","id":"t","project":"prj_a"})"},
      {"place_object with space for container; transient and geometry missing",
       R"({"op":"place_object","id":"p","object":"o","space":"c"})",
       R"({"op":"place_object","id":"p","object":"o","container":"c","transient":false})"},
      {"place_object with canvas for container",
       R"({"op":"place_object","canvas":"c","id":"p","object":"o","transient":true})",
       R"({"op":"place_object","id":"p","object":"o","container":"c","transient":true})"},
      {"create_object without placement writes placement null",
       R"({"op":"create_object","id":"o","label":"","content":{"type":"group"}})",
       R"({"op":"create_object","id":"o","label":"","content":{"type":"group"},"placement":null})"},
      {"create_object with placement null",
       R"({"op":"create_object","id":"o","label":"","content":{"type":"group"},"placement":null})",
       R"({"op":"create_object","id":"o","label":"","content":{"type":"group"},"placement":null})"},
      {"placement request with canvas for container and no geometry",
       R"({"op":"create_object","id":"o","label":"L","content":{"type":"note","text":"hi"},)"
       R"("placement":{"canvas":"c","id":"p"}})",
       R"({"op":"create_object","id":"o","label":"L","content":{"type":"text","text":"hi"},)"
       R"("placement":{"id":"p","container":"c","geometry":null,"transient":false}})"},
      {"update_object without label and fill",
       R"({"op":"update_object","id":"o","content":{"type":"group"}})",
       R"({"op":"update_object","id":"o","content":{"type":"group"},"label":null})"},
      {"update_object with a fill colour",
       R"({"op":"update_object","id":"o","content":{"type":"group"},"fill":"red","label":null})",
       R"({"op":"update_object","id":"o","content":{"type":"group"},"label":null,"fill":"red"})"},
      {"update_object with fill null keeps the null",
       R"({"op":"update_object","fill":null,"id":"o","content":{"type":"group"}})",
       R"({"op":"update_object","id":"o","content":{"type":"group"},"label":null,"fill":null})"},
      {"set_component_state with value null removes the key",
       R"({"op":"set_component_state","id":"i","key":"k","value":null})",
       R"({"op":"set_component_state","id":"i","key":"k"})"},
      {"set_mini_app_state keeps a null state",
       R"({"op":"set_mini_app_state","id":"m","state":null})",
       R"({"op":"set_mini_app_state","id":"m","state":null})"},
      {"set_project_context with neither key is the tag alone",
       R"({"op":"set_project_context","path":null})", R"({"op":"set_project_context"})"},
      {"set_project_mark without a mark is the tag alone", R"({"op":"set_project_mark"})",
       R"({"op":"set_project_mark"})"},
      {"move_seat without before", R"({"op":"move_seat","placement":"p"})",
       R"({"op":"move_seat","placement":"p"})"},
      {"a carried subtree without bindings and moments",
       R"({"op":"move_canvas_into_project","canvas":"c","project":"prj_b",)"
       R"("from":{"project":"prj_a","placement":"p0"},"placement":"p1",)"
       R"("records":{"objects":[],"placements":[],"bindings":[],"moments":[]}})",
       R"({"op":"move_canvas_into_project","canvas":"c","project":"prj_b",)"
       R"("from":{"project":"prj_a","placement":"p0"},"placement":"p1",)"
       R"("records":{"objects":[],"placements":[]}})"},
      {"a create_relation with the default word", 
       R"({"op":"create_relation","kind":"related-to","to":"b","from":"a","id":"r"})",
       R"({"op":"create_relation","id":"r","from":"a","to":"b","kind":"related-to"})"},
      {"the array form: tag, then values in table order", R"(["lock_placement","p",true])",
       R"({"op":"lock_placement","id":"p","locked":true})"},
      {"the array form leaves out trailing optional values", R"(["move_seat","p"])",
       R"({"op":"move_seat","placement":"p"})"},
  };
  for (const auto& c : cases) {
    auto op = from_text<WorkspaceOp>(c.read);
    ASSERT_TRUE(op.has_value()) << c.what << ": " << op.error().message;
    // The text is compared and not the value, because the choice between null, no key and an older
    // name shows only there.
    EXPECT_EQ(to_text(*op), c.written) << c.what;
  }
}

// The field is an optional inside an optional: the outer one says whether the key was there, the
// inner one whether it held a string. Folding them into one would make an update that says nothing
// about the fill look the same as one that clears it.
TEST(WorkspaceOpForm, FillKeepsItsThreeStates) {
  // `extra` is put in after the content and before the closing brace, so it must be empty or start
  // with a comma.
  auto read_fill = [](const std::string& extra) {
    auto op = from_text<WorkspaceOp>(
        R"({"op":"update_object","id":"o","content":{"type":"group"})" + extra + "}");
    EXPECT_TRUE(op.has_value()) << extra;
    return std::get<WorkspaceOp::UpdateObject>(*op).fill;
  };
  using Fill = std::optional<std::optional<std::string>>;
  // `Fill{}` is empty on the outside, while the value in the next check holds an inner optional
  // without a string. The two compare unequal, so neither check would accept the other's result.
  EXPECT_EQ(read_fill(""), Fill{}) << "missing leaves the paper";
  EXPECT_EQ(read_fill(R"(,"fill":null)"), Fill{std::optional<std::string>{}}) << "null clears it";
  EXPECT_EQ(read_fill(R"(,"fill":"blue")"), Fill{"blue"}) << "a string sets it";
}

// JSON has no number for NaN, so the key is kept with null. That differs from an elbow_mid that
// was not set, which leaves no key at all. Only writing is checked: NaN does not equal itself, so
// comparing values after a round trip would be no use.
TEST(WorkspaceOpForm, NonFiniteElbowIsWrittenAsNull) {
  // Four fields are given by position. The sides, run, dash and heads keep their defaults and are
  // therefore absent from the expected text.
  WorkspaceOp::CreateRelation relation{ObjectId("r"), ObjectId("a"), std::nullopt, ObjectId("b")};
  relation.kind = RelationKind::related_to();
  relation.elbow_mid = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(to_text(WorkspaceOp{relation}),
            R"({"op":"create_relation","id":"r","from":"a","to":"b","kind":"related-to",)"
            R"("elbow_mid":null})");
}

// Builds the tail of the unknown-operation message: the names in table order, each in backquotes,
// with an older name directly after the one that replaced it. That makes 39 operations plus 2
// older names, 41 in all.
std::string every_name_listed() {
  const char* names[] = {"edit_text",
                         "create_object",
                         "update_object",
                         "delete_object",
                         "place_object",
                         "move_placement",
                         "remove_placement",
                         "end_canvas_appearance",
                         "pin_placement",
                         "lock_placement",
                         "group_placements",
                         "ungroup",
                         "move_seat",
                         "move_project",
                         "dismiss_suggestion",
                         "plug_machine",
                         "unplug_machine",
                         "create_relation",
                         "delete_relation",
                         "answer_question",
                         "deliver_annotation",
                         "set_mini_app_state",
                         "set_component_state",
                         "move_component_template_global",
                         "make_component_template_global",
                         "move_component_template_into_project",
                         "take_component_template_back",
                         "move_canvas_out_of_project",
                         "move_canvas_into_project",
                         "move_project_out_of_host",
                         "move_project_into_host",
                         "create_stroke",
                         "erase_stroke",
                         "bind_agent",
                         "attach_session",
                         "detach_session",
                         "end_binding",
                         "set_project_context",
                         "set_project_mark",
                         "set_project_name",
                         "set_canvas_emoji"};
  // Stops the build when a name is added or dropped without changing the count, well before two
  // very long strings have to be compared by eye.
  static_assert(std::size(names) == 41);
  std::string out = "one of ";
  for (const char* n : names) {
    // `one of ` is 7 characters long, so a longer `out` already holds a name and needs a comma
    // first. Changing the opening words means changing this number.
    if (out.size() > 7) out += ", ";
    // The first operand is made a std::string because two `const char*` values cannot be added.
    out += std::string("`") + n + "`";
  }
  return out;
}

TEST(WorkspaceOpForm, RefusesWithExactSentences) {
  struct Case {
    std::string what;
    std::string text;
    std::string error;
  };
  // Tags are matched by exact case, so `Delete_object` gets the same sentence as `explode`, and
  // the list includes the older names because they are still read. A second `op` is refused even
  // when the first was good. An error deep in the text, such as the missing `points` of a stroke
  // or `objects` of a subtree, names the bare key and no path. An older name next to the current
  // one is a duplicate, even when both hold the same value `c`.
  const std::vector<Case> cases = {
      {"no op", R"({"id":"obj_x"})", "missing field `op`"},
      {"unknown op lists all 41 names", R"({"op":"explode"})",
       "unknown variant `explode`, expected " + every_name_listed()},
      {"op in another case", R"({"op":"Delete_object","id":"x"})",
       "unknown variant `Delete_object`, expected " + every_name_listed()},
      {"op given twice", R"({"op":"delete_object","id":"x","op":"erase_stroke"})",
       "duplicate field `op`"},
      {"numeric op read from text", R"({"op":3,"id":"obj_x"})",
       "invalid type: integer `3`, expected variant identifier"},
      {"operation that is not an object", R"("delete_object")",
       "invalid type: string \"delete_object\", expected internally tagged enum WorkspaceOp"},
      {"required id missing", R"({"op":"delete_object"})", "missing field `id`"},
      {"required content missing", R"({"op":"create_object","id":"o","label":"L"})",
       "missing field `content`"},
      {"required state missing", R"({"op":"set_mini_app_state","id":"m"})",
       "missing field `state`"},
      {"relation word missing", R"({"op":"create_relation","id":"r","from":"a","to":"b"})",
       "missing field `kind`"},
      {"nested record's required key missing",
       R"({"op":"move_canvas_into_project","canvas":"c","project":"p","placement":"x",)"
       R"("from":{"project":"a","placement":"y"},"records":{"placements":[]}})",
       "missing field `objects`"},
      {"stroke missing one of its ink keys",
       R"({"op":"create_stroke","stroke":{"id":"s","canvas":"c","tool":"pen","color":"#000",)"
       R"("width":1,"pressure_real":false}})",
       "missing field `points`"},
      {"container and its older name together",
       R"({"op":"place_object","id":"p","object":"o","container":"c","space":"c"})",
       "duplicate field `container`"},
      {"placement request with container and canvas",
       R"({"op":"create_object","id":"o","label":"","content":{"type":"group"},)"
       R"("placement":{"id":"p","canvas":"c","container":"c"}})",
       "duplicate field `container`"},
      {"wrong type for a flag", R"({"op":"lock_placement","id":"p","locked":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"negative base version",
       R"({"op":"edit_text","id":"t","base_version":-1,"edits":[],"group":"g"})",
       "invalid value: integer `-1`, expected u32"},
      {"unknown place", R"({"op":"move_project_out_of_host","project":"p","into":{"place":"moon"}})",
       "unknown variant `moon`, expected `cloud` or `machine`"},
      {"machine place without its name",
       R"({"op":"move_project_out_of_host","project":"p","into":{"place":"machine","machine":"m"}})",
       "missing field `name`"},
  };
  for (const auto& c : cases) {
    auto r = from_text<WorkspaceOp>(c.text);
    // error() is read next, so a text that was accepted after all has to end the test here.
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
  }
}

// A text refused when read directly is accepted in two steps: parse() makes a plain value, and
// from_value() takes the number as an index into the operations. Index 3 is delete_object, after
// edit_text, create_object and update_object at 0, 1 and 2. The number does not outlive reading:
// the operation is written with its name.
TEST(WorkspaceOpForm, NumericTagOnlyInsideAnAlreadyParsedValue) {
  auto parsed = json::parse(R"({"op":3,"id":"obj_x"})");
  ASSERT_TRUE(parsed.has_value());
  auto op = from_value<WorkspaceOp>(*parsed);
  ASSERT_TRUE(op.has_value()) << op.error().message;
  EXPECT_EQ(*op, WorkspaceOp{WorkspaceOp::DeleteObject{ObjectId("obj_x")}});
  EXPECT_EQ(to_text(*op), R"({"op":"delete_object","id":"obj_x"})");

  // 38 is the last index, one less than the count of 39. The text gives only `canvas`, so this
  // also shows that set_canvas_emoji can be read without an `emoji`.
  auto last = json::parse(R"({"op":38,"canvas":"c"})");
  ASSERT_TRUE(last.has_value());
  auto emoji = from_value<WorkspaceOp>(*last);
  ASSERT_TRUE(emoji.has_value()) << emoji.error().message;
  EXPECT_EQ(emoji->index(), 38u);

  // The first index past the end is refused, with the allowed range in the message. The 39 in that
  // sentence has to follow the number of operations.
  auto beyond = json::parse(R"({"op":39,"id":"obj_x"})");
  ASSERT_TRUE(beyond.has_value());
  auto refused = from_value<WorkspaceOp>(*beyond);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "invalid value: integer `39`, expected variant index 0 <= i < 39");

  // A batch read as one value fails as a whole on one unreadable operation.
  auto batch = json::parse(R"([{"op":3,"id":"a"},{"op":39}])");
  ASSERT_TRUE(batch.has_value());
  // The first element is readable, with 3 as delete_object, but the result is either the whole
  // list or an error. The message does not say which element failed.
  auto ops = from_value<std::vector<WorkspaceOp>>(*batch);
  ASSERT_FALSE(ops.has_value());
  EXPECT_EQ(ops.error().message, "invalid value: integer `39`, expected variant index 0 <= i < 39");
}

// The same rule for a batch read straight from text: the first operation is complete, the second
// lacks `id`, and no partial list comes back. The message is the one a single operation gives,
// without a position in the batch.
TEST(WorkspaceOpForm, BatchIsUnreadableAsAWhole) {
  auto ops = from_text<std::vector<WorkspaceOp>>(
      R"([{"op":"delete_object","id":"a"},{"op":"delete_object"}])");
  ASSERT_FALSE(ops.has_value());
  EXPECT_EQ(ops.error().message, "missing field `id`");
}

TEST(CarriedRecords, MomentsStandFlatBesideTheirPayload) {
  // Beyond the three ids only the payload and the time are set, so the expected text also shows
  // defaults: status `pending`, a null delivered_at, and empty lists written as `[]`. The bindings
  // and moments of a carried subtree differ, since they are left out when empty.
  HumanIntent intent{IntentId("int_1"), ProjectId("prj_a"), ObjectId("obj_canvas")};
  intent.payload = AskPayload{"hi"};
  intent.created_at = t1;
  const CarriedMoment queued{t1, Actor::human("web"), CarriedPayload::IntentQueued{intent}};
  // `kind` occurs at two levels. The outer one, `intent_queued`, belongs to the moment and goes
  // with the key `intent`; the inner one, `ask`, belongs to the intent itself. The payload's keys
  // stand beside `at` and `actor`, with no object around them.
  const std::string text =
      R"({"at":"2026-03-01T10:00:00.000Z","actor":{"actor":"human","client":"web"},)"
      R"("kind":"intent_queued","intent":{"id":"int_1","project":"prj_a",)"
      R"("canvas":"obj_canvas","kind":"ask","references":[],"wanted":[],)"
      R"("payload":{"type":"ask","text":"hi"},"edits":[],)"
      R"("created_at":"2026-03-01T10:00:00.000Z","status":"pending","delivered_at":null}})";
  EXPECT_EQ(to_text(queued), text);
  auto back = from_text<CarriedMoment>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, queued);

  // The payload's tag may stand before the moment's own keys.
  auto shuffled = from_text<CarriedMoment>(
      R"({"event":{"event":"turn_started"},"kind":"agent","actor":{"actor":"system"},"at":"x"})");
  ASSERT_TRUE(shuffled.has_value()) << shuffled.error().message;
  // However the keys arrived, they are written as `at`, `actor`, `kind` and then the event.
  EXPECT_EQ(to_text(*shuffled),
            R"({"at":"x","actor":{"actor":"system"},"kind":"agent","event":{"event":"turn_started"}})");

  // The tag is required even though `at` and `actor` are readable, and an `op` is no kind of
  // moment: the message lists just two.
  auto untagged = from_text<CarriedMoment>(R"({"at":"x","actor":{"actor":"system"}})");
  ASSERT_FALSE(untagged.has_value());
  EXPECT_EQ(untagged.error().message, "missing field `kind`");
  auto unknown = from_text<CarriedMoment>(R"({"at":"x","actor":{"actor":"system"},"kind":"op"})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "unknown variant `op`, expected `intent_queued` or `agent`");
}

TEST(CarriedRecords, PlaceDisplay) {
  // The sentence uses the machine's name and not its id. An empty name gets no substitute, so the
  // last text ends right after the blank, and a caller who wants something readable there has to
  // provide a name.
  EXPECT_EQ(display(Place{Place::Cloud{}}), "in the cloud");
  EXPECT_EQ(display(Place{Place::Machine{MachineId("mch_m"), "Studio Mac"}}), "on Studio Mac");
  EXPECT_EQ(display(Place{Place::Machine{MachineId("mch_m"), ""}}), "on ");
}

}  // namespace op_test
}  // namespace corvane::protocol
