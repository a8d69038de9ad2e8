// Applying one logged event: operations go to apply_op; agent events keep
// the session records; intent events move intents through their life
// (queued, claimed, then delivered or back to pending); transcript links are
// remembered per session, first link first.
#include <utility>
#include <variant>

#include "corvane/reducer/state.hpp"

namespace corvane::reducer {

namespace {

namespace payload = protocol::payload;
namespace agent_event = protocol::agent_event;
using protocol::IntentStatus;
using protocol::SessionInfo;

struct EventStep {
  WorkspaceState& state;
  const protocol::WorkspaceEvent& event;
  WorkspaceDelta* delta;

  void operator()(const payload::Op& logged) {
    state.apply_op(logged.op, event.actor, event.at, delta);
  }

  void operator()(const payload::Agent& logged) {
    // Only an agent's own events speak for its session; the session is the
    // actor's, whatever the event itself names.
    const auto* agent = event.actor.get_if<protocol::AgentActor>();
    if (agent == nullptr) return;
    std::visit([&](const auto& kind) { on_agent(agent->session, kind); }, logged.event.as_variant());
  }

  void on_agent(const SessionId& session, const agent_event::SessionStarted& started) {
    if (!state.sessions.contains(session)) {
      SessionInfo fresh;
      fresh.id = session;
      fresh.runtime = started.runtime;
      fresh.in_turn = false;
      fresh.started_at = event.at;
      fresh.capabilities = started.capabilities;
      state.sessions.set(session, std::move(fresh));
    }
    // A known session keeps when it was first seen and whether it is in a turn.
    state.sessions.update(session, [&](SessionInfo& info) {
      info.runtime = started.runtime;
      info.label = started.label;
      info.origin = started.origin;
      info.connected = true;
      info.last_seen_at = event.at;
      info.capabilities = started.capabilities;
    });
  }

  void on_agent(const SessionId& session, const agent_event::SessionEnded&) {
    state.sessions.update(session, [&](SessionInfo& info) {
      info.connected = false;
      info.in_turn = false;
      info.last_seen_at = event.at;
    });
  }

  void on_agent(const SessionId& session, const agent_event::TurnStarted&) {
    state.sessions.update(session, [&](SessionInfo& info) {
      info.connected = true;
      info.in_turn = true;
      info.last_seen_at = event.at;
    });
  }

  void on_agent(const SessionId& session, const agent_event::TurnEnded&) {
    // What agents placed is new until any turn ends, known session or not.
    state.arrivals.clear();
    state.sessions.update(session, [&](SessionInfo& info) {
      info.in_turn = false;
      info.last_seen_at = event.at;
    });
  }

  void operator()(const payload::IntentQueued& logged) {
    // The person's edits travel in the intent now.
    state.pending_edits = {};
    state.intents.push_back(logged.intent);
  }

  void operator()(const payload::IntentClaimed& logged) {
    state.claims.set(logged.claim, logged.intents);
    for (const IntentId& id : logged.intents) {
      state.intents.update(id, [](HumanIntent& intent) { intent.status = IntentStatus::claimed; });
    }
  }

  void operator()(const payload::IntentDelivered& logged) {
    const std::vector<IntentId>* claimed = state.claims.find(logged.claim);
    if (claimed == nullptr) return;
    const std::vector<IntentId> ids = *claimed;
    state.claims.erase(logged.claim);
    for (const IntentId& id : ids) {
      state.intents.update(id, [&](HumanIntent& intent) {
        intent.status = IntentStatus::delivered;
        intent.delivered_at = event.at;
      });
    }
  }

  void operator()(const payload::IntentReleased& logged) {
    const std::vector<IntentId>* claimed = state.claims.find(logged.claim);
    if (claimed == nullptr) return;
    const std::vector<IntentId> ids = *claimed;
    state.claims.erase(logged.claim);
    for (const IntentId& id : ids) {
      // An intent delivered meanwhile stays delivered.
      const HumanIntent* intent = state.intents.find(id);
      if (intent == nullptr || intent->status != IntentStatus::claimed) continue;
      state.intents.update(id, [](HumanIntent& back) { back.status = IntentStatus::pending; });
    }
  }

  void operator()(const payload::TranscriptLinked& logged) {
    // The first link of a session stands.
    if (state.transcripts.contains(logged.link.session)) return;
    state.transcripts.set(logged.link.session, logged.link);
  }
};

}  // namespace

WorkspaceDelta WorkspaceState::apply(const protocol::WorkspaceEvent& event) {
  WorkspaceDelta delta;
  std::visit(EventStep{*this, event, &delta}, static_cast<const protocol::EventPayload::variant&>(event.payload));
  return delta;
}

void WorkspaceState::replay(const protocol::WorkspaceEvent& event) {
  std::visit(EventStep{*this, event, nullptr}, static_cast<const protocol::EventPayload::variant&>(event.payload));
}

}  // namespace corvane::reducer
