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

#include "corvane/protocol/ids.hpp"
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

// The outcome of fetching a session's transcript.
enum class TranscriptStatus : std::uint8_t { ok, no_link, not_found, unreadable };

}  // namespace corvane::protocol
