// What of the session tests' support reaches into the hub's services.
#include "corvane/host/hub/bridges.hpp"
#include "hub_sessions_support.hpp"

namespace corvane::host::testing {

// Tying a session again replaces its earlier tie, so each session has at most one bridge and
// handle.
void SessionHub::tie(const std::string& session, BridgeKey key, const std::string& handle) {
  hub_->bridges().handles.with(
      [&](auto& map) { map.insert_or_assign(SessionId(session), std::pair(key, SessionHandle(handle))); });
}

// Returns a copy of the tie, usable after with() has returned, or nothing when the session has
// none.
std::optional<std::pair<BridgeKey, SessionHandle>> SessionHub::entry(const std::string& session) {
  return hub_->bridges().handles.with([&](const auto& map) -> std::optional<std::pair<BridgeKey, SessionHandle>> {
    if (auto found = map.find(SessionId(session)); found != map.end()) return found->second;
    return std::nullopt;
  });
}

}  // namespace corvane::host::testing
