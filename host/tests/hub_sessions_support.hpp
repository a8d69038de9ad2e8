// What the tests of the hub's session side share: a bridge whose every answer
// a test scripts (written from the bridge contract), a machine with scripted
// file views, and a hub over projects with a default canvas each, a driven
// clock and such bridges.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hub_fakes.hpp"
#include "hub_support.hpp"

namespace corvane::host::testing {

// A bridge that answers what the test scripted, from any thread, and notes
// what it was asked. Defaults: it probes well, starts nothing, lists nothing
// and takes every delivery.
class ScriptedBridge final : public Bridge {
 public:
  explicit ScriptedBridge(std::string name, std::set<std::string> runtimes = {"claude"}) : name_(std::move(name)) {
    script_.runtimes = std::move(runtimes);
  }

  // Scripting and reading, under the bridge's own lock.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(script_);
  }

  struct Script {
    std::set<std::string> runtimes;  // what it can start
    std::function<void()> while_asked;  // runs inside `can_start`, before it answers
    std::optional<BridgeError> probe_refusal;
    bool probe_dies = false;
    std::expected<Started, BridgeError> start_answer = std::unexpected(BridgeError::Protocol{"nothing to start"});
    bool start_dies = false;
    std::function<void(const StartRequest&)> while_starting;  // runs inside `start`
    std::expected<std::vector<BridgeSession>, BridgeError> listing = std::vector<BridgeSession>{};
    bool listing_dies = false;
    std::function<void()> while_listing;  // runs inside `sessions`, before it answers
    std::optional<BridgeError> deliver_refusal;
    bool deliver_dies = false;
    std::function<void()> while_delivering;  // runs inside `deliver`, before it answers
    // What it was asked.
    std::vector<StartRequest> starts;
    std::vector<std::pair<SessionHandle, std::string>> delivered;
    std::vector<std::vector<SessionHandle>> watched;
    int probes = 0;
    int listings = 0;
    int watches = 0;
    Watcher watcher;
  };

  std::string debug() const override { return "ScriptedBridge " + name_; }
  std::string_view name() const override { return name_; }
  std::string address() const override { return "scripted:" + name_; }
  bool owns_terminals() const override { return true; }
  std::expected<void, BridgeError> probe() override {
    std::lock_guard lock(mutex_);
    ++script_.probes;
    if (script_.probe_dies) throw std::runtime_error("the probe died");
    if (script_.probe_refusal) return std::unexpected(*script_.probe_refusal);
    return {};
  }
  bool can_start(const RuntimeId& runtime) const override {
    std::function<void()> during;
    {
      std::lock_guard lock(mutex_);
      during = script_.while_asked;
    }
    if (during) during();
    std::lock_guard lock(mutex_);
    return script_.runtimes.contains(runtime.text());
  }
  std::expected<Started, BridgeError> start(const StartRequest& request) override {
    std::function<void(const StartRequest&)> during;
    {
      std::lock_guard lock(mutex_);
      script_.starts.push_back(request);
      if (script_.start_dies) throw std::runtime_error("the start died");
      during = script_.while_starting;
    }
    if (during) during(request);
    std::lock_guard lock(mutex_);
    return script_.start_answer;
  }
  // The listing is taken as the call begins; `while_listing` then runs before
  // it is answered.
  std::expected<std::vector<BridgeSession>, BridgeError> sessions() override {
    std::expected<std::vector<BridgeSession>, BridgeError> answer;
    std::function<void()> during;
    {
      std::lock_guard lock(mutex_);
      ++script_.listings;
      if (script_.listing_dies) throw std::runtime_error("the listing died");
      answer = script_.listing;
      during = script_.while_listing;
    }
    if (during) during();
    return answer;
  }
  std::expected<void, BridgeError> deliver(const SessionHandle& handle, std::string_view text) override {
    std::function<void()> during;
    {
      std::lock_guard lock(mutex_);
      during = script_.while_delivering;
    }
    if (during) during();
    std::lock_guard lock(mutex_);
    if (script_.deliver_dies) throw std::runtime_error("the delivery died");
    if (script_.deliver_refusal) return std::unexpected(*script_.deliver_refusal);
    script_.delivered.emplace_back(handle, std::string(text));
    return {};
  }
  void watch(Watcher watcher) override {
    std::lock_guard lock(mutex_);
    ++script_.watches;
    script_.watcher = std::move(watcher);
  }
  void watch_sessions(std::vector<SessionHandle> handles) override {
    std::lock_guard lock(mutex_);
    script_.watched.push_back(std::move(handles));
  }
  std::vector<std::string> report(const std::vector<RuntimeId>&) const override { return {}; }

  // Reports an event as the bridge's own thread would.
  void report_event(BridgeEvent event) {
    Watcher watcher;
    {
      std::lock_guard lock(mutex_);
      watcher = script_.watcher;
    }
    ASSERT_TRUE(watcher) << "the bridge is not watched";
    watcher(std::move(event));
  }

 private:
  std::string name_;
  mutable std::mutex mutex_;
  Script script_;
};

// A plugged computer whose file views the test scripts, by path.
class ViewingMachine final : public BlankMachine {
 public:
  ViewingMachine(MachineId id, std::map<std::string, FileView> views)
      : BlankMachine(std::move(id), "a plugged computer"), views_(std::move(views)) {}
  FileView view_at(const std::string& path) override { return view(FileContent{.path = path}); }
  FileView view(const FileContent& file) override {
    if (auto found = views_.find(file.path); found != views_.end()) return found->second;
    return FileView{.status = FileStatus::not_found};
  }

 private:
  std::map<std::string, FileView> views_;
};

// A hub over projects "prj_<letter>" whose default canvas is
// "obj_root_<letter>", on a driven clock, with the given bridges.
class SessionHub {
 public:
  // Projects whose letter is in `rootless` have no default canvas.
  explicit SessionHub(std::vector<std::string> letters = {"a"}, std::vector<std::shared_ptr<Bridge>> bridges = {},
                      adapters::Registry registry = three_adapters(), std::set<std::string> rootless = {},
                      std::optional<std::string> token = std::nullopt)
      : clock_(std::make_shared<async::TestClock>()) {
    auto config = config_in(dir_.path());
    config.token = std::move(token);
    std::vector<core::Store> stores;
    for (const auto& letter : letters) {
      std::optional<ObjectId> root;
      if (!rootless.contains(letter)) root = ObjectId("obj_root_" + letter);
      stores.push_back(open_store(config.data_dir, "prj_" + letter, root));
    }
    HubParts parts;
    parts.adapters = std::move(registry);
    parts.clock = clock_;
    parts.blocking_threads = 4;
    hub_ = Hub::with_bridges(config, std::move(stores), std::move(bridges), std::move(parts));
  }

  // Applies the batch and expects it to succeed.
  void apply(const std::string& project, const Actor& actor, std::vector<WorkspaceOp> ops) {
    const auto applied = run(io_, hub_->apply_ops(ProjectId(project), actor, ops, std::nullopt));
    ASSERT_TRUE(applied) << applied.error().message();
  }
  void seed(SessionInfo info) {
    run(io_, [&]() -> asio::awaitable<void> {
      auto host = co_await hub_->lock_host();
      host->sessions().seed(std::move(info));
    }());
  }
  // A copy of the session's ledger record.
  std::optional<SessionInfo> record(const std::string& session) {
    return run(io_, [&]() -> asio::awaitable<std::optional<SessionInfo>> {
      auto host = co_await hub_->lock_host();
      const auto* info = host->sessions().get(SessionId(session));
      co_return info ? std::optional(*info) : std::nullopt;
    }());
  }
  // Reads the project's state under the host lock.
  template <class F>
  auto read(const std::string& project, F f) {
    using Answer = decltype(f(std::declval<const reducer::WorkspaceState&>()));
    return run(io_, [&]() -> asio::awaitable<Answer> {
      auto host = co_await hub_->lock_host();
      auto store = host->store(ProjectId(project));
      EXPECT_TRUE(store);
      co_return f((*store)->state());
    }());
  }
  // The session's tie to a bridge and handle in the handle map, set and read
  // (hub_sessions_support.cpp).
  void tie(const std::string& session, BridgeKey key, const std::string& handle);
  std::optional<std::pair<BridgeKey, SessionHandle>> entry(const std::string& session);
  // Runs ready work, the blocking pool's answers included, until the pool has
  // nothing queued or running and no handler is ready (for at most 10 s of real
  // time, should a job never end).
  void settle() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      io_.restart();
      const bool ran = io_.poll() > 0;
      if (!ran && hub_->blocking.busy() == 0) {
        io_.restart();
        if (io_.poll() == 0) return;  // an answer posted as the last job ended
        continue;
      }
      if (!ran) {
        io_.restart();
        io_.run_one_for(std::chrono::milliseconds(2));
      }
    }
  }
  // For a test that holds a blocking job on purpose: runs what is ready and
  // what the pool answers for a moment, without waiting for the held job.
  void settle_while_held() {
    for (int i = 0; i < 20; ++i) {
      async::testing::settle(io_);
      io_.restart();
      io_.run_for(std::chrono::milliseconds(2));
    }
  }

  Hub& hub() { return *hub_; }
  const std::shared_ptr<Hub>& shared() { return hub_; }
  asio::io_context& io() { return io_; }
  async::TestClock& clock() { return *clock_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return hub_->config.data_dir; }

 private:
  ScratchDir dir_;
  std::shared_ptr<async::TestClock> clock_;
  asio::io_context io_;
  std::shared_ptr<Hub> hub_;
};

// A connected session of the runtime, in the given state, without the
// capabilities that would let it report its own turns.
inline SessionInfo session_in(const std::string& id, std::optional<AgentState> state, std::string runtime = "claude") {
  return SessionInfo{.id = SessionId(id),
                     .runtime = RuntimeId(std::move(runtime)),
                     .connected = true,
                     .state = state,
                     .capabilities = Capabilities::none()};
}

inline std::string word_of(std::optional<AgentState> state) {
  if (!state) return "none";
  const auto text = json::to_text(*state);
  return text.substr(1, text.size() - 2);
}

// A message as one line, with an intent's status shown.
inline std::string status_line(const ServerMessage& message) {
  const auto& variant = static_cast<const ServerMessage::variant&>(message);
  if (const auto* updated = std::get_if<server::IntentUpdated>(&variant)) {
    const auto status = json::to_text(updated->intent.status);
    return "intent_updated " + status.substr(1, status.size() - 2);
  }
  if (const auto* updated = std::get_if<server::SessionUpdated>(&variant)) {
    return "session_updated " + updated->session.id.text() + " " + word_of(updated->session.state);
  }
  return line_of(message);
}

inline std::vector<std::string> drain_status(async::Subscription<Published>& subscription) {
  std::vector<std::string> lines;
  while (auto received = subscription.try_receive()) {
    if (!*received) {
      lines.push_back("lagged");
    } else {
      lines.push_back(status_line((**received)->message()));
    }
  }
  return lines;
}

}  // namespace corvane::host::testing
