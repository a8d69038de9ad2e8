// The agent door: a coarse state for sessions that report nothing about
// themselves, derived from their requests in flight, and the one setter of a
// session's recorded state.
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "corvane/async/detach.hpp"
#include "corvane/host/door.hpp"

namespace corvane::host {

namespace {

std::optional<AgentState> reading_of(const std::map<SessionId, Doing>& door, const SessionId& session) {
  const auto found = door.find(session);
  if (found == door.end()) return std::nullopt;
  if (found->second.asks > 0) return AgentState::blocked;
  if (found->second.calls > 0) return AgentState::working;
  return AgentState::idle;
}

std::uint64_t saturating_add(std::uint64_t count) {
  return count == std::numeric_limits<std::uint64_t>::max() ? count : count + 1;
}

// Records the door's reading as the session's state, with the host lock held;
// what changed goes into `effects`. A bridge, a bridge listing or the runtime's
// own turn events keep the states of their sessions.
void settle_door_holding(Hub& hub, host_core::Host& host_core, host_core::Effects& effects, const SessionId& session) {
  if (hub.bridge_answers_for(session)) return;
  auto& ledger = host_core.sessions();
  const auto* record = ledger.get(session);
  if (!record) {
    // Anyone may name a session the ledger does not know; its entry goes once
    // nothing of it is in flight, so invented ids cannot grow the door.
    hub.door.with([&](auto& map) {
      if (const auto found = map.find(session); found != map.end() && found->second == Doing{}) map.erase(found);
    });
    return;
  }
  // A bridge listing, or the runtime's own turn events, keep these states.
  if (ledger.is_listed(session) || record->capabilities.contains(protocol::Capability::turns)) return;

  std::optional<AgentState> reading;
  if (record->connected) {
    reading = hub.door_reading(session);
  } else {
    hub.door.with([&](auto& map) { map.erase(session); });
  }
  if (auto changed = ledger.at_the_door(session, reading)) {
    effects.ledger_changed = true;
    effects.publish(ServerMessage::SessionUpdated{.session = std::move(*changed)});
  }
}

boost::asio::awaitable<void> settle_later(std::shared_ptr<Hub> hub, SessionId session) {
  co_await hub->settle_door(std::move(session));
}

}  // namespace

std::optional<AgentState> Hub::door_reading(const SessionId& session) const {
  return door.with([&](const auto& map) { return reading_of(map, session); });
}

boost::asio::awaitable<void> Hub::settle_door(SessionId session) {
  // A bridge keeps the state of the sessions it drives.
  if (bridge_answers_for(session)) co_return;
  host_core::Effects effects;
  auto locked = co_await host.lock();
  settle_door_holding(*this, *locked, effects, session);
  settle(*locked, effects);
}

boost::asio::awaitable<bool> Hub::set_state(SessionId session, std::optional<AgentState> state) {
  host_core::Effects effects;
  auto locked = co_await host.lock();
  auto changed = locked->sessions().set_state(session, state);
  if (changed) {
    effects.ledger_changed = true;
    effects.publish(ServerMessage::SessionUpdated{.session = std::move(*changed)});
  }
  settle(*locked, effects);
  co_return changed.has_value();
}

AtTheDoor::AtTheDoor(std::shared_ptr<Hub> hub, SessionId session, bool asking, boost::asio::any_io_executor executor)
    : hub_(std::move(hub)), session_(std::move(session)), asking_(asking), executor_(std::move(executor)) {}

AtTheDoor::AtTheDoor(AtTheDoor&& other) noexcept
    : hub_(std::move(other.hub_)),
      session_(std::move(other.session_)),
      asking_(other.asking_),
      executor_(std::move(other.executor_)) {
  other.hub_.reset();
}

namespace {

void count_in(Hub& hub, const SessionId& session, bool asking) {
  hub.door.with([&](auto& map) {
    auto& doing = map[session];
    doing.calls = saturating_add(doing.calls);
    if (asking) doing.asks = saturating_add(doing.asks);
  });
}

}  // namespace

boost::asio::awaitable<AtTheDoor> AtTheDoor::arrive(std::shared_ptr<Hub> hub, SessionId session, bool asking) {
  count_in(*hub, session, asking);
  co_await hub->settle_door(session);
  auto executor = co_await boost::asio::this_coro::executor;
  co_return AtTheDoor(std::move(hub), std::move(session), asking, std::move(executor));
}

AtTheDoor AtTheDoor::arrive_holding(std::shared_ptr<Hub> hub, host_core::Host& host, host_core::Effects& effects,
                                    SessionId session, bool asking, boost::asio::any_io_executor executor) {
  count_in(*hub, session, asking);
  settle_door_holding(*hub, host, effects, session);
  return AtTheDoor(std::move(hub), std::move(session), asking, std::move(executor));
}

void AtTheDoor::count_out() {
  hub_->door.with([&](auto& map) {
    const auto found = map.find(session_);
    if (found == map.end()) return;
    if (found->second.calls > 0) --found->second.calls;
    if (asking_ && found->second.asks > 0) --found->second.asks;
  });
}

void AtTheDoor::leave_holding(host_core::Host& host, host_core::Effects& effects) {
  if (!hub_) return;
  count_out();
  settle_door_holding(*hub_, host, effects, session_);
  hub_.reset();
}

AtTheDoor::~AtTheDoor() {
  if (!hub_) return;
  count_out();
  async::detach(executor_, settle_later(std::move(hub_), std::move(session_)));
}

}  // namespace corvane::host
