// `WorkspaceOp`: the single command type of the workspace, one of 39
// operations, with the records the operations carry. Plain values: copying
// one copies all its parts. What an operation does to a project's state is
// the reducer's business; this header holds only the data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/protocol/agent.hpp"
#include "corvane/protocol/content.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/intent.hpp"
#include "corvane/protocol/object.hpp"
#include "corvane/protocol/time.hpp"
#include "corvane/richtext/document.hpp"

namespace corvane::protocol {

// Where a newly created object is to appear.
struct PlacementRequest {
  PlacementId id;
  // Absent: the project's top level.
  std::optional<ObjectId> container;
  // Absent: no position yet; the host lays the object out.
  std::optional<Geometry> geometry;
  bool transient = false;
  // A flag for laying out objects that arrive without a position; the layout
  // treats an absent flag like true.
  std::optional<bool> force;
  friend bool operator==(const PlacementRequest&, const PlacementRequest&) = default;
};

// One ink stroke with the canvas it is drawn on. In JSON the stroke's keys
// stand beside `id` and `canvas` in the same object.
struct StrokeRecord {
  ObjectId id;
  ObjectId canvas;
  InkContent stroke;
  friend bool operator==(const StrokeRecord&, const StrokeRecord&) = default;
};

// Where a canvas that moves between projects came from.
struct CanvasOrigin {
  ProjectId project;
  // Absent: that project's top level.
  std::optional<ObjectId> container;
  PlacementId placement;
  friend bool operator==(const CanvasOrigin&, const CanvasOrigin&) = default;
};

// What a moment of history carried with a canvas records. Tagged by "kind".
namespace carried {

struct IntentQueued {
  HumanIntent intent;
  friend bool operator==(const IntentQueued&, const IntentQueued&) = default;
};

struct Agent {
  AgentEventKind event;
  friend bool operator==(const Agent&, const Agent&) = default;
};

}  // namespace carried

struct CarriedPayload : std::variant<carried::IntentQueued, carried::Agent> {
  using variant::variant;
  using IntentQueued = carried::IntentQueued;
  using Agent = carried::Agent;
  const variant& as_variant() const noexcept { return *this; }
  friend bool operator==(const CarriedPayload&, const CarriedPayload&) = default;
};

// One moment of history carried with a canvas. In JSON the payload's tag and
// keys stand after `at` and `actor` in the same object.
struct CarriedMoment {
  Timestamp at;
  Actor actor;
  CarriedPayload payload;
  friend bool operator==(const CarriedMoment&, const CarriedMoment&) = default;
};

// The records that travel with a canvas to another project.
struct CanvasSubtree {
  std::vector<WorkspaceObject> objects;
  std::vector<Placement> placements;
  std::vector<AgentBinding> bindings;
  std::vector<CarriedMoment> moments;
  friend bool operator==(const CanvasSubtree&, const CanvasSubtree&) = default;
};

// Where a project lives when it is not on this host. Tagged by "place".
namespace place {

struct Cloud {
  friend bool operator==(const Cloud&, const Cloud&) = default;
};

struct Machine {
  MachineId machine;
  // The machine's name as people see it.
  std::string name;
  friend bool operator==(const Machine&, const Machine&) = default;
};

}  // namespace place

struct Place : std::variant<place::Cloud, place::Machine> {
  using variant::variant;
  using Cloud = place::Cloud;
  using Machine = place::Machine;
  const variant& as_variant() const noexcept { return *this; }
  friend bool operator==(const Place&, const Place&) = default;
};

// "in the cloud", or "on " and the machine's name.
std::string display(const Place& place);

// Where a project that arrives at this host came from.
struct ProjectOrigin {
  LogId log;
  Place place;
  friend bool operator==(const ProjectOrigin&, const ProjectOrigin&) = default;
};

// The operations, in declaration order; the comment gives each one's tag and
// position. Keys that the JSON form may leave out are optional members.
namespace ops {

// 0 "edit_text": change a text card's document by block edits.
struct EditText {
  ObjectId id;
  // The object's version the edits were made against.
  std::uint32_t base_version = 0;
  // A new label; absent leaves the label unchanged.
  std::optional<std::string> label;
  std::vector<richtext::TextEdit> edits;
  // The editing gesture, an opaque text chosen by the editor.
  std::string group;
  friend bool operator==(const EditText&, const EditText&) = default;
};

// 1 "create_object": create an object, placed at once when a placement is given.
struct CreateObject {
  ObjectId id;
  std::string label;
  ObjectContent content;
  std::optional<std::string> fill;
  std::optional<PlacementRequest> placement;
  friend bool operator==(const CreateObject&, const CreateObject&) = default;
};

// 2 "update_object": replace an object's content; change label or paper.
struct UpdateObject {
  ObjectId id;
  ObjectContent content;
  // Absent leaves the label unchanged.
  std::optional<std::string> label;
  // Three states: absent leaves the paper unchanged, an empty inner value
  // (JSON null) clears it, a string sets it.
  std::optional<std::optional<std::string>> fill;
  friend bool operator==(const UpdateObject&, const UpdateObject&) = default;
};

// 3 "delete_object"
struct DeleteObject {
  ObjectId id;
  friend bool operator==(const DeleteObject&, const DeleteObject&) = default;
};

// 4 "place_object": a new appearance of an existing object.
struct PlaceObject {
  PlacementId id;
  ObjectId object;
  // The project owning the object, when it is not the one the operation is
  // applied to.
  std::optional<ProjectId> object_project;
  // Absent: the project's top level.
  std::optional<ObjectId> container;
  std::optional<Geometry> geometry;
  bool transient = false;
  friend bool operator==(const PlaceObject&, const PlaceObject&) = default;
};

// 5 "move_placement"
struct MovePlacement {
  PlacementId id;
  Geometry geometry;
  friend bool operator==(const MovePlacement&, const MovePlacement&) = default;
};

// 6 "remove_placement"
struct RemovePlacement {
  PlacementId id;
  friend bool operator==(const RemovePlacement&, const RemovePlacement&) = default;
};

// 7 "end_canvas_appearance": end every appearance of a canvas.
struct EndCanvasAppearance {
  ObjectId id;
  friend bool operator==(const EndCanvasAppearance&, const EndCanvasAppearance&) = default;
};

// 8 "pin_placement": make a temporary appearance lasting.
struct PinPlacement {
  PlacementId id;
  friend bool operator==(const PinPlacement&, const PinPlacement&) = default;
};

// 9 "lock_placement"
struct LockPlacement {
  PlacementId id;
  bool locked = false;
  friend bool operator==(const LockPlacement&, const LockPlacement&) = default;
};

// 10 "group_placements": the group object is created when it does not exist.
struct GroupPlacements {
  ObjectId group;
  std::vector<PlacementId> members;
  friend bool operator==(const GroupPlacements&, const GroupPlacements&) = default;
};

// 11 "ungroup"
struct Ungroup {
  ObjectId group;
  friend bool operator==(const Ungroup&, const Ungroup&) = default;
};

// 12 "move_seat": move an appearance within its container's display order.
struct MoveSeat {
  PlacementId placement;
  // Absent: it is to stand last.
  std::optional<PlacementId> before;
  friend bool operator==(const MoveSeat&, const MoveSeat&) = default;
};

// 13 "move_project": move a project within the host's project order.
struct MoveProject {
  ProjectId project;
  std::optional<ProjectId> before;
  friend bool operator==(const MoveProject&, const MoveProject&) = default;
};

// 14 "dismiss_suggestion": a person dismissed the project suggestion for a
// repository.
struct DismissSuggestion {
  std::string repo;
  friend bool operator==(const DismissSuggestion&, const DismissSuggestion&) = default;
};

// 15 "plug_machine": a machine lends a folder to the project.
struct PlugMachine {
  MachineId machine;
  std::string name;
  std::string folder;
  std::optional<std::string> repository;
  friend bool operator==(const PlugMachine&, const PlugMachine&) = default;
};

// 16 "unplug_machine"
struct UnplugMachine {
  MachineId machine;
  friend bool operator==(const UnplugMachine&, const UnplugMachine&) = default;
};

// 17 "create_relation": the relation's content key by key; the reducer
// derives its head.
struct CreateRelation {
  ObjectId id;
  ObjectId from;
  std::optional<ProjectId> from_project;
  ObjectId to;
  std::optional<ProjectId> to_project;
  RelationKind kind;
  std::optional<Side> from_side;
  std::optional<Side> to_side;
  std::optional<RelationRun> run;
  std::optional<RelationDash> dash;
  std::optional<RelationHead> start;
  std::optional<RelationHead> end;
  // Recorded by the drawing client with an elbowed line; kept unchanged.
  std::optional<double> elbow_mid;
  friend bool operator==(const CreateRelation&, const CreateRelation&) = default;
};

// 18 "delete_relation"
struct DeleteRelation {
  ObjectId id;
  friend bool operator==(const DeleteRelation&, const DeleteRelation&) = default;
};

// 19 "answer_question"
struct AnswerQuestion {
  ObjectId id;
  QuestionAnswer answer;
  friend bool operator==(const AnswerQuestion&, const AnswerQuestion&) = default;
};

// 20 "deliver_annotation"
struct DeliverAnnotation {
  ObjectId id;
  friend bool operator==(const DeliverAnnotation&, const DeliverAnnotation&) = default;
};

// 21 "set_mini_app_state": the new saved state, JSON null included.
struct SetMiniAppState {
  ObjectId id;
  json::Value state;
  friend bool operator==(const SetMiniAppState&, const SetMiniAppState&) = default;
};

// 22 "set_component_state": absent `value` removes the key.
struct SetComponentState {
  ObjectId id;
  std::string key;
  std::optional<json::Value> value;
  friend bool operator==(const SetComponentState&, const SetComponentState&) = default;
};

// 23 "move_component_template_global" (older name
// "make_component_template_global"): carries the template's data so that
// the global project can hold it.
struct MoveComponentTemplateGlobal {
  ObjectId id;
  std::string label;
  // The JSON key is "template".
  ComponentTemplateContent template_;
  Provenance provenance;
  std::uint32_t version = 0;
  friend bool operator==(const MoveComponentTemplateGlobal&,
                         const MoveComponentTemplateGlobal&) = default;
};

// 24 "move_component_template_into_project" (older name
// "take_component_template_back")
struct MoveComponentTemplateIntoProject {
  ObjectId id;
  ProjectId project;
  friend bool operator==(const MoveComponentTemplateIntoProject&,
                         const MoveComponentTemplateIntoProject&) = default;
};

// 25 "move_canvas_out_of_project"
struct MoveCanvasOutOfProject {
  ObjectId canvas;
  // The project it leaves; the operation concerns only that project.
  ProjectId project;
  ProjectId into;
  friend bool operator==(const MoveCanvasOutOfProject&, const MoveCanvasOutOfProject&) = default;
};

// 26 "move_canvas_into_project"
struct MoveCanvasIntoProject {
  ObjectId canvas;
  // The project it arrives in; the operation concerns only that project.
  ProjectId project;
  CanvasOrigin from;
  // Absent: the project's top level.
  std::optional<ObjectId> container;
  std::optional<PlacementId> before;
  PlacementId placement;
  CanvasSubtree records;
  friend bool operator==(const MoveCanvasIntoProject&, const MoveCanvasIntoProject&) = default;
};

// 27 "move_project_out_of_host"
struct MoveProjectOutOfHost {
  ProjectId project;
  Place into;
  friend bool operator==(const MoveProjectOutOfHost&, const MoveProjectOutOfHost&) = default;
};

// 28 "move_project_into_host"
struct MoveProjectIntoHost {
  ProjectId project;
  ProjectOrigin from;
  friend bool operator==(const MoveProjectIntoHost&, const MoveProjectIntoHost&) = default;
};

// 29 "create_stroke"
struct CreateStroke {
  StrokeRecord stroke;
  friend bool operator==(const CreateStroke&, const CreateStroke&) = default;
};

// 30 "erase_stroke"
struct EraseStroke {
  ObjectId id;
  friend bool operator==(const EraseStroke&, const EraseStroke&) = default;
};

// 31 "bind_agent"
struct BindAgent {
  BindingId id;
  ObjectId canvas;
  std::optional<SessionId> session;
  std::optional<std::string> directory;
  friend bool operator==(const BindAgent&, const BindAgent&) = default;
};

// 32 "attach_session": absent `directory` keeps the binding's folder.
struct AttachSession {
  BindingId binding;
  SessionId session;
  std::optional<std::string> directory;
  friend bool operator==(const AttachSession&, const AttachSession&) = default;
};

// 33 "detach_session"
struct DetachSession {
  BindingId binding;
  friend bool operator==(const DetachSession&, const DetachSession&) = default;
};

// 34 "end_binding"
struct EndBinding {
  BindingId id;
  friend bool operator==(const EndBinding&, const EndBinding&) = default;
};

// 35 "set_project_context": absent keys clear.
struct SetProjectContext {
  std::optional<std::string> path;
  std::optional<std::string> repo;
  friend bool operator==(const SetProjectContext&, const SetProjectContext&) = default;
};

// 36 "set_project_mark": absent clears the badge.
struct SetProjectMark {
  std::optional<ProjectMark> mark;
  friend bool operator==(const SetProjectMark&, const SetProjectMark&) = default;
};

// 37 "set_project_name": used exactly as sent, without trimming.
struct SetProjectName {
  std::string name;
  friend bool operator==(const SetProjectName&, const SetProjectName&) = default;
};

// 38 "set_canvas_emoji": absent clears the emoji.
struct SetCanvasEmoji {
  ObjectId canvas;
  std::optional<std::string> emoji;
  friend bool operator==(const SetCanvasEmoji&, const SetCanvasEmoji&) = default;
};

}  // namespace ops

using WorkspaceOpVariant = std::variant<
    ops::EditText, ops::CreateObject, ops::UpdateObject, ops::DeleteObject, ops::PlaceObject,
    ops::MovePlacement, ops::RemovePlacement, ops::EndCanvasAppearance, ops::PinPlacement,
    ops::LockPlacement, ops::GroupPlacements, ops::Ungroup, ops::MoveSeat, ops::MoveProject,
    ops::DismissSuggestion, ops::PlugMachine, ops::UnplugMachine, ops::CreateRelation,
    ops::DeleteRelation, ops::AnswerQuestion, ops::DeliverAnnotation, ops::SetMiniAppState,
    ops::SetComponentState, ops::MoveComponentTemplateGlobal,
    ops::MoveComponentTemplateIntoProject, ops::MoveCanvasOutOfProject,
    ops::MoveCanvasIntoProject, ops::MoveProjectOutOfHost, ops::MoveProjectIntoHost,
    ops::CreateStroke, ops::EraseStroke, ops::BindAgent, ops::AttachSession,
    ops::DetachSession, ops::EndBinding, ops::SetProjectContext, ops::SetProjectMark,
    ops::SetProjectName, ops::SetCanvasEmoji>;

// One workspace operation. `index()` is the operation's position, which the
// reducer's per-operation tables follow. Dispatch with std::visit.
struct WorkspaceOp : WorkspaceOpVariant {
  using WorkspaceOpVariant::WorkspaceOpVariant;
  using EditText = ops::EditText;
  using CreateObject = ops::CreateObject;
  using UpdateObject = ops::UpdateObject;
  using DeleteObject = ops::DeleteObject;
  using PlaceObject = ops::PlaceObject;
  using MovePlacement = ops::MovePlacement;
  using RemovePlacement = ops::RemovePlacement;
  using EndCanvasAppearance = ops::EndCanvasAppearance;
  using PinPlacement = ops::PinPlacement;
  using LockPlacement = ops::LockPlacement;
  using GroupPlacements = ops::GroupPlacements;
  using Ungroup = ops::Ungroup;
  using MoveSeat = ops::MoveSeat;
  using MoveProject = ops::MoveProject;
  using DismissSuggestion = ops::DismissSuggestion;
  using PlugMachine = ops::PlugMachine;
  using UnplugMachine = ops::UnplugMachine;
  using CreateRelation = ops::CreateRelation;
  using DeleteRelation = ops::DeleteRelation;
  using AnswerQuestion = ops::AnswerQuestion;
  using DeliverAnnotation = ops::DeliverAnnotation;
  using SetMiniAppState = ops::SetMiniAppState;
  using SetComponentState = ops::SetComponentState;
  using MoveComponentTemplateGlobal = ops::MoveComponentTemplateGlobal;
  using MoveComponentTemplateIntoProject = ops::MoveComponentTemplateIntoProject;
  using MoveCanvasOutOfProject = ops::MoveCanvasOutOfProject;
  using MoveCanvasIntoProject = ops::MoveCanvasIntoProject;
  using MoveProjectOutOfHost = ops::MoveProjectOutOfHost;
  using MoveProjectIntoHost = ops::MoveProjectIntoHost;
  using CreateStroke = ops::CreateStroke;
  using EraseStroke = ops::EraseStroke;
  using BindAgent = ops::BindAgent;
  using AttachSession = ops::AttachSession;
  using DetachSession = ops::DetachSession;
  using EndBinding = ops::EndBinding;
  using SetProjectContext = ops::SetProjectContext;
  using SetProjectMark = ops::SetProjectMark;
  using SetProjectName = ops::SetProjectName;
  using SetCanvasEmoji = ops::SetCanvasEmoji;

  const WorkspaceOpVariant& as_variant() const noexcept { return *this; }
  WorkspaceOpVariant& as_variant() noexcept { return *this; }
  friend bool operator==(const WorkspaceOp&, const WorkspaceOp&) = default;
};

}  // namespace corvane::protocol

// JSON forms.

namespace corvane::json {

template <>
struct Record<protocol::PlacementRequest> {
  using T = protocol::PlacementRequest;
  static constexpr std::string_view name = "PlacementRequest";
  static constexpr auto members = Table{
      required("id", &T::id),
      optional("container", &T::container).alias("space").alias("canvas"),
      nullable("geometry", &T::geometry),
      defaulted("transient", &T::transient),
      optional("force", &T::force),
  };
};

// The stroke's keys stand beside `id` and `canvas`.
template <>
struct Record<protocol::StrokeRecord> {
  using T = protocol::StrokeRecord;
  static constexpr std::string_view name = "StrokeRecord";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("canvas", &T::canvas),
      flatten(&T::stroke),
  };
};

template <>
struct Record<protocol::CanvasOrigin> {
  using T = protocol::CanvasOrigin;
  static constexpr std::string_view name = "CanvasOrigin";
  static constexpr auto members = Table{
      required("project", &T::project),
      optional("container", &T::container),
      required("placement", &T::placement),
  };
};

template <>
struct Record<protocol::carried::IntentQueued> {
  using T = protocol::carried::IntentQueued;
  static constexpr std::string_view name = "IntentQueued";
  static constexpr auto members = Table{required("intent", &T::intent)};
};

template <>
struct Record<protocol::carried::Agent> {
  using T = protocol::carried::Agent;
  static constexpr std::string_view name = "Agent";
  static constexpr auto members = Table{required("event", &T::event)};
};

template <>
struct Tagged<protocol::CarriedPayload> {
  using T = protocol::CarriedPayload;
  static constexpr std::string_view name = "CarriedPayload", tag = "kind";
  static constexpr auto variants = Table{
      variant<T::IntentQueued>("intent_queued"),
      variant<T::Agent>("agent"),
  };
};

// The payload's tag and keys stand after `at` and `actor`.
template <>
struct Record<protocol::CarriedMoment> {
  using T = protocol::CarriedMoment;
  static constexpr std::string_view name = "CarriedMoment";
  static constexpr auto members = Table{
      required("at", &T::at),
      required("actor", &T::actor),
      flatten(&T::payload),
  };
};

template <>
struct Record<protocol::CanvasSubtree> {
  using T = protocol::CanvasSubtree;
  static constexpr std::string_view name = "CanvasSubtree";
  static constexpr auto members = Table{
      required("objects", &T::objects),
      required("placements", &T::placements),
      omit_default("bindings", &T::bindings),
      omit_default("moments", &T::moments),
  };
};

template <>
struct Record<protocol::place::Machine> {
  using T = protocol::place::Machine;
  static constexpr std::string_view name = "Machine";
  static constexpr auto members = Table{
      required("machine", &T::machine),
      required("name", &T::name),
  };
};

template <>
struct Tagged<protocol::Place> {
  using T = protocol::Place;
  static constexpr std::string_view name = "Place", tag = "place";
  static constexpr auto variants = Table{
      variant<T::Cloud>("cloud"),
      variant<T::Machine>("machine"),
  };
};

template <>
struct Record<protocol::ProjectOrigin> {
  using T = protocol::ProjectOrigin;
  static constexpr std::string_view name = "ProjectOrigin";
  static constexpr auto members = Table{
      required("log", &T::log),
      required("place", &T::place),
  };
};

template <>
struct Record<protocol::ops::EditText> {
  using T = protocol::ops::EditText;
  static constexpr std::string_view name = "EditText";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("base_version", &T::base_version),
      optional("label", &T::label),
      required("edits", &T::edits),
      required("group", &T::group),
  };
};

template <>
struct Record<protocol::ops::CreateObject> {
  using T = protocol::ops::CreateObject;
  static constexpr std::string_view name = "CreateObject";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("label", &T::label),
      required("content", &T::content),
      optional("fill", &T::fill),
      nullable("placement", &T::placement),
  };
};

template <>
struct Record<protocol::ops::UpdateObject> {
  using T = protocol::ops::UpdateObject;
  static constexpr std::string_view name = "UpdateObject";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("content", &T::content),
      nullable("label", &T::label),
      optional("fill", &T::fill),
  };
};

template <>
struct Record<protocol::ops::DeleteObject> {
  using T = protocol::ops::DeleteObject;
  static constexpr std::string_view name = "DeleteObject";
  static constexpr auto members = Table{
      required("id", &T::id),
  };
};

template <>
struct Record<protocol::ops::PlaceObject> {
  using T = protocol::ops::PlaceObject;
  static constexpr std::string_view name = "PlaceObject";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("object", &T::object),
      optional("object_project", &T::object_project),
      optional("container", &T::container).alias("space").alias("canvas"),
      optional("geometry", &T::geometry),
      defaulted("transient", &T::transient),
  };
};

template <>
struct Record<protocol::ops::MovePlacement> {
  using T = protocol::ops::MovePlacement;
  static constexpr std::string_view name = "MovePlacement";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("geometry", &T::geometry),
  };
};

template <>
struct Record<protocol::ops::RemovePlacement> {
  using T = protocol::ops::RemovePlacement;
  static constexpr std::string_view name = "RemovePlacement";
  static constexpr auto members = Table{
      required("id", &T::id),
  };
};

template <>
struct Record<protocol::ops::EndCanvasAppearance> {
  using T = protocol::ops::EndCanvasAppearance;
  static constexpr std::string_view name = "EndCanvasAppearance";
  static constexpr auto members = Table{
      required("id", &T::id),
  };
};

template <>
struct Record<protocol::ops::PinPlacement> {
  using T = protocol::ops::PinPlacement;
  static constexpr std::string_view name = "PinPlacement";
  static constexpr auto members = Table{
      required("id", &T::id),
  };
};

template <>
struct Record<protocol::ops::LockPlacement> {
  using T = protocol::ops::LockPlacement;
  static constexpr std::string_view name = "LockPlacement";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("locked", &T::locked),
  };
};

template <>
struct Record<protocol::ops::GroupPlacements> {
  using T = protocol::ops::GroupPlacements;
  static constexpr std::string_view name = "GroupPlacements";
  static constexpr auto members = Table{
      required("group", &T::group),
      required("members", &T::members),
  };
};

template <>
struct Record<protocol::ops::Ungroup> {
  using T = protocol::ops::Ungroup;
  static constexpr std::string_view name = "Ungroup";
  static constexpr auto members = Table{
      required("group", &T::group),
  };
};

template <>
struct Record<protocol::ops::MoveSeat> {
  using T = protocol::ops::MoveSeat;
  static constexpr std::string_view name = "MoveSeat";
  static constexpr auto members = Table{
      required("placement", &T::placement),
      optional("before", &T::before),
  };
};

template <>
struct Record<protocol::ops::MoveProject> {
  using T = protocol::ops::MoveProject;
  static constexpr std::string_view name = "MoveProject";
  static constexpr auto members = Table{
      required("project", &T::project),
      optional("before", &T::before),
  };
};

template <>
struct Record<protocol::ops::DismissSuggestion> {
  using T = protocol::ops::DismissSuggestion;
  static constexpr std::string_view name = "DismissSuggestion";
  static constexpr auto members = Table{
      required("repo", &T::repo),
  };
};

template <>
struct Record<protocol::ops::PlugMachine> {
  using T = protocol::ops::PlugMachine;
  static constexpr std::string_view name = "PlugMachine";
  static constexpr auto members = Table{
      required("machine", &T::machine),
      required("name", &T::name),
      required("folder", &T::folder).names_a_path(),
      optional("repository", &T::repository).names_a_path(),
  };
};

template <>
struct Record<protocol::ops::UnplugMachine> {
  using T = protocol::ops::UnplugMachine;
  static constexpr std::string_view name = "UnplugMachine";
  static constexpr auto members = Table{
      required("machine", &T::machine),
  };
};

template <>
struct Record<protocol::ops::CreateRelation> {
  using T = protocol::ops::CreateRelation;
  static constexpr std::string_view name = "CreateRelation";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("from", &T::from),
      optional("from_project", &T::from_project),
      required("to", &T::to),
      optional("to_project", &T::to_project),
      required("kind", &T::kind),
      optional("from_side", &T::from_side),
      optional("to_side", &T::to_side),
      optional("run", &T::run),
      optional("dash", &T::dash),
      optional("start", &T::start),
      optional("end", &T::end),
      optional("elbow_mid", &T::elbow_mid),
  };
};

template <>
struct Record<protocol::ops::DeleteRelation> {
  using T = protocol::ops::DeleteRelation;
  static constexpr std::string_view name = "DeleteRelation";
  static constexpr auto members = Table{
      required("id", &T::id),
  };
};

template <>
struct Record<protocol::ops::AnswerQuestion> {
  using T = protocol::ops::AnswerQuestion;
  static constexpr std::string_view name = "AnswerQuestion";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("answer", &T::answer),
  };
};

template <>
struct Record<protocol::ops::DeliverAnnotation> {
  using T = protocol::ops::DeliverAnnotation;
  static constexpr std::string_view name = "DeliverAnnotation";
  static constexpr auto members = Table{
      required("id", &T::id),
  };
};

template <>
struct Record<protocol::ops::SetMiniAppState> {
  using T = protocol::ops::SetMiniAppState;
  static constexpr std::string_view name = "SetMiniAppState";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("state", &T::state),
  };
};

template <>
struct Record<protocol::ops::SetComponentState> {
  using T = protocol::ops::SetComponentState;
  static constexpr std::string_view name = "SetComponentState";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("key", &T::key),
      optional("value", &T::value),
  };
};

template <>
struct Record<protocol::ops::MoveComponentTemplateGlobal> {
  using T = protocol::ops::MoveComponentTemplateGlobal;
  static constexpr std::string_view name = "MoveComponentTemplateGlobal";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("label", &T::label),
      required("template", &T::template_),
      required("provenance", &T::provenance),
      required("version", &T::version),
  };
};

template <>
struct Record<protocol::ops::MoveComponentTemplateIntoProject> {
  using T = protocol::ops::MoveComponentTemplateIntoProject;
  static constexpr std::string_view name = "MoveComponentTemplateIntoProject";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("project", &T::project),
  };
};

template <>
struct Record<protocol::ops::MoveCanvasOutOfProject> {
  using T = protocol::ops::MoveCanvasOutOfProject;
  static constexpr std::string_view name = "MoveCanvasOutOfProject";
  static constexpr auto members = Table{
      required("canvas", &T::canvas),
      required("project", &T::project),
      required("into", &T::into),
  };
};

template <>
struct Record<protocol::ops::MoveCanvasIntoProject> {
  using T = protocol::ops::MoveCanvasIntoProject;
  static constexpr std::string_view name = "MoveCanvasIntoProject";
  static constexpr auto members = Table{
      required("canvas", &T::canvas),
      required("project", &T::project),
      required("from", &T::from),
      optional("container", &T::container),
      optional("before", &T::before),
      required("placement", &T::placement),
      required("records", &T::records),
  };
};

template <>
struct Record<protocol::ops::MoveProjectOutOfHost> {
  using T = protocol::ops::MoveProjectOutOfHost;
  static constexpr std::string_view name = "MoveProjectOutOfHost";
  static constexpr auto members = Table{
      required("project", &T::project),
      required("into", &T::into),
  };
};

template <>
struct Record<protocol::ops::MoveProjectIntoHost> {
  using T = protocol::ops::MoveProjectIntoHost;
  static constexpr std::string_view name = "MoveProjectIntoHost";
  static constexpr auto members = Table{
      required("project", &T::project),
      required("from", &T::from),
  };
};

template <>
struct Record<protocol::ops::CreateStroke> {
  using T = protocol::ops::CreateStroke;
  static constexpr std::string_view name = "CreateStroke";
  static constexpr auto members = Table{
      required("stroke", &T::stroke),
  };
};

template <>
struct Record<protocol::ops::EraseStroke> {
  using T = protocol::ops::EraseStroke;
  static constexpr std::string_view name = "EraseStroke";
  static constexpr auto members = Table{
      required("id", &T::id),
  };
};

template <>
struct Record<protocol::ops::BindAgent> {
  using T = protocol::ops::BindAgent;
  static constexpr std::string_view name = "BindAgent";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("canvas", &T::canvas),
      optional("session", &T::session),
      optional("directory", &T::directory).names_a_path(),
  };
};

template <>
struct Record<protocol::ops::AttachSession> {
  using T = protocol::ops::AttachSession;
  static constexpr std::string_view name = "AttachSession";
  static constexpr auto members = Table{
      required("binding", &T::binding),
      required("session", &T::session),
      optional("directory", &T::directory).names_a_path(),
  };
};

template <>
struct Record<protocol::ops::DetachSession> {
  using T = protocol::ops::DetachSession;
  static constexpr std::string_view name = "DetachSession";
  static constexpr auto members = Table{
      required("binding", &T::binding),
  };
};

template <>
struct Record<protocol::ops::EndBinding> {
  using T = protocol::ops::EndBinding;
  static constexpr std::string_view name = "EndBinding";
  static constexpr auto members = Table{
      required("id", &T::id),
  };
};

template <>
struct Record<protocol::ops::SetProjectContext> {
  using T = protocol::ops::SetProjectContext;
  static constexpr std::string_view name = "SetProjectContext";
  static constexpr auto members = Table{
      optional("path", &T::path).names_a_path(),
      optional("repo", &T::repo),
  };
};

template <>
struct Record<protocol::ops::SetProjectMark> {
  using T = protocol::ops::SetProjectMark;
  static constexpr std::string_view name = "SetProjectMark";
  static constexpr auto members = Table{
      optional("mark", &T::mark),
  };
};

template <>
struct Record<protocol::ops::SetProjectName> {
  using T = protocol::ops::SetProjectName;
  static constexpr std::string_view name = "SetProjectName";
  static constexpr auto members = Table{
      required("name", &T::name),
  };
};

template <>
struct Record<protocol::ops::SetCanvasEmoji> {
  using T = protocol::ops::SetCanvasEmoji;
  static constexpr std::string_view name = "SetCanvasEmoji";
  static constexpr auto members = Table{
      required("canvas", &T::canvas),
      optional("emoji", &T::emoji),
  };
};

// Only the first name of each variant is written; the older names of the two
// component-template moves are read. Operations alone also read the positional
// forms: the array form, and a numeric tag naming a variant by its position where
// the operation sits inside an already parsed value.
template <>
struct Tagged<protocol::WorkspaceOp> {
  using T = protocol::WorkspaceOp;
  static constexpr std::string_view name = "WorkspaceOp", tag = "op";
  static constexpr bool positional = true;
  static constexpr auto variants = Table{
      variant<T::EditText>("edit_text"),
      variant<T::CreateObject>("create_object"),
      variant<T::UpdateObject>("update_object"),
      variant<T::DeleteObject>("delete_object"),
      variant<T::PlaceObject>("place_object"),
      variant<T::MovePlacement>("move_placement"),
      variant<T::RemovePlacement>("remove_placement"),
      variant<T::EndCanvasAppearance>("end_canvas_appearance"),
      variant<T::PinPlacement>("pin_placement"),
      variant<T::LockPlacement>("lock_placement"),
      variant<T::GroupPlacements>("group_placements"),
      variant<T::Ungroup>("ungroup"),
      variant<T::MoveSeat>("move_seat"),
      variant<T::MoveProject>("move_project"),
      variant<T::DismissSuggestion>("dismiss_suggestion"),
      variant<T::PlugMachine>("plug_machine"),
      variant<T::UnplugMachine>("unplug_machine"),
      variant<T::CreateRelation>("create_relation"),
      variant<T::DeleteRelation>("delete_relation"),
      variant<T::AnswerQuestion>("answer_question"),
      variant<T::DeliverAnnotation>("deliver_annotation"),
      variant<T::SetMiniAppState>("set_mini_app_state"),
      variant<T::SetComponentState>("set_component_state"),
      variant<T::MoveComponentTemplateGlobal>("move_component_template_global").alias("make_component_template_global"),
      variant<T::MoveComponentTemplateIntoProject>("move_component_template_into_project").alias("take_component_template_back"),
      variant<T::MoveCanvasOutOfProject>("move_canvas_out_of_project"),
      variant<T::MoveCanvasIntoProject>("move_canvas_into_project"),
      variant<T::MoveProjectOutOfHost>("move_project_out_of_host"),
      variant<T::MoveProjectIntoHost>("move_project_into_host"),
      variant<T::CreateStroke>("create_stroke"),
      variant<T::EraseStroke>("erase_stroke"),
      variant<T::BindAgent>("bind_agent"),
      variant<T::AttachSession>("attach_session"),
      variant<T::DetachSession>("detach_session"),
      variant<T::EndBinding>("end_binding"),
      variant<T::SetProjectContext>("set_project_context"),
      variant<T::SetProjectMark>("set_project_mark"),
      variant<T::SetProjectName>("set_project_name"),
      variant<T::SetCanvasEmoji>("set_canvas_emoji"),
  };
};

// The form declared above, instantiated once in op.cpp rather than in every
// file that reads or writes operations.
template <>
struct Codec<protocol::WorkspaceOp> {
  static void write(Writer& w, const protocol::WorkspaceOp& v);
  static Result<protocol::WorkspaceOp> read(Node v, ReadContext ctx);
};

}  // namespace corvane::json
