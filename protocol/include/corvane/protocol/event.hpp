// One row of a project's event log: who did what, when, and in which batch.
// Plain values; the event store appends and replays them, the reducer
// applies them. Rows of old logs read with every older word the readers of
// the carried records accept.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/protocol/agent.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/intent.hpp"
#include "corvane/protocol/object.hpp"
#include "corvane/protocol/op.hpp"
#include "corvane/protocol/time.hpp"

namespace corvane::protocol {

// Why a logged operation compensates for earlier ones (tag "verb").
namespace cause {
// Holds only the identifier of the batch being undone. Nothing here checks that such a batch
// exists or that the identifier is non-empty, so whoever builds one must supply it.
struct Undo {
  BatchId of;
  friend bool operator==(const Undo&, const Undo&) = default;
};
// Has the same shape as Undo but is a type of its own. The type is all that tells the two apart in
// memory, and the tag word all that does so in JSON.
struct Redo {
  BatchId of;
  friend bool operator==(const Redo&, const Redo&) = default;
};
// Takes back what an agent session did; old logs call it "take_back".
struct RevertTurn {
  // Session identifiers have an empty prefix, which rules out `SessionId::mint()`, so the text has
  // to come from outside, unlike the batch and object identifiers used beside it.
  SessionId session;
  friend bool operator==(const RevertTurn&, const RevertTurn&) = default;
};
// Brings an object back to how it stood at log position `as_of`; old logs
// call it "take".
struct Restore {
  ObjectId object;
  // A signed position with no range check here; a negative or future value is stored as given.
  std::int64_t as_of = 0;
  friend bool operator==(const Restore&, const Restore&) = default;
};
}  // namespace cause

// Derives from the variant instead of aliasing it, so that the type has its own name, nested names
// such as `CompensationCause::Undo`, and its own JSON specialization. The inherited constructors
// let a plain `cause::Undo` convert to it. A default-constructed value holds the first
// alternative, an Undo with an empty batch identifier, so "no cause" has to be expressed by an
// optional around it, as `payload::Op` does.
struct CompensationCause : std::variant<cause::Undo, cause::Redo, cause::RevertTurn, cause::Restore> {
  using Undo = cause::Undo;
  using Redo = cause::Redo;
  using RevertTurn = cause::RevertTurn;
  using Restore = cause::Restore;
  using variant::variant;
  // Compares the variant base: the alternative first, then its value. Undo and Redo of the same
  // batch "bch_a" are therefore unequal.
  friend bool operator==(const CompensationCause&, const CompensationCause&) = default;
};

// What one row records (tag "kind").
namespace payload {
// One workspace operation, with the batch it was applied in and, when it
// compensates for earlier ones, why.
struct Op {
  WorkspaceOp op;
  std::optional<BatchId> batch;
  // Empty for an ordinary operation. It is independent of `batch`, which names the batch this
  // operation belongs to, while an Undo or Redo in here names an earlier one.
  std::optional<CompensationCause> cause;
  friend bool operator==(const Op&, const Op&) = default;
};
struct Agent {
  AgentEventKind event;
  std::optional<BatchId> batch;
  friend bool operator==(const Agent&, const Agent&) = default;
};
// Carries the whole intent; the claim rows refer to intents by identifier only.
struct IntentQueued {
  HumanIntent intent;
  std::optional<BatchId> batch;
  friend bool operator==(const IntentQueued&, const IntentQueued&) = default;
};
// Ties a claim to its intents. This is the only payload that lists them, so a reader of a later
// delivered or released row needs this one to know which intents are meant.
struct IntentClaimed {
  ClaimId claim;
  // Order counts in comparison, and neither an empty list nor duplicates are rejected here.
  std::vector<IntentId> intents;
  friend bool operator==(const IntentClaimed&, const IntentClaimed&) = default;
};
struct IntentDelivered {
  ClaimId claim;
  friend bool operator==(const IntentDelivered&, const IntentDelivered&) = default;
};
// Same content as IntentDelivered; only the alternative held says how the claim ended.
struct IntentReleased {
  ClaimId claim;
  friend bool operator==(const IntentReleased&, const IntentReleased&) = default;
};
struct TranscriptLinked {
  TranscriptLink link;
  friend bool operator==(const TranscriptLinked&, const TranscriptLinked&) = default;
};
}  // namespace payload

// Built like CompensationCause. The order of alternatives fixes both `index()` and the default,
// which is Op, so reordering them changes in-memory behaviour, whereas the JSON form goes by the
// words in the Tagged table below.
struct EventPayload
    : std::variant<payload::Op, payload::Agent, payload::IntentQueued, payload::IntentClaimed,
                   payload::IntentDelivered, payload::IntentReleased, payload::TranscriptLinked> {
  using Op = payload::Op;
  using Agent = payload::Agent;
  using IntentQueued = payload::IntentQueued;
  using IntentClaimed = payload::IntentClaimed;
  using IntentDelivered = payload::IntentDelivered;
  using IntentReleased = payload::IntentReleased;
  using TranscriptLinked = payload::TranscriptLinked;
  using variant::variant;
  friend bool operator==(const EventPayload&, const EventPayload&) = default;
};

// One row of the log. Written (history windows); the store keeps its parts
// in separate columns and reads actor and payload back one by one.
struct WorkspaceEvent {
  // The 0 is merely the initial value of a row built in code; this type does not enforce that
  // positions are unique or rising.
  std::int64_t seq = 0;
  ProjectId project;
  Actor actor;
  Timestamp at;
  EventPayload payload;
  friend bool operator==(const WorkspaceEvent&, const WorkspaceEvent&) = default;
};

}  // namespace corvane::protocol

// JSON forms.

template <>
struct corvane::json::Record<corvane::protocol::cause::Undo> {
  using T = corvane::protocol::cause::Undo;
  static constexpr std::string_view name = "Undo";
  // Pairs a JSON key with a member. The key is a separate string, so the C++ member can be renamed
  // freely, but changing the key changes the stored form.
  static constexpr auto members = Table{required("of", &T::of)};
};

template <>
struct corvane::json::Record<corvane::protocol::cause::Redo> {
  using T = corvane::protocol::cause::Redo;
  static constexpr std::string_view name = "Redo";
  static constexpr auto members = Table{required("of", &T::of)};
};

template <>
struct corvane::json::Record<corvane::protocol::cause::RevertTurn> {
  using T = corvane::protocol::cause::RevertTurn;
  static constexpr std::string_view name = "RevertTurn";
  static constexpr auto members = Table{required("session", &T::session)};
};

template <>
struct corvane::json::Record<corvane::protocol::cause::Restore> {
  using T = corvane::protocol::cause::Restore;
  static constexpr std::string_view name = "Restore";
  // Both keys are required, so the 0 that `as_of` starts with never stands in for a missing
  // position.
  static constexpr auto members = Table{
      required("object", &T::object),
      required("as_of", &T::as_of),
  };
};

template <>
struct corvane::json::Tagged<corvane::protocol::CompensationCause> {
  static constexpr std::string_view name = "CompensationCause", tag = "verb";
  // The aliases keep old logs readable: "take_back" reads as RevertTurn and "take" as Restore.
  // Removing one would leave rows with that word without a matching alternative.
  static constexpr auto variants = Table{
      variant<corvane::protocol::cause::Undo>("undo"),
      variant<corvane::protocol::cause::Redo>("redo"),
      variant<corvane::protocol::cause::RevertTurn>("revert_turn").alias("take_back"),
      variant<corvane::protocol::cause::Restore>("restore").alias("take"),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::payload::Op> {
  using T = corvane::protocol::payload::Op;
  static constexpr std::string_view name = "Op";
  // Only the operation is required; a row lacking a batch or cause leaves those members empty.
  static constexpr auto members = Table{
      required("op", &T::op),
      optional("batch", &T::batch),
      optional("cause", &T::cause),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::payload::Agent> {
  using T = corvane::protocol::payload::Agent;
  static constexpr std::string_view name = "Agent";
  static constexpr auto members = Table{
      required("event", &T::event),
      optional("batch", &T::batch),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::payload::IntentQueued> {
  using T = corvane::protocol::payload::IntentQueued;
  static constexpr std::string_view name = "IntentQueued";
  static constexpr auto members = Table{
      required("intent", &T::intent),
      optional("batch", &T::batch),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::payload::IntentClaimed> {
  using T = corvane::protocol::payload::IntentClaimed;
  static constexpr std::string_view name = "IntentClaimed";
  static constexpr auto members = Table{
      required("claim", &T::claim),
      required("intents", &T::intents),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::payload::IntentDelivered> {
  using T = corvane::protocol::payload::IntentDelivered;
  static constexpr std::string_view name = "IntentDelivered";
  static constexpr auto members = Table{required("claim", &T::claim)};
};

template <>
struct corvane::json::Record<corvane::protocol::payload::IntentReleased> {
  using T = corvane::protocol::payload::IntentReleased;
  static constexpr std::string_view name = "IntentReleased";
  static constexpr auto members = Table{required("claim", &T::claim)};
};

template <>
struct corvane::json::Record<corvane::protocol::payload::TranscriptLinked> {
  using T = corvane::protocol::payload::TranscriptLinked;
  static constexpr std::string_view name = "TranscriptLinked";
  static constexpr auto members = Table{required("link", &T::link)};
};

template <>
struct corvane::json::Tagged<corvane::protocol::EventPayload> {
  static constexpr std::string_view name = "EventPayload", tag = "kind";
  // Each word selects the payload type and with it the table that reads the rest. "op" here is a
  // value of the tag, distinct from the key "op" inside that payload's own table. None of these
  // words has an alias, so renaming one without adding its old word as an alias would cut off
  // existing rows.
  static constexpr auto variants = Table{
      variant<corvane::protocol::payload::Op>("op"),
      variant<corvane::protocol::payload::Agent>("agent"),
      variant<corvane::protocol::payload::IntentQueued>("intent_queued"),
      variant<corvane::protocol::payload::IntentClaimed>("intent_claimed"),
      variant<corvane::protocol::payload::IntentDelivered>("intent_delivered"),
      variant<corvane::protocol::payload::IntentReleased>("intent_released"),
      variant<corvane::protocol::payload::TranscriptLinked>("transcript_linked"),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::WorkspaceEvent> {
  using T = corvane::protocol::WorkspaceEvent;
  static constexpr std::string_view name = "WorkspaceEvent";
  // A complete row needs all five keys; the payload goes on through the tagged table above.
  static constexpr auto members = Table{
      required("seq", &T::seq),
      required("project", &T::project),
      required("actor", &T::actor),
      required("at", &T::at),
      required("payload", &T::payload),
  };
};
