// Agent events as runtimes report them, the host's record of an agent
// session, the commands a runtime offers and the records of a session's
// transcript. Plain values: copying one copies all its parts.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/intent.hpp"
#include "corvane/protocol/time.hpp"

namespace corvane::protocol {

// One facility a session declares, in its fixed order.
enum class Capability : std::uint8_t { turns, boundary, prompt, commands, transcript };

// The reading form of a capability word: any word that names no capability
// reads as `unknown` instead of failing.
enum class CapabilityWord : std::uint8_t { turns, boundary, prompt, commands, transcript, unknown };

// The capability a word names, or none for `unknown`.
std::optional<Capability> known(CapabilityWord word);

// The capabilities a session declared, kept in the fixed order. A value
// constructed without arguments holds all five: the default of every session
// that declares nothing.
struct Capabilities {
  std::set<Capability> words{Capability::turns, Capability::boundary, Capability::prompt,
                             Capability::commands, Capability::transcript};

  static Capabilities full() { return {}; }
  static Capabilities none() { return Capabilities{{}}; }
  bool contains(Capability c) const { return words.contains(c); }

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// What happened to an agent session. Tagged by "event".
namespace agent_event {

struct SessionStarted {
  RuntimeId runtime;
  std::optional<std::string> origin;
  std::optional<std::string> label;
  Capabilities capabilities;
  friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
};

struct SessionEnded {
  std::optional<std::string> reason;
  friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
};

struct TurnStarted {
  friend bool operator==(const TurnStarted&, const TurnStarted&) = default;
};

struct TurnEnded {
  // What the runtime reported with the end of the turn.
  std::optional<std::string> text;
  friend bool operator==(const TurnEnded&, const TurnEnded&) = default;
};

}  // namespace agent_event

struct AgentEventKind
    : std::variant<agent_event::SessionStarted, agent_event::SessionEnded,
                   agent_event::TurnStarted, agent_event::TurnEnded> {
  using variant::variant;
  using SessionStarted = agent_event::SessionStarted;
  using SessionEnded = agent_event::SessionEnded;
  using TurnStarted = agent_event::TurnStarted;
  using TurnEnded = agent_event::TurnEnded;

  const variant& as_variant() const noexcept { return *this; }
  friend bool operator==(const AgentEventKind&, const AgentEventKind&) = default;
};

// An event as an agent runtime reports it for one session.
struct AgentEvent {
  std::string protocol_version;
  SessionId session;
  AgentEventKind kind;
  std::optional<Timestamp> at;
  friend bool operator==(const AgentEvent&, const AgentEvent&) = default;
};

// Diagnostic text forms: the record or variant name followed by its fields.
std::string debug(const AgentEventKind& kind);
std::string debug(const AgentEvent& event);

// What the agent of a session is doing, as a bridge reports it. `blocked`:
// waiting at a dialog or a permission question.
enum class AgentState : std::uint8_t { idle, working, blocked, unknown };

// A command an agent runtime offers (a slash command, a skill ...).
struct RuntimeCommand {
  std::string name;
  std::string description;
  std::optional<std::string> hint;
  // Where it is defined, as the runtime adapter names it ("project", "user").
  std::string scope;
  friend bool operator==(const RuntimeCommand&, const RuntimeCommand&) = default;
};

// One agent session as the host knows it.
struct SessionInfo {
  SessionId id;
  RuntimeId runtime;
  std::optional<std::string> label;
  std::optional<std::string> origin;
  bool connected = false;
  bool in_turn = false;
  Timestamp started_at;
  Timestamp last_seen_at;
  std::optional<AgentState> state;
  std::vector<RuntimeCommand> commands;
  std::optional<std::string> title;
  std::optional<std::string> repo;
  std::vector<ProjectId> projects;
  std::optional<MachineId> machine;
  Capabilities capabilities;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// The link between a session and its transcript file.
struct TranscriptLink {
  SessionId session;
  RuntimeId runtime;
  std::string path;
  // Lowercase hexadecimal SHA-256 of the file when it was linked.
  std::string hash;
  friend bool operator==(const TranscriptLink&, const TranscriptLink&) = default;
};

// One entry of a session's transcript as the host shows it. Tagged by "kind".
namespace transcript_entry {

// Something the person gave the session.
struct Intent {
  Timestamp at;
  IntentPayload payload;
  friend bool operator==(const Intent&, const Intent&) = default;
};

// An agent event of the session.
struct Turn {
  Timestamp at;
  AgentEventKind event;
  friend bool operator==(const Turn&, const Turn&) = default;
};

}  // namespace transcript_entry

struct TranscriptEntry : std::variant<transcript_entry::Intent, transcript_entry::Turn> {
  using variant::variant;
  using Intent = transcript_entry::Intent;
  using Turn = transcript_entry::Turn;
  const variant& as_variant() const noexcept { return *this; }
  friend bool operator==(const TranscriptEntry&, const TranscriptEntry&) = default;
};

// The outcome of fetching a session's transcript.
enum class TranscriptStatus : std::uint8_t { ok, no_link, not_found, unreadable };

}  // namespace corvane::protocol

// JSON forms.

namespace corvane::json {

template <>
struct Enum<protocol::Capability> {
  using E = protocol::Capability;
  static constexpr std::string_view name = "Capability";
  static constexpr auto words = std::array{
      word(E::turns, "turns"),       word(E::boundary, "boundary"),
      word(E::prompt, "prompt"),     word(E::commands, "commands"),
      word(E::transcript, "transcript"),
  };
};

// Any string reads: a word that names no capability reads as `unknown`.
template <>
struct Codec<protocol::CapabilityWord> {
  static void write(Writer& w, const protocol::CapabilityWord& v);
  static Result<protocol::CapabilityWord> read(Node v, ReadContext ctx);
};

// Read leniently: a list of strings, words that name no capability dropped,
// repeats counted once. Written as a list in the fixed capability order.
template <>
struct Codec<protocol::Capabilities> {
  static void write(Writer& w, const protocol::Capabilities& v);
  static Result<protocol::Capabilities> read(Node v, ReadContext ctx);
};

template <>
struct Record<protocol::agent_event::SessionStarted> {
  using T = protocol::agent_event::SessionStarted;
  static constexpr std::string_view name = "SessionStarted";
  static constexpr auto members = Table{
      required("runtime", &T::runtime),
      nullable("origin", &T::origin),
      nullable("label", &T::label),
      omit_default("capabilities", &T::capabilities),
  };
};

template <>
struct Record<protocol::agent_event::SessionEnded> {
  using T = protocol::agent_event::SessionEnded;
  static constexpr std::string_view name = "SessionEnded";
  static constexpr auto members = Table{nullable("reason", &T::reason)};
};

template <>
struct Record<protocol::agent_event::TurnEnded> {
  using T = protocol::agent_event::TurnEnded;
  static constexpr std::string_view name = "TurnEnded";
  static constexpr auto members = Table{optional("text", &T::text)};
};

template <>
struct Tagged<protocol::AgentEventKind> {
  using T = protocol::AgentEventKind;
  static constexpr std::string_view name = "AgentEventKind", tag = "event";
  static constexpr auto variants = Table{
      variant<T::SessionStarted>("session_started"),
      variant<T::SessionEnded>("session_ended"),
      variant<T::TurnStarted>("turn_started"),
      variant<T::TurnEnded>("turn_ended"),
  };
};

template <>
struct Record<protocol::AgentEvent> {
  using T = protocol::AgentEvent;
  static constexpr std::string_view name = "AgentEvent";
  static constexpr auto members = Table{
      required("protocol_version", &T::protocol_version),
      required("session", &T::session),
      required("kind", &T::kind),
      optional("at", &T::at),
  };
};

template <>
struct Enum<protocol::AgentState> {
  using E = protocol::AgentState;
  static constexpr std::string_view name = "AgentState";
  static constexpr auto words = std::array{
      word(E::idle, "idle"),
      word(E::working, "working"),
      word(E::blocked, "blocked"),
      word(E::unknown, "unknown"),
  };
};

template <>
struct Record<protocol::RuntimeCommand> {
  using T = protocol::RuntimeCommand;
  static constexpr std::string_view name = "RuntimeCommand";
  static constexpr auto members = Table{
      required("name", &T::name),
      required("description", &T::description),
      nullable("hint", &T::hint),
      required("scope", &T::scope),
  };
};

template <>
struct Record<protocol::SessionInfo> {
  using T = protocol::SessionInfo;
  static constexpr std::string_view name = "SessionInfo";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("runtime", &T::runtime),
      nullable("label", &T::label),
      nullable("origin", &T::origin),
      required("connected", &T::connected),
      required("in_turn", &T::in_turn),
      required("started_at", &T::started_at),
      required("last_seen_at", &T::last_seen_at),
      optional("state", &T::state).alias("terminal"),
      omit_default("commands", &T::commands),
      optional("title", &T::title),
      optional("repo", &T::repo),
      omit_default("projects", &T::projects),
      optional("machine", &T::machine),
      omit_default("capabilities", &T::capabilities),
  };
};

template <>
struct Record<protocol::TranscriptLink> {
  using T = protocol::TranscriptLink;
  static constexpr std::string_view name = "TranscriptLink";
  static constexpr auto members = Table{
      required("session", &T::session),
      required("runtime", &T::runtime),
      required("path", &T::path).names_a_path(),
      required("hash", &T::hash),
  };
};

template <>
struct Record<protocol::transcript_entry::Intent> {
  using T = protocol::transcript_entry::Intent;
  static constexpr std::string_view name = "Intent";
  static constexpr auto members = Table{
      required("at", &T::at),
      required("payload", &T::payload),
  };
};

template <>
struct Record<protocol::transcript_entry::Turn> {
  using T = protocol::transcript_entry::Turn;
  static constexpr std::string_view name = "Turn";
  static constexpr auto members = Table{
      required("at", &T::at),
      required("event", &T::event),
  };
};

template <>
struct Tagged<protocol::TranscriptEntry> {
  using T = protocol::TranscriptEntry;
  static constexpr std::string_view name = "TranscriptEntry", tag = "kind";
  static constexpr auto variants = Table{
      variant<T::Intent>("intent"),
      variant<T::Turn>("turn"),
  };
};

template <>
struct Enum<protocol::TranscriptStatus> {
  using E = protocol::TranscriptStatus;
  static constexpr std::string_view name = "TranscriptStatus";
  static constexpr auto words = std::array{
      word(E::ok, "ok"),
      word(E::no_link, "no_link"),
      word(E::not_found, "not_found"),
      word(E::unreadable, "unreadable"),
  };
};

}  // namespace corvane::json
