// The event store's opening and memory, each figure beside its peer in the
// same run:
// - opening a project against the length of the log after its checkpoint
//   (0, 5k, 10k events) and against the size of the checkpoint;
// - replay in events per second beside only reading and decoding the same
//   rows (goal: replay at least half that rate);
// - the memory of recorded batches at its full 100,000 ids;
// - paging through a project's batches beside one read of its whole log,
//   and what the host lock is held for per page beside before;
// - one-row transactions of the store's log beside raw SQLite's;
// - a checkpoint falling due on a store that defers it, as the host's do:
//   what the batch that makes it due holds the host lock for, beside an
//   ordinary batch, the checkpoint's write (now off the lock) and the same
//   batch on a store that writes it in line (what the lock held before).
// Logs are grown by the tests' generator in a scratch directory.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvane/core/batch_memory.hpp"
#include "corvane/core/sqlite.hpp"
#include "corvane/core/store.hpp"
#include "scribe.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

namespace {

using namespace corvane;
using namespace corvane::core;
namespace fs = std::filesystem;

const protocol::ProjectId kProject("prj_bench");

// This run's own folder for every data directory it makes, so that its
// clean-up removes nothing of another run going on beside it.
const fs::path& bench_root() {
  static const fs::path root = [] {
    fs::path dir = fs::temp_directory_path() / ("corvane-bench-core-" + protocol::random_suffix());
    fs::create_directories(dir);
    return dir;
  }();
  return root;
}

// A data directory whose log holds `before` events, a checkpoint after
// them, and `after` more events; made once per shape.
const fs::path& data_dir(std::size_t before, std::size_t after) {
  static std::map<std::pair<std::size_t, std::size_t>, fs::path> made;
  auto& dir = made[{before, after}];
  if (!dir.empty()) return dir;
  dir = bench_root() /
        ("log-" + std::to_string(before) + "-" + std::to_string(after) + "-" + protocol::random_suffix());
  fs::create_directories(dir);
  { (void)Store::open(dir, kProject, std::nullopt); }
  auto log = SqliteLog::open(dir / "workspace.db");
  scribe::Scribe scribe(*log, kProject, std::nullopt, 5);
  scribe.grow(before);
  if (before > 0) {
    auto store = Store::open(dir, kProject, std::nullopt);
    // More than 10,000 positions must lie behind the checkpoint: pad with
    // another project's events when the project itself has fewer.
    const std::int64_t last = *log->last_seq();
    if (last <= Store::kCheckpointEvery) {
      std::vector<NewEvent> pad(static_cast<std::size_t>(Store::kCheckpointEvery - last + 1),
                                NewEvent{protocol::ProjectId("prj_pad"), protocol::Timestamp(), protocol::Actor::system(),
                                         protocol::EventPayload::TranscriptLinked{}});
      (void)log->append_batch(pad);
    }
    store->folded_through(*log->last_seq());
  }
  scribe.grow(after);
  return dir;
}

struct Cleanup {
  // Made here first, so that the folder's name outlives this clean-up.
  Cleanup() { (void)bench_root(); }
  ~Cleanup() {
    std::error_code ignored;
    fs::remove_all(bench_root(), ignored);
  }
} cleanup;

// Opening with a checkpoint of about 20k events and a tail of 0, 5k or 10k.
void BM_OpenAgainstTail(benchmark::State& state) {
  const fs::path& dir = data_dir(20'000, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto store = Store::open(dir, kProject, std::nullopt);
    if (!store || store->checkpointed() == 0) state.SkipWithError("the checkpoint did not seed the store");
    benchmark::DoNotOptimize(store);
  }
  state.counters["tail_events"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_OpenAgainstTail)->Arg(0)->Arg(5'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Opening from a checkpoint alone, for checkpoints of growing size.
void BM_OpenAgainstCheckpointSize(benchmark::State& state) {
  const fs::path& dir = data_dir(static_cast<std::size_t>(state.range(0)), 0);
  std::size_t bytes = 0;
  {
    auto log = SqliteLog::open(dir / "workspace.db");
    bytes = (*log->read_checkpoint(kProject))->payload.size();
  }
  for (auto _ : state) {
    auto store = Store::open(dir, kProject, std::nullopt);
    if (!store || store->checkpointed() == 0) state.SkipWithError("the checkpoint did not seed the store");
    benchmark::DoNotOptimize(store);
  }
  state.counters["checkpoint_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OpenAgainstCheckpointSize)->Arg(5'000)->Arg(20'000)->Arg(80'000)->Unit(benchmark::kMillisecond);

// Replay from the start: reading, decoding and applying 1k, 10k and 100k
// events, whose cost per event should not grow with the log. Each round
// also reads and decodes the same rows as `BM_ReadAndDecode` does, untimed,
// so that the peer is measured in the same run and under the same load:
// `of_read_and_decode` is the replay's rate over the peer's (goal: at least
// 0.5), `us_per_event` the replay's CPU per event, both by the thread's CPU
// clock. The replay is the store's opening; the peer's time ends before its
// events are freed, and the replay's before the store is closed and its
// state freed, which `close_us_per_event` gives beside it. With a second
// argument of 1 another connection holds the file open throughout, as the
// host's other stores do when a project opens: only the first connection to
// a file sets up its write-ahead index, and the file alone (0) pays that
// setting-up at every opening. Each shape replays for at least 3 s, so that
// even the 100k log is replayed and read a few times over and one slow
// round on either side does not make the ratio.
double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_Replay(benchmark::State& state) {
  const fs::path& dir = data_dir(0, static_cast<std::size_t>(state.range(0)));
  std::optional<LogResult<SqliteLog>> beside;
  if (state.range(1) != 0) beside.emplace(SqliteLog::open(dir / "workspace.db"));
  std::int64_t events = 0;
  double replaying = 0;
  double reading = 0;
  double closing = 0;
  for (auto _ : state) {
    // The store opens on a connection of its own, as every project does.
    const double started = thread_cpu_seconds();
    double replayed = 0;
    {
      auto store = Store::open(dir, kProject, std::nullopt);
      benchmark::DoNotOptimize(store);
      replayed = thread_cpu_seconds();
    }
    closing += thread_cpu_seconds() - replayed;
    state.PauseTiming();
    {
      // Read once first, as `BM_ReadAndDecode` reads on a connection that
      // already holds the file's pages.
      auto log = SqliteLog::open(dir / "workspace.db");
      benchmark::DoNotOptimize(log->read_visible_after(kProject, 0, UINT64_MAX));
      const double before = thread_cpu_seconds();
      auto read = log->read_visible_after(kProject, 0, UINT64_MAX);
      reading += thread_cpu_seconds() - before;
      events = static_cast<std::int64_t>(read->size());
    }
    replaying += replayed - started;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * events);
  state.counters["of_read_and_decode"] = replaying > 0 ? reading / replaying : 0;
  const auto per_event = [&](double seconds) {
    return 1e6 * seconds / static_cast<double>(std::max<std::int64_t>(1, state.iterations() * events));
  };
  state.counters["us_per_event"] = per_event(replaying);
  state.counters["close_us_per_event"] = per_event(closing);
}
BENCHMARK(BM_Replay)
    ->ArgNames({"events", "held"})
    ->ArgsProduct({{1'000, 10'000, 100'000}, {1, 0}})
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

// The peer of the replay: only reading and decoding the same rows.
void BM_ReadAndDecode(benchmark::State& state) {
  const fs::path& dir = data_dir(0, static_cast<std::size_t>(state.range(0)));
  auto log = SqliteLog::open(dir / "workspace.db");
  std::int64_t events = 0;
  for (auto _ : state) {
    auto read = log->read_visible_after(kProject, 0, UINT64_MAX);
    events = static_cast<std::int64_t>(read->size());
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_ReadAndDecode)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Only reading the rows, without decoding them.
void BM_ReadRows(benchmark::State& state) {
  const fs::path& dir = data_dir(0, static_cast<std::size_t>(state.range(0)));
  auto log = SqliteLog::open(dir / "workspace.db");
  std::int64_t events = 0;
  for (auto _ : state) {
    auto rows = log->read_visible_rows_after(kProject, 0);
    events = static_cast<std::int64_t>(rows->size());
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_ReadRows)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

std::vector<protocol::BatchId> batch_ids(std::size_t n) {
  std::vector<protocol::BatchId> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) ids.push_back(protocol::BatchId::mint());
  return ids;
}

// Filling the memory to 100,000 ids, and restoring it from a checkpoint's list.
void BM_BatchMemoryFill(benchmark::State& state) {
  const std::vector<protocol::BatchId> ids = batch_ids(BatchMemory::kCapacity);
  for (auto _ : state) {
    BatchMemory memory;
    for (const protocol::BatchId& id : ids) memory.accept(id);
    benchmark::DoNotOptimize(memory);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ids.size()));
}
BENCHMARK(BM_BatchMemoryFill)->Unit(benchmark::kMillisecond);

void BM_BatchMemoryFromCheckpoint(benchmark::State& state) {
  const std::vector<protocol::BatchId> ids = batch_ids(BatchMemory::kCapacity);
  for (auto _ : state) benchmark::DoNotOptimize(BatchMemory::from_checkpoint(ids));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ids.size()));
}
BENCHMARK(BM_BatchMemoryFromCheckpoint)->Unit(benchmark::kMillisecond);

// At capacity: a lookup, and an accept that evicts the oldest id.
void BM_BatchMemoryAtCapacity(benchmark::State& state) {
  const std::vector<protocol::BatchId> ids = batch_ids(BatchMemory::kCapacity);
  BatchMemory memory = BatchMemory::from_checkpoint(ids);
  const std::vector<protocol::BatchId> fresh = batch_ids(1 << 16);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(memory.contains(ids[i % ids.size()]));
    memory.accept(fresh[i % fresh.size()]);
    ++i;
  }
  state.counters["ids"] = static_cast<double>(memory.size());
}
BENCHMARK(BM_BatchMemoryAtCapacity);

// ---- Writing ----

fs::path fresh_dir(const char* name) {
  const fs::path dir = bench_root() / (std::string(name) + "-" + protocol::random_suffix());
  fs::create_directories(dir);
  return dir;
}

protocol::Geometry spot(std::int64_t n) {
  return protocol::Geometry{.x = static_cast<double>(n % 1000), .y = static_cast<double>(n / 1000), .width = 10,
                            .height = 10};
}

// One-operation batches appended through the store.
void BM_ApplyOneOperationBatch(benchmark::State& state) {
  const fs::path dir = fresh_dir("apply");
  auto store = Store::open(dir, kProject, std::nullopt);
  using Op = protocol::WorkspaceOp;
  (void)store->apply_batch(
      protocol::Actor::human("web"),
      {Op::CreateObject{.id = protocol::ObjectId("obj_c"), .label = "C", .content = protocol::CanvasContent{},
                        .placement = protocol::PlacementRequest{.id = protocol::PlacementId("plc_c")}},
       Op::CreateObject{.id = protocol::ObjectId("obj_a"), .label = "a", .content = protocol::TextContent{.text = "a"},
                        .placement = protocol::PlacementRequest{.id = protocol::PlacementId("plc_a"),
                                                                .container = protocol::ObjectId("obj_c"),
                                                                .geometry = spot(0)}}},
      std::nullopt, std::nullopt);
  std::int64_t n = 1;
  for (auto _ : state) {
    auto applied = store->apply_batch(protocol::Actor::human("web"),
                                      {Op::MovePlacement{.id = protocol::PlacementId("plc_a"), .geometry = spot(n++)}},
                                      std::nullopt, std::nullopt);
    if (!applied) state.SkipWithError(applied.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyOneOperationBatch)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A checkpoint falling due. Each round copies a log of `events` generated
// events whose checkpoint lies 9,990 events before its end, and opens it
// twice. On the store that defers its checkpoints (as the host's stores do)
// one-card batches are applied until one makes a checkpoint due: that batch
// is timed (the iteration's time: the batch and the snapshot taken after it,
// all the host lock holds) beside the batches before it (`ordinary_us`, the
// median, leaving out the first after opening), then the checkpoint's write
// from the snapshot (`write_ms`, on the host's blocking pool). On the store
// that writes in line the same batches are applied until one writes it
// (`inline_ms`, what the lock held before). Goal: the batch that makes a
// checkpoint due within 1.5 times an ordinary batch (`due_over_ordinary`),
// so that no batch waits behind the checkpoint.
void BM_CheckpointDueOffTheLock(benchmark::State& state) {
  using Op = protocol::WorkspaceOp;
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kTail = 9'990;
  constexpr int kMostBatches = 64;
  const auto events = static_cast<std::size_t>(state.range(0));
  const fs::path& pristine = data_dir(events - kTail, kTail);
  const auto card = [](std::string id) {
    return std::vector<Op>{Op::CreateObject{.id = protocol::ObjectId(std::move(id)), .label = "due",
                                            .content = protocol::TextContent{.text = "a card"}}};
  };
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  // Applies one-card batches until `fell_due` says the last one made the
  // checkpoint due; the times of all of them, the last one's last.
  const auto until_due = [&](Store& store, const std::string& tag, const auto& fell_due) {
    std::vector<double> times;
    for (int i = 0; i < kMostBatches; ++i) {
      const auto began = Clock::now();
      auto applied = store.apply_batch(protocol::Actor::human("web"), card("obj_" + tag + "_" + std::to_string(i)),
                                       std::nullopt, std::nullopt);
      const bool due = applied && fell_due();
      times.push_back(ms(Clock::now() - began));
      if (!applied) {
        state.SkipWithError(applied.error().message().c_str());
        return std::vector<double>{};
      }
      if (due) return times;
    }
    state.SkipWithError("no checkpoint fell due");
    return std::vector<double>{};
  };
  std::vector<double> ordinary, writes, inlines, dues;
  int round = 0;
  for (auto _ : state) {
    const std::string tag = std::to_string(round++);
    const fs::path deferring = fresh_dir("due-deferred");
    const fs::path writing = fresh_dir("due-inline");
    fs::copy(pristine, deferring, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::copy(pristine, writing, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    {
      auto store = Store::open(deferring, kProject, std::nullopt);
      if (!store) {
        state.SkipWithError(store.error().message().c_str());
        break;
      }
      store->defer_checkpoints();
      std::optional<CheckpointDue> due;
      auto times = until_due(*store, "d" + tag, [&] { return (due = store->take_checkpoint()).has_value(); });
      if (times.size() < 3) {
        if (!times.empty()) state.SkipWithError("the checkpoint fell due too soon after opening");
        break;
      }
      dues.push_back(times.back());
      state.SetIterationTime(times.back() / 1000);
      ordinary.push_back(median(std::vector<double>(times.begin() + 1, times.end() - 1)));
      const auto write_began = Clock::now();
      if (!write_checkpoint(*due)) {
        state.SkipWithError("the checkpoint did not write");
        break;
      }
      writes.push_back(ms(Clock::now() - write_began));
    }
    {
      auto store = Store::open(writing, kProject, std::nullopt);
      if (!store) {
        state.SkipWithError(store.error().message().c_str());
        break;
      }
      const std::int64_t before = store->checkpointed();
      auto times = until_due(*store, "i" + tag, [&] { return store->checkpointed() != before; });
      if (times.empty()) break;
      inlines.push_back(times.back());
    }
    std::error_code ignored;
    fs::remove_all(deferring, ignored);
    fs::remove_all(writing, ignored);
  }
  if (dues.empty() || inlines.empty()) return;
  state.counters["due_ms"] = median(dues);
  state.counters["ordinary_us"] = median(ordinary) * 1000;
  state.counters["write_ms"] = median(writes);
  state.counters["inline_ms"] = median(inlines);
  state.counters["due_over_ordinary"] = median(dues) / median(ordinary);  // goal at most 1.5
  state.counters["due_over_inline"] = median(dues) / median(inlines);
}
BENCHMARK(BM_CheckpointDueOffTheLock)
    ->Arg(20'000)
    ->Arg(100'000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The ceiling: raw SQLite, one row per transaction, under the same pragmas.
void BM_RawInsertOneRowPerTransaction(benchmark::State& state) {
  const fs::path dir = fresh_dir("raw");
  SQLite::Database db(dir / "raw.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, 5000);
  db.exec("PRAGMA journal_mode = WAL");
  db.exec("PRAGMA synchronous = NORMAL");
  db.exec("PRAGMA foreign_keys = ON");
  db.exec("CREATE TABLE events (seq INTEGER PRIMARY KEY AUTOINCREMENT, project TEXT NOT NULL, at TEXT NOT NULL, "
          "actor TEXT NOT NULL, payload TEXT NOT NULL)");
  const std::string payload =
      R"({"kind":"op","op":{"op":"move_placement","id":"plc_a","geometry":{"x":1.0,"y":0.0,"width":10.0,"height":10.0}},"batch":"bch_abcdefgh"})";
  for (auto _ : state) {
    db.exec("BEGIN DEFERRED");
    SQLite::Statement insert(db, "INSERT INTO events (project, at, actor, payload) VALUES (?1, ?2, ?3, ?4)");
    insert.bind(1, "prj_bench");
    insert.bind(2, "2026-01-01T00:00:00.000Z");
    insert.bind(3, R"({"actor":"human","client":"web"})");
    insert.bind(4, payload);
    insert.exec();
    db.exec("COMMIT");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawInsertOneRowPerTransaction)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same one-row transactions appended through the store's log: its
// connection and its kept statements, beside the ceiling.
void BM_LogAppendOneRowPerTransaction(benchmark::State& state) {
  const fs::path dir = fresh_dir("append");
  auto log = SqliteLog::open(dir / "workspace.db");
  const NewEvent event{kProject, protocol::Timestamp("2026-01-01T00:00:00.000Z"), protocol::Actor::human("web"),
                       protocol::EventPayload::Op{.op = protocol::WorkspaceOp::MovePlacement{
                                                      .id = protocol::PlacementId("plc_a"), .geometry = spot(1)},
                                                  .batch = protocol::BatchId("bch_abcdefgh")}};
  for (auto _ : state) {
    auto appended = log->append(event);
    if (!appended) state.SkipWithError(appended.error().message().c_str());
    if (log->take_wal_checkpoint()) checkpoint_wal(dir / "workspace.db");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogAppendOneRowPerTransaction)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A store whose project holds `objects` cards on canvases of 1000 each,
// made once per size.
Store& store_of(std::size_t objects) {
  static std::map<std::size_t, std::unique_ptr<Store>> made;
  auto& store = made[objects];
  if (store) return *store;
  using Op = protocol::WorkspaceOp;
  auto opened = Store::open(fresh_dir("delete"), kProject, std::nullopt);
  store = std::make_unique<Store>(std::move(*opened));
  for (std::size_t c = 0; c * 1000 < objects; ++c) {
    const protocol::ObjectId canvas("obj_canvas" + std::to_string(c));
    std::vector<Op> ops{Op::CreateObject{.id = canvas, .label = "C", .content = protocol::CanvasContent{},
                                         .placement = protocol::PlacementRequest{
                                             .id = protocol::PlacementId("plc_canvas" + std::to_string(c))}}};
    for (std::size_t i = c * 1000; i < std::min(objects, (c + 1) * 1000); ++i) {
      ops.push_back(Op::CreateObject{
          .id = protocol::ObjectId("obj_card" + std::to_string(i)), .label = "card",
          .content = protocol::TextContent{.text = "card"},
          .placement = protocol::PlacementRequest{.id = protocol::PlacementId("plc_card" + std::to_string(i)),
                                                  .container = canvas, .geometry = spot(std::int64_t(i))}});
    }
    (void)store->apply_batch(protocol::Actor::system(), ops, std::nullopt, std::nullopt);
  }
  return *store;
}

// A batch deleting one card, through the store (a sound state: checked near
// what the batch reached).
void BM_DeletingBatch(benchmark::State& state) {
  const auto objects = static_cast<std::size_t>(state.range(0));
  Store& store = store_of(objects);
  std::size_t next = 0;
  for (auto _ : state) {
    const std::size_t card = (next++ * 7919) % objects;
    auto deleted = store.apply_batch(protocol::Actor::human("web"),
                                     {protocol::WorkspaceOp::DeleteObject{
                                         .id = protocol::ObjectId("obj_card" + std::to_string(card))}},
                                     std::nullopt, std::nullopt);
    if (!deleted) state.SkipWithError(deleted.error().message().c_str());
  }
  state.counters["objects"] = static_cast<double>(store.state().objects.size());
  state.counters["sound"] = store.sound() ? 1 : 0;
}
BENCHMARK(BM_DeletingBatch)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Iterations(200)->Unit(benchmark::kMicrosecond);

// The peer: the whole sweep the same deletion costs without the store's
// knowledge that its state is sound (staging and checking only, no log).
void BM_DeletingBatchWholeSweep(benchmark::State& state) {
  const auto objects = static_cast<std::size_t>(state.range(0));
  Store& store = store_of(objects);
  std::size_t next = 0;
  for (auto _ : state) {
    const std::size_t card = (next++ * 104729 + 1) % objects;
    WorkspaceState staged = store.state();
    const protocol::ObjectId id("obj_card" + std::to_string(card));
    if (!staged.object(id)) continue;
    protocol::WorkspaceDelta delta = staged.apply(protocol::WorkspaceEvent{
        .seq = 0, .project = kProject, .actor = protocol::Actor::human("web"), .at = protocol::Timestamp(),
        .payload = protocol::EventPayload::Op{.op = protocol::WorkspaceOp::DeleteObject{.id = id}}});
    benchmark::DoNotOptimize(staged.validate_batch(delta, store.state()));
  }
}
BENCHMARK(BM_DeletingBatchWholeSweep)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Iterations(20)->Unit(benchmark::kMicrosecond);

// ---- Reading ----

// A store over a log of `events` generated events, with its checkpoints and
// keyframes written as it went.
Store& reading_store(std::size_t events) {
  static std::map<std::size_t, std::unique_ptr<Store>> made;
  auto& store = made[events];
  if (store) return *store;
  const fs::path dir = fresh_dir("read");
  { (void)Store::open(dir, kProject, std::nullopt); }
  {
    auto log = SqliteLog::open(dir / "workspace.db");
    scribe::Scribe scribe(*log, kProject, std::nullopt, 9);
    // Keyframes every 10,000 positions, as the store writes them.
    for (std::size_t done = 0; done < events; done += 10'000) {
      scribe.grow(std::min<std::size_t>(10'000, events - done));
      auto writer = Store::open(dir, kProject, std::nullopt);
      writer->folded_through(*log->last_seq());
    }
  }
  store = std::make_unique<Store>(std::move(*Store::open(dir, kProject, std::nullopt)));
  return *store;
}

// A client 100 positions behind.
void BM_ChangesSince(benchmark::State& state) {
  Store& store = reading_store(static_cast<std::size_t>(state.range(0)));
  const std::int64_t since = *store.log().last_seq() - 100;
  for (auto _ : state) {
    auto changes = store.changes_since(since);
    if (!changes || !*changes) state.SkipWithError("no changes");
    benchmark::DoNotOptimize(changes);
  }
  state.counters["log_events"] = static_cast<double>(*store.log().last_seq());
}
BENCHMARK(BM_ChangesSince)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The newest history window.
void BM_HistoryWindow(benchmark::State& state) {
  Store& store = reading_store(static_cast<std::size_t>(state.range(0)));
  std::size_t events = 0;
  for (auto _ : state) {
    auto window = store.read_window(std::nullopt);
    if (!window) state.SkipWithError("no window");
    events = window->events.size();
    benchmark::DoNotOptimize(window);
  }
  state.counters["window_events"] = static_cast<double>(events);
  state.counters["log_events"] = static_cast<double>(*store.log().last_seq());
}
BENCHMARK(BM_HistoryWindow)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Paging through a project's log grouped by batch, as a push to another
// host and a far host's pulls do, over the 100,000-event log: each page read
// from where the one before it ended on a connection of its own, beside one
// read of the whole log (`BM_CarriedFloor`); `lock_us` is what the host lock
// is held for per page, beside the page as it was read under the lock
// before (`BM_CarriedPageBefore`: the whole log read and grouped for every
// page; its `whole_s` is that times the pages, not run whole).
constexpr std::size_t kCarriedEvents = 100'000;
constexpr std::uint64_t kCarriedPage = 200;  // the pages a push reads and a far host asks for

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One read of the project's whole log on a connection of its own.
void BM_CarriedFloor(benchmark::State& state) {
  Store& store = reading_store(kCarriedEvents);
  std::size_t events = 0;
  for (auto _ : state) {
    auto log = SqliteLog::open(store.log().path());
    auto all = log->read_all(kProject);
    if (!all) state.SkipWithError("the log did not read");
    events = all->size();
    benchmark::DoNotOptimize(all);
  }
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_CarriedFloor)->Unit(benchmark::kMillisecond);

// Every page in turn, as a push reads them: the log's end under the lock,
// then the page from the last one's mark.
void BM_CarriedPagesFromMarks(benchmark::State& state) {
  Store& store = reading_store(kCarriedEvents);
  double locked_ms = 0;
  std::uint64_t pages = 0;
  std::uint64_t batches = 0;
  for (auto _ : state) {
    Store::CarriedMark mark;
    pages = 0;
    locked_ms = 0;
    for (;;) {
      const auto asked = std::chrono::steady_clock::now();
      auto source = store.log_source();
      locked_ms += ms_since(asked);
      if (!source) {
        state.SkipWithError("no source");
        break;
      }
      auto page = Store::carried_in(*source, mark, mark.after, kCarriedPage);
      if (!page) {
        state.SkipWithError("the page did not read");
        break;
      }
      ++pages;
      mark = page->next;
      if (!page->page.more) break;
    }
    batches = mark.after;
  }
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["batches"] = static_cast<double>(batches);
  state.counters["lock_us"] = pages ? locked_ms * 1000 / static_cast<double>(pages) : 0;
}
BENCHMARK(BM_CarriedPagesFromMarks)->Unit(benchmark::kMillisecond);

// One page as it was read before, under the lock: the whole log read and
// grouped, and the page taken from the groups (the middle page here).
void BM_CarriedPageBefore(benchmark::State& state) {
  Store& store = reading_store(kCarriedEvents);
  std::uint64_t groups = 0;
  double spent_ms = 0;
  std::uint64_t rounds = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto events = store.log().read_all(kProject);
    if (!events) {
      state.SkipWithError("the log did not read");
      break;
    }
    std::vector<protocol::CarriedBatch> grouped;
    for (WorkspaceEvent& event : *events) {
      std::optional<protocol::BatchId> named = batch_of(event.payload);
      const protocol::BatchId key =
          named ? std::move(*named) : protocol::BatchId("bch_seq_" + std::to_string(event.seq));
      if (grouped.empty() || grouped.back().batch != key) grouped.push_back({.batch = key, .events = {}});
      grouped.back().events.push_back(protocol::CarriedEvent{
          .at = std::move(event.at), .actor = std::move(event.actor), .payload = std::move(event.payload)});
    }
    groups = grouped.size();
    protocol::CarriedBatches page{.batches = {}, .more = false, .after = groups / 2};
    for (std::uint64_t i = page.after; i < groups && i - page.after < kCarriedPage; ++i) {
      page.batches.push_back(std::move(grouped[i]));
    }
    benchmark::DoNotOptimize(page);
    spent_ms += ms_since(started);
    ++rounds;
  }
  const double pages = static_cast<double>((groups + kCarriedPage - 1) / kCarriedPage);
  state.counters["pages"] = pages;
  state.counters["lock_us"] = rounds ? spent_ms * 1000 / static_cast<double>(rounds) : 0;
  // A page's time times the pages: what paging through took before.
  state.counters["whole_s"] = rounds ? spent_ms / static_cast<double>(rounds) * pages / 1000 : 0;
}
BENCHMARK(BM_CarriedPageBefore)->Unit(benchmark::kMillisecond);

}  // namespace
