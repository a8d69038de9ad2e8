// The hub's record of agent sessions: the agent door, a coarse state for
// sessions that report nothing about themselves, derived from their requests
// in flight, and the one setter of a session's recorded state; sessions filed
// into projects by their folder; what runtimes report of their sessions,
// recorded in the projects concerned and noted in the session ledger (a
// session that announces its start from a folder is filed into projects,
// attached to the binding the folder was prepared for when a start through a
// bridge cut it, and the bridges' sessions are refreshed); the commands a
// session offers; and a session's record told to every client.
#include "corvane/host/hub/sessions.hpp"

#include <limits>
#include <map>
#include <set>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "corvane/adapter_mcp/http.hpp"
#include "corvane/async/blocking.hpp"
#include "corvane/async/detach.hpp"
#include "corvane/async/frames.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/hub/bridges.hpp"
#include "corvane/host/hub/projects.hpp"
#include "corvane/host/hub/starts.hpp"
#include "corvane/host_core/membership.hpp"
#include "corvane/log/log.hpp"
#include "hub_log.hpp"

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

boost::asio::awaitable<void> settle_later(std::shared_ptr<Hub> hub, SessionId session) {
  co_await hub->sessions().settle_door(std::move(session));
}

}  // namespace

std::optional<AgentState> Sessions::door_reading(const SessionId& session) const {
  return door.with([&](const auto& map) { return reading_of(map, session); });
}

// A bridge, a bridge listing or the runtime's own turn events keep the states
// of their sessions.
void Sessions::settle_door_holding(host_core::Host& host_core, host_core::Effects& effects,
                                   const SessionId& session) {
  if (hub_.bridges().answers_for(session)) return;
  auto& ledger = host_core.sessions();
  const auto* record = ledger.get(session);
  if (!record) {
    // Anyone may name a session the ledger does not know; its entry goes once
    // nothing of it is in flight, so invented ids cannot grow the door.
    door.with([&](auto& map) {
      if (const auto found = map.find(session); found != map.end() && found->second == Doing{}) map.erase(found);
    });
    return;
  }
  // A bridge listing, or the runtime's own turn events, keep these states.
  if (ledger.is_listed(session) || record->capabilities.contains(protocol::Capability::turns)) return;

  std::optional<AgentState> reading;
  if (record->connected) {
    reading = door_reading(session);
  } else {
    door.with([&](auto& map) { map.erase(session); });
  }
  if (auto changed = ledger.at_the_door(session, reading)) {
    effects.ledger_changed = true;
    effects.publish(ServerMessage::SessionUpdated{.session = std::move(*changed)});
  }
}

boost::asio::awaitable<void> Sessions::settle_door(SessionId session) {
  // A bridge keeps the state of the sessions it drives.
  if (hub_.bridges().answers_for(session)) co_return;
  host_core::Effects effects;
  auto locked = co_await hub_.host.lock();
  settle_door_holding(*locked, effects, session);
  hub_.settle(*locked, effects);
}

boost::asio::awaitable<bool> Sessions::set_state(SessionId session, std::optional<AgentState> state) {
  host_core::Effects effects;
  auto locked = co_await hub_.host.lock();
  auto changed = locked->sessions().set_state(session, state);
  if (changed) {
    effects.ledger_changed = true;
    effects.publish(ServerMessage::SessionUpdated{.session = std::move(*changed)});
  }
  hub_.settle(*locked, effects);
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
  hub.sessions().door.with([&](auto& map) {
    auto& doing = map[session];
    doing.calls = saturating_add(doing.calls);
    if (asking) doing.asks = saturating_add(doing.asks);
  });
}

}  // namespace

boost::asio::awaitable<AtTheDoor> AtTheDoor::arrive(std::shared_ptr<Hub> hub, SessionId session, bool asking) {
  count_in(*hub, session, asking);
  co_await hub->sessions().settle_door(session);
  auto executor = co_await boost::asio::this_coro::executor;
  co_return AtTheDoor(std::move(hub), std::move(session), asking, std::move(executor));
}

AtTheDoor AtTheDoor::arrive_holding(std::shared_ptr<Hub> hub, host_core::Host& host, host_core::Effects& effects,
                                    SessionId session, bool asking, boost::asio::any_io_executor executor) {
  count_in(*hub, session, asking);
  hub->sessions().settle_door_holding(host, effects, session);
  return AtTheDoor(std::move(hub), std::move(session), asking, std::move(executor));
}

void AtTheDoor::count_out() {
  hub_->sessions().door.with([&](auto& map) {
    const auto found = map.find(session_);
    if (found == map.end()) return;
    if (found->second.calls > 0) --found->second.calls;
    if (asking_ && found->second.asks > 0) --found->second.asks;
  });
}

void AtTheDoor::leave_holding(host_core::Host& host, host_core::Effects& effects) {
  if (!hub_) return;
  count_out();
  hub_->sessions().settle_door_holding(host, effects, session_);
  hub_.reset();
}

AtTheDoor::~AtTheDoor() {
  if (!hub_) return;
  count_out();
  async::detach(executor_, settle_later(std::move(hub_), std::move(session_)));
}

boost::asio::awaitable<std::optional<protocol::SessionInfo>> Sessions::refile(SessionId session,
                                                                              std::string directory) {
  const auto places_now = co_await hub_.projects().places();
  const auto repository = co_await hub_.projects().repository_of(directory);
  auto projects = host_core::membership::projects_of(places_now, directory, repository.transform([](const auto& path) {
    return file::unicode_text::lossy_utf8(path.string());
  }));

  std::optional<std::string> repo;
  if (repository) repo = file::unicode_text::lossy_utf8(repository->string());
  host_core::Effects effects;
  auto locked = co_await hub_.host.lock();
  auto changed = locked->sessions().set_membership(session, std::move(repo), std::move(projects));
  if (changed) effects.ledger_changed = true;
  hub_.settle(*locked, effects);
  co_return changed;
}

boost::asio::awaitable<void> Sessions::refile_all() {
  std::vector<std::pair<SessionId, std::string>> origins;
  {
    auto locked = co_await hub_.host.lock();
    for (const auto& info : locked->sessions().all()) {
      if (info.origin) origins.emplace_back(info.id, *info.origin);
    }
  }
  for (auto& [session, origin] : origins) {
    if (co_await refile(session, std::move(origin))) (void)co_await tell(session);
  }
}

boost::asio::awaitable<void> Sessions::end_sessions_of_the_last_run() {
  // What this computer's bridges still run, they list again; the ledger
  // takes the others for gone.
  co_await hub_.bridges().refresh_sessions();

  // A runtime may report itself through hooks of its own beside the bridge
  // that runs it, under an id of its own (Claude Code does): a record that
  // announced from a folder cut here for a start through a bridge is that
  // start's agent, and ends with the bridged session. A record from any other
  // folder may be an agent a person runs in a terminal of their own, whose
  // end is not the host's to say.
  std::vector<std::pair<SessionId, std::string>> announced;
  {
    auto locked = co_await hub_.host.lock();
    auto& ledger = locked->sessions();
    for (const protocol::SessionInfo& info : ledger.all()) {
      if (!info.origin || info.machine || !(info.connected || info.in_turn) || ledger.is_listed(info.id)) continue;
      announced.emplace_back(info.id, *info.origin);
    }
  }
  std::map<SessionId, SessionId> started_in;  // a record, and the bridged session of the start its folder was cut for
  if (!announced.empty()) {
    SpawnLedger spawns = co_await hub_.starts().spawn_ledger();
    auto look = [spawns = std::move(spawns), announced = std::move(announced)] {
      std::map<SessionId, SessionId> found;
      for (const auto& [session, origin] : announced) {
        const auto owner = spawns.owner_of(origin);
        if (owner && owner->bridge && owner->session && *owner->session != session) {
          found.emplace(session, *owner->session);
        }
      }
      return found;
    };
    auto looked = co_await async::run_blocking(hub_.blocking, "the folders of the last run's starts were not looked up",
                                               std::move(look));
    if (looked) {
      started_in = std::move(*looked);
    } else {
      hub_log().warn("could not tell which sessions the last run's starts made; they stay as recorded err={}",
                     looked.error().what());
    }
  }

  auto end = [&started_in](host_core::Host& host, host_core::Effects& effects) {
    std::vector<SessionId> ended;
    for (const protocol::SessionInfo& info : host.sessions().all()) {
      const bool over_the_endpoint = adapter_mcp::http::endpoint_session(info.id.text());
      const bool bridged_here = host.sessions().is_listed(info.id) && !info.machine && !info.connected;
      if (over_the_endpoint || bridged_here) ended.push_back(info.id);
    }
    const std::set<SessionId> bridged(ended.begin(), ended.end());
    for (const auto& [session, start] : started_in) {
      if (bridged.contains(start) && !bridged.contains(session)) ended.push_back(session);
    }
    host.end_sessions(ended, "the host stopped while the session was open", effects);
    return ended.size();
  };
  (void)co_await hub_.settled(std::move(end));
}

// Its coroutines inline the hub's lock and settle (see frames.hpp).
CORVANE_COROUTINE_FRAMES_BEGIN

namespace {

// Where a spawn record without a project is attached.
const protocol::ProjectId& default_project() {
  static const protocol::ProjectId project("prj_default");
  return project;
}

}  // namespace

boost::asio::awaitable<core::StoreResult<std::optional<protocol::SessionInfo>>> Sessions::record_agent_event(
    SessionId session, protocol::RuntimeId runtime, std::optional<protocol::ProjectId> project,
    protocol::AgentEventKind kind, std::optional<protocol::BatchId> batch, std::optional<protocol::Timestamp> at) {
  auto record = [&](host_core::Host& host, host_core::Effects& effects) {
    auto recorded = host.record_agent_event(project, session, runtime, std::move(kind), std::move(batch),
                                            std::move(at), effects);
    // Told under the lock that saw the change (see `tell`); a session
    // that starts from a folder is told once filed, below.
    if (recorded && *recorded && !(*recorded)->origin) {
      effects.publish(ServerMessage::SessionUpdated{.session = (*recorded)->session});
    }
    return recorded;
  };
  auto recorded = co_await hub_.settled(std::move(record));
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  if (!*recorded) co_return std::nullopt;

  protocol::SessionInfo info = std::move((*recorded)->session);
  if (!(*recorded)->origin) co_return info;
  const std::string origin = std::move(*(*recorded)->origin);

  (void)co_await refile(session, origin);
  co_await attach_spawned(session, origin);
  if (!hub_.bridges().own().empty()) co_await hub_.bridges().refresh_sessions();
  if (auto now = co_await tell(session)) info = std::move(*now);
  co_return info;
}

boost::asio::awaitable<std::optional<protocol::SessionInfo>> Sessions::tell(SessionId session) {
  auto told = [&](host_core::Host& host, host_core::Effects& effects) -> std::optional<protocol::SessionInfo> {
    const auto* info = host.sessions().get(session);
    if (info == nullptr) return std::nullopt;
    effects.publish(ServerMessage::SessionUpdated{.session = *info});
    return *info;
  };
  co_return co_await hub_.settled(std::move(told));
}

boost::asio::awaitable<void> Sessions::attach_spawned(SessionId session, std::string origin) {
  const auto owner = (co_await hub_.starts().spawn_ledger()).owner_of(origin);
  if (!owner) co_return;
  if (owner->session && *owner->session != session) {
    hub_log().warn("the session announcing from a spawned directory is not the one the bridge reported announced={} "
                   "reported={}",
                   session.text(), owner->session->text());
  }
  const protocol::ProjectId project = owner->project.value_or(default_project());

  std::optional<std::string> directory;
  {
    auto locked = co_await hub_.host.lock();
    auto store = locked->store(project);
    if (!store) co_return;
    const auto* binding = (*store)->state().bindings.find(owner->binding);
    if (!binding) co_return;
    if (!binding->directory) directory = origin;
  }
  const std::vector<protocol::WorkspaceOp> attach{
      protocol::WorkspaceOp::AttachSession{.binding = owner->binding, .session = session, .directory = directory}};
  auto applied = co_await hub_.apply_ops(project, Actor::system(), attach, std::nullopt);
  if (!applied) {
    hub_log().warn("could not attach the spawned session err={} binding={}", applied.error().message(),
                   owner->binding.text());
  }
}

CORVANE_COROUTINE_FRAMES_END

boost::asio::awaitable<void> Sessions::set_commands(SessionId session, std::string runtime,
                                                    std::vector<protocol::RuntimeCommand> commands) {
  host_core::Effects effects;
  auto locked = co_await hub_.host.lock();
  protocol::SessionInfo record =
      locked->sessions().set_commands(session, protocol::RuntimeId(std::move(runtime)), std::move(commands));
  // The ledger took the commands: it is saved like every other change, and
  // told under the lock (see `tell`).
  effects.ledger_changed = true;
  effects.publish(ServerMessage::SessionUpdated{.session = std::move(record)});
  hub_.settle(*locked, effects);
}

}  // namespace corvane::host
