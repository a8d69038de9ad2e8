// Agent events: what runtimes report of their sessions is recorded in the
// projects concerned and noted in the session ledger. A session that announces
// its start from a folder is filed into projects, attached to the binding the
// folder was prepared for when a start through a bridge cut it, and the
// bridges' sessions are refreshed.
#include <utility>

#include "corvane/async/frames.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/log/log.hpp"
#include "hub_log.hpp"

namespace corvane::host {

// Its coroutines inline the hub's lock and settle (see frames.hpp).
CORVANE_COROUTINE_FRAMES_BEGIN

namespace {

// Where a spawn record without a project is attached.
const protocol::ProjectId& default_project() {
  static const protocol::ProjectId project("prj_default");
  return project;
}

}  // namespace

boost::asio::awaitable<core::StoreResult<std::optional<protocol::SessionInfo>>> Hub::record_agent_event(
    SessionId session, protocol::RuntimeId runtime, std::optional<protocol::ProjectId> project,
    protocol::AgentEventKind kind, std::optional<protocol::BatchId> batch, std::optional<protocol::Timestamp> at) {
  auto record = [&](host_core::Host& host, host_core::Effects& effects) {
    auto recorded = host.record_agent_event(project, session, runtime, std::move(kind), std::move(batch),
                                            std::move(at), effects);
    // Told under the lock that saw the change (see `tell_session`); a session
    // that starts from a folder is told once filed, below.
    if (recorded && *recorded && !(*recorded)->origin) {
      effects.publish(ServerMessage::SessionUpdated{.session = (*recorded)->session});
    }
    return recorded;
  };
  auto recorded = co_await settled(std::move(record));
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  if (!*recorded) co_return std::nullopt;

  protocol::SessionInfo info = std::move((*recorded)->session);
  if (!(*recorded)->origin) co_return info;
  const std::string origin = std::move(*(*recorded)->origin);

  (void)co_await refile(session, origin);
  co_await attach_spawned(session, origin);
  if (!own_bridges.empty()) co_await refresh_sessions();
  if (auto now = co_await tell_session(session)) info = std::move(*now);
  co_return info;
}

boost::asio::awaitable<std::optional<protocol::SessionInfo>> Hub::tell_session(SessionId session) {
  auto tell = [&](host_core::Host& host, host_core::Effects& effects) -> std::optional<protocol::SessionInfo> {
    const auto* info = host.sessions().get(session);
    if (info == nullptr) return std::nullopt;
    effects.publish(ServerMessage::SessionUpdated{.session = *info});
    return *info;
  };
  co_return co_await settled(std::move(tell));
}

boost::asio::awaitable<void> Hub::attach_spawned(SessionId session, std::string origin) {
  const auto owner = (co_await spawn_ledger()).owner_of(origin);
  if (!owner) co_return;
  if (owner->session && *owner->session != session) {
    hub_log().warn("the session announcing from a spawned directory is not the one the bridge reported announced={} "
                   "reported={}",
                   session.text(), owner->session->text());
  }
  const protocol::ProjectId project = owner->project.value_or(default_project());

  std::optional<std::string> directory;
  {
    auto locked = co_await host.lock();
    auto store = locked->store(project);
    if (!store) co_return;
    const auto* binding = (*store)->state().bindings.find(owner->binding);
    if (!binding) co_return;
    if (!binding->directory) directory = origin;
  }
  const std::vector<protocol::WorkspaceOp> attach{
      protocol::WorkspaceOp::AttachSession{.binding = owner->binding, .session = session, .directory = directory}};
  auto applied = co_await apply_ops(project, Actor::system(), attach, std::nullopt);
  if (!applied) {
    hub_log().warn("could not attach the spawned session err={} binding={}", applied.error().message(),
                   owner->binding.text());
  }
}

CORVANE_COROUTINE_FRAMES_END

}  // namespace corvane::host
