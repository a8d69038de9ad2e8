// The request and answer bodies of the agent HTTP API under /v0/agent/: the
// `AdapterHello` envelope every request carries, the requests, the answers to
// a question, the project as an agent reads it, the batch of claimed intents
// and the blob upload. Plain values with one JSON form each; safe to share
// read-only. The host token travels in `AdapterHello`: only its JSON form
// carries it, its debug form never does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/protocol/agent.hpp"
#include "corvane/protocol/blob.hpp"
#include "corvane/protocol/content.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/intent.hpp"
#include "corvane/protocol/op.hpp"
#include "corvane/protocol/time.hpp"

namespace corvane::protocol {

// The agent API version the agent side speaks.
inline constexpr std::string_view agent_api_version = "0";

// The envelope of every agent request: who speaks, for which runtime, with
// which access token.
struct AdapterHello {
  std::string protocol_version{agent_api_version};
  // The host's access token, when the sender has one. Secret: never logged.
  std::optional<std::string> token;
  SessionId session;
  RuntimeId runtime;
  std::optional<ProjectId> project;  // when the sender knows it

  friend bool operator==(const AdapterHello&, const AdapterHello&) = default;
};

// Debug form; a present token is shown as "<redacted>".
std::string debug(const AdapterHello& hello);

// POST /v0/agent/events
struct AgentEventRequest {
  AdapterHello hello;
  AgentEventKind event;
  std::optional<BatchId> batch;  // by which the store recognises an event sent twice
  std::optional<Timestamp> at;   // when it happened, as the sender recorded it

  friend bool operator==(const AgentEventRequest&, const AgentEventRequest&) = default;
};

// POST /v0/agent/commands
struct AgentCommandsRequest {
  AdapterHello hello;
  std::vector<RuntimeCommand> commands;

  friend bool operator==(const AgentCommandsRequest&, const AgentCommandsRequest&) = default;
};

// POST /v0/agent/ops: applied as one batch in list order.
struct AgentOpsRequest {
  AdapterHello hello;
  std::vector<WorkspaceOp> ops;
  std::optional<BatchId> batch;

  friend bool operator==(const AgentOpsRequest&, const AgentOpsRequest&) = default;
};

// A question for the person, shown on the canvas.
struct AgentAsk {
  std::string prompt;
  std::vector<QuestionOption> options;  // in display order; may be empty
  bool allow_free_text = false;
  std::optional<std::string> label;  // the question card's label

  friend bool operator==(const AgentAsk&, const AgentAsk&) = default;
};

// POST /v0/agent/ask
struct AgentAskRequest {
  AdapterHello hello;
  AgentAsk ask;
  ObjectId object;  // the id the question object is to have; minted by the sender
  std::optional<PlacementRequest> placement;  // absent: the host places it

  friend bool operator==(const AgentAskRequest&, const AgentAskRequest&) = default;
};

// Answer of POST /v0/agent/ask.
struct AgentAskAccepted {
  ObjectId object;

  friend bool operator==(const AgentAskAccepted&, const AgentAskAccepted&) = default;
};

// Answer of GET /v0/agent/ask/{object}/answer. Unanswered: the rest absent.
struct AgentAskAnswer {
  ObjectId object;
  bool answered = false;
  std::optional<std::string> option;  // the chosen option
  std::optional<ObjectId> chose;      // the object the chosen option points at
  std::optional<std::string> text;    // the person's own words

  friend bool operator==(const AgentAskAnswer&, const AgentAskAnswer&) = default;
};

// POST /v0/agent/read
struct AgentReadRequest {
  AdapterHello hello;
  std::vector<ObjectId> detail;  // objects whose content the agent wants in full

  friend bool operator==(const AgentReadRequest&, const AgentReadRequest&) = default;
};

// One appearance of an object on a canvas.
struct PlacedAt {
  PlacementId id;
  ObjectId canvas;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double rotation = 0;  // degrees clockwise
  bool locked = false;
  std::optional<ObjectId> group;

  friend bool operator==(const PlacedAt&, const PlacedAt&) = default;
};

// One object in a read view.
struct ObjectSummary {
  std::uint32_t version = 0;
  ObjectId id;
  ObjectKind kind;
  std::string label;
  bool awaiting_input = false;  // a question without an answer yet
  // Its appearances that stand in a container with a geometry.
  std::vector<PlacedAt> placements;
  std::optional<std::string> fill;
  std::string created_by;  // who created it, in the store's words
  Timestamp updated_at;
  // The content as presented to agents; only for objects asked for in detail.
  std::optional<json::Value> content;

  friend bool operator==(const ObjectSummary&, const ObjectSummary&) = default;
};

// The rectangle that encloses a set of marks.
struct InkBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const InkBounds&, const InkBounds&) = default;
};

// The marks of one kind on one canvas, summarised.
struct CanvasKindSummary {
  ObjectId canvas;
  ObjectKind kind;
  std::uint64_t strokes = 0;  // how many objects are summarised
  InkBounds bounds;
  std::optional<std::vector<ObjectSummary>> records;

  friend bool operator==(const CanvasKindSummary&, const CanvasKindSummary&) = default;
};

// A relation as an agent reads it: styling only where it is not the default.
struct RelationView {
  ObjectId from;
  ObjectId to;
  RelationKind kind;
  std::optional<RelationRun> run;    // absent: curved
  std::optional<RelationDash> dash;  // absent: solid
  std::optional<RelationHead> start;  // absent: none
  std::optional<RelationHead> end;    // absent: arrow

  static RelationView of(const RelationContent& relation);

  friend bool operator==(const RelationView&, const RelationView&) = default;
};

// Answer of POST /v0/agent/read: the project as an agent reads it.
struct AgentReadView {
  ProjectId project;
  std::optional<ObjectId> root;
  // Every object except ink strokes, relations and groups.
  std::vector<ObjectSummary> objects;
  std::vector<RelationView> relations;
  std::vector<CanvasKindSummary> ink;
  std::vector<ObjectRef> awaiting_input;
  std::uint64_t pending_intents = 0;

  friend bool operator==(const AgentReadView&, const AgentReadView&) = default;
};

// POST /v0/agent/intents/claim; the envelope's session is the claimant.
struct IntentClaimRequest {
  AdapterHello hello;

  friend bool operator==(const IntentClaimRequest&, const IntentClaimRequest&) = default;
};

// Answer of the claim route (JSON null when there is nothing to claim).
struct IntentBatch {
  ClaimId claim;
  std::vector<HumanIntent> intents;  // in queue order
  std::string rendered;              // the same intents as `render_intents` gives them

  friend bool operator==(const IntentBatch&, const IntentBatch&) = default;
};

// POST /v0/agent/intents/ack
struct IntentAckRequest {
  AdapterHello hello;
  ClaimId claim;
  // Only these intents of the claim were taken; the claim's others go back
  // to pending for a later turn. Absent: the whole claim was taken.
  std::optional<std::vector<IntentId>> intents;

  friend bool operator==(const IntentAckRequest&, const IntentAckRequest&) = default;
};

// Where the bytes of an uploaded blob come from. Tagged by "source".
namespace blob_source {

struct Text {
  std::string text;  // the content, inline
  friend bool operator==(const Text&, const Text&) = default;
};

struct Path {
  std::string path;  // a file on the host's computer
  friend bool operator==(const Path&, const Path&) = default;
};

}  // namespace blob_source

struct BlobSource : std::variant<blob_source::Text, blob_source::Path> {
  using variant::variant;
  using Text = blob_source::Text;
  using Path = blob_source::Path;

  friend bool operator==(const BlobSource&, const BlobSource&) = default;
};

// POST /v0/agent/blobs; answered by a `BlobRef`.
struct BlobUploadRequest {
  AdapterHello hello;
  std::string media_type;
  BlobSource source;

  friend bool operator==(const BlobUploadRequest&, const BlobUploadRequest&) = default;
};

}  // namespace corvane::protocol

// ---------------------------------------------------------------------------
// JSON forms.

template <>
struct corvane::json::Record<corvane::protocol::AdapterHello> {
  using T = corvane::protocol::AdapterHello;
  static constexpr std::string_view name = "AdapterHello";
  static constexpr auto members = Table{
      required("protocol_version", &T::protocol_version),
      nullable("token", &T::token),
      required("session", &T::session),
      required("runtime", &T::runtime),
      optional("project", &T::project),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::AgentEventRequest> {
  using T = corvane::protocol::AgentEventRequest;
  static constexpr std::string_view name = "AgentEventRequest";
  static constexpr auto members = Table{
      required("hello", &T::hello),
      required("event", &T::event),
      optional("batch", &T::batch),
      optional("at", &T::at),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::AgentCommandsRequest> {
  using T = corvane::protocol::AgentCommandsRequest;
  static constexpr std::string_view name = "AgentCommandsRequest";
  static constexpr auto members = Table{
      required("hello", &T::hello),
      required("commands", &T::commands),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::AgentOpsRequest> {
  using T = corvane::protocol::AgentOpsRequest;
  static constexpr std::string_view name = "AgentOpsRequest";
  static constexpr auto members = Table{
      required("hello", &T::hello),
      required("ops", &T::ops),
      optional("batch", &T::batch),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::AgentAsk> {
  using T = corvane::protocol::AgentAsk;
  static constexpr std::string_view name = "AgentAsk";
  static constexpr auto members = Table{
      required("prompt", &T::prompt),
      required("options", &T::options),
      required("allow_free_text", &T::allow_free_text),
      nullable("label", &T::label),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::AgentAskRequest> {
  using T = corvane::protocol::AgentAskRequest;
  static constexpr std::string_view name = "AgentAskRequest";
  static constexpr auto members = Table{
      required("hello", &T::hello),
      required("ask", &T::ask),
      required("object", &T::object),
      nullable("placement", &T::placement),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::AgentAskAccepted> {
  using T = corvane::protocol::AgentAskAccepted;
  static constexpr std::string_view name = "AgentAskAccepted";
  static constexpr auto members = Table{required("object", &T::object)};
};

template <>
struct corvane::json::Record<corvane::protocol::AgentAskAnswer> {
  using T = corvane::protocol::AgentAskAnswer;
  static constexpr std::string_view name = "AgentAskAnswer";
  static constexpr auto members = Table{
      required("object", &T::object),
      required("answered", &T::answered),
      nullable("option", &T::option),
      nullable("chose", &T::chose),
      nullable("text", &T::text),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::AgentReadRequest> {
  using T = corvane::protocol::AgentReadRequest;
  static constexpr std::string_view name = "AgentReadRequest";
  static constexpr auto members = Table{
      required("hello", &T::hello),
      required("detail", &T::detail),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::PlacedAt> {
  using T = corvane::protocol::PlacedAt;
  static constexpr std::string_view name = "PlacedAt";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("canvas", &T::canvas),
      required("x", &T::x),
      required("y", &T::y),
      required("width", &T::width),
      required("height", &T::height),
      omit_default("rotation", &T::rotation),  // -0 equals 0 and is left out too
      omit_default("locked", &T::locked),
      optional("group", &T::group),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::ObjectSummary> {
  using T = corvane::protocol::ObjectSummary;
  static constexpr std::string_view name = "ObjectSummary";
  static constexpr auto members = Table{
      defaulted("version", &T::version),
      required("id", &T::id),
      required("kind", &T::kind),
      required("label", &T::label),
      required("awaiting_input", &T::awaiting_input),
      required("placements", &T::placements),
      optional("fill", &T::fill),
      required("created_by", &T::created_by),
      required("updated_at", &T::updated_at),
      nullable("content", &T::content),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::InkBounds> {
  using T = corvane::protocol::InkBounds;
  static constexpr std::string_view name = "InkBounds";
  static constexpr auto members = Table{
      required("x", &T::x),
      required("y", &T::y),
      required("width", &T::width),
      required("height", &T::height),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::CanvasKindSummary> {
  using T = corvane::protocol::CanvasKindSummary;
  static constexpr std::string_view name = "CanvasKindSummary";
  static constexpr auto members = Table{
      required("canvas", &T::canvas),
      required("kind", &T::kind),
      required("strokes", &T::strokes),
      required("bounds", &T::bounds),
      optional("records", &T::records),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::RelationView> {
  using T = corvane::protocol::RelationView;
  static constexpr std::string_view name = "RelationView";
  static constexpr auto members = Table{
      required("from", &T::from),
      required("to", &T::to),
      required("kind", &T::kind),
      optional("run", &T::run),
      optional("dash", &T::dash),
      optional("start", &T::start),
      optional("end", &T::end),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::AgentReadView> {
  using T = corvane::protocol::AgentReadView;
  static constexpr std::string_view name = "AgentReadView";
  static constexpr auto members = Table{
      required("project", &T::project),
      optional("root", &T::root),
      required("objects", &T::objects),
      required("relations", &T::relations),
      defaulted("ink", &T::ink),
      required("awaiting_input", &T::awaiting_input),
      required("pending_intents", &T::pending_intents),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::IntentClaimRequest> {
  using T = corvane::protocol::IntentClaimRequest;
  static constexpr std::string_view name = "IntentClaimRequest";
  static constexpr auto members = Table{required("hello", &T::hello)};
};

template <>
struct corvane::json::Record<corvane::protocol::IntentBatch> {
  using T = corvane::protocol::IntentBatch;
  static constexpr std::string_view name = "IntentBatch";
  static constexpr auto members = Table{
      required("claim", &T::claim),
      required("intents", &T::intents),
      required("rendered", &T::rendered),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::IntentAckRequest> {
  using T = corvane::protocol::IntentAckRequest;
  static constexpr std::string_view name = "IntentAckRequest";
  static constexpr auto members = Table{
      required("hello", &T::hello),
      required("claim", &T::claim),
      optional("intents", &T::intents),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::blob_source::Text> {
  using T = corvane::protocol::blob_source::Text;
  static constexpr std::string_view name = "Text";
  static constexpr auto members = Table{required("text", &T::text)};
};

template <>
struct corvane::json::Record<corvane::protocol::blob_source::Path> {
  using T = corvane::protocol::blob_source::Path;
  static constexpr std::string_view name = "Path";
  static constexpr auto members = Table{required("path", &T::path).names_a_path()};
};

template <>
struct corvane::json::Tagged<corvane::protocol::BlobSource> {
  using T = corvane::protocol::BlobSource;
  static constexpr std::string_view name = "BlobSource", tag = "source";
  static constexpr auto variants = Table{
      variant<T::Text>("text"),
      variant<T::Path>("path"),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::BlobUploadRequest> {
  using T = corvane::protocol::BlobUploadRequest;
  static constexpr std::string_view name = "BlobUploadRequest";
  static constexpr auto members = Table{
      required("hello", &T::hello),
      required("media_type", &T::media_type),
      required("source", &T::source),
  };
};
