// Greeting a canvas client against the length of the log (1k, 10k, 100k
// events): with fresh snapshots, and with the changes it missed since a
// sequence number 10, 100 or 900 positions back. Each delta run prints,
// beside its own time, the time of a snapshot greeting of the same host
// measured in the same run (`snapshot_ms`), the ratio of the two
// (`delta_over_snapshot`: delta mode is the cheaper one below 1), and the
// size of each welcome as JSON text (`bytes`, `snapshot_bytes`).
//
// The first such catch-up after a store opened replays the log: the time
// the host lock is held for it (`held_ms`: asking for the replay, taking it
// and greeting; the replay itself, `replay_ms`, is read without the lock)
// beside a greeting that replays with the lock held (`held_before_ms`).
//
// Logs are grown by the store tests' generator, with checkpoints and
// keyframes written as the store writes them.
//
// Then a fresh client greeted by a host of 1,000 projects of 20 cards each:
// the greeting (the host core's greeting and its text in pieces, as the
// canvas session builds it, then those pieces written over a loopback
// connection until the far end has every byte) beside a bare send of the
// same bytes from one buffer over the same connection, in the same run
// (`greet_ms`, of which `build_ms` building; `send_ms`; `greet_over_send`,
// goal at most 1.5). Neither side frames WebSocket messages: the greeting
// end to end through the real host, from the hello to the welcome's last
// byte on a client beside a bare WebSocket server, is ws_fanout/fanout.mjs's.
// And the first greeting after the host opened: the host lock held for it
// (`first_held_ms`) while the snapshot texts, the founders and the dismissed
// suggestions it needs were readied ahead of it without the lock
// (`first_ahead_ms`), beside a twin host's first greeting, which does all of
// it with the lock held (`first_before_ms`).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvane/core/sqlite.hpp"
#include "corvane/core/store.hpp"
#include "corvane/host_core/host.hpp"
#include "scribe.hpp"

namespace {

using namespace corvane;
using namespace corvane::core;
using host_core::Host;
namespace fs = std::filesystem;

const protocol::ProjectId kProject("prj_bench");

class Here final : public host_core::Machine {
 public:
  std::string debug() const override { return "bench"; }
  protocol::MachineId id() const override { return protocol::host_machine(); }
  std::string name() const override { return "bench"; }
  bool lends_folder() const override { return true; }
  std::optional<std::string> workspace_dir() const override { return std::nullopt; }
  std::expected<protocol::DirectoryListing, protocol::ListError> list_directory(
      const std::optional<std::string>&) override {
    return std::unexpected(protocol::ListError{});
  }
  std::vector<std::string> find_files(const std::string&, const std::string&, std::size_t) override { return {}; }
  protocol::FileView view_at(const std::string&) override { return {}; }
  protocol::FileView view(const protocol::FileContent&) override { return {}; }
  std::optional<std::vector<protocol::FileView>> settled_views(const std::vector<protocol::FileContent>&) override {
    return std::nullopt;
  }
  std::optional<protocol::GitWord> git_word(const std::string&) override { return std::nullopt; }
  void watch_directories(std::set<std::string>) override {}
  std::vector<std::shared_ptr<protocol::Bridge>> bridges() const override { return {}; }
};

struct Cleanup {
  ~Cleanup() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ignored)) {
      if (entry.path().filename().string().starts_with("corvane-bench-welcome-")) fs::remove_all(entry.path(), ignored);
    }
  }
} cleanup;

// A host of one project whose log holds `events` generated events.
Host& host_of(std::size_t events) {
  static std::map<std::size_t, std::unique_ptr<Host>> made;
  auto& host = made[events];
  if (host) return *host;
  const fs::path dir =
      fs::temp_directory_path() / ("corvane-bench-welcome-" + std::to_string(events) + "-" + protocol::random_suffix());
  fs::create_directories(dir);
  { (void)Store::open(dir, kProject, std::nullopt); }
  {
    auto log = SqliteLog::open(dir / "workspace.db");
    scribe::Scribe scribe(*log, kProject, std::nullopt, 11);
    for (std::size_t done = 0; done < events; done += 10'000) {
      scribe.grow(std::min<std::size_t>(10'000, events - done));
      auto writer = Store::open(dir, kProject, std::nullopt);
      writer->folded_through(*log->last_seq());
    }
  }
  std::vector<Store> stores;
  stores.push_back(std::move(*Store::open(dir, kProject, std::nullopt)));
  host = std::make_unique<Host>(std::move(stores), host_core::SessionLedger{}, *Store::identity_of(dir),
                                std::make_shared<Here>());
  return *host;
}

protocol::KeptGreeting greeting_of(Host& host, std::optional<std::int64_t> after) {
  return protocol::KeptGreeting(host.greeting(after, after ? std::optional(host.log()) : std::nullopt,
                                              host_core::ShellFacts{}, [] { return std::vector<std::string>{}; }));
}

// The welcome's text in one string.
std::string greet(Host& host, std::optional<std::int64_t> after) { return json::to_text(greeting_of(host, after)); }

// The welcome's text as the canvas session writes and sends it: in pieces,
// sent as one message.
std::vector<json::Piece> greet_in_pieces(Host& host, std::optional<std::int64_t> after) {
  return json::to_pieces(greeting_of(host, after));
}

void BM_GreetWithSnapshots(benchmark::State& state) {
  Host& host = host_of(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string welcome = greet(host, std::nullopt);
    benchmark::DoNotOptimize(welcome);
    bytes = welcome.size();
  }
  state.counters["log_events"] = static_cast<double>(host_core::host::last_seq_of(host.stores()));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GreetWithSnapshots)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_GreetWithDeltas(benchmark::State& state) {
  Host& host = host_of(static_cast<std::size_t>(state.range(0)));
  const std::int64_t last = host_core::host::last_seq_of(host.stores());
  const std::int64_t after = last - state.range(1);

  // The peer: a snapshot greeting of the same host, in the same run.
  constexpr int kPeerRuns = 5;
  const auto start = std::chrono::steady_clock::now();
  std::size_t snapshot_bytes = 0;
  for (int i = 0; i < kPeerRuns; ++i) {
    const std::string welcome = greet(host, std::nullopt);
    benchmark::DoNotOptimize(welcome);
    if (i == 0) snapshot_bytes = welcome.size();
  }
  const double snapshot_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kPeerRuns;

  std::size_t bytes = 0;
  double greeting_ms = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    const std::string welcome = greet(host, after);
    greeting_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
    ++runs;
    if (welcome.find(R"("deltas":[])") != std::string::npos) {
      state.SkipWithError("greeted with snapshots");
      break;
    }
    benchmark::DoNotOptimize(welcome);
    bytes = welcome.size();
  }
  const double delta_ms = greeting_ms / static_cast<double>(std::max<std::int64_t>(runs, 1));
  state.counters["log_events"] = static_cast<double>(last);
  state.counters["behind"] = static_cast<double>(state.range(1));
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["snapshot_bytes"] = static_cast<double>(snapshot_bytes);
  state.counters["snapshot_ms"] = snapshot_ms;
  state.counters["delta_over_snapshot"] = snapshot_ms > 0 ? delta_ms / snapshot_ms : 0;
}
BENCHMARK(BM_GreetWithDeltas)
    ->ArgNames({"events", "behind"})
    ->ArgsProduct({{1'000, 10'000, 100'000}, {10, 100, 900}})
    ->Unit(benchmark::kMillisecond);

// The first catch-up after a restart: a client 10 events behind a store
// opened afresh, which has noted nothing older than its opening, so the log
// is replayed (from the start, as the checkpoint lies at the log's end). The
// host lock is held for the due replays' asking, their taking and the
// greeting; the replay itself, and the dismissed suggestions, are read on
// connections of their own without the lock, as the hub reads them. The peer: the same greeting on another store opened afresh, which
// replays with the lock held.
std::unique_ptr<Host> reopened(std::size_t events) {
  Host& kept = host_of(events);
  const fs::path dir = kept.stores().begin()->log().path().parent_path();
  std::vector<Store> stores;
  stores.push_back(std::move(*Store::open(dir, kProject, std::nullopt)));
  return std::make_unique<Host>(std::move(stores), host_core::SessionLedger{}, kept.log(), std::make_shared<Here>());
}

void BM_FirstCatchUpAfterOpening(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const auto events = static_cast<std::size_t>(state.range(0));
  double held = 0, replayed = 0, held_before = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Host> host = reopened(events);
    std::unique_ptr<Host> peer = reopened(events);
    const std::int64_t after = host_core::host::last_seq_of(host->stores()) - 10;
    state.ResumeTiming();

    const auto asked = Clock::now();
    std::vector<Store::ReplayDue> due = host->replays_due(after, host->log());
    const auto dismissed_due = host->dismissed_due();
    const auto read = Clock::now();
    std::vector<std::pair<Store::ReplayDue, ReplayedTouches>> taken;
    for (const Store::ReplayDue& one : due) {
      if (auto touches = Store::replay_for(one); touches && *touches) taken.emplace_back(one, std::move(**touches));
    }
    auto dismissed = dismissed_due ? Store::dismissed_for(dismissed_due->due) : std::vector<std::string>{};
    const auto back = Clock::now();
    host->take_replays(std::move(taken));
    if (dismissed_due && dismissed) host->keep_dismissed(*dismissed_due, std::move(*dismissed));
    const std::string welcome = greet(*host, after);
    const auto greeted = Clock::now();
    held += ms(read - asked) + ms(greeted - back);
    replayed += ms(back - read);
    ++runs;

    state.PauseTiming();
    const auto begun = Clock::now();
    const std::string before = greet(*peer, after);
    held_before += ms(Clock::now() - begun);
    if (due.size() != 1 || welcome.find(R"("deltas":[])") != std::string::npos || welcome != before) {
      state.SkipWithError("the catch-up was not replayed off the lock, or told otherwise");
    }
    host.reset();
    peer.reset();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(std::max<std::int64_t>(runs, 1));
  state.counters["held_ms"] = held / n;
  state.counters["replay_ms"] = replayed / n;
  state.counters["held_before_ms"] = held_before / n;
  state.counters["held_over_before"] = held_before > 0 ? held / held_before : 0;
}
BENCHMARK(BM_FirstCatchUpAfterOpening)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// ---- A host of many projects ----

// A host of `projects` projects, each a canvas with 20 code cards.
// `twin` 1 is a second such host, in a directory of its own.
Host& many_projects(std::size_t projects, int twin = 0) {
  static std::map<std::pair<std::size_t, int>, std::unique_ptr<Host>> made;
  auto& host = made[{projects, twin}];
  if (host) return *host;
  // Each project's store holds a connection to the file.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const fs::path dir = fs::temp_directory_path() /
                       ("corvane-bench-welcome-many-" + std::to_string(projects) + "-" + protocol::random_suffix());
  std::vector<Store> stores;
  for (std::size_t p = 0; p < projects; ++p) {
    auto store = Store::open(dir, protocol::ProjectId("prj_many" + std::to_string(p)), std::nullopt);
    std::vector<protocol::WorkspaceOp> ops{protocol::WorkspaceOp::CreateObject{
        .id = protocol::ObjectId("obj_canvas"), .label = "Board", .content = protocol::CanvasContent{},
        .placement = protocol::PlacementRequest{.id = protocol::PlacementId("plc_canvas")}}};
    for (int c = 0; c < 20; ++c) {
      const std::string n = std::to_string(c);
      ops.push_back(protocol::WorkspaceOp::CreateObject{
          .id = protocol::ObjectId("obj_card" + n), .label = "card " + n,
          .content = protocol::CodeContent{"print(" + n + ")", "python"},
          .placement = protocol::PlacementRequest{
              .id = protocol::PlacementId("plc_card" + n), .container = protocol::ObjectId("obj_canvas"),
              .geometry = protocol::Geometry{.x = 10.0 * c, .y = 0, .width = 100, .height = 50}}});
    }
    (void)store->apply_ops(protocol::Actor::human("web"), ops);
    stores.push_back(std::move(*store));
  }
  host = std::make_unique<Host>(std::move(stores), host_core::SessionLedger{}, *Store::identity_of(dir),
                                std::make_shared<Here>());
  return *host;
}

// A loopback connection whose far end reads everything it is sent on a
// thread of its own: `send` answers once the far end has every byte.
class Loopback {
 public:
  Loopback() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    out_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(out_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int on = 1;
    ::setsockopt(out_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    in_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    reader_ = std::thread([this] {
      std::string buffer(1 << 20, '\0');
      for (;;) {
        const ssize_t n = ::read(in_, buffer.data(), buffer.size());
        if (n <= 0) return;
        received_.fetch_add(static_cast<std::size_t>(n), std::memory_order_release);
      }
    });
  }
  ~Loopback() {
    ::shutdown(out_, SHUT_RDWR);
    ::close(out_);
    reader_.join();
    ::close(in_);
  }

  // Writes the bytes and waits until the reader has them all.
  void send(std::string_view bytes) {
    const std::size_t goal = received_.load(std::memory_order_acquire) + bytes.size();
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::write(out_, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    while (received_.load(std::memory_order_acquire) < goal) std::this_thread::yield();
  }

  // Writes the pieces in order, as many at a time as one writev takes, and
  // waits until the reader has them all. A packed text is inflated first, as
  // the canvas session inflates it to send it.
  void send(const std::vector<json::Piece>& pieces) {
    std::vector<iovec> left;
    std::size_t total = 0;
    left.reserve(pieces.size());
    std::size_t packed = 0;
    for (const json::Piece& piece : pieces) packed += piece.packed() != nullptr ? piece.size() : 0;
    // Room for them all, kept from greeting to greeting: it never grows
    // while the pieces point into it.
    inflated_.clear();
    inflated_.reserve(packed);
    for (const json::Piece& piece : pieces) {
      std::string_view bytes = piece.view();
      if (piece.packed() != nullptr) {
        const std::size_t at = inflated_.size();
        piece.append_to(inflated_);
        bytes = std::string_view(inflated_).substr(at);
      }
      if (bytes.empty()) continue;
      left.push_back(iovec{const_cast<char*>(bytes.data()), bytes.size()});
      total += bytes.size();
    }
    const std::size_t goal = received_.load(std::memory_order_acquire) + total;
    constexpr std::size_t kMostPieces = 1024;  // IOV_MAX on Linux
    for (std::size_t at = 0; at < left.size();) {
      const ssize_t n = ::writev(out_, left.data() + at, static_cast<int>(std::min(kMostPieces, left.size() - at)));
      if (n <= 0) return;
      // Steps over the pieces written whole and into the one written in part.
      for (auto written = static_cast<std::size_t>(n); written > 0;) {
        iovec& piece = left[at];
        const std::size_t taken = std::min(written, piece.iov_len);
        piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
        piece.iov_len -= taken;
        written -= taken;
        if (piece.iov_len == 0) ++at;
      }
    }
    while (received_.load(std::memory_order_acquire) < goal) std::this_thread::yield();
  }

 private:
  int out_ = -1;
  int in_ = -1;
  std::string inflated_;  // the packed texts of the last greeting sent, inflated
  std::atomic<std::size_t> received_{0};
  std::thread reader_;
};

void BM_GreetManyProjects(benchmark::State& state) {
  Host& host = many_projects(static_cast<std::size_t>(state.range(0)));
  const auto ms_since = [](std::chrono::steady_clock::time_point begun) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
  };
  // The first greeting after a host opened. Here what it would do with the
  // host lock held is done ahead of it without the lock, as the hub does it:
  // every snapshot text written side by side from copies of the states, the
  // founders and the dismissed suggestions read on connections of their own;
  // the lock is held to ask for them, to hand them back and to greet. Beside
  // it, the first greeting of a twin host greeted without that, which does
  // it all with the lock held.
  struct First {
    double held_ms = 0, ahead_ms = 0, before_ms = 0;
  };
  static const First first = [&] {
    First timed;
    auto begun = std::chrono::steady_clock::now();
    std::vector<Host::SnapshotDue> due = host.snapshots_due(std::nullopt, std::nullopt);
    const auto founders_due = host.founders_due();
    const auto dismissed_due = host.dismissed_due();
    timed.held_ms = ms_since(begun);
    begun = std::chrono::steady_clock::now();
    std::vector<Host::SnapshotWritten> written(due.size());
    {
      std::atomic<std::size_t> next{0};
      const auto work = [&] {
        for (std::size_t i = next++; i < due.size(); i = next++) {
          written[i] = {.project = due[i].project,
                        .version = due[i].due.version,
                        .text = json::Packed::write(due[i].due.state.snapshot())};
        }
      };
      std::vector<std::jthread> helpers;
      for (unsigned t = 1; t < std::max(1u, std::thread::hardware_concurrency()); ++t) helpers.emplace_back(work);
      work();
    }
    std::vector<std::pair<protocol::ProjectId, protocol::Actor>> founders;
    for (const auto& [db, projects] : founders_due) {
      const auto read = Store::founders_in(db, projects);
      for (std::size_t i = 0; read && i < projects.size(); ++i) {
        if ((*read)[i]) founders.emplace_back(projects[i], *(*read)[i]);
      }
    }
    auto dismissed = dismissed_due ? Store::dismissed_for(dismissed_due->due) : std::vector<std::string>{};
    timed.ahead_ms = ms_since(begun);
    begun = std::chrono::steady_clock::now();
    host.keep_snapshot_texts(std::move(written));
    host.know_founders(std::move(founders));
    if (dismissed_due && dismissed) host.keep_dismissed(*dismissed_due, std::move(*dismissed));
    benchmark::DoNotOptimize(greet_in_pieces(host, std::nullopt));
    timed.held_ms += ms_since(begun);

    Host& twin = many_projects(static_cast<std::size_t>(state.range(0)), 1);
    begun = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(greet_in_pieces(twin, std::nullopt));
    timed.before_ms = ms_since(begun);
    return timed;
  }();
  Loopback loopback;
  double greet_ms = 0;
  double build_ms = 0;
  double send_ms = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The greeting and the bare send take turns, so a busy spell of the
    // machine falls on both alike.
    auto begun = std::chrono::steady_clock::now();
    const std::vector<json::Piece> welcome = greet_in_pieces(host, std::nullopt);
    build_ms += ms_since(begun);
    loopback.send(welcome);
    greet_ms += ms_since(begun);
    // The peer sends the same bytes from one buffer, made untimed.
    std::string whole;
    for (const json::Piece& piece : welcome) piece.append_to(whole);
    begun = std::chrono::steady_clock::now();
    loopback.send(whole);
    send_ms += ms_since(begun);
    bytes = whole.size();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["first_held_ms"] = first.held_ms;
  state.counters["first_ahead_ms"] = first.ahead_ms;
  state.counters["first_before_ms"] = first.before_ms;
  state.counters["greet_ms"] = greet_ms / runs;
  state.counters["build_ms"] = build_ms / runs;
  state.counters["send_ms"] = send_ms / runs;
  state.counters["greet_over_send"] = greet_ms / send_ms;  // goal at most 1.5
}
BENCHMARK(BM_GreetManyProjects)->Arg(1'000)->Iterations(30)->Unit(benchmark::kMillisecond);

// A client 10 events behind the same host of 1,000 projects (the events of
// the last project's batch): its greeting tells each project's changes
// since, all built with the host lock held (`behind_ms`), beside a fresh
// client's greeting of kept snapshot texts (`fresh_ms`).
void BM_GreetManyProjectsBehind(benchmark::State& state) {
  Host& host = many_projects(static_cast<std::size_t>(state.range(0)));
  const std::int64_t after = host_core::host::last_seq_of(host.stores()) - 10;
  (void)greet_in_pieces(host, std::nullopt);
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  double behind = 0, fresh = 0;
  for (auto _ : state) {
    auto begun = Clock::now();
    benchmark::DoNotOptimize(greet_in_pieces(host, after));
    behind += ms(Clock::now() - begun);
    begun = Clock::now();
    benchmark::DoNotOptimize(greet_in_pieces(host, std::nullopt));
    fresh += ms(Clock::now() - begun);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["behind_ms"] = behind / runs;
  state.counters["fresh_ms"] = fresh / runs;
}
BENCHMARK(BM_GreetManyProjectsBehind)->Arg(1'000)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
