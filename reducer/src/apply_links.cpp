// Applying relations, answers to questions, annotation deliveries, mini-app
// and component state, component templates changing scope, ink strokes and
// the canvas emoji.
#include <set>
#include <utility>

#include "apply_cases.hpp"
#include "corvane/ink_codec/points_blob.hpp"

namespace corvane::reducer::applying {

using protocol::AnnotationContent;
using protocol::CanvasContent;
using protocol::ComponentInstanceContent;
using protocol::ComponentTemplateContent;
using protocol::InkContent;
using protocol::MiniAppContent;
using protocol::QuestionContent;
using protocol::RelationContent;
using protocol::RelationHead;
using protocol::RelationKind;

// ---------------------------------------------------------------------------
// Relations.

void apply_case(Step& step, const ops::CreateRelation& op) {
  const ProjectId& here = step.state.project;
  RelationContent relation{
      .from = op.from,
      .from_project = foreign(op.from_project, here),
      .to = op.to,
      .to_project = foreign(op.to_project, here),
      .kind = op.kind,
      .from_side = op.from_side,
      .to_side = op.to_side,
      // An end drawn as nothing has no head; any other end, or none given, has.
      .head = !(op.end && *op.end == RelationHead::none),
      .run = op.run,
      .dash = op.dash,
      .start = op.start,
      .end = op.end,
      .elbow_mid = op.elbow_mid,
  };
  step.put_object(step.new_object(op.id, "", relation, std::nullopt));
  step.state.note_relation_added(relation, step.actor);
}

void apply_case(Step& step, const ops::DeleteRelation& op) {
  if (content_as<RelationContent>(step.state.objects.find(op.id)) == nullptr) return;
  step.state.delete_object(op.id, step.actor, step.delta);
}

// ---------------------------------------------------------------------------
// Questions, annotations and mini apps.

void apply_case(Step& step, const ops::AnswerQuestion& op) {
  const auto* question = content_as<QuestionContent>(step.state.objects.find(op.id));
  if (question != nullptr && question->answer) return;  // the first answer stands
  const bool is_question = question != nullptr;
  step.touch_appearances(op.id);
  if (is_question) {
    step.change_object(op.id, [&](WorkspaceObject& changed) {
      changed.content.edit<QuestionContent>().answer = op.answer;
    });
  }
  // A target that is no question is a mistyped target: no answer to draw.
  if (!is_question || !op.answer.object || !step.state.objects.contains(*op.answer.object)) return;
  // The answer is drawn as a relation from the question to the chosen
  // object. Its id is derived, so it may meet an object of another kind
  // under that id; such an object is never overwritten.
  const ObjectId id = answers_relation(op.id);
  const WorkspaceObject* present = step.state.objects.find(id);
  if (present != nullptr && content_as<RelationContent>(present) == nullptr) return;
  RelationContent relation{
      .from = op.id,
      .to = *op.answer.object,
      .kind = RelationKind("answers"),
      .head = true,
      .end = RelationHead::arrow,
  };
  step.put_object(step.new_object(id, "", std::move(relation), std::nullopt));
}

void apply_case(Step& step, const ops::DeliverAnnotation& op) {
  if (content_as<AnnotationContent>(step.state.objects.find(op.id)) == nullptr) return;
  // Delivered again, it still counts as a change.
  step.change_object(op.id, [](WorkspaceObject& object) {
    object.content.edit<AnnotationContent>().delivery = protocol::AnnotationDelivery::delivered;
  });
}

void apply_case(Step& step, const ops::SetMiniAppState& op) {
  if (content_as<MiniAppContent>(step.state.objects.find(op.id)) == nullptr) return;
  // Saved state is not a new version of the app. A saved null is the app
  // holding no state, as its written form reads it back.
  step.restamp_object(op.id, [&](WorkspaceObject& object) {
    auto& saved = object.content.edit<MiniAppContent>().state;
    if (op.state.is_null()) {
      saved.reset();
    } else {
      saved = op.state;
    }
  });
}

// ---------------------------------------------------------------------------
// Components.

void apply_case(Step& step, const ops::SetComponentState& op) {
  const ObjectRef reference = step.state.object_ref(op.id);
  if (content_as<ComponentInstanceContent>(step.state.objects.find(op.id)) == nullptr) return;
  step.restamp_object(op.id, [&](WorkspaceObject& object) {
    auto& state = object.content.edit<ComponentInstanceContent>().state;
    if (op.value) {
      state.insert_or_assign(op.key, *op.value);
    } else {
      state.erase(op.key);
    }
  });
  step.state.record_human_edit(
      protocol::ComponentStateSetEdit{.object = reference, .key = op.key, .value = op.value}, step.actor);
}

void apply_case(Step& step, const ops::MoveComponentTemplateGlobal& op) {
  if (!step.state.objects.contains(op.id)) {
    // The template arrives with its own history: its provenance as carried.
    WorkspaceObject object;
    object.id = op.id;
    object.project = protocol::global_project();
    object.kind = protocol::ObjectKind("component_template");
    object.label = op.label;
    object.content = op.template_;
    object.provenance = op.provenance;
    object.version = op.version;
    object.updated_at = step.at;
    step.state.objects.set(op.id, std::move(object));
  }
  step.state.objects.update(op.id, [&](WorkspaceObject& object) {
    object.project = protocol::global_project();
    object.version = next_version(op.version);
    object.updated_at = step.at;
  });
  if (step.delta != nullptr) step.delta->objects.push_back(*step.state.objects.find(op.id));
}

void apply_case(Step& step, const ops::MoveComponentTemplateIntoProject& op) {
  if (!step.state.objects.contains(op.id)) return;
  if (op.project == step.state.project) {
    step.change_object(op.id, [&](WorkspaceObject& object) { object.project = op.project; });
    return;
  }
  // The template leaves this state for another project; a group its
  // placements leave thin is dissolved.
  step.drop_object(op.id);
  std::set<ObjectId> groups;
  for (const PlacementId& shown : step.state.placements_of(op.id)) step.unseat(shown, &groups);
  for (const ObjectId& tied : step.state.objects.relations_touching(op.id)) step.drop_object(tied);
  step.dissolve_thin(groups);
}

// ---------------------------------------------------------------------------
// Ink strokes.

namespace {

// The box the stroke's points cover; all zero when they do not decode.
protocol::Geometry stroke_box(const std::string& points) {
  protocol::Geometry box;
  auto decoded = ink_codec::decode(points);
  if (!decoded) return box;
  std::optional<ink_codec::Bounds> bounds = ink_codec::bounds(*decoded);
  if (!bounds) return box;
  box.x = bounds->min_x;
  box.y = bounds->min_y;
  box.width = bounds->width;
  box.height = bounds->height;
  return box;
}

}  // namespace

void apply_case(Step& step, const ops::CreateStroke& op) {
  const protocol::StrokeRecord& stroke = op.stroke;
  step.put_object(step.new_object(stroke.id, "", stroke.stroke, std::nullopt));
  const PlacementId placement("plc_" + without_object_prefix(stroke.id));
  // A stroke is drawn, not placed: it is neither touched, pinned nor an arrival.
  step.put_placement(
      step.new_placement(placement, stroke.id, stroke.canvas, stroke_box(stroke.stroke.points), false));
}

void apply_case(Step& step, const ops::EraseStroke& op) {
  if (!step.drop_object(op.id)) return;
  // A group the stroke leaves thin is dissolved, as for a removed placement.
  std::set<ObjectId> groups;
  for (const PlacementId& shown : step.state.placements_of(op.id)) step.unseat(shown, &groups);
  step.dissolve_thin(groups);
}

// ---------------------------------------------------------------------------
// The canvas emoji.

void apply_case(Step& step, const ops::SetCanvasEmoji& op) {
  if (content_as<CanvasContent>(step.state.objects.find(op.canvas)) == nullptr) return;
  step.restamp_object(op.canvas, [&](WorkspaceObject& object) {
    object.content.edit<CanvasContent>().emoji = op.emoji;
  });
}

}  // namespace corvane::reducer::applying
