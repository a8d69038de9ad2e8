// Bridges and runtimes: which runtimes this host can start and through which
// bridge, which bridge a key names and which session a handle belongs to, the
// bridges' probes for a client's greeting, the session refresh, and the
// bridge watch.
//
// The refresh asks every bridge of every reachable machine which sessions it
// sees; the handle map is rebuilt from the answers, the session ledger learns
// which sessions are listed and which are gone, new sessions are filed into
// projects, and the states the bridges report are recorded. The watch takes
// every bridge's reports through one channel and folds them in one at a time:
// states, sessions gone or newly seen, the commands a session offers, and the
// agent events a bridge observed.
#include "corvane/host/hub/bridges.hpp"

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "corvane/host/hub.hpp"
#include "corvane/host/hub/delivery.hpp"
#include "corvane/host/hub/machines.hpp"
#include "corvane/host/hub/sessions.hpp"
#include "corvane/log/log.hpp"
#include "hub_log.hpp"

namespace corvane::host {

Bridges::Bridges(Hub& hub, std::vector<std::shared_ptr<protocol::Bridge>> own)
    : Bridges(hub, std::move(own), async::make_channel<BridgeReport>()) {}

// The public constructor delegates here so that both ends of one channel can be moved into
// members: the sender is copied into the bridges' callbacks later, and the receiver waits in
// `inbox_` for the watch to take it.
Bridges::Bridges(Hub& hub, std::vector<std::shared_ptr<protocol::Bridge>> own,
                 std::pair<async::Sender<BridgeReport>, async::Receiver<BridgeReport>> channel)
    : events(std::move(channel.first)), hub_(hub), own_(std::move(own)), inbox_(std::move(channel.second)) {
  // Asked here, on the thread that makes the hub, before any event loop needs it.
  startable_.with([&](auto& kept) { kept = ask(hub_.adapters, own_); });
}

// Copies out the descriptions under the lock. The bridge numbers kept beside them stay internal
// and serve `choose`.
std::vector<protocol::RuntimeInfo> Bridges::startable_runtimes() const {
  std::vector<protocol::RuntimeInfo> runtimes;
  startable_.with([&](const auto& kept) {
    for (const auto& runtime : kept) runtimes.push_back(runtime.info);
  });
  return runtimes;
}

// The asking runs on the blocking pool with its own copies of the registry and the bridge
// pointers, so it does not reach into this object from another thread. If the job fails, the
// caller gets the last kept answer instead of an error.
boost::asio::awaitable<std::vector<protocol::RuntimeInfo>> Bridges::ask_startable_runtimes() {
  if (own_.empty()) co_return std::vector<protocol::RuntimeInfo>{};
  auto asking = [adapters = hub_.adapters, bridges = own_] { return ask(adapters, bridges); };
  auto asked =
      co_await async::run_blocking(hub_.blocking, "the bridges were not asked what they can start", std::move(asking));
  if (!asked) co_return keep_startable(std::nullopt, asked.error().what());
  co_return keep_startable(std::move(*asked), {});
}

// Replaces the kept answer only when there is a new one. Either way the reply is read back from
// what is kept, so clients are told the same list that `choose` picks from.
std::vector<protocol::RuntimeInfo> Bridges::keep_startable(std::optional<std::vector<StartableRuntime>> asked,
                                                           std::string_view failure) {
  if (asked) {
    startable_.with([&](auto& kept) { kept = std::move(*asked); });
  } else {
    hub_log().warn("could not ask the bridges what they can start; telling their last answer err={}", failure);
  }
  return startable_runtimes();
}

// Builds two parallel lists for a runtime: bridge names for clients and positions in `bridges` for
// `choose`. If bridges 0 and 2 of three can start it, the positions are {0, 2} and the names are
// theirs in that order. A runtime that no bridge can start is left out, so a kept entry has at
// least one bridge.
std::vector<StartableRuntime> Bridges::ask(const adapters::Registry& adapters,
                                           const std::vector<std::shared_ptr<protocol::Bridge>>& bridges) {
  std::vector<StartableRuntime> runtimes;
  if (bridges.empty()) return runtimes;
  for (const auto& adapter : adapters.registry()) {
    const auto id = adapter->id();
    StartableRuntime runtime{.info = {.id = id, .label = adapter->label(), .bridges = {}}, .bridges = {}};
    for (std::size_t number = 0; number < bridges.size(); ++number) {
      if (!bridges[number]->can_start(id)) continue;
      runtime.info.bridges.emplace_back(bridges[number]->name());
      runtime.bridges.push_back(number);
    }
    if (!runtime.bridges.empty()) runtimes.push_back(std::move(runtime));
  }
  return runtimes;
}

// Picks from the kept answer without asking the bridges again. A wanted bridge is binding, while a
// remembered one is a preference. Say bridges A and C can start the runtime: wanting B fails and
// lists A and C as able, but remembering B falls through to A, the first in the host's own order.
std::expected<std::pair<std::size_t, std::shared_ptr<protocol::Bridge>>, SpawnError> Bridges::choose(
    const std::optional<std::string>& wanted, const std::optional<std::string>& remembered,
    const protocol::RuntimeId& runtime) const {
  std::vector<std::pair<std::size_t, std::shared_ptr<protocol::Bridge>>> candidates;
  startable_.with([&](const auto& kept) {
    for (const auto& known : kept) {
      if (known.info.id != runtime) continue;
      for (const auto number : known.bridges) candidates.emplace_back(number, own_[number]);
    }
  });
  auto named = [&](const std::string& name) {
    for (const auto& candidate : candidates) {
      if (candidate.second->name() == name) return std::optional(candidate);
    }
    return std::optional<std::pair<std::size_t, std::shared_ptr<protocol::Bridge>>>();
  };
  // Checked before the empty case, so a wanted bridge for a runtime nobody can start yields
  // `CannotStart` with an empty `able` list, not `NoBridgeFor`.
  if (wanted) {
    if (auto chosen = named(*wanted)) return std::move(*chosen);
    std::vector<std::string> able;
    for (const auto& candidate : candidates) able.emplace_back(candidate.second->name());
    return std::unexpected(SpawnError::CannotStart{.bridge = *wanted, .runtime = runtime, .able = std::move(able)});
  }
  if (candidates.empty()) return std::unexpected(SpawnError::NoBridgeFor{.runtime = runtime});
  if (remembered) {
    if (auto chosen = named(*remembered)) return std::move(*chosen);
  }
  return candidates.front();
}

// Falls back to the id's own text when no adapter knows the runtime, so there is a word to record
// in either case.
std::string Bridges::runtime_word(const protocol::RuntimeId& runtime) const {
  if (const auto adapter = hub_.adapters.for_runtime(runtime.text())) return adapter->runtime_label();
  return runtime.text();
}

// Null covers both an unknown machine and a bridge number past the end of its list; callers must
// check for it.
std::shared_ptr<protocol::Bridge> Bridges::bridge_at(const BridgeKey& key) const {
  auto machine = hub_.machines().machine_of(key.machine);
  if (!machine) return nullptr;
  auto bridges = (*machine)->bridges();
  if (key.bridge >= bridges.size()) return nullptr;
  return std::move(bridges[key.bridge]);
}

bool Bridges::answers_for(const SessionId& session) const {
  return handles.with([&](const auto& map) { return map.contains(session); });
}

// The map is keyed by session, so this reverse lookup scans it. Both the bridge key and the handle
// must match, because a handle identifies a session only together with its bridge.
std::optional<SessionId> Bridges::session_of_handle(const BridgeKey& key, const SessionHandle& handle) const {
  return handles.with([&](const auto& map) -> std::optional<SessionId> {
    for (const auto& [session, entry] : map) {
      if (entry.first == key && entry.second == handle) return session;
    }
    return std::nullopt;
  });
}

// Probes and asks in one blocking job, then builds the answer back on the caller's executor. The
// two parts fail separately: a failed asking leaves the probe results usable and falls back to the
// last kept runtimes. If the whole job fails, the bridges are still listed, but as unavailable.
boost::asio::awaitable<BridgesLook> Bridges::look() {
  BridgesLook look;
  if (own_.empty()) co_return look;
  struct Seen {
    std::vector<bool> answered;
    std::optional<std::vector<StartableRuntime>> startable;  // none when the asking died
    std::string failure;  // why it died
  };
  auto looking = [adapters = hub_.adapters, bridges = own_] {
    Seen seen;
    for (const auto& bridge : bridges) {
      bool answered = false;
      try {
        answered = bridge->probe().has_value();
      } catch (...) {
        // A probe that dies is a bridge that does not answer.
      }
      // Pushed even after a throw, so `answered` has one entry per bridge in the order of `own_`,
      // which the indexing after the job relies on.
      seen.answered.push_back(answered);
    }
    try {
      seen.startable = ask(adapters, bridges);
    } catch (const std::exception& e) {
      seen.failure = e.what();
    } catch (...) {
      seen.failure = "the asking died";
    }
    return seen;
  };
  auto seen = co_await async::run_blocking(hub_.blocking, "the bridges were not looked at", std::move(looking));
  for (std::size_t number = 0; number < own_.size(); ++number) {
    const bool answered = seen && seen->answered[number];
    look.bridges.push_back(protocol::BridgeInfo{
        .name = std::string(own_[number]->name()), .available = answered, .terminal = own_[number]->owns_terminals()});
  }
  if (seen && seen->startable) {
    look.runtimes = keep_startable(std::move(seen->startable), {});
  } else {
    look.runtimes = keep_startable(std::nullopt, seen ? seen->failure : std::string(seen.error().what()));
  }
  co_return look;
}

namespace {

using Listing = std::vector<std::pair<BridgeKey, protocol::BridgeSession>>;
// The sessions placed at a bridge in one refresh, with their listed state.
using PlacedSessions = std::map<SessionId, std::tuple<BridgeKey, SessionHandle, AgentState>>;

}  // namespace

// Works in steps: list the bridges, rebuild the handle map, update the ledger, refile new
// sessions, then note states and tell about changes. The host lock is taken for short stretches
// and is not held across the slow calls between them.
boost::asio::awaitable<void> Bridges::refresh_sessions() {
  // One refresh at a time: each replaces the whole handle map, and one that
  // listed before a session was started must not drop the handle the start
  // tied after it, with nothing after it to put the handle back.
  const auto turn = co_await refreshing_.lock();

  // A snapshot: the shared pointers keep the bridges alive through the waits below, even if a
  // machine drops out meanwhile.
  std::vector<std::pair<protocol::MachineId, std::vector<std::shared_ptr<protocol::Bridge>>>> machines;
  bool any_bridge = false;
  for (const auto& machine : hub_.machines().reachable()) {
    auto bridges = machine->bridges();
    any_bridge = any_bridge || !bridges.empty();
    machines.emplace_back(machine->id(), std::move(bridges));
  }
  // With no bridge to ask, the handle map and the ledger stay as they are instead of being
  // emptied.
  if (!any_bridge) co_return;

  // Listing, one bridge at a time.
  Listing listing;
  // Bridges whose listing failed. Silence from them says nothing about their sessions, so the
  // ledger step below does not count those sessions as gone.
  std::set<BridgeKey> unlisted;
  for (const auto& [machine, bridges] : machines) {
    for (std::size_t number = 0; number < bridges.size(); ++number) {
      const BridgeKey key{machine, number};
      const auto& bridge = bridges[number];
      auto list = [bridge] { return bridge->sessions(); };
      auto listed = co_await async::run_blocking(hub_.blocking, "the bridge listing did not finish", std::move(list));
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
      // The handles are copied before the loop below moves the sessions away. The bridge is told
      // what to watch in a job that nobody waits for, and the job's own pointer keeps the bridge
      // alive.
      std::vector<SessionHandle> watched;
      for (const auto& session : **listed) watched.push_back(session.handle);
      hub_.blocking.post([bridge, watched = std::move(watched)]() mutable {
        bridge->watch_sessions(std::move(watched));
      });
      for (auto& session : **listed) listing.emplace_back(key, std::move(session));
    }
  }

  PlacedSessions seen;
  for (const auto& [key, listed] : listing) {
    // If two bridges list the same session, the later listing wins, since a session has one place
    // in the map.
    if (listed.session) seen.insert_or_assign(*listed.session, std::tuple(key, listed.handle, listed.state));
  }

  // The handle map, replaced whole. A session tied to a handle that is
  // listed again without its session keeps its entry.
  const auto old = handles.with([&](auto& map) {
    // The whole replacement happens under the map's lock, so readers see the old map or the new
    // one, not a mixture. The copy is returned because the ledger step needs the former ties.
    auto before = map;
    for (const auto& [session, entry] : before) {
      // For example, a session tied to handle h at bridge 0 is missing from `seen` because bridge
      // 0 lists h without naming a session. Bridge and handle match, so it is placed again with
      // the state just listed.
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
  // Gathered under the host lock and worked off after its release, because refiling waits.
  std::vector<std::pair<SessionId, std::string>> refiles;
  {
    auto locked = co_await hub_.host.lock();
    auto& ledger = locked->sessions();
    for (const auto& [key, listed] : listing) {
      if (!listed.session) continue;
      const auto found = ledger.discover(*listed.session, protocol::RuntimeId(runtime_word(listed.runtime)),
                                         listed.directory, listed.title, key.machine);
      if (found.changed) changed.insert(*listed.session);
      if (found.first_seen && listed.directory) refiles.emplace_back(*listed.session, *listed.directory);
    }
    // A listed session that was not seen is gone, unless its former bridge failed to list. That
    // check uses `old`, because the new map has already lost the session's entry. With a session
    // at bridge 1, a failed listing there leaves its ledger entry alone, while a successful
    // listing without it marks it gone.
    for (const auto& session : ledger.listed()) {
      if (seen.contains(session)) continue;
      if (const auto tied = old.find(session); tied != old.end() && unlisted.contains(tied->second.first)) continue;
      if (ledger.gone(session)) changed.insert(session);
    }
    // The ledger changes of the whole refresh are settled once, in the same turn of the lock that
    // made them.
    if (!changed.empty()) {
      host_core::Effects effects;
      effects.ledger_changed = true;
      hub_.settle(*locked, effects);
    }
  }

  for (auto& [session, directory] : refiles) co_await hub_.sessions().refile(session, std::move(directory));

  // The ids are copied out so that the lock is free while the loop below waits. They are taken
  // from the whole ledger, since a session that has just gone has no place in `seen` but still has
  // to be told.
  std::vector<SessionId> sessions;
  {
    auto locked = co_await hub_.host.lock();
    for (const auto& info : locked->sessions().all()) sessions.push_back(info.id);
  }
  for (const auto& session : sessions) {
    if (const auto placed = seen.find(session); placed != seen.end()) {
      // When noting the state returns true, the session is finished here. Otherwise it is told
      // separately, provided the ledger changed: an unplaced session marked gone reaches `tell`,
      // an unchanged one does not.
      if (co_await hub_.delivery().note_state(session, std::get<2>(placed->second))) continue;
    }
    if (!changed.contains(session)) continue;
    (void)co_await hub_.sessions().tell(session);
  }
}

// Consumes the one channel that the host's own bridges report into. `self` holds the hub, which
// this object refers to, for as long as the watch runs.
boost::asio::awaitable<void> Bridges::run_watch() {
  const auto self = hub_.shared_from_this();
  std::optional<async::Receiver<BridgeReport>> inbox;
  {
    auto taken = co_await inbox_.lock();
    // Taking the receiver out leaves `nullopt` behind, so a second watch returns at once instead
    // of sharing the reports with the first.
    inbox = std::exchange(*taken, std::nullopt);
  }
  if (!inbox) co_return;  // a watch runs already

  // The callbacks are in place before the first refresh, so a change that happens during the
  // listing queues up and is folded in afterwards. A callback does no more than send, and the
  // folding stays in this task.
  for (std::size_t number = 0; number < own_.size(); ++number) {
    own_[number]->watch([key = BridgeKey::host(number), events = events](protocol::BridgeEvent event) {
      events.send(BridgeReport{key, std::move(event)});
    });
  }
  co_await refresh_sessions();
  for (;;) {
    auto next = co_await inbox->receive();
    if (!next) co_return;
    co_await fold_event(std::move(next->first), std::move(next->second));
  }
}

// Reports are folded one after another, because the watch waits for this call before receiving the
// next.
boost::asio::awaitable<void> Bridges::fold_event(BridgeKey key, protocol::BridgeEvent event) {
  using Event = protocol::BridgeEvent;
  if (auto* changed = std::get_if<Event::StateChanged>(&event)) {
    if (auto session = session_of_handle(key, changed->handle)) {
      co_await hub_.delivery().note_state(std::move(*session), changed->state);
    } else {
      // The reported state is not used here: the refresh takes the state from the bridge's listing
      // once it can place the handle.
      co_await refresh_sessions();
    }
  } else if (auto* gone = std::get_if<Event::Gone>(&event)) {
    auto session = session_of_handle(key, gone->handle);
    if (!session) co_return;
    // Erased before the refresh, which uses the former ties twice: to keep a session whose handle
    // is listed without a name, and to spare sessions of a bridge that failed to list. Without its
    // tie, this session gets neither.
    handles.with([&](auto& map) { map.erase(*session); });
    co_await hub_.delivery().note_state(*session, std::nullopt);
    co_await refresh_sessions();
  } else if (std::holds_alternative<Event::Detected>(event)) {
    co_await refresh_sessions();
  } else if (auto* offered = std::get_if<Event::Commands>(&event)) {
    auto session = session_of_handle(key, offered->handle);
    if (!session) co_return;
    // The word is copied while the lock is held, because `info` points into the ledger. It stays
    // empty if the ledger has no such session.
    std::string runtime;
    {
      auto locked = co_await hub_.host.lock();
      if (const auto* info = locked->sessions().get(*session)) runtime = info->runtime.text();
    }
    co_await hub_.sessions().set_commands(std::move(*session), std::move(runtime), std::move(offered->commands));
  } else if (auto* observed = std::get_if<Event::Agent>(&event)) {
    const std::string runtime = runtime_word(observed->runtime);
    auto kind = std::move(observed->event.kind);
    if (auto* started = std::get_if<protocol::AgentEventKind::SessionStarted>(&kind)) {
      started->runtime = protocol::RuntimeId(runtime);
    }
    // A copy, since the id is needed again for the warning after the event's other parts have been
    // moved into the call.
    const SessionId session = observed->event.session;
    auto recorded = co_await hub_.sessions().record_agent_event(
        session, protocol::RuntimeId(runtime), std::move(observed->project), std::move(kind),
        std::move(observed->batch), std::move(observed->event.at));
    // A moment that cannot be recorded is logged and dropped; the watch goes on with the next
    // report.
    if (!recorded) {
      hub_log().warn("could not record a bridge's moment err={} session={}", recorded.error().message(),
                     session.text());
    }
  }
}

}  // namespace corvane::host
