// A bridge for the test host, written from the bridge contract, that runs no
// agent: a start is noted and answered with a new handle and session, which
// it then lists as an idle session in the start's directory. It refuses as
// its behaviour says. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/protocol/bridge.hpp"

namespace corvane::host::testing {

// Holds every probe that passes it while it is shut, so that a test can keep a
// greeting between its hello and the welcome's read (a greeting probes the
// bridges in between). Safe from any thread.
class ProbeGate {
 public:
  void shut() {
    std::lock_guard lock(mutex_);
    shut_ = true;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      shut_ = false;
    }
    opened_.notify_all();
  }
  // How many probes wait at it now.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // Waits while it is shut.
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    opened_.wait(lock, [this] { return !shut_; });
    --waiting_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  bool shut_ = false;         // guarded by mutex_
  std::size_t waiting_ = 0;   // guarded by mutex_
};

struct Behaviour {
  std::string name;
  std::set<std::string> runtimes;              // what it can start
  std::optional<protocol::BridgeError> probe;  // its probe's refusal, when it refuses
  std::optional<protocol::BridgeError> start;  // its start's refusal, when it refuses
  std::shared_ptr<ProbeGate> gate;             // what its probes pass first, when it has one
};

class PretendBridge final : public protocol::Bridge {
 public:
  explicit PretendBridge(Behaviour behaviour) : behaviour_(std::move(behaviour)) {}

  std::string debug() const override { return "PretendBridge " + behaviour_.name; }
  std::string_view name() const override { return behaviour_.name; }
  std::string address() const override { return "pretend:" + behaviour_.name; }
  bool owns_terminals() const override { return false; }
  std::expected<void, protocol::BridgeError> probe() override {
    if (behaviour_.gate) behaviour_.gate->pass();
    if (behaviour_.probe) return std::unexpected(*behaviour_.probe);
    return {};
  }
  bool can_start(const protocol::RuntimeId& runtime) const override {
    std::lock_guard lock(mutex_);
    return behaviour_.runtimes.contains(runtime.text()) || learnt_.contains(runtime.text());
  }
  // It can start the runtime from now on, as when an agent was installed
  // since the host started, or no longer when it is forgotten again.
  void learn(const std::string& runtime, bool can) {
    std::lock_guard lock(mutex_);
    if (can) {
      learnt_.insert(runtime);
    } else {
      learnt_.erase(runtime);
    }
  }
  std::expected<protocol::Started, protocol::BridgeError> start(const protocol::StartRequest& request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (behaviour_.start) return std::unexpected(*behaviour_.start);
    const auto number = std::to_string(sessions_.size() + 1);
    protocol::BridgeSession session{.handle = protocol::SessionHandle("h-" + behaviour_.name + "-" + number),
                                    .runtime = request.runtime,
                                    .session = protocol::SessionId("ses_" + behaviour_.name + "_" + number),
                                    .directory = request.directory,
                                    .state = protocol::AgentState::idle};
    sessions_.push_back(session);
    return protocol::Started{.handle = session.handle, .session = session.session, .workspace = "ws-" + behaviour_.name};
  }
  std::expected<std::vector<protocol::BridgeSession>, protocol::BridgeError> sessions() override {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  std::expected<void, protocol::BridgeError> deliver(const protocol::SessionHandle&, std::string_view) override {
    return {};
  }
  // It has no events of its own to report.
  void watch(Watcher) override {}
  std::vector<std::string> report(const std::vector<protocol::RuntimeId>&) const override { return {}; }

  // Every start it was asked for, refused ones included, in order.
  std::vector<protocol::StartRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  const Behaviour behaviour_;
  mutable std::mutex mutex_;
  std::vector<protocol::StartRequest> requests_;       // guarded by mutex_
  std::vector<protocol::BridgeSession> sessions_;      // guarded by mutex_
  std::set<std::string> learnt_;                       // guarded by mutex_
};

}  // namespace corvane::host::testing
