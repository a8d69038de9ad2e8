// The bridge watch: every bridge's reports reach the hub through one channel
// and are folded in one at a time — states, sessions gone or newly seen, the
// commands a session offers, and the agent events a bridge observed.
#include <utility>

#include "corvane/host/hub.hpp"
#include "corvane/log/log.hpp"
#include "hub_log.hpp"

namespace corvane::host {

// Runs until the channel yields nothing more. The receiver is moved out of `bridge_inbox` under
// its lock, so a second call finds it empty and returns, and there is one consumer folding reports
// in order. `self` keeps the hub alive across the waits.
boost::asio::awaitable<void> Hub::run_bridge_watch() {
  const auto self = shared_from_this();
  std::optional<async::Receiver<BridgeReport>> inbox;
  {
    auto taken = co_await bridge_inbox.lock();
    inbox = std::exchange(*taken, std::nullopt);
  }
  if (!inbox) co_return;  // a watch runs already

  // A report carries its bridge's position in `own_bridges`, which is later matched against the
  // handle map, so positions must stay stable. Watching starts before the first refresh: what a
  // bridge reports meanwhile waits in the channel.
  for (std::size_t number = 0; number < own_bridges.size(); ++number) {
    own_bridges[number]->watch([key = BridgeKey::host(number), events = bridge_events](protocol::BridgeEvent event) {
      events.send(BridgeReport{key, std::move(event)});
    });
  }
  co_await refresh_sessions();
  for (;;) {
    auto next = co_await inbox->receive();
    if (!next) co_return;
    co_await fold_bridge_event(std::move(next->first), std::move(next->second));
  }
}

// A report names a handle, not a session, so most branches first look the session up. A state for
// an unknown handle leads to a refresh, which may place it; a departure or commands for an unknown
// handle are dropped.
boost::asio::awaitable<void> Hub::fold_bridge_event(BridgeKey key, protocol::BridgeEvent event) {
  using Event = protocol::BridgeEvent;
  if (auto* changed = std::get_if<Event::StateChanged>(&event)) {
    if (auto session = session_of_handle(key, changed->handle)) {
      co_await note_state(std::move(*session), changed->state);
    } else {
      co_await refresh_sessions();
    }
  } else if (auto* gone = std::get_if<Event::Gone>(&event)) {
    auto session = session_of_handle(key, gone->handle);
    if (!session) co_return;
    // The tie is cut before the refresh, so the refresh does not start from a handle the bridge
    // has just called gone. `session` is a copy and survives the erase.
    handles.with([&](auto& map) { map.erase(*session); });
    co_await note_state(*session, std::nullopt);
    co_await refresh_sessions();
  } else if (std::holds_alternative<Event::Detected>(event)) {
    co_await refresh_sessions();
  } else if (auto* offered = std::get_if<Event::Commands>(&event)) {
    auto session = session_of_handle(key, offered->handle);
    if (!session) co_return;
    std::string runtime;
    {
      // The inner scope releases the host lock before `set_commands`, which takes it again. For a
      // session the ledger does not know, the runtime stays empty.
      auto locked = co_await host.lock();
      if (const auto* info = locked->sessions().get(*session)) runtime = info->runtime.text();
    }
    co_await set_commands(std::move(*session), std::move(runtime), std::move(offered->commands));
  } else if (auto* observed = std::get_if<Event::Agent>(&event)) {
    const std::string runtime = runtime_word(observed->runtime);
    auto kind = std::move(observed->event.kind);
    // A started session's event gets the same runtime word that is passed beside it, so the two
    // agree in the record.
    if (auto* started = std::get_if<protocol::AgentEventKind::SessionStarted>(&kind)) {
      started->runtime = protocol::RuntimeId(runtime);
    }
    const SessionId session = observed->event.session;
    auto recorded = co_await record_agent_event(session, protocol::RuntimeId(runtime), std::move(observed->project),
                                                std::move(kind), std::move(observed->batch),
                                                std::move(observed->event.at));
    if (!recorded) {
      hub_log().warn("could not record a bridge's moment err={} session={}", recorded.error().message(),
                     session.text());
    }
  }
}

boost::asio::awaitable<void> Hub::set_commands(SessionId session, std::string runtime,
                                               std::vector<protocol::RuntimeCommand> commands) {
  host_core::Effects effects;
  auto locked = co_await host.lock();
  protocol::SessionInfo record =
      locked->sessions().set_commands(session, protocol::RuntimeId(std::move(runtime)), std::move(commands));
  // The ledger took the commands: it is saved like every other change, and
  // told under the lock (see `tell_session`).
  effects.ledger_changed = true;
  effects.publish(ServerMessage::SessionUpdated{.session = std::move(record)});
  settle(*locked, effects);
}

}  // namespace corvane::host
