/*
 * Checks the folder watch at three levels. The debouncer runs on times taken from tables, so no
 * test there sleeps; `sync_watched` runs against a scripted watcher that records calls and fails
 * on request; the real watcher runs on scratch folders with real files. In the real runs the
 * watcher hands batches to `Batches` through a callback, while the test thread writes files and
 * waits on a condition variable. The set of watched folders belongs to the test and is passed to
 * each `sync_watched` call, which brings it in line with the wanted set.
 */
#include "corvane/folder/watcher.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <mutex>
#include <set>

#include <spdlog/sinks/base_sink.h>

#include "corvane/folder/debounce.hpp"
#include "corvane/log/log.hpp"
#include "scratch.hpp"

namespace corvane::folder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scratch::Dir;

// Debouncing, on driven time.
TEST(Debouncer, ReportsQuietPathsAndKeepsReportingBusyOnes) {
  using Time = Debouncer::Time;
  // Each step is an offset from this fixed zero point, so the outcome depends on the tables and
  // not on how fast the machine is.
  const Time t0{};
  // A step records first and checks afterwards, and the check runs even where nothing is expected.
  // A check therefore already knows of the event recorded at its own moment, which several cases
  // depend on.
  struct Step {
    std::chrono::milliseconds at;
    std::vector<std::string> record;  // raw events at this moment
    std::vector<std::string> due;     // then due at this moment
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The times fit a quiet time of 200 ms: an event at 0 is not due at 150 but is at 200. In the
  // busy case the path changes at 0, 100 and 200, so the check at 200 reports it although its
  // latest event is new. In the straddling case the check at 50 has already seen the event of 50,
  // so 200 finds no new change and the report waits for 50 + 200 = 250.
  const std::vector<Case> cases = {
      {"one event falls due after the quiet time, once",
       {{0ms, {"a"}, {}}, {150ms, {}, {}}, {200ms, {}, {"a"}}, {250ms, {}, {}}}},
      {"a burst inside the quiet time counts from its latest event and reports the path once",
       {{0ms, {"a", "a"}, {}}, {50ms, {"a"}, {}}, {199ms, {}, {}}, {250ms, {}, {"a"}}, {300ms, {}, {}}}},
      {"due paths come together, in the order of their first event",
       {{0ms, {"b"}, {}}, {10ms, {"a"}, {}}, {250ms, {}, {"b", "a"}}}},
      {"a path still changing past the quiet time is reported at each check that saw it change, and once more when "
       "quiet",
       {{0ms, {"a"}, {}},
        {100ms, {"a"}, {}},
        {200ms, {"a"}, {"a"}},
        {250ms, {"a"}, {"a"}},
        {300ms, {}, {}},
        {350ms, {"a"}, {"a"}},
        {550ms, {}, {"a"}},
        {600ms, {}, {}}}},
      {"a write whose events straddle a check is still one report",
       {{0ms, {"a"}, {}}, {50ms, {"a"}, {}}, {200ms, {}, {}}, {250ms, {}, {"a"}}, {300ms, {}, {}}}},
      {"only the quiet one of two falls due",
       {{0ms, {"a", "b"}, {}}, {150ms, {"b"}, {}}, {200ms, {}, {"a"}}, {350ms, {}, {"b"}}, {400ms, {}, {}}}},
  };
  for (const Case& c : cases) {
    // A new debouncer for each case, since every case starts again at 0 ms and must not inherit
    // pending paths.
    Debouncer debouncer(kQuietTime);
    for (const Step& step : c.steps) {
      for (const std::string& path : step.record) debouncer.record(path, t0 + step.at);
      std::vector<std::string> due;
      for (const fs::path& path : debouncer.due(t0 + step.at)) due.push_back(path.string());
      EXPECT_EQ(due, step.due) << c.name << " at " << step.at.count() << " ms";
    }
    // The last step of each case has to leave nothing pending. With no path waiting there is no
    // next moment to wake at, so `next_quiet` must be empty as well.
    EXPECT_TRUE(debouncer.empty()) << c.name;
    EXPECT_EQ(debouncer.next_quiet(), std::nullopt) << c.name;
  }
}

// Batches as the callback got them, with bounded waits for more.
class Batches {
 public:
  // The returned function holds `this`, so the object must outlive the watcher that calls it. The
  // tests declare `Batches` before the watcher, and locals are destroyed in reverse order.
  ChangedPaths callback() {
    return [this](std::vector<fs::path> batch) {
      std::lock_guard lock(mutex_);
      EXPECT_FALSE(batch.empty()) << "an empty batch reached the callback";
      batches_.push_back(std::move(batch));
      changed_.notify_all();
    };
  }

  // Waits, at most `limit`, until some path for which `seen` holds arrived;
  // true when one did.
  bool wait_for(const std::function<bool(const fs::path&)>& seen, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait and over all batches kept, so a path that
    // arrived before this call counts at once. `seen` runs with the mutex held and must not call
    // back into this object, which would lock the same mutex twice.
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& batch : batches_) {
        if (std::any_of(batch.begin(), batch.end(), seen)) return true;
      }
      return false;
    });
  }
  bool wait_for(const fs::path& path) { return wait_for([&](const fs::path& p) { return p == path; }); }

  // Every path seen so far, each batch checked for repeats.
  std::multiset<fs::path> paths() {
    std::lock_guard lock(mutex_);
    // A multiset keeps one entry for each batch that named a path, so `count` tells how often it
    // was reported across batches.
    std::multiset<fs::path> out;
    for (const auto& batch : batches_) {
      EXPECT_EQ(std::set<fs::path>(batch.begin(), batch.end()).size(), batch.size()) << "a path twice in one batch";
      out.insert(batch.begin(), batch.end());
    }
    return out;
  }

  // Forgets earlier reports. Without it a later wait for the same path would be satisfied by an
  // old batch.
  void clear() {
    std::lock_guard lock(mutex_);
    batches_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<fs::path>> batches_;
};

TEST(Watcher, ReportsDirectEntriesOnceAfterTheQuietTime) {
  Dir dir;
  fs::create_directories(dir / "top/sub");
  fs::create_directories(dir / "other");
  Batches batches;
  auto watching = watcher(batches.callback());
  ASSERT_TRUE(watching) << watching.error().message();
  std::set<fs::path> watched;
  // The first star takes the watcher's owner out of the result, the second the watcher itself.
  sync_watched(**watching, watched, {dir / "top", dir / "other"});
  EXPECT_EQ(watched, (std::set<fs::path>{dir / "top", dir / "other"}));

  // Taken before the first write, so the time measured below covers the whole burst as well as the
  // quiet time after it.
  const auto written = std::chrono::steady_clock::now();
  {
    std::ofstream out(dir / "top/a.txt");
    // The flush after every line makes 50 separate writes instead of one at the close, which gives
    // the debouncer a burst to merge.
    for (int i = 0; i < 50; ++i) out << "line " << i << "\n" << std::flush;
  }
  dir.write("top/sub/deep.txt", "not reported: sub is not watched");
  ASSERT_TRUE(batches.wait_for(dir / "top/a.txt"));
  EXPECT_GE(std::chrono::steady_clock::now() - written, kQuietTime) << "no batch before the quiet time";
  // An absence cannot be waited for. This later change in another watched folder serves as a
  // marker: once it has arrived, the earlier write in `sub` has had its chance to show up.
  dir.write("other/marker", "x");
  ASSERT_TRUE(batches.wait_for(dir / "other/marker"));

  const std::multiset<fs::path> seen = batches.paths();
  // Never twice in one batch (checked by `paths`); a burst that outlasts the
  // quiet time is also reported while it goes on.
  EXPECT_GE(seen.count(dir / "top/a.txt"), 1u);
  EXPECT_EQ(seen.count(dir / "top/sub/deep.txt"), 0u);
  EXPECT_EQ(seen.count(dir / "other/marker"), 1u);
}

TEST(Watcher, DeletedDirectoryLeavesTheSetAndIsWatchedAgainWhenRecreated) {
  Dir dir;
  fs::create_directories(dir / "d");
  Batches batches;
  auto watching = watcher(batches.callback());
  ASSERT_TRUE(watching);
  std::set<fs::path> watched;
  const std::set<fs::path> wanted = {dir / "d"};
  sync_watched(**watching, watched, wanted);

  fs::remove_all(dir / "d");
  // The wait also orders the steps. Were the folder synced again before the watcher noticed the
  // loss, it would still count as watched and be left alone.
  ASSERT_TRUE(batches.wait_for(dir / "d")) << "the directory's own deletion is reported";
  fs::create_directories(dir / "d");
  // `watched` still lists the folder here, because only `sync_watched` is given the set. The watch
  // is made anew because the watcher hands over the lost folder through `take_dropped`.
  sync_watched(**watching, watched, wanted);
  EXPECT_EQ(watched, wanted);

  dir.write("d/after.txt", "x");
  EXPECT_TRUE(batches.wait_for(dir / "d/after.txt")) << "the new directory is watched";

  sync_watched(**watching, watched, {});
  EXPECT_TRUE(watched.empty());
  batches.clear();
  dir.write("d/unwatched.txt", "x");
  // Written before its folder is watched, so that the folder exists for the next call; `y` is the
  // change awaited.
  dir.write("marker-dir/x", "x");
  sync_watched(**watching, watched, {dir / "marker-dir"});
  dir.write("marker-dir/y", "y");
  ASSERT_TRUE(batches.wait_for(dir / "marker-dir/y"));
  EXPECT_EQ(batches.paths().count(dir / "d/unwatched.txt"), 0u) << "nothing comes from an unwatched directory";
}

TEST(Watcher, TenThousandFilesChangedAtOnce) {
  Dir dir;
  fs::create_directories(dir / "many");
  Batches batches;
  auto watching = watcher(batches.callback());
  ASSERT_TRUE(watching);
  std::set<fs::path> watched;
  sync_watched(**watching, watched, {dir / "many"});

  constexpr int kFiles = 10'000;
  // The stream is a temporary that closes at the end of the statement, so one file is open at a
  // time however many are made.
  for (int i = 0; i < kFiles; ++i) std::ofstream(dir / "many" / ("f" + std::to_string(i))) << i;
  const fs::path last = dir / "many" / ("f" + std::to_string(kFiles - 1));
  ASSERT_TRUE(batches.wait_for(last));
  const std::multiset<fs::path> seen = batches.paths();
  std::set<fs::path> distinct(seen.begin(), seen.end());
  // Repeats across batches collapse in the set, so exactly 10,000 means that no file is missing
  // and that no other path, such as the folder itself, was reported.
  EXPECT_EQ(distinct.size(), std::size_t{kFiles});
}

// A watcher that records what it was asked and fails where it is told to.
class ScriptedWatcher final : public Watcher {
 public:
  std::set<fs::path> refuse_watch;
  std::set<fs::path> refuse_unwatch;
  std::vector<fs::path> dropped;
  std::vector<std::string> calls;

  std::error_code watch(const fs::path& directory) override {
    // Recorded before the refusal is decided, so refused calls appear in `calls` too.
    calls.push_back("watch " + directory.string());
    return refuse_watch.contains(directory) ? std::make_error_code(std::errc::no_such_file_or_directory)
                                            : std::error_code();
  }
  std::error_code unwatch(const fs::path& directory) override {
    calls.push_back("unwatch " + directory.string());
    return refuse_unwatch.contains(directory) ? std::make_error_code(std::errc::invalid_argument)
                                              : std::error_code();
  }
  // Hands the list over once and leaves it empty, so a second sync does not make the same watch
  // again.
  std::vector<fs::path> take_dropped() override { return std::exchange(dropped, {}); }
};

// Log lines of the folder target as "level message".
class Captured final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;  // read only once nothing logs any more

  // Waits, at most `limit`, until `line` was logged.
  bool wait_for(const std::string& line, std::chrono::seconds limit) {
    std::unique_lock lock(seen_mutex_);
    return seen_.wait_for(lock, limit, [&] { return std::find(logged_.begin(), logged_.end(), line) != logged_.end(); });
  }

 protected:
  // The base class calls this with its own mutex held, which orders the writes to `lines`.
  // `logged_` repeats each line under a second mutex, so that `wait_for` can read while another
  // thread is still logging.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.logger_name.data(), msg.logger_name.size()) != "corvane_plug::folder") return;
    // The payload is a view with a length, not a terminated string, so it is copied by size. The
    // level is spelled as spdlog names it: a warning begins with "warning", not "warn".
    lines.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                    std::string(msg.payload.data(), msg.payload.size()));
    std::lock_guard lock(seen_mutex_);
    logged_.push_back(lines.back());
    seen_.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex seen_mutex_;
  std::condition_variable seen_;
  std::vector<std::string> logged_;
};

TEST(SyncWatched, FailuresAreLoggedAtDebug) {
  auto sink = std::make_shared<Captured>();
  log::set_sink(sink);
  log::configure("info,corvane_plug::folder=debug");
  ScriptedWatcher scripted;
  scripted.refuse_watch = {"/gone"};
  scripted.refuse_unwatch = {"/deleted"};
  // One call meets both failures: `/deleted` is watched but not wanted, `/gone` is wanted but not
  // watched. The unwatch comes first, which fixes the order of the two lines expected.
  std::set<fs::path> watched = {"/deleted"};
  sync_watched(scripted, watched, {"/gone"});
  log::configure("info");
  log::set_sink(nullptr);
  EXPECT_EQ(sink->lines, (std::vector<std::string>{
                             "debug could not unwatch directory=/deleted err=Invalid argument",
                             "debug could not watch directory=/gone err=No such file or directory",
                         }));
}

TEST(SyncWatched, MakesTheWatchedSetTheWantedOne) {
  struct Case {
    const char* name;
    std::set<fs::path> watched;
    std::set<fs::path> wanted;
    std::set<fs::path> refuse_watch;
    std::set<fs::path> refuse_unwatch;
    std::vector<fs::path> dropped;
    std::vector<std::string> calls;
    std::set<fs::path> after;
  };
  // The calls follow the path order of the sets. In the last case `/b` is in both sets, yet it was
  // dropped, so it alone is watched again while `/a` gets no call.
  const std::vector<Case> cases = {
      {"from nothing", {}, {"/a", "/b"}, {}, {}, {}, {"watch /a", "watch /b"}, {"/a", "/b"}},
      {"the same set again changes nothing", {"/a", "/b"}, {"/a", "/b"}, {}, {}, {}, {}, {"/a", "/b"}},
      {"unwatch first, then watch", {"/a", "/b"}, {"/b", "/c"}, {}, {}, {}, {"unwatch /a", "watch /c"}, {"/b", "/c"}},
      {"a directory that cannot be watched stays out", {}, {"/a", "/gone"}, {"/gone"}, {}, {},
       {"watch /a", "watch /gone"}, {"/a"}},
      {"a failed unwatch still leaves the set", {"/a", "/deleted"}, {"/a"}, {}, {"/deleted"}, {},
       {"unwatch /deleted"}, {"/a"}},
      {"an empty wanted set stops everything", {"/a", "/b"}, {}, {}, {}, {}, {"unwatch /a", "unwatch /b"}, {}},
      {"a dropped watch is made again", {"/a", "/b"}, {"/a", "/b"}, {}, {}, {"/b"}, {"watch /b"}, {"/a", "/b"}},
  };
  for (const Case& c : cases) {
    ScriptedWatcher scripted;
    scripted.refuse_watch = c.refuse_watch;
    scripted.refuse_unwatch = c.refuse_unwatch;
    scripted.dropped = c.dropped;
    std::set<fs::path> watched = c.watched;
    sync_watched(scripted, watched, c.wanted);
    EXPECT_EQ(scripted.calls, c.calls) << c.name;
    EXPECT_EQ(watched, c.after) << c.name;
  }

  // What failed to be watched is tried again at the next call.
  ScriptedWatcher scripted;
  // A refused folder stays out of `watched`, so the second call finds it missing again and retries
  // it; had it been added, only one call would be recorded.
  scripted.refuse_watch = {"/late"};
  std::set<fs::path> watched;
  sync_watched(scripted, watched, {"/late"});
  scripted.refuse_watch.clear();
  sync_watched(scripted, watched, {"/late"});
  EXPECT_EQ(scripted.calls, (std::vector<std::string>{"watch /late", "watch /late"}));
  EXPECT_EQ(watched, (std::set<fs::path>{"/late"}));
}

}  // namespace
}  // namespace corvane::folder

namespace corvane::folder {
namespace {

// More changes than the kernel queues while the watcher's thread is held up
// in its callback: the overflow is warned about, every entry of the watched
// directory is reported since which ones changed is lost, and the watcher goes on.
TEST(Watcher, QueueOverflowReportsEveryEntry) {
  // When the file does not open, the extraction leaves the variable untouched and this value
  // stands.
  std::size_t queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  Dir dir;
  fs::create_directories(dir / "busy");
  auto sink = std::make_shared<Captured>();
  log::set_sink(sink);
  log::configure("info");

  std::mutex mutex;
  std::condition_variable moved;
  // Both flags are guarded by `mutex` and shared with the watcher's thread: it sets `in_callback`,
  // the test sets `released`. They are declared before the watcher so that they outlive its
  // thread's use of them.
  bool in_callback = false;
  bool released = false;
  Batches batches;
  auto watching = watcher([&, forward = batches.callback()](std::vector<fs::path> batch) {
    {
      std::unique_lock lock(mutex);
      in_callback = true;
      moved.notify_all();
      // The first batch stops here; later ones pass straight through because `released` stays
      // true. The limit of 20 s lets the thread go on when an assertion ends the test before the
      // release.
      moved.wait_for(lock, 20s, [&] { return released; });
    }
    forward(std::move(batch));
  });
  ASSERT_TRUE(watching);
  std::set<fs::path> watched;
  sync_watched(**watching, watched, {dir / "busy"});

  dir.write("busy/first", "x");
  {
    std::unique_lock lock(mutex);
    // The flood may begin only once the thread is held in the callback, as until then it could
    // still empty the kernel's queue.
    ASSERT_TRUE(moved.wait_for(lock, 10s, [&] { return in_callback; }));
  }
  // Each new empty file queues a creation and a close.
  const std::size_t files = queued / 2 + 1000;
  for (std::size_t i = 0; i < files; ++i) std::ofstream(dir / "busy" / ("f" + std::to_string(i)));
  {
    std::lock_guard lock(mutex);
    released = true;
    moved.notify_all();
  }
  EXPECT_TRUE(sink->wait_for("warning the file watch reported an error "
                              "err=the event queue overflowed, so every watched directory is read again",
                              10s));
  EXPECT_TRUE(batches.wait_for(dir / "busy/f0")) << "changes queued before the overflow still arrive";
  const fs::path last = dir / "busy" / ("f" + std::to_string(files - 1));
  ASSERT_TRUE(batches.wait_for(last)) << "changes lost in the overflow are reported";
  const std::multiset<fs::path> seen = batches.paths();
  for (std::size_t i = 0; i < files; ++i) {
    ASSERT_TRUE(seen.contains(dir / "busy" / ("f" + std::to_string(i)))) << "f" << i << " was not reported";
  }
  dir.write("busy/later", "x");
  EXPECT_TRUE(batches.wait_for(dir / "busy/later")) << "the watcher goes on";
  // Destroys the watcher before the sink is taken away and before the locals its callback refers
  // to go out of scope.
  watching->reset();
  log::set_sink(nullptr);
}

// What a watcher started where no thread may start leaves behind: 0 when it
// returned an error and closed what it opened; else 4 when it started after
// all, 5 when a descriptor stayed open, 6 when it threw (7 leaving one open),
// 3 when the limit could not be set. Root, for whom the limit does not hold,
// becomes nobody.
int start_where_no_thread_may_start() {
  const auto open_descriptors = [] {
    // The listing opens a descriptor of its own and counts it. That happens in every call, so it
    // cancels out when two counts are compared.
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  // The group goes first, since a process that has given up root may no longer change it.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
  // The limit counts the threads the user already has, and this one exists, so with 0 any further
  // thread is refused.
  const ::rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 3;
  const auto before = open_descriptors();
  try {
    const auto started = watcher([](std::vector<fs::path>) {});
    if (started) return 4;
    if (open_descriptors() != before) return 5;
  } catch (...) {
    return open_descriptors() != before ? 7 : 6;
  }
  return 0;
}

// A watcher whose thread cannot start is an error returned, and the
// descriptors it opened are closed again; tried in a child of its own.
TEST(Watcher, AThreadThatCannotStartLeavesNoDescriptorOpen) {
  // The changed user and the lowered limit could not be undone here, so they happen in a child
  // process. `_Exit` ends it without running exit handlers, and the printed number shows which
  // outcome occurred when the test fails.
  EXPECT_EXIT(
      {
        const int outcome = start_where_no_thread_may_start();
        std::fprintf(stderr, "watcher outcome %d\n", outcome);
        std::_Exit(outcome);
      },
      ::testing::ExitedWithCode(0), "watcher outcome 0");
}

}  // namespace
}  // namespace corvane::folder
