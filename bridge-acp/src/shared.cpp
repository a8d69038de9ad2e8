/*
 * Joins the session thread with the threads that use the session. Inbox is a locked queue with an
 * eventfd that wakes its reader, and Shared holds the flags, handle and turn text, and emits the
 * events. A prompt enters at deliver, which reserves the turn, posts a letter and waits until it
 * is on the wire; the conversation then reports back through turn_started, update and turn_ended.
 * Each group of fields has its own mutex. Where two are nested, held_mutex_ is taken before
 * handle_mutex_, and that order must be kept.
 */
#include "corvane/bridge_acp/shared.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "corvane/file/unicode_text.hpp"
#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"
#include "corvane/protocol/time.hpp"

namespace corvane::bridge_acp {
namespace {

spdlog::logger& shared_log() { return log::target("corvane_bridge_acp::sink"); }

using protocol::AgentState;
using protocol::BridgeError;
using protocol::BridgeEvent;
using protocol::SessionHandle;

}  // namespace

// ---------------------------------------------------------------------------
// Inbox

Inbox::Inbox() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The descriptor is negative if eventfd failed, and then there is nothing to close.
Inbox::~Inbox() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns false once the inbox is closed, and the letter is then destroyed unread.
bool Inbox::post(Letter letter) {
  {
    std::scoped_lock lock(mutex_);
    if (closed_) return false;
    letters_.push_back(std::move(letter));
  }
  // Written after the letter is queued, so a reader woken by it finds the letter. The value is
  // added to the eventfd's counter, so several posts may merge into one wake-up, which is fine
  // because take empties the whole queue.
  const std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
  return true;
}

// The signal is cleared before the letters are taken. A post that falls in between is taken now
// and leaves the descriptor readable, which costs one empty take. The other way round, its signal
// could be cleared while the letter stayed queued with nothing to wake the reader.
std::deque<Inbox::Letter> Inbox::take() {
  std::uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
  std::scoped_lock lock(mutex_);
  return std::exchange(letters_, {});
}

void Inbox::close() {
  // Declared before the lock so that it is destroyed after the unlock. Dropping an unsent Prompt
  // breaks its promise and wakes the waiting deliver, and that happens outside the mutex.
  std::deque<Letter> dropped;
  std::scoped_lock lock(mutex_);
  closed_ = true;
  dropped.swap(letters_);
}

// ---------------------------------------------------------------------------
// Shared

Shared::Shared(Launch launch, std::shared_ptr<Sink> sink, Waits waits)
    : launch_(std::move(launch)), waits_(waits), door_(launch_, waits_), sink_(std::move(sink)) {}

// Wraps one agent event with the session's identity and a fresh batch id. Unlike emit_with_handle
// it does not ask whether the session has a handle.
void Shared::moment(protocol::AgentEventKind kind) {
  sink_->emit(BridgeEvent::Agent{
      .project = launch_.project,
      .runtime = launch_.runtime,
      .event = protocol::AgentEvent{.protocol_version = "0",
                                    .session = launch_.session,
                                    .kind = std::move(kind),
                                    .at = protocol::Timestamp::now()},
      .batch = protocol::BatchId::mint(),
  });
}

// Silent until started has set the handle, so nothing refers to a session that was not yet
// announced.
void Shared::emit_with_handle(const std::function<BridgeEvent(const SessionHandle&)>& event) {
  auto held = handle();
  if (held) sink_->emit(event(SessionHandle(*held)));
}

void Shared::set_state(AgentState state) {
  std::scoped_lock lock(flags_mutex_);
  flags_.state = state;
}

// The handle is the bridge's own session text; the agent's id is kept beside it for debug. The
// handle is set first, then SessionStarted, the idle state and any held commands go out in that
// order.
void Shared::started(std::string acp_session) {
  {
    std::scoped_lock lock(handle_mutex_);
    handle_ = launch_.session.text();
    acp_session_ = std::move(acp_session);
  }
  const SessionHandle handle(launch_.session.text());
  moment(protocol::AgentEventKind::SessionStarted{
      .runtime = launch_.runtime,
      .origin = file::unicode_text::lossy_utf8(launch_.directory.native()),
      .label = launch_.label,
      .capabilities = protocol::Capabilities{{protocol::Capability::turns, protocol::Capability::prompt,
                                              protocol::Capability::commands}},
  });
  sink_->emit(BridgeEvent::StateChanged{handle, AgentState::idle});
  std::scoped_lock held(held_mutex_);
  if (held_commands_) {
    sink_->emit(BridgeEvent::Commands{handle, std::move(*held_commands_)});
    // Moving from the value leaves the optional engaged, so it has to be reset explicitly.
    held_commands_.reset();
  }
}

// Only clears the old text and announces the turn. The working state itself was already set by
// deliver.
void Shared::turn_started() {
  {
    std::scoped_lock lock(turn_mutex_);
    turn_text_.clear();
  }
  moment(protocol::AgentEventKind::TurnStarted{});
  emit_with_handle([](const SessionHandle& h) { return BridgeEvent::StateChanged{h, AgentState::working}; });
}

// Closes the turn whether it succeeded or not, and always emits TurnEnded. Chunks such as "Hel"
// and "lo" are joined to "Hello"; a turn without text carries nullopt instead of an empty string.
void Shared::turn_ended(const std::expected<void, jsonrpc::Failure>& result) {
  std::optional<std::string> text;
  {
    std::scoped_lock lock(turn_mutex_);
    std::string joined;
    for (const std::string& chunk : turn_text_) joined += chunk;
    turn_text_.clear();
    if (!joined.empty()) text = std::move(joined);
  }
  bool gone = false;
  {
    std::scoped_lock lock(flags_mutex_);
    // Idle is set before the events go out, so a listener that reacts to the end of the turn can
    // deliver the next prompt at once.
    flags_.state = AgentState::idle;
    gone = flags_.gone;
  }
  moment(protocol::AgentEventKind::TurnEnded{std::move(text)});
  // When the process has ended there is no idle state to announce, so the final StateChanged is
  // left out. A refusal by a living agent does go on to announce idle.
  if (!result && (gone || result.error().closed)) {
    shared_log().debug("the prompt ended with the process err={} session={}", result.error().text(),
                       launch_.session.text());
    return;
  }
  if (!result) {
    shared_log().warn("the agent refused the prompt; the turn is over err={} session={}", result.error().text(),
                      launch_.session.text());
  }
  emit_with_handle([](const SessionHandle& h) { return BridgeEvent::StateChanged{h, AgentState::idle}; });
}

// Message text is only collected, and leaves with turn_ended. Commands are sent on, or held until
// the session has a handle; a later list replaces the one held.
void Shared::update(const json::Value& update) {
  SessionUpdate read = read_update(update);
  if (auto* chunk = std::get_if<MessageText>(&read)) {
    std::scoped_lock lock(turn_mutex_);
    turn_text_.push_back(std::move(chunk->text));
    return;
  }
  auto* commands = std::get_if<std::vector<protocol::RuntimeCommand>>(&read);
  if (commands == nullptr) return;
  // Held across both the check and the store. Otherwise started could set the handle and find
  // nothing held just after the check here had seen no handle, and the commands would be stored
  // with no one left to send them.
  std::scoped_lock held(held_mutex_);
  if (auto open = handle()) {
    sink_->emit(BridgeEvent::Commands{SessionHandle(*open), std::move(*commands)});
  } else {
    held_commands_ = std::move(*commands);
  }
}

// Kept as a flag apart from the turn's state, so lifting it brings the state underneath back into
// view.
void Shared::blocked() {
  {
    std::scoped_lock lock(flags_mutex_);
    flags_.blocked = true;
  }
  emit_with_handle([](const SessionHandle& h) { return BridgeEvent::StateChanged{h, AgentState::blocked}; });
}

void Shared::unblocked() {
  bool gone = false;
  {
    std::scoped_lock lock(flags_mutex_);
    flags_.blocked = false;
    gone = flags_.gone;
  }
  // The process may have ended while the person was deciding; the session must not be reported as
  // working after that.
  if (gone) return;
  emit_with_handle([](const SessionHandle& h) { return BridgeEvent::StateChanged{h, AgentState::working}; });
}

// Takes effect once; later calls return at the gone flag. Setting it also ends a relay that is
// waiting on the person, at its next look at is_gone. A session that never got a handle ends
// without events, since its start was never announced.
void Shared::left(std::string_view reason) {
  {
    std::scoped_lock lock(flags_mutex_);
    if (flags_.gone) return;
    flags_.blocked = false;
    flags_.gone = true;
  }
  auto open = handle();
  if (!open) return;
  sink_->emit(BridgeEvent::Gone{SessionHandle(*open)});
  moment(protocol::AgentEventKind::SessionEnded{std::string(reason)});
}

void Shared::open_inbox(std::shared_ptr<Inbox> inbox) {
  std::scoped_lock lock(inbox_mutex_);
  inbox_ = std::move(inbox);
}

acp::PermissionOutcome Shared::relay(const std::string& title, const std::vector<Choice>& options) const {
  return door_.relay(title, options, [this] { return is_gone(); });
}

// Returns once the prompt is on the wire, not when the turn is over. On success the state stays
// working until turn_ended sets it back.
Delivered Shared::deliver(std::string text) {
  {
    std::scoped_lock lock(flags_mutex_);
    if (flags_.gone) return std::unexpected(BridgeError::Gone{"the agent's process has ended"});
    if (flags_.blocked) return std::unexpected(BridgeError::Blocked{"a permission request stands in its conversation"});
    if (flags_.state != AgentState::idle) return std::unexpected(BridgeError::Busy{"a turn is in flight"});
    // Checked and set under one lock, so of two callers arriving together one gets the turn and
    // the other Busy. Setting it before the post also matters: a quick turn_ended could otherwise
    // have its idle overwritten by a late working.
    flags_.state = AgentState::working;
  }
  std::promise<Delivered> reply;
  std::future<Delivered> replied = reply.get_future();
  bool posted = false;
  {
    std::scoped_lock lock(inbox_mutex_);
    if (inbox_) posted = inbox_->post(Command(command::Prompt{std::move(text), std::move(reply)}));
  }
  // There was no inbox or it was closed, so the reservation is undone.
  if (!posted) {
    set_state(AgentState::idle);
    return std::unexpected(BridgeError::Gone{"the agent's process has ended"});
  }
  const BridgeError late = BridgeError::Protocol{"the prompt was not put on the wire in time"};
  if (replied.wait_for(waits_.deliver) != std::future_status::ready) {
    set_state(AgentState::idle);
    return std::unexpected(late);
  }
  try {
    Delivered delivered = replied.get();
    // The conversation refused the prompt before sending it, so no turn_ended will follow to free
    // the turn.
    if (!delivered) set_state(AgentState::idle);
    return delivered;
  } catch (const std::future_error&) {
    // The session thread ended with the prompt unsent.
    set_state(AgentState::idle);
    return std::unexpected(late);
  }
}

// Asks the session thread to finish and returns without waiting. With no inbox open there is
// nobody to ask.
void Shared::stop() {
  std::scoped_lock lock(inbox_mutex_);
  if (inbox_) (void)inbox_->post(Command(command::Stop{}));
}

// A standing permission request hides the turn's own state.
AgentState Shared::state() const {
  std::scoped_lock lock(flags_mutex_);
  return flags_.blocked ? AgentState::blocked : flags_.state;
}

bool Shared::is_gone() const {
  std::scoped_lock lock(flags_mutex_);
  return flags_.gone;
}

std::optional<std::string> Shared::handle() const {
  std::scoped_lock lock(handle_mutex_);
  return handle_;
}

std::string Shared::debug() const {
  std::optional<std::string> open;
  std::string agents;
  {
    std::scoped_lock lock(handle_mutex_);
    open = handle_;
    agents = acp_session_;
  }
  return "Child { session: " + launch_.session.text() + ", handle: " + (open ? *open : std::string("None")) +
         ", agent's: " + (open ? agents : std::string("None")) + ", .. }";
}

// ---------------------------------------------------------------------------
// Reading session updates

SessionUpdate read_update(const json::Value& update) {
  // Turns one raw update into a typed value. A kind not handled here, or a field missing or of the
  // wrong type, gives monostate, which update ignores, so an unfamiliar message does not disturb
  // the session.
  const json::Value* kind = update.find("sessionUpdate");
  if (kind == nullptr || !kind->is_string()) return std::monostate{};
  if (kind->as_string() == "agent_message_chunk") {
    const json::Value* content = update.find("content");
    const json::Value* type = content != nullptr ? content->find("type") : nullptr;
    const json::Value* text = content != nullptr ? content->find("text") : nullptr;
    if (type == nullptr || !type->is_string() || type->as_string() != "text" || text == nullptr || !text->is_string()) {
      return std::monostate{};
    }
    return MessageText{text->as_string()};
  }
  if (kind->as_string() == "available_commands_update") {
    const json::Value* listed = update.find("availableCommands");
    if (listed == nullptr) return std::monostate{};
    auto commands = json::from_value<std::vector<acp::AvailableCommand>>(*listed);
    // One entry that does not read costs the whole list; the commands known before stay in force.
    if (!commands) {
      shared_log().debug("the agent's commands did not read err={}", commands.error().message);
      return std::monostate{};
    }
    std::vector<protocol::RuntimeCommand> out;
    out.reserve(commands->size());
    for (acp::AvailableCommand& command : *commands) {
      out.push_back(protocol::RuntimeCommand{
          .name = std::move(command.name),
          .description = std::move(command.description),
          .hint = command.input ? std::move(command.input->hint) : std::nullopt,
          .scope = "agent",
      });
    }
    return out;
  }
  return std::monostate{};
}

}  // namespace corvane::bridge_acp
