// The bridge contract: how the host starts and drives agent sessions that run
// elsewhere (ACP child processes, tavix panes, a plugged computer's bridges),
// and the records that cross it. The records are plain values with one JSON
// form each (they are also the plug wire's payloads). A `Bridge` is shared by
// the hub and its tasks for the life of the host; every implementation must
// be safe to call from several threads at once, and any operation may block.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/protocol/agent.hpp"
#include "corvane/protocol/ids.hpp"

namespace corvane::protocol {

// What a bridge is asked to start.
struct StartRequest {
  RuntimeId runtime;
  ProjectId project;
  std::string directory;  // the working directory
  // Environment of the started agent; may carry the host token, so its values
  // never appear in debug forms or logs.
  std::map<std::string, std::string> env;
  // An existing bridge workspace to start in; absent: find or make one by
  // `workspace_label`.
  std::optional<std::string> workspace;
  std::string workspace_label;
  std::string label;  // the place the session runs in (a tavix tab)
  std::string name;   // the name the agent takes inside the bridge
  // An existing place to start the agent in; absent: the bridge makes one.
  std::optional<SessionHandle> handle;

  friend bool operator==(const StartRequest&, const StartRequest&) = default;
};

// Debug form with every `env` value shown as "<redacted>".
std::string debug(const StartRequest& request);

// A bridge's account of a session it started.
struct Started {
  SessionHandle handle;
  std::optional<SessionId> session;      // when the bridge knows it already
  std::optional<std::string> workspace;  // the bridge workspace, when there is one

  friend bool operator==(const Started&, const Started&) = default;
};

// A session as a bridge sees it.
struct BridgeSession {
  SessionHandle handle;
  RuntimeId runtime;
  std::optional<SessionId> session;
  std::optional<std::string> directory;
  AgentState state = AgentState::unknown;
  std::optional<std::string> title;

  friend bool operator==(const BridgeSession&, const BridgeSession&) = default;
};

// What a bridge reports. Tagged by "reported".
namespace bridge_event {

struct StateChanged {
  SessionHandle handle;
  AgentState state = AgentState::unknown;
  friend bool operator==(const StateChanged&, const StateChanged&) = default;
};

// A session ended or disappeared.
struct Gone {
  SessionHandle handle;
  friend bool operator==(const Gone&, const Gone&) = default;
};

// A session appeared; its handle when the bridge can tell.
struct Detected {
  std::optional<SessionHandle> handle;
  friend bool operator==(const Detected&, const Detected&) = default;
};

struct Commands {
  SessionHandle handle;
  std::vector<RuntimeCommand> commands;
  friend bool operator==(const Commands&, const Commands&) = default;
};

// An agent event the bridge observed, to be recorded under `batch`.
struct Agent {
  ProjectId project;
  RuntimeId runtime;
  AgentEvent event;
  BatchId batch;
  friend bool operator==(const Agent&, const Agent&) = default;
};

}  // namespace bridge_event

struct BridgeEvent : std::variant<bridge_event::StateChanged, bridge_event::Gone,
                                  bridge_event::Detected, bridge_event::Commands,
                                  bridge_event::Agent> {
  using variant::variant;
  using StateChanged = bridge_event::StateChanged;
  using Gone = bridge_event::Gone;
  using Detected = bridge_event::Detected;
  using Commands = bridge_event::Commands;
  using Agent = bridge_event::Agent;

  friend bool operator==(const BridgeEvent&, const BridgeEvent&) = default;
};

// Why a bridge refused. Tagged by "refused"; the kinds that carry one value
// carry it under a named key: "detail" for a text, "runtime" for a runtime.
namespace bridge_error {

struct Unreachable {
  std::string bridge;
  std::string address;
  std::string detail;
  friend bool operator==(const Unreachable&, const Unreachable&) = default;
};

// The agent waits at a dialog or a permission question.
struct Blocked {
  std::string detail;
  friend bool operator==(const Blocked&, const Blocked&) = default;
};

struct Busy {
  std::string detail;
  friend bool operator==(const Busy&, const Busy&) = default;
};

struct Gone {
  std::string detail;
  friend bool operator==(const Gone&, const Gone&) = default;
};

// The bridge cannot start this runtime.
struct NoKind {
  RuntimeId runtime;
  friend bool operator==(const NoKind&, const NoKind&) = default;
};

struct SignIn {
  RuntimeId runtime;
  std::string how;
  friend bool operator==(const SignIn&, const SignIn&) = default;
};

// The bridge answered unexpectedly.
struct Protocol {
  std::string detail;
  friend bool operator==(const Protocol&, const Protocol&) = default;
};

}  // namespace bridge_error

struct BridgeError
    : std::variant<bridge_error::Unreachable, bridge_error::Blocked, bridge_error::Busy,
                   bridge_error::Gone, bridge_error::NoKind, bridge_error::SignIn,
                   bridge_error::Protocol> {
  using variant::variant;
  using Unreachable = bridge_error::Unreachable;
  using Blocked = bridge_error::Blocked;
  using Busy = bridge_error::Busy;
  using Gone = bridge_error::Gone;
  using NoKind = bridge_error::NoKind;
  using SignIn = bridge_error::SignIn;
  using Protocol = bridge_error::Protocol;

  // The sentence shown to people and logged, with the values filled in and
  // nothing added before or after.
  std::string message() const;

  friend bool operator==(const BridgeError&, const BridgeError&) = default;
};

// The contract of every place that runs agent sessions. Implementations are
// shared for the life of the host: every operation may be called from several
// threads at once, and any may block (callers use the blocking pool).
// Not copyable.
class Bridge {
 public:
  // Receives the bridge's events; may be called from any thread the bridge
  // owns, at any time after `watch` returned.
  using Watcher = std::function<void(BridgeEvent)>;

  Bridge() = default;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  virtual ~Bridge() = default;

  // A description of the bridge for diagnostics.
  virtual std::string debug() const = 0;

  // The stable name: "acp", "tavix", or a plugged bridge's announced name.
  virtual std::string_view name() const = 0;
  // Where the bridge reaches its agents, for reports and "unreachable"
  // refusals.
  virtual std::string address() const = 0;
  // Whether the agents run in terminals the bridge owns.
  virtual bool owns_terminals() const = 0;
  // Whether the bridge can be used now.
  virtual std::expected<void, BridgeError> probe() = 0;
  // Whether this bridge knows how to start the runtime.
  virtual bool can_start(const RuntimeId& runtime) const = 0;
  // Returns once the session is running.
  virtual std::expected<Started, BridgeError> start(const StartRequest& request) = 0;
  // The sessions the bridge sees now.
  virtual std::expected<std::vector<BridgeSession>, BridgeError> sessions() = 0;
  // Hands `text` (the rendered human intents) to the session as its next
  // input.
  virtual std::expected<void, BridgeError> deliver(const SessionHandle& handle,
                                                   std::string_view text) = 0;
  // From now on the bridge reports its events through `watcher`. A bridge
  // without events of its own may drop it.
  virtual void watch(Watcher watcher) = 0;
  // The sessions the hub wants watched from now on. A bridge that watches
  // everything, or nothing, keeps this default and ignores them.
  virtual void watch_sessions(std::vector<SessionHandle> handles) { (void)handles; }
  // The session in whose environment the calling process runs, when the
  // bridge can tell; by default it cannot.
  virtual std::optional<SessionHandle> session_from_env() const { return std::nullopt; }
  // A human-readable account of the bridge and, per runtime given, whether
  // and how it can start it; one line each.
  virtual std::vector<std::string> report(const std::vector<RuntimeId>& runtimes) const = 0;
};

}  // namespace corvane::protocol

// ---------------------------------------------------------------------------
// JSON forms.

template <>
struct corvane::json::Record<corvane::protocol::StartRequest> {
  using T = corvane::protocol::StartRequest;
  static constexpr std::string_view name = "StartRequest";
  static constexpr auto members = Table{
      required("runtime", &T::runtime),
      required("project", &T::project),
      required("directory", &T::directory).names_a_path(),
      required("env", &T::env),
      nullable("workspace", &T::workspace),
      required("workspace_label", &T::workspace_label),
      required("label", &T::label),
      required("name", &T::name),
      nullable("handle", &T::handle),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::Started> {
  using T = corvane::protocol::Started;
  static constexpr std::string_view name = "Started";
  static constexpr auto members = Table{
      required("handle", &T::handle),
      nullable("session", &T::session),
      nullable("workspace", &T::workspace),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::BridgeSession> {
  using T = corvane::protocol::BridgeSession;
  static constexpr std::string_view name = "BridgeSession";
  static constexpr auto members = Table{
      required("handle", &T::handle),
      required("runtime", &T::runtime),
      nullable("session", &T::session),
      nullable("directory", &T::directory).names_a_path(),
      required("state", &T::state),
      nullable("title", &T::title),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::bridge_event::StateChanged> {
  using T = corvane::protocol::bridge_event::StateChanged;
  static constexpr std::string_view name = "StateChanged";
  static constexpr auto members = Table{
      required("handle", &T::handle),
      required("state", &T::state),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::bridge_event::Gone> {
  using T = corvane::protocol::bridge_event::Gone;
  static constexpr std::string_view name = "Gone";
  static constexpr auto members = Table{required("handle", &T::handle)};
};

template <>
struct corvane::json::Record<corvane::protocol::bridge_event::Detected> {
  using T = corvane::protocol::bridge_event::Detected;
  static constexpr std::string_view name = "Detected";
  static constexpr auto members = Table{nullable("handle", &T::handle)};
};

template <>
struct corvane::json::Record<corvane::protocol::bridge_event::Commands> {
  using T = corvane::protocol::bridge_event::Commands;
  static constexpr std::string_view name = "Commands";
  static constexpr auto members = Table{
      required("handle", &T::handle),
      required("commands", &T::commands),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::bridge_event::Agent> {
  using T = corvane::protocol::bridge_event::Agent;
  static constexpr std::string_view name = "Agent";
  static constexpr auto members = Table{
      required("project", &T::project),
      required("runtime", &T::runtime),
      required("event", &T::event),
      required("batch", &T::batch),
  };
};

template <>
struct corvane::json::Tagged<corvane::protocol::BridgeEvent> {
  using T = corvane::protocol::BridgeEvent;
  static constexpr std::string_view name = "BridgeEvent", tag = "reported";
  static constexpr auto variants = Table{
      variant<T::StateChanged>("state_changed"),
      variant<T::Gone>("gone"),
      variant<T::Detected>("detected"),
      variant<T::Commands>("commands"),
      variant<T::Agent>("agent"),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::bridge_error::Unreachable> {
  using T = corvane::protocol::bridge_error::Unreachable;
  static constexpr std::string_view name = "Unreachable";
  static constexpr auto members = Table{
      required("bridge", &T::bridge),
      required("address", &T::address),
      required("detail", &T::detail),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::bridge_error::Blocked> {
  using T = corvane::protocol::bridge_error::Blocked;
  static constexpr std::string_view name = "Blocked";
  static constexpr auto members = Table{required("detail", &T::detail)};
};

template <>
struct corvane::json::Record<corvane::protocol::bridge_error::Busy> {
  using T = corvane::protocol::bridge_error::Busy;
  static constexpr std::string_view name = "Busy";
  static constexpr auto members = Table{required("detail", &T::detail)};
};

template <>
struct corvane::json::Record<corvane::protocol::bridge_error::Gone> {
  using T = corvane::protocol::bridge_error::Gone;
  static constexpr std::string_view name = "Gone";
  static constexpr auto members = Table{required("detail", &T::detail)};
};

template <>
struct corvane::json::Record<corvane::protocol::bridge_error::NoKind> {
  using T = corvane::protocol::bridge_error::NoKind;
  static constexpr std::string_view name = "NoKind";
  static constexpr auto members = Table{required("runtime", &T::runtime)};
};

template <>
struct corvane::json::Record<corvane::protocol::bridge_error::SignIn> {
  using T = corvane::protocol::bridge_error::SignIn;
  static constexpr std::string_view name = "SignIn";
  static constexpr auto members = Table{
      required("runtime", &T::runtime),
      required("how", &T::how),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::bridge_error::Protocol> {
  using T = corvane::protocol::bridge_error::Protocol;
  static constexpr std::string_view name = "Protocol";
  static constexpr auto members = Table{required("detail", &T::detail)};
};

template <>
struct corvane::json::Tagged<corvane::protocol::BridgeError> {
  using T = corvane::protocol::BridgeError;
  static constexpr std::string_view name = "BridgeError", tag = "refused";
  static constexpr auto variants = Table{
      variant<T::Unreachable>("unreachable"),
      variant<T::Blocked>("blocked"),
      variant<T::Busy>("busy"),
      variant<T::Gone>("gone"),
      variant<T::NoKind>("no_kind"),
      variant<T::SignIn>("sign_in"),
      variant<T::Protocol>("protocol"),
  };
};
