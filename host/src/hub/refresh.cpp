// Session refresh: every bridge of every reachable machine is asked which
// sessions it sees; the handle map is rebuilt from the answers, the session
// ledger learns which sessions are listed and which are gone, new sessions are
// filed into projects, and the states the bridges report are recorded.
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "corvane/adapter_mcp/http.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/log/log.hpp"
#include "hub_log.hpp"

namespace corvane::host {

namespace {

using Listing = std::vector<std::pair<BridgeKey, protocol::BridgeSession>>;
// The sessions placed at a bridge in one refresh, with their listed state.
using PlacedSessions = std::map<SessionId, std::tuple<BridgeKey, SessionHandle, AgentState>>;

}  // namespace

boost::asio::awaitable<void> Hub::refresh_sessions() {
  // One refresh at a time: each replaces the whole handle map, and one that
  // listed before a session was started must not drop the handle the start
  // tied after it, with nothing after it to put the handle back.
  const auto turn = co_await refreshing.lock();

  std::vector<std::pair<protocol::MachineId, std::vector<std::shared_ptr<protocol::Bridge>>>> machines;
  bool any_bridge = false;
  for (const auto& machine : reachable_machines()) {
    auto bridges = machine->bridges();
    any_bridge = any_bridge || !bridges.empty();
    machines.emplace_back(machine->id(), std::move(bridges));
  }
  if (!any_bridge) co_return;

  // Listing, one bridge at a time.
  Listing listing;
  std::set<BridgeKey> unlisted;
  for (const auto& [machine, bridges] : machines) {
    for (std::size_t number = 0; number < bridges.size(); ++number) {
      const BridgeKey key{machine, number};
      const auto& bridge = bridges[number];
      auto list = [bridge] { return bridge->sessions(); };
      auto listed = co_await async::run_blocking(blocking, "the bridge listing did not finish", std::move(list));
      if (!listed) {
        unlisted.insert(key);
        continue;
      }
      if (!*listed) {
        hub_log().debug("the bridge could not list its sessions err={} bridge={}", listed->error().message(),
                        bridge->name());
        unlisted.insert(key);
        continue;
      }
      std::vector<SessionHandle> watched;
      for (const auto& session : **listed) watched.push_back(session.handle);
      blocking.post([bridge, watched = std::move(watched)]() mutable { bridge->watch_sessions(std::move(watched)); });
      for (auto& session : **listed) listing.emplace_back(key, std::move(session));
    }
  }

  PlacedSessions seen;
  for (const auto& [key, listed] : listing) {
    if (listed.session) seen.insert_or_assign(*listed.session, std::tuple(key, listed.handle, listed.state));
  }

  // The handle map, replaced whole. A session tied to a handle that is
  // listed again without its session keeps its entry.
  const auto old = handles.with([&](auto& map) {
    auto before = map;
    for (const auto& [session, entry] : before) {
      if (seen.contains(session)) continue;
      for (const auto& [key, listed] : listing) {
        if (key == entry.first && listed.handle == entry.second) {
          seen.emplace(session, std::tuple(key, listed.handle, listed.state));
          break;
        }
      }
    }
    std::map<SessionId, std::pair<BridgeKey, SessionHandle>> next;
    for (const auto& [session, placed] : seen) {
      next.emplace(session, std::pair(std::get<0>(placed), std::get<1>(placed)));
    }
    map = std::move(next);
    return before;
  });

  // The ledger: who is listed now, who is gone.
  std::set<SessionId> changed;
  std::vector<std::pair<SessionId, std::string>> refiles;
  {
    auto locked = co_await host.lock();
    auto& ledger = locked->sessions();
    for (const auto& [key, listed] : listing) {
      if (!listed.session) continue;
      const auto found = ledger.discover(*listed.session, protocol::RuntimeId(runtime_word(listed.runtime)),
                                         listed.directory, listed.title, key.machine);
      if (found.changed) changed.insert(*listed.session);
      if (found.first_seen && listed.directory) refiles.emplace_back(*listed.session, *listed.directory);
    }
    for (const auto& session : ledger.listed()) {
      if (seen.contains(session)) continue;
      if (const auto tied = old.find(session); tied != old.end() && unlisted.contains(tied->second.first)) continue;
      if (ledger.gone(session)) changed.insert(session);
    }
    if (!changed.empty()) {
      host_core::Effects effects;
      effects.ledger_changed = true;
      settle(*locked, effects);
    }
  }

  for (auto& [session, directory] : refiles) co_await refile(session, std::move(directory));

  std::vector<SessionId> sessions;
  {
    auto locked = co_await host.lock();
    for (const auto& info : locked->sessions().all()) sessions.push_back(info.id);
  }
  for (const auto& session : sessions) {
    if (const auto placed = seen.find(session); placed != seen.end()) {
      if (co_await note_state(session, std::get<2>(placed->second))) continue;
    }
    if (!changed.contains(session)) continue;
    (void)co_await tell_session(session);
  }
}

boost::asio::awaitable<void> Hub::end_sessions_of_the_last_run() {
  // What this computer's bridges still run, they list again; the ledger
  // takes the others for gone.
  co_await refresh_sessions();
  auto end = [](host_core::Host& host, host_core::Effects& effects) {
    std::vector<SessionId> ended;
    for (const protocol::SessionInfo& info : host.sessions().all()) {
      const bool over_the_endpoint = adapter_mcp::http::endpoint_session(info.id.text());
      const bool bridged_here = host.sessions().is_listed(info.id) && !info.machine && !info.connected;
      if (over_the_endpoint || bridged_here) ended.push_back(info.id);
    }
    host.end_sessions(ended, "the host stopped while the session was open", effects);
    return ended.size();
  };
  (void)co_await settled(std::move(end));
}

}  // namespace corvane::host
