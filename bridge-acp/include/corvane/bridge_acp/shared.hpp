// `Shared`: the state of one ACP agent session, shared by three kinds of
// thread: the session's own thread (its conversation with the agent), the
// bridge's callers (deliver a prompt, stop, list, sweep) and the permission
// relay threads. It turns the conversation into bridge events, decides
// whether a prompt may be delivered now, and relays the agent's permission
// requests to the person through the host.
//
// Each field has its own lock; the only nesting is `held_commands` before
// `handle` and before the sink's lock. Held by `std::shared_ptr`; safe from
// any thread. The `Inbox` is the only way into a session thread.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/bridge_acp/acp.hpp"
#include "corvane/bridge_acp/door.hpp"
#include "corvane/bridge_acp/launch.hpp"
#include "corvane/bridge_acp/sink.hpp"
#include "corvane/json/value.hpp"
#include "corvane/jsonrpc/connection.hpp"
#include "corvane/protocol/bridge.hpp"

namespace corvane::bridge_acp {

// What a delivery is answered with: the prompt is on the wire, or why not.
using Delivered = std::expected<void, protocol::BridgeError>;

namespace command {
// A prompt for the agent, and where to say that it went out.
struct Prompt {
  std::string text;
  std::promise<Delivered> reply;
};
// End the session.
struct Stop {};
}  // namespace command

using Command = std::variant<command::Prompt, command::Stop>;

// The outcome of a permission request, for the session thread to answer
// the agent's request `request` with.
struct Decision {
  jsonrpc::Id request;
  acp::PermissionOutcome outcome;
};

// The session thread's letter box: an unbounded queue that any thread may
// post to, with a descriptor that is readable while letters wait, so that
// the session thread polls it beside the agent's output. Once closed (the
// session thread has ended) posts fail. Not copyable.
class Inbox {
 public:
  using Letter = std::variant<Command, Decision>;

  Inbox();
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // False once closed; the letter is then dropped.
  bool post(Letter letter);
  // Every letter waiting, oldest first.
  std::deque<Letter> take();
  // Readable while letters wait.
  int fd() const { return fd_; }
  // Refuses every later post; letters still waiting are dropped (a prompt's
  // reply with them, which its waiter sees as a closed channel).
  void close();

 private:
  int fd_ = -1;
  std::mutex mutex_;
  std::deque<Letter> letters_;  // guarded by `mutex_`
  bool closed_ = false;         // guarded by `mutex_`
};

class Shared {
 public:
  // The state a session shows is `blocked` while a permission request is
  // open, else the stored one (idle or working).
  struct Flags {
    protocol::AgentState state = protocol::AgentState::idle;
    bool blocked = false;
    bool gone = false;  // never cleared once set
  };

  // A session that has not opened yet: no handle, idle, nothing held.
  Shared(Launch launch, std::shared_ptr<Sink> sink, Waits waits);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const Launch& launch() const { return launch_; }
  const Door& door() const { return door_; }
  const Waits& waits() const { return waits_; }

  // ---- The session thread's side ----

  // The session is open; the agent calls it `acp_session`. From now on it
  // has its handle, the launch's session id: agents may give every session
  // the same id, so theirs cannot tell two sessions apart.
  void started(std::string acp_session);
  void turn_started();
  // The prompt's answer came (success), or its request failed; `closed`
  // when it failed because the agent's side of the connection closed.
  void turn_ended(const std::expected<void, jsonrpc::Failure>& result);
  // One ACP session update (the `update` member of a `session/update`).
  void update(const json::Value& update);
  // A permission request opened or closed.
  void blocked();
  void unblocked();
  // The session ended (a second call does nothing).
  void left(std::string_view reason);
  // Puts the inbox that leads into the session thread in place.
  void open_inbox(std::shared_ptr<Inbox> inbox);

  // ---- A relay thread's side ----

  // The door's relay of one request, cancelled once the session is gone.
  acp::PermissionOutcome relay(const std::string& title, const std::vector<Choice>& options) const;

  // ---- The bridge's side ----

  // Hands `text` to the session thread as a prompt and waits (up to the
  // `deliver` wait) for it to go out.
  Delivered deliver(std::string text);
  // Asks the session thread to end; does not wait.
  void stop();
  protocol::AgentState state() const;
  bool is_gone() const;
  std::optional<std::string> handle() const;

  // Emits one agent event of the session, under a batch of its own.
  void moment(protocol::AgentEventKind kind);

  // "Child { session: ..., handle: ..., agent's: ... }".
  std::string debug() const;

 private:
  void emit_with_handle(const std::function<protocol::BridgeEvent(const protocol::SessionHandle&)>& event);
  void set_state(protocol::AgentState state);

  const Launch launch_;
  const Waits waits_;
  const Door door_;
  const std::shared_ptr<Sink> sink_;

  mutable std::mutex handle_mutex_;
  std::optional<std::string> handle_;  // guarded by `handle_mutex_`
  std::string acp_session_;            // the agent's id; guarded by `handle_mutex_`
  mutable std::mutex flags_mutex_;
  Flags flags_;  // guarded by `flags_mutex_`
  std::mutex turn_mutex_;
  std::vector<std::string> turn_text_;  // guarded by `turn_mutex_`
  std::mutex held_mutex_;
  std::optional<std::vector<protocol::RuntimeCommand>> held_commands_;  // guarded by `held_mutex_`
  std::mutex inbox_mutex_;
  std::shared_ptr<Inbox> inbox_;  // guarded by `inbox_mutex_`
};

// The session updates a client acts on, read from one `session/update`'s
// update: a text chunk of the agent's message, or the agent's commands.
// Every other kind, and an update that does not read, is none.
struct MessageText {
  std::string text;
};
using SessionUpdate = std::variant<std::monostate, MessageText, std::vector<protocol::RuntimeCommand>>;
SessionUpdate read_update(const json::Value& update);

}  // namespace corvane::bridge_acp
