// Fakes of the contracts the hub reaches through: bridges that can start a
// fixed set of runtimes, runtime adapters with a scripted transcript answer or
// whose integration cannot be registered, and a machine with bridges of its
// own.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/host_core/machine.hpp"
#include "corvane/host/adapter_registry.hpp"
#include "corvane/protocol/bridge.hpp"
#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::host::testing {

using namespace protocol;

// Says which runtimes it could start, but fails every start and delivery. This lets tests exercise
// the choice of a bridge without launching anything.
class FakeBridge final : public Bridge {
 public:
  FakeBridge(std::string name, std::set<std::string> runtimes) : name_(std::move(name)), runtimes_(std::move(runtimes)) {}

  std::string debug() const override { return "FakeBridge " + name_; }
  std::string_view name() const override { return name_; }
  std::string address() const override { return "fake:" + name_; }
  bool owns_terminals() const override { return false; }
  std::expected<void, BridgeError> probe() override { return {}; }
  // An exact match on the runtime's text, independent of start, which refuses even the runtimes
  // accepted here.
  bool can_start(const RuntimeId& runtime) const override { return runtimes_.contains(runtime.text()); }
  std::expected<Started, BridgeError> start(const StartRequest&) override {
    return std::unexpected(BridgeError::Protocol{"a fake starts nothing"});
  }
  // An empty list is a successful answer: the bridge was reached and has no sessions, which
  // differs from an error.
  std::expected<std::vector<BridgeSession>, BridgeError> sessions() override { return std::vector<BridgeSession>{}; }
  std::expected<void, BridgeError> deliver(const SessionHandle&, std::string_view) override {
    return std::unexpected(BridgeError::Protocol{"a fake delivers nothing"});
  }
  // The watcher is dropped, so this bridge never reports a change.
  void watch(Watcher) override {}
  std::vector<std::string> report(const std::vector<RuntimeId>&) const override { return {}; }

 private:
  std::string name_;
  std::set<std::string> runtimes_;
};

// Returns the base type, so that several can be listed directly where a vector of shared bridges
// is expected.
inline std::shared_ptr<Bridge> bridge(std::string name, std::set<std::string> runtimes) {
  return std::make_shared<FakeBridge>(std::move(name), std::move(runtimes));
}

// What a fake adapter answers, shared by every adapter its maker builds.
struct AdapterScript {
  // The adapter's own id may differ from the label its runtime is recorded under, as with "claude"
  // and "claude-code" below.
  std::string id;
  std::string runtime_label;
  // Empty means the lookup works but finds no transcript. It is ignored while throws is set.
  std::optional<TranscriptLink> transcript;
  bool throws = false;  // the transcript lookup dies
  // Atomic, so that a test may read the count while a lookup runs on another thread. The other
  // fields have no such protection and should be set before lookups start.
  std::atomic<int> lookups{0};
};

class FakeAdapter final : public RuntimeAdapter {
 public:
  explicit FakeAdapter(std::shared_ptr<AdapterScript> script) : script_(std::move(script)) {}

  RuntimeId id() const override { return RuntimeId(script_->id); }
  std::string label() const override { return "Fake " + script_->id; }
  std::string runtime_label() const override { return script_->runtime_label; }
  std::string_view description() const override { return "a fake runtime"; }
  std::optional<TranscriptLink> transcript_of(const AdapterContext&, const SessionId&) const override {
    // Counted before the throw, so failed lookups are included. The method is const, but the count
    // lives in the shared script rather than in the adapter.
    ++script_->lookups;
    if (script_->throws) throw std::runtime_error("the fake's lookup died");
    return script_->transcript;
  }
  // Succeeds without recording anything: status reports connected whether or not connect or
  // disconnect was called.
  std::expected<ConnectionStatus, AdapterError> connect(const AdapterContext&) const override {
    return ConnectionStatus{};
  }
  std::expected<ConnectionStatus, AdapterError> disconnect(const AdapterContext&) const override {
    return ConnectionStatus{};
  }
  std::expected<ConnectionStatus, AdapterError> status(const AdapterContext&) const override {
    ConnectionStatus status;
    status.connected = true;
    return status;
  }
  // Returns at once with success instead of serving anything.
  std::expected<void, AdapterError> serve_tools(const AdapterContext&) const override { return {}; }

 private:
  std::shared_ptr<AdapterScript> script_;
};

// An adapter whose integration is not in place and cannot be put there.
class UnregistrableAdapter final : public RuntimeAdapter {
 public:
  explicit UnregistrableAdapter(std::string id) : id_(std::move(id)) {}
  RuntimeId id() const override { return RuntimeId(id_); }
  std::string label() const override { return "Unregistrable " + id_; }
  std::string runtime_label() const override { return id_; }
  std::string_view description() const override { return "a runtime that cannot be registered"; }
  // Fails on every call, so a caller that tries to put the integration in place always meets the
  // error path.
  std::expected<ConnectionStatus, AdapterError> connect(const AdapterContext&) const override {
    return std::unexpected(AdapterError::Other{"the configuration is read-only"});
  }
  std::expected<ConnectionStatus, AdapterError> disconnect(const AdapterContext&) const override {
    return ConnectionStatus{};
  }
  // Leaves connected at its default, where FakeAdapter sets it to true. The status call itself
  // succeeds; only connect fails.
  std::expected<ConnectionStatus, AdapterError> status(const AdapterContext&) const override {
    return ConnectionStatus{};
  }
  std::expected<void, AdapterError> serve_tools(const AdapterContext&) const override { return {}; }

 private:
  std::string id_;
};

// Sets only the two names; the rest starts as no transcript, no throw and zero lookups. A test
// that keeps the pointer can change the answers or read the count after the registry is built.
inline std::shared_ptr<AdapterScript> adapter_script(std::string id, std::string runtime_label) {
  auto script = std::make_shared<AdapterScript>();
  script->id = std::move(id);
  script->runtime_label = std::move(runtime_label);
  return script;
}

inline adapters::Registry registry_of(const std::vector<std::shared_ptr<AdapterScript>>& scripts) {
  std::vector<adapters::Maker> makers;
  // Each maker copies the shared pointer, so the script outlives the vector passed in. Adapters
  // built by the same maker share one script, and their lookups add up in one count.
  for (const auto& script : scripts) makers.push_back([script] { return std::make_unique<FakeAdapter>(script); });
  return adapters::Registry(std::move(makers));
}

// The usual three: claude (recorded as "claude-code"), codex and mcp.
inline adapters::Registry three_adapters() {
  // The scripts are not handed back, so tests that need to alter an answer or count lookups build
  // their own list with registry_of.
  return registry_of({adapter_script("claude", "claude-code"), adapter_script("codex", "codex"),
                      adapter_script("mcp", "mcp")});
}

// A plugged machine with nothing on it: no files, no folders, no git, no
// bridges. Fakes derive from it and answer only what their test scripts.
class BlankMachine : public host_core::Machine {
 public:
  BlankMachine(MachineId id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}
  std::string debug() const override { return name_; }
  MachineId id() const override { return id_; }
  std::string name() const override { return name_; }
  // Claims to lend a folder although workspace_dir has none to name.
  bool lends_folder() const override { return true; }
  std::optional<std::string> workspace_dir() const override { return std::nullopt; }
  // Fails rather than listing an empty directory, while find_files below answers with an empty
  // result.
  std::expected<DirectoryListing, ListError> list_directory(const std::optional<std::string>&) override {
    return std::unexpected(ListError{});
  }
  std::vector<std::string> find_files(const std::string&, const std::string&, std::size_t) override { return {}; }
  FileView view_at(const std::string&) override { return FileView{.status = FileStatus::not_found}; }
  FileView view(const FileContent&) override { return FileView{.status = FileStatus::not_found}; }
  // The empty braces make an empty optional, not a list with no views: the machine gives no answer
  // at all. A derived fake that has views must return an engaged vector.
  std::optional<std::vector<FileView>> settled_views(const std::vector<FileContent>&) override { return {}; }
  std::optional<GitWord> git_word(const std::string&) override { return std::nullopt; }
  // Returns at once and keeps nothing, so a request to this machine never stays in flight. Fakes
  // that need a slow machine override it.
  void watch_directories(std::set<std::string>) override {}
  std::vector<std::shared_ptr<Bridge>> bridges() const override { return {}; }

 private:
  MachineId id_;
  std::string name_;
};

// A plugged machine: only its id and bridges answer; it has no files.
class PluggedFake final : public BlankMachine {
 public:
  PluggedFake(MachineId id, std::vector<std::shared_ptr<Bridge>> bridges)
      : BlankMachine(std::move(id), "a plugged computer"), bridges_(std::move(bridges)) {}
  // Hands out a copy of the list, but the bridges in it are shared with the ones the test passed
  // in.
  std::vector<std::shared_ptr<Bridge>> bridges() const override { return bridges_; }

 private:
  std::vector<std::shared_ptr<Bridge>> bridges_;
};

}  // namespace corvane::host::testing
