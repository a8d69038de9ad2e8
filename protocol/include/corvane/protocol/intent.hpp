// Human intents: one action of a person on a canvas, queued for the agent of
// that canvas, with the objects the person pointed at and the edits made
// since the agent's last message. Plain values: each owns its strings and
// lists, and nothing refers back to the workspace state.
#pragma once

#include "corvane/json/json.hpp"
#include "corvane/protocol/blob.hpp"
#include "corvane/protocol/content.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/optional_box.hpp"
#include "corvane/protocol/time.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::protocol {

// Mirrors the variant of an intent's payload, in the same order.
enum class IntentKind { ask, answer, edits, miniapp_event, command };

// Where an intent stands in delivery.
enum class IntentStatus { pending, claimed, delivered };

// Which file an object shows, and which markdown section of it (`anchor` is
// the section's heading; absent for the whole file).
struct FileRef {
  std::string path;
  std::optional<std::string> anchor;
  friend bool operator==(const FileRef&, const FileRef&) = default;
};

// An object as an intent names it, so that the agent can read it without a
// lookup: built from the object's state when the intent or edit is recorded.
struct ObjectRef {
  ObjectId id;
  ObjectKind kind;
  std::string label;
  OptionalBox<FileRef> file;  // only for a file view
  friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
};

// What the person said; empty when the person only sent a selection.
struct AskPayload {
  std::string text;
  friend bool operator==(const AskPayload&, const AskPayload&) = default;
};

// The person answered a question: with an option, an object, free text, or
// a combination.
struct AnswerPayload {
  ObjectId question;
  std::optional<std::string> option;
  std::optional<ObjectId> object;
  std::optional<std::string> text;
  friend bool operator==(const AnswerPayload&, const AnswerPayload&) = default;
};

// Ambient edits queued in live mode; the intent carries only its `edits`.
struct EditsPayload {
  friend bool operator==(const EditsPayload&, const EditsPayload&) = default;
};

// An event a mini app emitted, with its data as the app gave it.
struct MiniAppEventPayload {
  ObjectId app;
  std::string event;
  json::Value data;
  friend bool operator==(const MiniAppEventPayload&, const MiniAppEventPayload&) = default;
};

// An agent runtime command the person invoked; `args` is empty when none.
struct CommandPayload {
  std::string name;
  std::string args;
  friend bool operator==(const CommandPayload&, const CommandPayload&) = default;
};

// What the person did. Tagged by "type".
struct IntentPayload
    : std::variant<AskPayload, AnswerPayload, EditsPayload, MiniAppEventPayload, CommandPayload> {
  using Ask = AskPayload;
  using Answer = AnswerPayload;
  using Edits = EditsPayload;
  using MiniAppEvent = MiniAppEventPayload;
  using Command = CommandPayload;
  using variant::variant;

  // The intent kind that corresponds to this variant.
  IntentKind kind() const noexcept { return static_cast<IntentKind>(index()); }

  friend bool operator==(const IntentPayload&, const IntentPayload&) = default;
};

// A relation the person added or removed, from one object to another.
struct RelationAddedEdit {
  ObjectRef from;
  ObjectRef to;
  std::string kind;
  friend bool operator==(const RelationAddedEdit&, const RelationAddedEdit&) = default;
};

struct RelationRemovedEdit {
  ObjectRef from;
  ObjectRef to;
  std::string kind;
  friend bool operator==(const RelationRemovedEdit&, const RelationRemovedEdit&) = default;
};

// The person made an annotation on `target`. `file_changed` is filled in
// when the intent is claimed: whether the quoted file has changed since.
struct AnnotatedEdit {
  ObjectId annotation;
  ObjectRef target;
  AnnotationEmphasis emphasis = AnnotationEmphasis::highlight;
  std::string text;
  OptionalBox<FileQuote> quote;
  std::optional<bool> file_changed;
  friend bool operator==(const AnnotatedEdit&, const AnnotatedEdit&) = default;
};

struct ObjectDeletedEdit {
  ObjectRef object;
  friend bool operator==(const ObjectDeletedEdit&, const ObjectDeletedEdit&) = default;
};

// A component instance's state key changed; absent `value`: the key was
// cleared.
struct ComponentStateSetEdit {
  ObjectRef object;
  std::string key;
  std::optional<json::Value> value;
  friend bool operator==(const ComponentStateSetEdit&, const ComponentStateSetEdit&) = default;
};

// A short summary of one edit the person made. Tagged by "edit".
struct EditSummary : std::variant<RelationAddedEdit, RelationRemovedEdit, AnnotatedEdit,
                                  ObjectDeletedEdit, ComponentStateSetEdit> {
  using RelationAdded = RelationAddedEdit;
  using RelationRemoved = RelationRemovedEdit;
  using Annotated = AnnotatedEdit;
  using ObjectDeleted = ObjectDeletedEdit;
  using ComponentStateSet = ComponentStateSetEdit;
  using variant::variant;
  friend bool operator==(const EditSummary&, const EditSummary&) = default;
};

// One action of a person on a canvas, queued for the agent of that canvas.
struct HumanIntent {
  IntentId id;
  ProjectId project;
  ObjectId canvas;
  std::optional<BindingId> binding;  // the bound agent the person addressed
  IntentKind kind = IntentKind::ask;
  std::vector<ObjectRef> references;  // the selection, in the order given
  std::vector<ObjectKind> wanted;     // kinds asked for in reply
  IntentPayload payload;
  std::vector<EditSummary> edits;  // since the agent's last message
  Timestamp created_at;
  IntentStatus status = IntentStatus::pending;
  std::optional<Timestamp> delivered_at;

  // A fresh pending intent: mints its id, stamps the current time, sets
  // `kind` from the payload and drops repeated wanted kinds (the first
  // occurrence of each stays, in order).
  static HumanIntent make(ProjectId project, ObjectId canvas, std::optional<BindingId> binding,
                          std::vector<ObjectRef> references, std::vector<ObjectKind> wanted,
                          IntentPayload payload, std::vector<EditSummary> edits);

  friend bool operator==(const HumanIntent&, const HumanIntent&) = default;
};

}  // namespace corvane::protocol

// JSON forms.

template <>
struct corvane::json::Enum<corvane::protocol::IntentKind> {
  using E = corvane::protocol::IntentKind;
  static constexpr std::string_view name = "IntentKind";
  static constexpr auto words = std::array{
      word(E::ask, "ask"),
      word(E::answer, "answer"),
      word(E::edits, "edits"),
      word(E::miniapp_event, "miniapp_event"),
      word(E::command, "command"),
  };
};

template <>
struct corvane::json::Enum<corvane::protocol::IntentStatus> {
  using E = corvane::protocol::IntentStatus;
  static constexpr std::string_view name = "IntentStatus";
  static constexpr auto words = std::array{
      word(E::pending, "pending"),
      word(E::claimed, "claimed"),
      word(E::delivered, "delivered"),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::FileRef> {
  using T = corvane::protocol::FileRef;
  static constexpr std::string_view name = "FileRef";
  static constexpr auto members = Table{
      required("path", &T::path).names_a_path(),
      nullable("anchor", &T::anchor),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::ObjectRef> {
  using T = corvane::protocol::ObjectRef;
  static constexpr std::string_view name = "ObjectRef";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("kind", &T::kind),
      required("label", &T::label),
      optional("file", &T::file),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::AskPayload> {
  using T = corvane::protocol::AskPayload;
  static constexpr std::string_view name = "Ask";
  static constexpr auto members = Table{
      required("text", &T::text),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::AnswerPayload> {
  using T = corvane::protocol::AnswerPayload;
  static constexpr std::string_view name = "Answer";
  static constexpr auto members = Table{
      required("question", &T::question),
      nullable("option", &T::option),
      nullable("object", &T::object),
      nullable("text", &T::text),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::MiniAppEventPayload> {
  using T = corvane::protocol::MiniAppEventPayload;
  static constexpr std::string_view name = "MiniAppEvent";
  static constexpr auto members = Table{
      required("app", &T::app),
      required("event", &T::event),
      required("data", &T::data),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::CommandPayload> {
  using T = corvane::protocol::CommandPayload;
  static constexpr std::string_view name = "Command";
  static constexpr auto members = Table{
      required("name", &T::name),
      required("args", &T::args),
  };
};

template <>
struct corvane::json::Tagged<corvane::protocol::IntentPayload> {
  static constexpr std::string_view name = "IntentPayload", tag = "type";
  static constexpr auto variants = Table{
      variant<corvane::protocol::AskPayload>("ask"),
      variant<corvane::protocol::AnswerPayload>("answer"),
      variant<corvane::protocol::EditsPayload>("edits"),
      variant<corvane::protocol::MiniAppEventPayload>("miniapp_event"),
      variant<corvane::protocol::CommandPayload>("command"),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::RelationAddedEdit> {
  using T = corvane::protocol::RelationAddedEdit;
  static constexpr std::string_view name = "RelationAdded";
  static constexpr auto members = Table{
      required("from", &T::from),
      required("to", &T::to),
      required("kind", &T::kind),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::RelationRemovedEdit> {
  using T = corvane::protocol::RelationRemovedEdit;
  static constexpr std::string_view name = "RelationRemoved";
  static constexpr auto members = Table{
      required("from", &T::from),
      required("to", &T::to),
      required("kind", &T::kind),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::AnnotatedEdit> {
  using T = corvane::protocol::AnnotatedEdit;
  static constexpr std::string_view name = "Annotated";
  static constexpr auto members = Table{
      required("annotation", &T::annotation),
      required("target", &T::target),
      required("emphasis", &T::emphasis),
      required("text", &T::text),
      optional("quote", &T::quote),
      optional("file_changed", &T::file_changed),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::ObjectDeletedEdit> {
  using T = corvane::protocol::ObjectDeletedEdit;
  static constexpr std::string_view name = "ObjectDeleted";
  static constexpr auto members = Table{
      required("object", &T::object),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::ComponentStateSetEdit> {
  using T = corvane::protocol::ComponentStateSetEdit;
  static constexpr std::string_view name = "ComponentStateSet";
  static constexpr auto members = Table{
      required("object", &T::object),
      required("key", &T::key),
      optional("value", &T::value),
  };
};

template <>
struct corvane::json::Tagged<corvane::protocol::EditSummary> {
  static constexpr std::string_view name = "EditSummary", tag = "edit";
  static constexpr auto variants = Table{
      variant<corvane::protocol::RelationAddedEdit>("relation_added"),
      variant<corvane::protocol::RelationRemovedEdit>("relation_removed"),
      variant<corvane::protocol::AnnotatedEdit>("annotated"),
      variant<corvane::protocol::ObjectDeletedEdit>("object_deleted"),
      variant<corvane::protocol::ComponentStateSetEdit>("component_state_set"),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::HumanIntent> {
  using T = corvane::protocol::HumanIntent;
  static constexpr std::string_view name = "HumanIntent";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("project", &T::project),
      required("canvas", &T::canvas).alias("space"),
      optional("binding", &T::binding),
      required("kind", &T::kind),
      required("references", &T::references),
      defaulted("wanted", &T::wanted),
      required("payload", &T::payload),
      required("edits", &T::edits),
      required("created_at", &T::created_at),
      required("status", &T::status),
      nullable("delivered_at", &T::delivered_at),
  };
};
