// `Delivery`: a person's pending intents handed to the agent sessions that
// wait for them. A bridged session that is idle is offered its pending
// intents in a project: they are claimed, handed to the session's bridge as
// one text, then acknowledged, or released when the bridge refuses; a state
// a bridge reports that makes a session idle offers it its intents in every
// project that binds it.
//
// One per hub, made with it and living as long as it (`Hub::delivery`); not
// copyable. Safe on any thread; every bridge call runs on the hub's blocking
// pool.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/core/error.hpp"
#include "corvane/protocol/agent.hpp"
#include "corvane/protocol/agent_api.hpp"
#include "corvane/protocol/bridge.hpp"
#include "corvane/protocol/content.hpp"
#include "corvane/protocol/event.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/intent.hpp"

namespace corvane::host {

class Hub;

class Delivery {
 public:
  // `hub` owns the service and outlives it.
  explicit Delivery(Hub& hub) : hub_(hub) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Hands the session's pending intents of the project to it through its
  // bridge when it is idle; returns when delivery and acknowledgement or
  // release are done, even when the caller stops waiting first. A refusal
  // releases the claim and records the state the refusal tells (a gone
  // session also leaves the handle map).
  boost::asio::awaitable<void> deliver_idle(protocol::ProjectId project, protocol::SessionId session);
  // The part of `deliver_idle` from the claim on: claim, deliver, then
  // acknowledge or release. `deliver_idle` runs it as a task of its own.
  boost::asio::awaitable<void> hand_over_claimed(protocol::ProjectId project, protocol::SessionId session,
                                                 std::shared_ptr<protocol::Bridge> bridge,
                                                 protocol::SessionHandle handle, protocol::Actor actor);
  // Records a state a bridge reports; true when it changed. A session that
  // became idle is then offered its pending intents in every project that
  // binds it, and `transcript_changed` follows.
  boost::asio::awaitable<bool> note_state(protocol::SessionId session, std::optional<protocol::AgentState> state);

  // Claims the agent's pending intents; broadcasts nothing. Quotes of
  // annotated file edits are read again on their card's machine, and the
  // batch's text is rendered again when any was: `file_changed` is true when
  // the quoted passage is no longer what was quoted, false when it is, and
  // absent when the machine could not be reached. The stored intents keep
  // their edits as they were.
  boost::asio::awaitable<core::StoreResult<std::optional<protocol::IntentBatch>>> claim_intents(
      protocol::ProjectId project, protocol::Actor actor);
  // The intents of the claim, delivered now; an unknown claim gives none.
  boost::asio::awaitable<core::StoreResult<std::vector<protocol::HumanIntent>>> ack_claim(
      protocol::ProjectId project, protocol::Actor actor, protocol::ClaimId claim);
  // The intents of the claim, pending again.
  boost::asio::awaitable<core::StoreResult<std::vector<protocol::HumanIntent>>> release_claim(
      protocol::ProjectId project, protocol::Actor actor, protocol::ClaimId claim);

 private:
  // Whether the file the record names no longer holds the quoted passage of
  // `record.hash`; none when its machine cannot be reached.
  boost::asio::awaitable<std::optional<bool>> quote_changed(protocol::FileContent record);

  Hub& hub_;
};

}  // namespace corvane::host
