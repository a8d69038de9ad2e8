// The hub's record: construction, the broadcast, settle, the live-mode flag and
// what runtime integration asks of the hub.
#include "corvane/host/hub.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/async/blocking.hpp"
#include "corvane/host/local_machine.hpp"
#include "corvane/host/server/serve.hpp"
#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"
#include "hub_log.hpp"

namespace corvane::host {

namespace {

// The path of the running program; empty when it cannot be told.
std::filesystem::path running_program() {
  std::error_code failed;
  auto path = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) return {};
  return path;
}

protocol::LogId log_identity(std::vector<core::Store>& stores, const std::filesystem::path& data_dir) {
  if (!stores.empty()) return stores.front().log().identity();
  auto identity = core::Store::identity_of(data_dir);
  if (identity) return std::move(*identity);
  hub_log().warn("could not read the log's identity; greeting with a fresh one err={}", identity.error().message());
  return protocol::LogId::mint();
}

}  // namespace

const std::string& Published::text() const {
  std::call_once(written_, [this] { text_ = json::to_text(message_); });
  return text_;
}

Hub::Hub(Private, HostConfig config_, std::vector<core::Store> stores, host_core::SessionLedger ledger,
         protocol::LogId log, std::string machine_name_, std::vector<std::shared_ptr<protocol::Bridge>> bridges,
         std::shared_ptr<host_core::Machine> machine,
         std::pair<async::Sender<BridgeReport>, async::Receiver<BridgeReport>> channel, HubParts parts)
    : config(std::move(config_)),
      host(std::move(stores), std::move(ledger), log, machine, true),
      machine_name(std::move(machine_name_)),
      log_id(std::move(log)),
      own_bridges(std::move(bridges)),
      git(std::move(parts.git)),
      local_machine(std::move(machine)),
      bridge_events(std::move(channel.first)),
      bridge_inbox(std::move(channel.second)),
      adapters(std::move(parts.adapters)),
      clock(parts.clock ? std::move(parts.clock) : std::make_shared<async::SteadyClock>()),
      blocking(parts.blocking_threads) {
  // Asked here, on the thread that makes the hub, before any event loop needs it.
  startable.with([&](auto& kept) { kept = ask_bridges(adapters, own_bridges); });
}

std::shared_ptr<Hub> Hub::with_bridges(HostConfig config, std::vector<core::Store> stores,
                                       std::vector<std::shared_ptr<protocol::Bridge>> bridges, HubParts parts) {
  // The channel is made with the record; it keeps no receiving end of its own,
  // so a message sent while nobody subscribes is dropped.
  auto ledger = host_core::SessionLedger::load(config.data_dir);
  auto log = log_identity(stores, config.data_dir);
  auto name = server::machine_name();
  auto machine = std::make_shared<LocalMachine>(name, bridges, config.data_dir.string());
  return std::make_shared<Hub>(Private{}, std::move(config), std::move(stores), std::move(ledger), std::move(log),
                               std::move(name), std::move(bridges), std::move(machine),
                               async::make_channel<BridgeReport>(), std::move(parts));
}

void Hub::publish(ServerMessage message) { messages.send(std::make_shared<const Published>(std::move(message))); }

void Hub::settle(host_core::Host& host_core, host_core::Effects& effects) {
  auto queued = std::exchange(effects.messages, {});
  for (auto& message : queued) publish(std::move(message));
  // What the call committed is in the file now: a checkpoint it made due is
  // written from its snapshot on the blocking pool, so no batch waits for it,
  // and so is the copy of the write-ahead log into the file that its commits
  // made due.
  for (core::Store& store : host_core.stores()) {
    if (auto due = store.take_checkpoint()) {
      blocking.post([due = std::move(*due)] { core::write_checkpoint(due); });
    }
    if (store.log().take_wal_checkpoint()) blocking.post([db = store.log().path()] { core::checkpoint_wal(db); });
  }
  // The text is taken now, under the lock, in pieces made again only for
  // the records that changed; they are joined, and the disk is waited for,
  // apart.
  if (std::exchange(effects.ledger_changed, false)) ledger_writer.offer(host_core.sessions().text());
}

void Hub::set_live_mode(bool on) {
  {
    const std::lock_guard turn(live_mode_turn);
    live_mode.store(on);
    publish(ServerMessage::LiveModeChanged{.enabled = on});
  }
  if (on) live_wake.notify();
}

std::pair<std::uint64_t, bool> Hub::told_with_live_mode() {
  const std::lock_guard turn(live_mode_turn);
  return {messages.sent(), live_mode.load()};
}

protocol::AdapterContext Hub::adapter_context() const {
  return protocol::AdapterContext{
      .executable = running_program(),
      .data_dir = config.data_dir,
      .host_url = config.host_url,
      .home = config.home,
      .spawn_root = config.spawn_root,
  };
}

adapters::BeforeStart Hub::before_start() const { return adapters.before_start(adapter_context()); }

ConnectFacts Hub::connect() const { return ConnectFacts::of_host(config.host_url, adapter_context().executable); }

boost::asio::awaitable<std::vector<std::string>> Hub::dismissed_off_the_log() {
  auto read = [data_dir = config.data_dir] { return core::Store::dismissed_suggestions_of(data_dir); };
  auto dismissed = co_await async::run_blocking(blocking, "the dismissed suggestions were not read", std::move(read));
  if (dismissed && *dismissed) co_return std::move(**dismissed);
  hub_log().warn("could not read the dismissed suggestions; greeting with none err={}",
                 dismissed ? dismissed->error().message() : dismissed.error().message);
  co_return std::vector<std::string>{};
}

namespace {

// Snapshot texts written ahead of a greeting, in bytes, past which the heap
// is trimmed after them.
constexpr std::size_t kTrimAfterWriting = 4 << 20;

// Runs `work(i)` for every `i` below `count`, side by side on up to one
// thread a core, this one among them, as the stores open.
template <class Work>
void side_by_side(std::size_t count, Work work) {
  std::atomic<std::size_t> next{0};
  const auto run = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < std::min(cores, count); ++t) helpers.emplace_back(run);
  run();
}

}  // namespace

boost::asio::awaitable<void> Hub::prepare_greeting(std::optional<std::int64_t> after,
                                                   std::optional<protocol::LogId> log) {
  struct Due {
    std::vector<core::Store::ReplayDue> replays;
    std::vector<host_core::Host::SnapshotDue> snapshots;
    std::map<std::filesystem::path, std::vector<ProjectId>> founders;
    std::optional<host_core::Host::DismissedDue> dismissed;
    bool empty() const { return replays.empty() && snapshots.empty() && founders.empty() && !dismissed; }
  };
  auto ask = [&](host_core::Host& host, host_core::Effects&) {
    return Due{host.replays_due(after, log), host.snapshots_due(after, log), host.founders_due(), host.dismissed_due()};
  };
  if ((co_await settled(ask)).empty()) co_return;
  // Asked again in turn: the greeting before this one may have done it.
  const async::Mutex::Guard turn = co_await preparing.lock();
  Due due_now = co_await settled(ask);

  using Replayed = std::vector<std::pair<core::Store::ReplayDue, core::ReplayedTouches>>;
  if (std::vector<core::Store::ReplayDue> due = std::move(due_now.replays); !due.empty()) {
    auto read = [due = std::move(due)] {
      std::vector<std::optional<Replayed::value_type>> replayed(due.size());
      side_by_side(due.size(), [&](std::size_t i) {
        auto touches = core::Store::replay_for(due[i]);
        if (!touches) {
          hub_log().warn("could not replay the log for a greeting; it replays under the lock err={} project={}",
                         touches.error().message(), due[i].source.project.text());
        } else if (*touches) {
          replayed[i].emplace(due[i], std::move(**touches));
        }
      });
      Replayed kept;
      for (auto& one : replayed) {
        if (one) kept.push_back(std::move(*one));
      }
      return kept;
    };
    auto replayed = co_await async::run_blocking(blocking, "the replay for a greeting did not finish", std::move(read));
    if (replayed && !replayed->empty()) {
      auto host = co_await lock_host();
      host->take_replays(std::move(*replayed));
    }
  }

  if (std::map<std::filesystem::path, std::vector<ProjectId>> due = std::move(due_now.founders); !due.empty()) {
    auto read = [due = std::move(due)] {
      std::vector<std::pair<ProjectId, protocol::Actor>> known;
      for (const auto& [db, projects] : due) {
        auto found = core::Store::founders_in(db, projects);
        if (!found) {
          hub_log().warn("could not read the projects' founders for a greeting; it reads them under the lock err={}",
                         found.error().message());
          continue;
        }
        for (std::size_t i = 0; i < projects.size(); ++i) {
          if ((*found)[i]) known.emplace_back(projects[i], std::move(*(*found)[i]));
        }
      }
      return known;
    };
    auto known = co_await async::run_blocking(blocking, "the founders for a greeting were not read", std::move(read));
    if (known && !known->empty()) {
      auto host = co_await lock_host();
      host->know_founders(std::move(*known));
    }
  }

  if (std::optional<host_core::Host::DismissedDue> due = std::move(due_now.dismissed)) {
    auto read = [due = *due] { return core::Store::dismissed_for(due.due); };
    auto repos = co_await async::run_blocking(blocking, "the dismissed suggestions were not read", std::move(read));
    if (repos && *repos) {
      auto host = co_await lock_host();
      host->keep_dismissed(*due, std::move(**repos));
    } else {
      hub_log().warn("could not read the dismissed suggestions for a greeting; it reads them under the lock err={}",
                     repos ? repos->error().message() : repos.error().message);
    }
  }

  if (std::vector<host_core::Host::SnapshotDue> due = std::move(due_now.snapshots); !due.empty()) {
    auto write = [due = std::move(due)]() mutable {
      std::vector<host_core::Host::SnapshotWritten> written(due.size());
      std::atomic<std::size_t> bytes{0};
      side_by_side(due.size(), [&](std::size_t i) {
        written[i] = {.project = due[i].project,
                      .version = due[i].due.version,
                      .text = json::Written::of(due[i].due.state.snapshot())};
        bytes += written[i].text.text->size();
      });
      // What the writing threads let go of stays with their heaps unless it
      // is given back: after many megabytes of texts (the first greeting
      // after a start), it is, once the copies of the states are gone too.
      due.clear();
      if (bytes >= kTrimAfterWriting) ::malloc_trim(0);
      return written;
    };
    auto written =
        co_await async::run_blocking(blocking, "the snapshots for a greeting were not written", std::move(write));
    if (written) {
      auto host = co_await lock_host();
      host->keep_snapshot_texts(std::move(*written));
    }
  }
}

}  // namespace corvane::host
