// `AcpBridge`: the bridge for agents that speak the Agent Client Protocol
// over their standard streams. It owns no terminal: each session it starts
// is one agent child process driven by a thread of its own, whose shared
// state the bridge keeps by the session's handle until the session is gone.
// A handle is the session id the bridge mints for the start, which the host
// knows the session by too; the agent's own id of its session is only ever
// said to the agent.
// Which agents exist and how far each is ready here (found on the PATH or
// installed by the optional Node.js toolchain, engine recent enough, signed
// in) it reads afresh at every call.
//
// Shared for the life of the host; every operation blocks on the caller's
// thread and any may run on several threads at once. `with_toolchain` and
// `with_limits` are for building, before the bridge is shared. Dropping the
// bridge stops every session it started.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/bridge_acp/agents.hpp"
#include "corvane/bridge_acp/launch.hpp"
#include "corvane/bridge_acp/shared.hpp"
#include "corvane/bridge_acp/sink.hpp"
#include "corvane/bridge_acp/toolchain.hpp"
#include "corvane/protocol/bridge.hpp"

namespace corvane::bridge_acp {

class AcpBridge final : public protocol::Bridge {
 public:
  // A bridge that hands its sessions the host's address and token, and
  // `executable` as their tool server. Checks and starts nothing.
  AcpBridge(std::string host_url, std::optional<std::string> token, std::filesystem::path executable);
  ~AcpBridge() override;

  // From now on the bridge can find and install agents in `toolchain`.
  AcpBridge& with_toolchain(Toolchain toolchain);
  // Shorter limits for the agent runs and the sessions' waits (tests).
  AcpBridge& with_limits(Limits limits, Waits waits);

  // ---- The bridge contract ----
  std::string debug() const override;
  std::string_view name() const override { return "acp"; }
  std::string address() const override { return "the runtimes' own ACP executables on PATH"; }
  bool owns_terminals() const override { return false; }
  // Always ready: there is nothing to reach until a start.
  std::expected<void, protocol::BridgeError> probe() override { return {}; }
  bool can_start(const protocol::RuntimeId& runtime) const override;
  // Starts the runtime's agent and returns once it has opened its ACP
  // session: at most about the opening wait (90 s).
  std::expected<protocol::Started, protocol::BridgeError> start(const protocol::StartRequest& request) override;
  std::expected<std::vector<protocol::BridgeSession>, protocol::BridgeError> sessions() override;
  std::expected<void, protocol::BridgeError> deliver(const protocol::SessionHandle& handle,
                                                     std::string_view text) override;
  // Replaces the callback of the bridge's sink; starts nothing.
  void watch(Watcher watcher) override;
  std::vector<std::string> report(const std::vector<protocol::RuntimeId>& runtimes) const override;

  // Forgets the sessions that are gone.
  void sweep();

  // ---- How far a runtime is ready ----
  std::optional<Line> line_for(std::string_view runtime) const;
  // How to start the runtime: its program on the PATH, else its install in
  // the toolchain.
  std::optional<Launchable> launchable(std::string_view runtime) const;
  // Whether the toolchain could install it.
  bool installable(std::string_view runtime) const;
  std::optional<Engine> engine(std::string_view runtime) const;
  // How its sign-in is checked and the method preferred for signing in;
  // (session probe, none) for a runtime not in the table.
  std::pair<Status, std::optional<std::string>> strategy(std::string_view runtime) const;
  // The first candidate (on the PATH, then installed) whose engine is recent
  // enough. Runs each candidate's engine command.
  Usability usable(std::string_view runtime) const;
  // Runs the agent's engine command and its sign-in check; ignores any stop.
  std::expected<Readiness, PrepareError> readiness(std::string_view runtime) const;
  // Installs the runtime's package when it is not usable yet.
  std::expected<void, PrepareError> prepare(std::string_view runtime, const Progress& progress,
                                            const std::atomic<bool>& stop) const;
  // Signs the runtime in with the method it prefers, waiting for the person.
  std::expected<void, PrepareError> sign_in(std::string_view runtime, const Progress& progress,
                                            const std::atomic<bool>& stop) const;

  // Where session probes run: "probe" in the toolchain, else in this user's
  // private scratch folder.
  std::filesystem::path probe_folder() const;
  // The same, made private to this user (with the scratch folder it is in);
  // the refusal is a sentence.
  std::expected<std::filesystem::path, std::string> private_probe_folder() const;

 private:
  // The candidates of `launchable`, in order, each when there is one.
  std::optional<Launchable> on_path(const Line& line) const;
  std::optional<Launchable> installed(std::string_view runtime) const;

  const std::string host_url_;
  const std::optional<std::string> token_;
  const std::filesystem::path executable_;
  std::optional<Toolchain> toolchain_;
  Limits limits_;
  Waits waits_;
  const std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  mutable std::mutex children_mutex_;
  std::map<std::string, std::shared_ptr<Shared>> children_;  // guarded by `children_mutex_`
};

// A new session id of the bridge: "ses_acp_" and 12 characters of a-z0-9,
// each drawn uniformly.
protocol::SessionId mint();

}  // namespace corvane::bridge_acp
