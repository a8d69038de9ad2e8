// Applying relations, answers, annotation deliveries, mini-app and component
// state, component templates changing scope, ink strokes and canvas emoji.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "apply_fixture.hpp"
#include "corvane/ink_codec/points_blob.hpp"
#include "corvane/json/json.hpp"

namespace corvane::reducer::apply_testing {
namespace {

namespace ops = protocol::ops;
using protocol::RelationContent;
using protocol::RelationHead;

// One canvas at the top level with two cards on it, built by the system. No pins or pending edits
// are left behind that a test would have to subtract.
void board(Scene& scene) {
  scene.build({canvas("obj_c", "plc_c"), card("obj_a", "plc_a", "obj_c"), card("obj_b", "plc_b", "obj_c")});
}

TEST(ApplyRelations, CreateRelation) {
  // The first three fields after the name go into the operation; the rest are what the stored
  // relation should hold.
  struct Case {
    std::string name;
    std::optional<RelationHead> end;
    std::optional<ProjectId> from_project;
    std::optional<ProjectId> to_project;
    bool head;
    std::optional<ProjectId> stored_from_project;
    std::optional<ProjectId> stored_to_project;
  };
  // The head follows from the end: unset or any drawn shape gives true, and only
  // RelationHead::none gives false. An end's project is stored only when it differs from the
  // state's own, so from kElsewhere to kProject keeps the first and drops the second.
  std::vector<Case> cases{
      {"no end has a head", std::nullopt, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt},
      {"an end drawn as nothing has none", RelationHead::none, std::nullopt, std::nullopt, false, std::nullopt,
       std::nullopt},
      {"a bar end has a head", RelationHead::bar, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt},
      {"this project is not stored as an end's project", std::nullopt, kProject, kProject, true, std::nullopt,
       std::nullopt},
      {"another project is", std::nullopt, kElsewhere, kProject, true, kElsewhere, std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Scene scene;
    board(scene);
    // relate returns the operation inside a variant, so it is taken out here to set fields the
    // helper leaves alone.
    auto op = std::get<ops::CreateRelation>(relate("obj_r", "obj_a", "obj_b"));
    op.end = test.end;
    op.from_project = test.from_project;
    op.to_project = test.to_project;
    // Run and elbow are the same in all cases and should arrive in the stored relation unchanged,
    // whatever the end and projects are.
    op.run = protocol::RelationRun::elbowed;
    op.elbow_mid = 0.25;
    WorkspaceDelta delta = scene.run(op, agent());
    const auto* object = scene.object("obj_r");
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->kind.text(), "relation");
    EXPECT_EQ(object->label, "");
    EXPECT_EQ(object->version, 1u);
    const auto& relation = object->content.get<RelationContent>();
    EXPECT_EQ(relation.head, test.head);
    EXPECT_EQ(relation.end, test.end);
    EXPECT_EQ(relation.from_project, test.stored_from_project);
    EXPECT_EQ(relation.to_project, test.stored_to_project);
    EXPECT_EQ(relation.run, protocol::RelationRun::elbowed);
    EXPECT_EQ(relation.elbow_mid, 0.25);
    EXPECT_EQ(object_ids(delta.objects), Strings{"obj_r"});
  }
}

// A question on the board whose candidates are the two cards.
void asked(Scene& scene) {
  // The question's id matters: the answer's relation is stored under an id built from it, with
  // "obj_" replaced by "rel_answers_".
  board(scene);
  scene.build({create("obj_q1234567",
                      protocol::QuestionContent{.prompt = "which?",
                                                .options = {protocol::QuestionCandidate{"A", ObjectId("obj_a")},
                                                            protocol::QuestionCandidate{"B", ObjectId("obj_b")}}},
                      "plc_q", "obj_c", box())});
}

// The option is always "A", even when the object is the card offered as B. The tests thus show
// that the relation follows the object named in the answer and not the option text.
WorkspaceOp answer(std::optional<std::string> object, std::string id = "obj_q1234567") {
  protocol::QuestionAnswer given{.option = "A", .answered_at = second(50)};
  if (object) given.object = ObjectId(*object);
  return ops::AnswerQuestion{.id = ObjectId(std::move(id)), .answer = given};
}

TEST(ApplyQuestions, AnswerQuestion) {
  // Derived from obj_q1234567 by swapping its prefix. Since the id is fixed by the question,
  // something may already be stored under it, which two of the cases try out.
  const ObjectId relation_id("rel_answers_q1234567");
  struct Case {
    std::string name;
    // Run by the system after the question is in place, so a relation set up here leaves no
    // pending edit to disturb the last check.
    std::vector<WorkspaceOp> scenery;
    WorkspaceOp op;
    bool question_answered;
    // The order counts: the question is reported first, then its relation.
    Strings delta_objects;
    std::string relation_kind;  // kind of the object under the relation id after; "" when none
  };
  // The relation is written only when the named object exists and the id is free or already held
  // by a relation. When code holds the id, the code stays and the question is still answered, so
  // the delta lists the question alone.
  std::vector<Case> cases{
      {"an answer without an object updates the question only", {}, answer(std::nullopt), true,
       {"obj_q1234567"}, ""},
      {"an answer naming a missing object makes no relation", {}, answer("obj_gone"), true, {"obj_q1234567"}, ""},
      {"an answer naming an object is drawn as a relation", {}, answer("obj_a"), true,
       {"obj_q1234567", "rel_answers_q1234567"}, "relation"},
      {"an earlier relation under that id is replaced", {relate("rel_answers_q1234567", "obj_b", "obj_a")},
       answer("obj_a"), true, {"obj_q1234567", "rel_answers_q1234567"}, "relation"},
      {"another kind of object under that id is never overwritten",
       {create("rel_answers_q1234567", code_content("mine"))}, answer("obj_a"), true, {"obj_q1234567"}, "code"},
      {"answering what is no question changes nothing but the activity", {}, answer("obj_b", "obj_a"), false, {},
       ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Scene scene;
    asked(scene);
    scene.build(test.scenery);
    WorkspaceDelta delta = scene.run(test.op, person());
    // Always reads the real question, even in the case that addresses a card, to show that a
    // misdirected answer does not reach it.
    const auto& question = scene.object("obj_q1234567")->content.get<protocol::QuestionContent>();
    EXPECT_EQ(question.answer.has_value(), test.question_answered);
    // Creation gives version 1 and an accepted answer adds one.
    EXPECT_EQ(scene.object("obj_q1234567")->version, test.question_answered ? 2u : 1u);
    EXPECT_EQ(object_ids(delta.objects), test.delta_objects);
    const auto* under_id = scene.state.objects.find(relation_id);
    EXPECT_EQ(under_id ? under_id->kind.text() : "", test.relation_kind);
    // A relation drawn by a person normally leaves a pending edit; the one made for an answer must
    // not, although the same person caused it.
    EXPECT_TRUE(scene.state.pending_edits.empty()) << "an answer records no relation summary";
  }
}

TEST(ApplyQuestions, TheAnswerRelationPointsFromQuestionToAnswer) {
  Scene scene;
  asked(scene);
  scene.run(answer("obj_b"), person());
  const auto* object = scene.object("rel_answers_q1234567");
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->version, 1u);
  EXPECT_EQ(object->provenance.actor, person());
  // Compared as a whole, so any extra field set on the relation would fail too. The arrow end and
  // the true head agree with the rule for relations drawn by hand.
  EXPECT_EQ(object->content.get<RelationContent>(),
            (RelationContent{.from = ObjectId("obj_q1234567"),
                             .to = ObjectId("obj_b"),
                             .kind = protocol::RelationKind("answers"),
                             .head = true,
                             .end = RelationHead::arrow}));
  // Answering touches the question's own placement and not that of the chosen card.
  EXPECT_EQ(scene.activity().back(), "plc_q");
}

// An answer is final. The second one names a different object, so overwriting would show in the
// question and in the relation.
TEST(ApplyQuestions, TheFirstAnswerStands) {
  Scene scene;
  asked(scene);
  scene.run(answer("obj_a"), person());
  // Another operation between the two answers, so that touching the question again could show as a
  // change in the activity and not just repeat its last entry.
  scene.run(ops::MovePlacement{.id = PlacementId("plc_b"), .geometry = box(5, 5)}, agent());
  const WorkspaceState before = scene.state;
  // The clock has moved on, yet the state must stay equal, so a refused answer may not leave a
  // timestamp either.
  EXPECT_EQ(scene.run(answer("obj_b"), person()), WorkspaceDelta{});
  EXPECT_EQ(scene.state, before) << "not even the activity changes";
}

WorkspaceOp deliver(std::string id) { return ops::DeliverAnnotation{.id = ObjectId(std::move(id))}; }

// The second delivery finds the annotation already delivered but still raises the version, from 1
// at creation to 2 and then 3, and still reports the object. Delivering is not skipped when the
// content would stay the same.
TEST(ApplyAnnotations, DeliveringCountsEachTime) {
  Scene scene;
  board(scene);
  scene.build({create("obj_n", protocol::AnnotationContent{.target = ObjectId("obj_a"), .text = "why"})});
  scene.run(deliver("obj_n"));
  WorkspaceDelta again = scene.run(deliver("obj_n"));
  EXPECT_EQ(scene.object("obj_n")->version, 3u);
  EXPECT_EQ(scene.object("obj_n")->content.get<protocol::AnnotationContent>().delivery,
            protocol::AnnotationDelivery::delivered);
  EXPECT_EQ(object_ids(again.objects), Strings{"obj_n"});
  EXPECT_EQ(scene.run(deliver("obj_a")), WorkspaceDelta{}) << "a card is no annotation";
}

TEST(ApplyMiniApps, SavedStateKeepsTheVersion) {
  Scene scene;
  board(scene);
  // The content has a version of its own next to the object's; the checks below read the object's,
  // which saving state must leave at 1.
  scene.build({create("obj_m", protocol::MiniAppContent{.blob = {.hash = "h", .media_type = "text/html"},
                                                        .version = 1})});
  // A saved null is an app that holds no state, as its written form reads
  // it back; held as a null value, a checkpoint gave another object back.
  const std::vector<std::pair<json::Value, std::optional<json::Value>>> cases = {
      {json::Value(json::Object{}), json::Value(json::Object{})},
      {json::Value(nullptr), std::nullopt},
  };
  // Both cases run on the same app, so the null is saved over the empty object from before and has
  // to clear it. An empty object, by contrast, is a state and is held.
  for (const auto& [saved, held] : cases) {
    WorkspaceDelta delta = scene.run(ops::SetMiniAppState{.id = ObjectId("obj_m"), .state = saved});
    const auto* app = scene.object("obj_m");
    EXPECT_EQ(app->content.get<protocol::MiniAppContent>().state, held) << json::to_text(saved);
    EXPECT_EQ(app->version, 1u);
    // With the version standing still, the time is what shows on the record that something was
    // saved.
    EXPECT_EQ(app->updated_at, scene.now());
    EXPECT_EQ(object_ids(delta.objects), Strings{"obj_m"});
    // Writing the object out and reading it back must give an equal one, as a state restored from
    // its written form would otherwise differ from the live one.
    auto read = json::from_text<WorkspaceObject>(json::to_text(*app));
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == *app) << json::to_text(saved);
  }
  // Aimed at a card, the operation is ignored and reports nothing.
  EXPECT_EQ(scene.run(ops::SetMiniAppState{.id = ObjectId("obj_a"), .state = json::Value(1)}), WorkspaceDelta{});
}

void with_component(Scene& scene) {
  board(scene);
  // One version and, through create, an empty label and the system as actor. The tests of moving
  // templates tell by these whether the existing record was kept.
  protocol::ComponentTemplateContent shape{.name = "Counter", .versions = {{.source = "export default 1"}}};
  protocol::ComponentInstanceContent instance{.template_ = ObjectId("obj_tpl"), .version = 1};
  instance.state["count"] = json::Value(1);
  // The template is created unplaced and then gets a relation and a placement of its own, so that
  // removing it has something to take along. The instance has to follow the template it names.
  scene.build({create("obj_tpl", shape), create("obj_i", instance, "plc_i", "obj_c", box()),
               relate("obj_r", "obj_a", "obj_tpl"), place("plc_tpl", "obj_tpl", "obj_c")});
}

TEST(ApplyComponents, SetComponentState) {
  // The value is optional because leaving it out removes the key. The state after is always that
  // of obj_i, even when the operation is aimed at another object.
  struct Case {
    std::string name;
    std::string id;
    std::string key;
    std::optional<json::Value> value;
    Actor actor;
    std::map<std::string, json::Value> state_after;
    bool summary;
  };
  // The third and fourth cases make the same change and differ only in the actor: a person's
  // change becomes a pending edit, an agent's does not. In the last case the count stays 1 because
  // a card holds no component state.
  std::vector<Case> cases{
      {"a value is set", "obj_i", "label", json::Value("hi"), person(),
       {{"count", json::Value(1)}, {"label", json::Value("hi")}}, true},
      {"a value replaces", "obj_i", "count", json::Value(2), person(), {{"count", json::Value(2)}}, true},
      {"no value removes the key", "obj_i", "count", std::nullopt, person(), {}, true},
      {"an agent's change is no pending edit", "obj_i", "count", std::nullopt, agent(), {}, false},
      {"a card is no component", "obj_a", "count", json::Value(3), person(), {{"count", json::Value(1)}}, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Scene scene;
    with_component(scene);
    scene.run(ops::SetComponentState{.id = ObjectId(test.id), .key = test.key, .value = test.value}, test.actor);
    const auto* instance = scene.object("obj_i");
    EXPECT_EQ(instance->content.get<protocol::ComponentInstanceContent>().state, test.state_after);
    // As with mini-apps, changing state is not a new version of the object.
    EXPECT_EQ(instance->version, 1u);
    // Asserted and not merely expected, because the next check reads the first entry. The scenery
    // was built by the system, so the count starts at zero.
    ASSERT_EQ(scene.state.pending_edits.size(), test.summary ? 1u : 0u);
    if (test.summary) {
      EXPECT_EQ(scene.state.pending_edits[0],
                protocol::EditSummary(protocol::ComponentStateSetEdit{
                    .object = scene.state.object_ref(ObjectId("obj_i")), .key = test.key, .value = test.value}));
    }
  }
}

// Carries a full template whose label, two versions and actor all differ from those of
// with_component, so the tests can see whether the carried record or the present one was used.
ops::MoveComponentTemplateGlobal to_global(std::uint32_t version) {
  return ops::MoveComponentTemplateGlobal{
      .id = ObjectId("obj_tpl"),
      .label = "Counter",
      .template_ = {.name = "Counter", .versions = {{.source = "v1"}, {.source = "v2"}}},
      .provenance = {.actor = agent("ses_old"), .created_at = second(0)},
      .version = version};
}

TEST(ApplyComponents, TemplatesMovingToTheGlobalScope) {
  {
    SCOPED_TRACE("an absent template is created as carried");
    Scene scene;
    // With nothing under the id, everything is taken from the operation, provenance included, so
    // the actor who runs it does not appear. The version becomes the carried 4 plus one.
    WorkspaceDelta delta = scene.run(to_global(4));
    const auto* made = scene.object("obj_tpl");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->project, protocol::global_project());
    EXPECT_EQ(made->kind.text(), "component_template");
    EXPECT_EQ(made->label, "Counter");
    EXPECT_EQ(made->version, 5u);
    EXPECT_EQ(made->provenance, to_global(4).provenance);
    EXPECT_EQ(made->updated_at, scene.now());
    EXPECT_EQ(made->content.get<protocol::ComponentTemplateContent>().versions.size(), 2u);
    EXPECT_EQ(delta.objects, std::vector<protocol::WorkspaceObject>{*made});
  }
  {
    SCOPED_TRACE("a present template keeps its record and takes the version");
    Scene scene;
    // The present template is at version 1, and the result is 8, from the carried 7. The version
    // follows the operation, while label, content and provenance stay as they were.
    with_component(scene);
    scene.run(to_global(7));
    const auto* kept = scene.object("obj_tpl");
    EXPECT_EQ(kept->project, protocol::global_project());
    EXPECT_EQ(kept->version, 8u);
    EXPECT_EQ(kept->label, "");
    EXPECT_EQ(kept->content.get<protocol::ComponentTemplateContent>().versions.size(), 1u);
    EXPECT_EQ(kept->provenance.actor, system_actor());
  }
  {
    SCOPED_TRACE("the version saturates");
    Scene scene;
    // Adding one to the largest value would wrap around to 0 and make the newest template look
    // like the oldest, so it stays at the maximum.
    scene.run(to_global(UINT32_MAX));
    EXPECT_EQ(scene.object("obj_tpl")->version, UINT32_MAX);
  }
}

TEST(ApplyComponents, TemplatesMovingIntoAProject) {
  {
    SCOPED_TRACE("arriving here");
    Scene scene;
    // The global move turns the carried 1 into 2 and the move into the project adds one more,
    // which gives the 3 expected below.
    scene.run(to_global(1));
    WorkspaceDelta delta =
        scene.run(ops::MoveComponentTemplateIntoProject{.id = ObjectId("obj_tpl"), .project = kProject});
    EXPECT_EQ(scene.object("obj_tpl")->project, kProject);
    EXPECT_EQ(scene.object("obj_tpl")->version, 3u);
    EXPECT_EQ(object_ids(delta.objects), Strings{"obj_tpl"});
  }
  {
    SCOPED_TRACE("leaving for another project");
    Scene scene;
    // Leaving counts as removal from this state: the template goes together with its placement and
    // the relation that points to it, and the delta lists the template before the relation.
    with_component(scene);
    WorkspaceDelta delta =
        scene.run(ops::MoveComponentTemplateIntoProject{.id = ObjectId("obj_tpl"), .project = kElsewhere});
    EXPECT_EQ(scene.object("obj_tpl"), nullptr);
    EXPECT_EQ(scene.object("obj_r"), nullptr);
    EXPECT_EQ(texts(delta.removed_objects), (Strings{"obj_tpl", "obj_r"}));
    EXPECT_EQ(texts(delta.removed_placements), Strings{"plc_tpl"});
    // The move is run by a person, yet the relation that vanishes with the template leaves no
    // pending edit.
    EXPECT_TRUE(scene.state.pending_edits.empty());
    EXPECT_NE(scene.object("obj_i"), nullptr) << "instances stay";
  }
  {
    SCOPED_TRACE("a missing template");
    Scene scene;
    // With no template under the id there is nothing to take out, so the delta stays empty.
    EXPECT_EQ(scene.run(ops::MoveComponentTemplateIntoProject{.id = ObjectId("obj_tpl"), .project = kElsewhere}),
              WorkspaceDelta{});
  }
}

// The operation names no placement; the reducer derives its id from the stroke's, so obj_s1234567
// is drawn as plc_s1234567.
WorkspaceOp stroke_with(std::string points) {
  return ops::CreateStroke{.stroke = {.id = ObjectId("obj_s1234567"),
                                      .canvas = ObjectId("obj_c"),
                                      .stroke = {.color = "red", .width = 3, .points = std::move(points)}}};
}

TEST(ApplyStrokes, CreateStroke) {
  // The extremes are spread over different points, so taking the first or last would not do: x
  // runs from 10 to 30 and y from 20 to 60, which gives a box at 10, 20 of 20 by 40. The third
  // number of a point has no part in the box.
  std::vector<ink_codec::InkPoint> points{{10, 40, 0.5}, {30, 20, 0.5}, {25, 60, 0.5}};
  const std::string blob = *ink_codec::encode(points);
  struct Case {
    std::string name;
    std::string points;
    Geometry geometry;
  };
  // Points that cannot be decoded do not stop the stroke. It is stored with its text as given and
  // placed with a box of zeros.
  std::vector<Case> cases{
      {"the placement covers the points", blob, {.x = 10, .y = 20, .width = 20, .height = 40}},
      {"points that do not decode give a zero box", "not base64!", {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Scene scene;
    board(scene);
    // Taken before the stroke, since building the board may already have filled the activity. The
    // stroke is run by a person, so the missing pin below is due to the operation and not to the
    // actor.
    const auto activity = scene.activity();
    WorkspaceDelta delta = scene.run(stroke_with(test.points), person());
    const auto* ink = scene.object("obj_s1234567");
    ASSERT_NE(ink, nullptr);
    EXPECT_EQ(ink->kind.text(), "ink");
    EXPECT_EQ(ink->content.get<protocol::InkContent>().points, test.points);
    const auto* drawn = scene.placement("plc_s1234567");
    ASSERT_NE(drawn, nullptr);
    EXPECT_EQ(drawn->geometry, test.geometry);
    EXPECT_EQ(drawn->container, ObjectId("obj_c"));
    EXPECT_FALSE(drawn->transient);
    EXPECT_EQ(placement_ids(delta.placements), Strings{"plc_s1234567"});
    EXPECT_EQ(scene.activity(), activity) << "a stroke is not touched";
    EXPECT_FALSE(scene.pinned("plc_s1234567"));
  }
}

// Erasing takes the object and its derived placement together. A repeated erase, as when two
// clients remove the same stroke, must be harmless and leave the delta empty.
TEST(ApplyStrokes, EraseStroke) {
  Scene scene;
  board(scene);
  scene.run(stroke_with(*ink_codec::encode(std::vector<ink_codec::InkPoint>{{1, 1, 1}})));
  WorkspaceDelta delta = scene.run(ops::EraseStroke{.id = ObjectId("obj_s1234567")});
  EXPECT_EQ(texts(delta.removed_objects), Strings{"obj_s1234567"});
  EXPECT_EQ(texts(delta.removed_placements), Strings{"plc_s1234567"});
  EXPECT_EQ(scene.placement("plc_s1234567"), nullptr);
  EXPECT_EQ(scene.run(ops::EraseStroke{.id = ObjectId("obj_s1234567")}), WorkspaceDelta{})
      << "erasing what is gone reports nothing";
}

TEST(ApplyCanvases, SetCanvasEmoji) {
  Scene scene;
  // A folder on the top level, used at the end as a container that is not a canvas.
  scene.build({create("obj_f", folder_content(), "plc_f")});
  // Setting the emoji moves updated_at and reports the canvas, but leaves its version at 1, as
  // saved app and component state do.
  WorkspaceDelta delta = scene.run(ops::SetCanvasEmoji{.canvas = kRoot, .emoji = "🌱"});
  EXPECT_EQ(scene.object("obj_root")->content.get<protocol::CanvasContent>().emoji, "🌱");
  EXPECT_EQ(scene.object("obj_root")->version, 1u);
  EXPECT_EQ(scene.object("obj_root")->updated_at, scene.now());
  EXPECT_EQ(object_ids(delta.objects), Strings{"obj_root"});

  // Leaving the emoji out clears the earlier one.
  scene.run(ops::SetCanvasEmoji{.canvas = kRoot});
  EXPECT_EQ(scene.object("obj_root")->content.get<protocol::CanvasContent>().emoji, std::nullopt);
  EXPECT_EQ(scene.run(ops::SetCanvasEmoji{.canvas = ObjectId("obj_f"), .emoji = "🌱"}), WorkspaceDelta{})
      << "a folder carries no emoji here";
}

}  // namespace
}  // namespace corvane::reducer::apply_testing
