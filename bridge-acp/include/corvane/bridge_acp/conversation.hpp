// `Conversation`: the ACP side of one agent session, without the process
// under it. The session thread feeds it the agent's lines and the letters of
// its inbox, and carries what it writes to the agent's input; it initializes
// the protocol, opens the one ACP session, answers the agent's requests
// (permission requests through a relay, every other one "method not
// found"), hands session updates to `Shared` and turns prompts into
// `session/prompt` requests whose answers end their turns.
//
// Used on one thread only (the session thread); not copyable.
#pragma once

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/bridge_acp/acp.hpp"
#include "corvane/bridge_acp/door.hpp"
#include "corvane/bridge_acp/shared.hpp"
#include "corvane/jsonrpc/connection.hpp"
#include "corvane/protocol/bridge.hpp"

namespace corvane::bridge_acp {

// Where the session's start is told: `Started`, or the refusal.
using StartReply = std::promise<std::expected<protocol::Started, protocol::BridgeError>>;

class Conversation {
 public:
  // Carries one message text (no line feed) to the agent.
  using Send = std::function<void(std::string text)>;
  // Starts the relay of the agent's permission request `request` and, once
  // the person decided, posts the `Decision` to the inbox. The session's own
  // runs `Shared::relay` on a plain thread.
  using Relay = std::function<void(jsonrpc::Id request, std::string title, std::vector<Choice> choices)>;

  // An empty `relay`: the session's own.
  Conversation(std::shared_ptr<Shared> shared, StartReply reply, std::shared_ptr<Inbox> inbox, Send send,
               Relay relay = {});
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // Sends `initialize`; the rest follows from the agent's answers.
  void begin();
  // One line of the agent's output.
  void receive(std::string_view line);
  // A line of the agent's output was too long to be read.
  void too_long();
  // One letter of the session's inbox: a prompt, a stop, a relay's decision.
  void letter(Inbox::Letter letter);
  // The start failed in the process's own way (a time-out): the refusal.
  void refuse_start(protocol::BridgeError refusal);
  // The agent is gone: work still open on the connection ends with `reason`.
  void close(std::string reason);

  // A stop came, or the start was refused: the session thread ends.
  bool done() const { return done_; }
  // The ACP session is open.
  bool open() const { return stage_ == Stage::open; }

 private:
  enum class Stage { initializing, opening, open };

  void initialized(jsonrpc::Outcome outcome);
  void opened(jsonrpc::Outcome outcome);
  void on_request(jsonrpc::Request request);
  void on_notification(jsonrpc::Notification notification);
  void prompt(command::Prompt prompt);

  std::shared_ptr<Shared> shared_;
  const Launch& launch_;
  std::optional<StartReply> reply_;
  std::shared_ptr<Inbox> inbox_;
  Relay relay_;
  jsonrpc::Connection connection_;
  Stage stage_ = Stage::initializing;
  std::vector<acp::AuthMethod> auth_methods_;
  // The agent's own id of its session, which everything said to the agent
  // names; the host and the bridge know the session by the launch's id.
  std::string acp_session_;
  bool done_ = false;
};

}  // namespace corvane::bridge_acp
