// Bridges and runtimes: which runtimes this host can start and through which
// bridge, which bridge a key names and which session a handle belongs to.
// Bridges are only asked their name and whether they can start a runtime;
// the asking may block, so it runs on the blocking pool (or while the hub is
// made) and what they answered is kept.
#include <utility>

#include "corvane/host/hub.hpp"
#include "hub_log.hpp"

namespace corvane::host {

std::vector<protocol::RuntimeInfo> Hub::startable_runtimes() const {
  std::vector<protocol::RuntimeInfo> runtimes;
  startable.with([&](const auto& kept) {
    for (const auto& runtime : kept) runtimes.push_back(runtime.info);
  });
  return runtimes;
}

boost::asio::awaitable<std::vector<protocol::RuntimeInfo>> Hub::ask_startable_runtimes() {
  if (own_bridges.empty()) co_return std::vector<protocol::RuntimeInfo>{};
  auto ask = [adapters = adapters, bridges = own_bridges] { return ask_bridges(adapters, bridges); };
  auto asked = co_await async::run_blocking(blocking, "the bridges were not asked what they can start", std::move(ask));
  if (!asked) {
    hub_log().warn("could not ask the bridges what they can start; telling their last answer err={}",
                   asked.error().what());
  } else {
    startable.with([&](auto& kept) { kept = std::move(*asked); });
  }
  co_return startable_runtimes();
}

std::vector<StartableRuntime> Hub::ask_bridges(const adapters::Registry& adapters,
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

boost::asio::awaitable<SpawnLedger> Hub::spawn_ledger() {
  auto load = [data_dir = config.data_dir] { return SpawnLedger::load(data_dir); };
  auto loaded = co_await async::run_blocking(blocking, "the spawn ledger was not read", std::move(load));
  if (!loaded) {
    hub_log().warn("could not read the spawn ledger; going on without it err={}", loaded.error().what());
    co_return SpawnLedger{};
  }
  co_return std::move(*loaded);
}

boost::asio::awaitable<std::map<protocol::ProjectId, protocol::RuntimeId>> Hub::spawn_runtimes() {
  co_return (co_await spawn_ledger()).runtimes;
}

std::expected<std::pair<std::size_t, std::shared_ptr<protocol::Bridge>>, SpawnError> Hub::choose_bridge(
    const std::optional<std::string>& wanted, const std::optional<std::string>& remembered,
    const protocol::RuntimeId& runtime) const {
  std::vector<std::pair<std::size_t, std::shared_ptr<protocol::Bridge>>> candidates;
  startable.with([&](const auto& kept) {
    for (const auto& known : kept) {
      if (known.info.id != runtime) continue;
      for (const auto number : known.bridges) candidates.emplace_back(number, own_bridges[number]);
    }
  });
  auto named = [&](const std::string& name) {
    for (const auto& candidate : candidates) {
      if (candidate.second->name() == name) return std::optional(candidate);
    }
    return std::optional<std::pair<std::size_t, std::shared_ptr<protocol::Bridge>>>();
  };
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

std::string Hub::runtime_word(const protocol::RuntimeId& runtime) const {
  if (const auto adapter = adapters.for_runtime(runtime.text())) return adapter->runtime_label();
  return runtime.text();
}

std::shared_ptr<protocol::Bridge> Hub::bridge_at(const BridgeKey& key) const {
  auto machine = machine_of(key.machine);
  if (!machine) return nullptr;
  auto bridges = (*machine)->bridges();
  if (key.bridge >= bridges.size()) return nullptr;
  return std::move(bridges[key.bridge]);
}

bool Hub::bridge_answers_for(const SessionId& session) const {
  return handles.with([&](const auto& map) { return map.contains(session); });
}

std::optional<SessionId> Hub::session_of_handle(const BridgeKey& key, const SessionHandle& handle) const {
  return handles.with([&](const auto& map) -> std::optional<SessionId> {
    for (const auto& [session, entry] : map) {
      if (entry.first == key && entry.second == handle) return session;
    }
    return std::nullopt;
  });
}

}  // namespace corvane::host
