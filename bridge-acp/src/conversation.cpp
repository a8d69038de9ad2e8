/*
 * Drives one ACP session over JSON-RPC on the session thread. The handshake goes from begin
 * through initialized to opened, each step started by the answer to the one before, and ends by
 * fulfilling reply_ with either a started session or a refusal. After that, lines from the agent
 * come in through receive and letters from other threads through letter. A permission request
 * leaves through relay_ and returns as a Decision letter, so answers are written from the session
 * thread only. Session state and events live in shared_, while done_ records that a start was
 * refused or a stop arrived.
 */
#include "corvane/bridge_acp/conversation.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "corvane/bridge_acp/child.hpp"
#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"

namespace corvane::bridge_acp {
namespace {

spdlog::logger& conversation_log() { return log::target("corvane_bridge_acp::child"); }

using protocol::BridgeError;

// The relay waits on the host for as long as the person takes: on a plain
// thread of its own, which posts the outcome back to the session thread.
Conversation::Relay own_relay(std::shared_ptr<Shared> shared, std::shared_ptr<Inbox> inbox) {
  // The returned function owns both pointers, and the thread gets copies: it is detached and may
  // outlive the conversation while the person is still deciding.
  return [shared = std::move(shared), inbox = std::move(inbox)](jsonrpc::Id id, std::string title,
                                                                  std::vector<Choice> choices) {
    try {
      // The id is copied into the thread, not moved, because the handler below still needs it when
      // the thread cannot be created. Either way one Decision is posted, so the agent's request
      // does not stay open.
      std::thread([shared, inbox, id, title = std::move(title), choices = std::move(choices)] {
        // Starts as Cancelled so that a relay that throws still has an outcome to post.
        acp::PermissionOutcome outcome = acp::PermissionOutcome::Cancelled{};
        try {
          outcome = shared->relay(title, choices);
        } catch (const std::exception& e) {
          log::target("corvane_bridge_acp::door").warn("the permission relay failed; cancelling err={}", e.what());
        }
        (void)inbox->post(Decision{id, std::move(outcome)});
      }).detach();
    } catch (const std::system_error& e) {
      conversation_log().warn("could not start a thread for a permission request; cancelling err={}", e.what());
      (void)inbox->post(Decision{id, acp::PermissionOutcome::Cancelled{}});
    }
  };
}

}  // namespace

// Later initializers read shared_ and inbox_ rather than the parameters, which have been moved
// from by then, so these two members have to be initialized before launch_ and relay_. The
// handlers capture this, so the object must stay at its address while the connection can call
// them. An empty relay selects the threaded one above.
Conversation::Conversation(std::shared_ptr<Shared> shared, StartReply reply, std::shared_ptr<Inbox> inbox, Send send,
                           Relay relay)
    : shared_(std::move(shared)),
      launch_(shared_->launch()),
      reply_(std::move(reply)),
      inbox_(std::move(inbox)),
      relay_(relay ? std::move(relay) : own_relay(shared_, inbox_)),
      connection_(std::move(send),
                  jsonrpc::Connection::Handlers{
                      .request = [this](jsonrpc::Request request) { on_request(std::move(request)); },
                      .notification = [this](jsonrpc::Notification note) { on_notification(std::move(note)); },
                  }) {}

void Conversation::begin() {
  connection_.request("initialize", json::to_value(acp::InitializeParams{}),
                      [this](jsonrpc::Outcome outcome) { initialized(std::move(outcome)); });
}

void Conversation::receive(std::string_view line) { connection_.receive(line); }

// The id is nullopt because the line was never parsed, so nobody knows which request it might have
// carried.
void Conversation::too_long() {
  connection_.reject(
      jsonrpc::Unreadable{std::nullopt, jsonrpc::Error{jsonrpc::parse_error, "the line is too long", std::nullopt}});
}

// Resetting reply_ after use keeps the promise from being fulfilled twice, which would throw. A
// second refusal then only sets done_ again.
void Conversation::refuse_start(BridgeError refusal) {
  if (reply_) reply_->set_value(std::unexpected(std::move(refusal)));
  reply_.reset();
  done_ = true;
}

void Conversation::close(std::string reason) { connection_.close(std::move(reason)); }

// A failure marked closed returns without touching reply_ or done_: the connection was shut from
// this side or by its end, and that is not a refusal by the agent.
void Conversation::initialized(jsonrpc::Outcome outcome) {
  if (!outcome) {
    if (!outcome.error().closed) refuse_start(BridgeError::Protocol{"the agent did not initialize: " + outcome.error().text()});
    return;
  }
  // An answer that does not read is tolerated. It only leaves auth_methods_ as it was, which
  // matters solely for the wording of a later sign-in refusal.
  if (auto answer = json::from_value<acp::InitializeAnswer>(*outcome)) {
    auth_methods_ = std::move(answer->auth_methods);
  }
  stage_ = Stage::opening;
  connection_.request("session/new", json::to_value(new_session(launch_)),
                      [this](jsonrpc::Outcome answer) { opened(std::move(answer)); });
}

// Ends the handshake. Only the auth_required code becomes SignIn, built from the methods kept by
// initialized; other errors, and an answer without a readable session id, become Protocol.
void Conversation::opened(jsonrpc::Outcome outcome) {
  if (!outcome) {
    if (outcome.error().closed) return;
    if (outcome.error().error.code == acp::auth_required) {
      refuse_start(BridgeError::SignIn{launch_.runtime, sign_in_way(auth_methods_)});
    } else {
      refuse_start(BridgeError::Protocol{"the agent refused the session: " + outcome.error().text()});
    }
    return;
  }
  auto answer = json::from_value<acp::NewSessionAnswer>(*outcome);
  if (!answer) {
    refuse_start(BridgeError::Protocol{"the agent refused the session: its answer did not read: " +
                                       answer.error().message});
    return;
  }
  acp_session_ = std::move(answer->session_id);
  stage_ = Stage::open;
  // Runs before the reply is fulfilled, so that whoever wakes on Started finds the handle set and
  // the session's first events already emitted.
  shared_->started(acp_session_);
  reply_->set_value(protocol::Started{.handle = protocol::SessionHandle(launch_.session.text()),
                                      .session = launch_.session,
                                      .workspace = std::nullopt});
  reply_.reset();
}

// Serves the one method this client offers and refuses the rest by name. Missing or unreadable
// params are refused before blocked() is called, so a bad request leaves the session state alone.
void Conversation::on_request(jsonrpc::Request request) {
  if (request.method != "session/request_permission") {
    return connection_.refuse(request.id, jsonrpc::Error::no_method(request.method));
  }
  auto asked = request.params ? json::from_value<acp::PermissionRequest>(*request.params)
                              : json::Result<acp::PermissionRequest>(std::unexpected(json::Error{"no params"}));
  if (!asked) {
    return connection_.refuse(request.id, jsonrpc::Error{jsonrpc::invalid_params, asked.error().message, std::nullopt});
  }
  // Set before the question goes out, so that deliver turns prompts away for as long as the
  // request stands. The matching unblocked() comes in letter.
  shared_->blocked();
  std::string title = asked->tool_call.title.value_or("");
  if (title.empty()) title = "The agent asks permission";
  std::vector<Choice> choices;
  choices.reserve(asked->options.size());
  for (acp::PermissionOption& option : asked->options) {
    choices.push_back(Choice{std::move(option.option_id), std::move(option.name)});
  }
  relay_(request.id, std::move(title), std::move(choices));
}

void Conversation::on_notification(jsonrpc::Notification notification) {
  if (notification.method != "session/update" || !notification.params) return;
  // Applied to this session whatever its sessionId says: it has only one.
  if (const json::Value* update = notification.params->find("update")) shared_->update(*update);
}

// Takes one letter from the inbox. A Decision answers the agent first and then lifts the block; a
// Stop only sets done_; what remains is a Prompt.
void Conversation::letter(Inbox::Letter letter) {
  if (auto* decision = std::get_if<Decision>(&letter)) {
    connection_.respond(decision->request, json::to_value(acp::PermissionAnswer{std::move(decision->outcome)}));
    shared_->unblocked();
    return;
  }
  auto& command = std::get<Command>(letter);
  if (std::holds_alternative<command::Stop>(command)) {
    done_ = true;
    return;
  }
  prompt(std::get<command::Prompt>(std::move(command)));
}

// Before the session is open there is no session id to send, so the prompt is refused through its
// own promise, and deliver then gives the turn back.
void Conversation::prompt(command::Prompt prompt) {
  if (stage_ != Stage::open) {
    prompt.reply.set_value(std::unexpected(BridgeError::Protocol{"the session is not open yet"}));
    return;
  }
  // Clears the text of the previous turn, so it has to run before the request that makes the agent
  // produce new text.
  shared_->turn_started();
  acp::PromptParams params{.session_id = acp_session_, .prompt = {acp::TextBlock{.text = std::move(prompt.text)}}};
  // The callback holds shared_ by value and not this, since the answer may come much later than
  // this call.
  connection_.request("session/prompt", json::to_value(params), [shared = shared_](jsonrpc::Outcome outcome) {
    if (outcome) {
      shared->turn_ended({});
    } else {
      shared->turn_ended(std::unexpected(std::move(outcome.error())));
    }
  });
  // On the wire: the turn has only begun, and its end is the answer's.
  prompt.reply.set_value({});
}

}  // namespace corvane::bridge_acp
