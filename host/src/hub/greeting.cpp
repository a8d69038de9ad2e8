// The greeting of a canvas client: what the host core's welcome would do with
// the host lock held, done ahead of it on the blocking pool without the lock
// (log replays, founders, dismissals and snapshot texts, side by side on a
// thread a core), this computer's facts, and the welcome itself.
#include "corvane/host/hub/greeting.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "corvane/host/hub.hpp"
#include "corvane/host/hub/bridges.hpp"
#include "corvane/host/hub/live_mode.hpp"
#include "corvane/host/hub/starts.hpp"
#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"
#include "hub_log.hpp"

namespace corvane::host {

boost::asio::awaitable<Greeting::Greeted> Greeting::welcome(std::optional<std::int64_t> after,
                                                            std::optional<protocol::LogId> log,
                                                            std::function<void(std::uint64_t)> read_told) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [facts, greeted] = co_await (look_around() && read(after, log, std::move(read_told)));
  tell(greeted, std::move(facts));
  co_return std::move(greeted);
}

boost::asio::awaitable<host_core::ShellFacts> Greeting::look_around() {
  // This computer's bridges are looked at on the blocking pool, in one job,
  // and the spawn ledger read beside it, both outside the host lock.
  using namespace boost::asio::experimental::awaitable_operators;
  auto [looked, spawn_runtimes] = co_await (hub_.bridges().look() && hub_.starts().spawn_runtimes());
  host_core::ShellFacts facts;
  facts.spawn_available = !looked.bridges.empty() && looked.bridges.front().available;
  if (!hub_.bridges().own().empty()) facts.bridge = std::string(hub_.bridges().own().front()->name());
  facts.bridges = std::move(looked.bridges);
  // Asked again in the look: an agent may have been installed since the last one.
  facts.runtimes = std::move(looked.runtimes);
  facts.spawn_runtimes = std::move(spawn_runtimes);
  facts.signed_in = hub_.config.cloud_token.has_value();
  co_return facts;
}

void Greeting::tell(Greeted& greeted, host_core::ShellFacts facts) {
  // Live mode was read with the welcome, under the lock.
  facts.live_mode = greeted.welcome.live_mode;
  host_core::tell(greeted.welcome, std::move(facts));
}

boost::asio::awaitable<Greeting::Greeted> Greeting::read(std::optional<std::int64_t> after,
                                                         std::optional<protocol::LogId> log,
                                                         std::function<void(std::uint64_t)> read_told) {
  // What the greeting would replay or write under the lock is done first, off it.
  co_await prepare(after, log);
  // Of this computer's facts, live mode alone is read with the welcome.
  host_core::ShellFacts facts;
  // Read in the lock's line as work: a lagging connection greeted again never
  // holds the lock while its own thread wakes up, so the writers queued
  // behind it run on. Every change is published under the lock, so the
  // broadcast's count read here numbers the first change the welcome does
  // not hold.
  auto read = [&](host_core::Host& host, host_core::Effects&) -> std::optional<Greeted> {
    // A host without projects keeps its dismissals in the data directory's
    // log alone, which is read below.
    if (host.stores().empty()) return std::nullopt;
    // Live mode is stored and told apart from the host lock: read with the
    // count in one step, so a change is in the welcome and told before the
    // count, or neither.
    const auto [told, live_mode] = hub_.live_mode().told_with_flag();
    facts.live_mode = live_mode;
    if (read_told) read_told(told);
    return Greeted{host.greeting(after, log, std::move(facts), [] { return std::vector<std::string>{}; }), told};
  };
  if (auto greeted = co_await hub_.settled(std::move(read))) co_return std::move(*greeted);
  // That log is read on the blocking pool with the host lock held: a
  // dismissal is written to it and told under the lock too, so one told
  // before the welcome's count is in the welcome, and one told after follows it.
  auto host = co_await hub_.lock_host();
  std::vector<std::string> dismissed;
  if (host->stores().empty()) dismissed = co_await dismissed_off_the_log();
  const auto [told, live_mode] = hub_.live_mode().told_with_flag();
  facts.live_mode = live_mode;
  if (read_told) read_told(told);
  co_return Greeted{host->greeting(after, log, std::move(facts), [&dismissed] { return std::move(dismissed); }), told};
}

boost::asio::awaitable<std::vector<std::string>> Greeting::dismissed_off_the_log() {
  auto read = [data_dir = hub_.config.data_dir] { return core::Store::dismissed_suggestions_of(data_dir); };
  auto dismissed =
      co_await async::run_blocking(hub_.blocking, "the dismissed suggestions were not read", std::move(read));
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
  helpers.reserve(std::min(cores, count));
  // Where the system starts fewer threads, fewer share the work.
  try {
    for (std::size_t t = 1; t < std::min(cores, count); ++t) helpers.emplace_back(run);
  } catch (const std::system_error&) {
  }
  run();
}

}  // namespace

boost::asio::awaitable<void> Greeting::prepare(std::optional<std::int64_t> after, std::optional<protocol::LogId> log) {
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
  if ((co_await hub_.settled(ask)).empty()) co_return;
  // Asked again in turn: the greeting before this one may have done it.
  const async::Mutex::Guard turn = co_await preparing_.lock();
  Due due_now = co_await hub_.settled(ask);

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
    auto replayed =
        co_await async::run_blocking(hub_.blocking, "the replay for a greeting did not finish", std::move(read));
    if (replayed && !replayed->empty()) {
      auto host = co_await hub_.lock_host();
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
    auto known =
        co_await async::run_blocking(hub_.blocking, "the founders for a greeting were not read", std::move(read));
    if (known && !known->empty()) {
      auto host = co_await hub_.lock_host();
      host->know_founders(std::move(*known));
    }
  }

  if (std::optional<host_core::Host::DismissedDue> due = std::move(due_now.dismissed)) {
    auto read = [due = *due] { return core::Store::dismissed_for(due.due); };
    auto repos =
        co_await async::run_blocking(hub_.blocking, "the dismissed suggestions were not read", std::move(read));
    if (repos && *repos) {
      auto host = co_await hub_.lock_host();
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
                      .text = json::Packed::write(due[i].due.state.snapshot())};
        bytes += written[i].text.size();
      });
      // What the writing threads let go of stays with their heaps unless it
      // is given back: after many megabytes of texts (the first greeting
      // after a start), it is, once the copies of the states are gone too.
      due.clear();
      if (bytes >= kTrimAfterWriting) ::malloc_trim(0);
      return written;
    };
    auto written =
        co_await async::run_blocking(hub_.blocking, "the snapshots for a greeting were not written", std::move(write));
    if (written) {
      auto host = co_await hub_.lock_host();
      host->keep_snapshot_texts(std::move(*written));
    }
  }
}

}  // namespace corvane::host
