// `TavixBridge`: the bridge for agents that run in tavix's terminal panes.
// tavix owns the terminals; the bridge asks it over its socket to open a
// workspace or a tab, to start an agent of a kind in a pane, to type a prompt
// into an agent and to list its agents. A session of this bridge is a pane,
// and its handle is the pane's id. The bridge keeps no record of sessions
// (tavix holds them); its only state is the socket's path and the watch.
//
// Shared for the life of the host; every operation blocks on the caller's
// thread, and any may run on several threads at once (each request has its
// own connection). Dropping the bridge stops its watch threads.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/bridge_tavix/client.hpp"
#include "corvane/bridge_tavix/watch.hpp"
#include "corvane/json/value.hpp"
#include "corvane/protocol/bridge.hpp"

namespace corvane::bridge_tavix {

// What `tavix integration status` wrote when it ran and exited with status 0
// (invalid UTF-8 replaced); none otherwise.
using StatusCommand = std::function<std::optional<std::string>()>;

// Runs `tavix` from the PATH with "integration" and "status"; a run that
// outlives `limit`, or writes more than 16 MiB, counts as failed.
std::optional<std::string> integration_status(std::chrono::milliseconds limit = std::chrono::seconds(10));

// The parts of a bridge; `from_env` gives the real ones, tests their own.
struct TavixParts {
  Client client;
  // How long a start keeps trying while tavix says the pane is busy, and the
  // pause between two tries.
  std::chrono::milliseconds busy_patience{10'000};
  std::chrono::milliseconds busy_step{250};
  std::shared_ptr<Pacer> pacer = real_time_pacer();
  StatusCommand status = [] { return integration_status(); };
};

class TavixBridge final : public protocol::Bridge {
 public:
  // The bridge of the socket the environment names. Contacts nothing.
  static std::shared_ptr<TavixBridge> from_env();

  explicit TavixBridge(TavixParts parts);
  ~TavixBridge() override;

  std::string debug() const override;
  std::string_view name() const override { return "tavix"; }
  std::string address() const override { return parts_.client.address(); }
  bool owns_terminals() const override { return true; }
  std::expected<void, protocol::BridgeError> probe() override;
  bool can_start(const protocol::RuntimeId& runtime) const override;
  std::expected<protocol::Started, protocol::BridgeError> start(const protocol::StartRequest& request) override;
  std::expected<std::vector<protocol::BridgeSession>, protocol::BridgeError> sessions() override;
  std::expected<void, protocol::BridgeError> deliver(const protocol::SessionHandle& handle,
                                                     std::string_view text) override;
  // Starts a further watch thread; returns at once.
  void watch(Watcher watcher) override;
  void watch_sessions(std::vector<protocol::SessionHandle> handles) override;
  std::optional<protocol::SessionHandle> session_from_env() const override;
  std::vector<std::string> report(const std::vector<protocol::RuntimeId>& runtimes) const override;

  // Starts an agent of `kind` named `name` (cut to 32 characters) in `pane`:
  // the runtime's session id when tavix tells it. A name tavix finds taken is
  // tried again as name-2 ... name-20; a busy pane is tried again while
  // `wait_while_busy` and the patience last.
  std::expected<std::optional<protocol::SessionId>, protocol::BridgeError> start_agent(std::string_view pane,
                                                                                       std::string_view kind,
                                                                                       std::string_view name,
                                                                                       bool wait_while_busy);

 private:
  // Where a new tab or workspace opens, and with what environment.
  struct Place {
    json::Value cwd;
    json::Value env;  // an object of texts
  };

  std::expected<json::Value, protocol::BridgeError> call(std::string_view method, json::Object params) const;
  // The pane of a new tab labelled `label` in a listed workspace; none when
  // tavix does not list the workspace.
  std::expected<std::optional<std::string>, protocol::BridgeError> tab_in(const std::string& workspace,
                                                                          const Place& place,
                                                                          const std::string& label);

  const TavixParts parts_;
  const std::shared_ptr<Watch> watch_;
};

// The runtime's own session id of an agent as tavix describes it: its
// "agent_session"."value" when the "kind" is "id" and the value is a text
// that is not empty.
std::optional<protocol::SessionId> session_of(const json::Value& agent);

// The session of one "agent.list" entry; none without a text "pane_id".
std::optional<protocol::BridgeSession> bridge_session(const json::Value& entry);

}  // namespace corvane::bridge_tavix
