/*
 * Checks the memory behind the file watch: the hash last served for each card, the last git word
 * for each folder on a machine, and the directories that connections hold. The two differs methods
 * compare and store in one step, so a second identical call says no. Changes to holds and records
 * wake the watch, whose passes WatchPasses counts. A pass asks sync_due and then sync, which
 * brings a folder::Watcher in line with the cards and holds; here RecordingWatcher just logs the
 * calls, so the paths need not exist.
 */
#include "corvane/host/files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane::host {
namespace files_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using protocol::FileContent;
using protocol::GitLetter;
using protocol::GitWord;
using protocol::MachineId;
using protocol::ObjectId;

const MachineId kOther("mch_other");

// Counts the file watch's passes: each pass waits for `records_notified`.
// The watch is cancelled before its runtime goes.
struct WatchPasses {
  // Nothing runs on this context by itself: the coroutine moves only while settle or the
  // destructor polls it, which keeps the counts predictable.
  asio::io_context io;
  asio::cancellation_signal stop;
  int passes = 0;

  // The coroutine keeps references to files and to this object, so files must outlive it. Tests
  // declare Files first for that reason.
  explicit WatchPasses(Files& files) {
    // The loop has no exit of its own and ends when cancellation makes the wait throw. The empty
    // completion handler swallows that exception, which would otherwise come out of poll.
    asio::co_spawn(
        io,
        [&files, this]() -> asio::awaitable<void> {
          for (;;) {
            co_await files.records_notified();
            ++passes;
          }
        },
        asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr) {}));
  }
  // Emitting only requests the end; the poll after it lets the coroutine unwind while the objects
  // it refers to are still alive.
  ~WatchPasses() {
    stop.emit(asio::cancellation_type::terminal);
    io.poll();
  }
  // Polls until no handler is ready, for at most 100 rounds. The result is the total since
  // construction, so tests expect 1, 2, 3 and not the passes of one call.
  int settle() {
    for (int step = 0; step < 100 && io.poll() > 0; ++step) {
    }
    return passes;
  }
};

// A watcher that touches no file system. It logs watch and unwatch as text in call order, so tests
// can compare both what was done and in which order.
class RecordingWatcher final : public folder::Watcher {
 public:
  std::vector<std::string> calls;
  // Directories whose watch the system refuses, and those whose watch ended
  // on its own, told by the next `take_dropped`.
  std::set<fs::path> refused;
  std::vector<fs::path> dropped;
  std::error_code watch(const fs::path& directory) override {
    // Logged before the refusal, so a failed attempt counts as a call too. The sync_due test
    // relies on this for directories that the system will not watch.
    calls.push_back("watch " + directory.string());
    if (refused.contains(directory)) return std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }
  std::error_code unwatch(const fs::path& directory) override {
    calls.push_back("unwatch " + directory.string());
    return {};
  }
  // The exchange empties the list, so a dropped directory is told once.
  std::vector<fs::path> take_dropped() override { return std::exchange(dropped, {}); }
};

// A card without a machine counts as one on the own machine in the sync tests, where its directory
// gets watched.
FileContent card(std::string path, std::optional<MachineId> machine = std::nullopt) {
  return FileContent{.path = std::move(path), .anchor = {}, .hash = {}, .machine = std::move(machine)};
}

TEST(Files, DiffersFromServedChecksAndSets) {
  Files files;
  const ObjectId card("obj_card");
  struct Step {
    const char* name;
    std::string hash;
    bool differs;
  };
  // The steps share one card, and each leaves its hash as the entry for the next. Going back to h1
  // differs again because only the latest hash is kept.
  const std::vector<Step> steps = {
      {"a card never served differs", "h1", true},
      {"the same hash again does not", "h1", false},
      {"another hash differs", "h2", true},
      {"and replaced the entry", "h2", false},
      {"the earlier hash differs again", "h1", true},
  };
  EXPECT_FALSE(files.has_served(card));
  for (const Step& step : steps) {
    EXPECT_EQ(files.differs_from_served(card, step.hash), step.differs) << step.name;
    EXPECT_TRUE(files.has_served(card)) << step.name;
  }
  files.note_served(card, "h3");
  EXPECT_FALSE(files.differs_from_served(card, "h3")) << "note_served replaces the entry";
  // No entry and an entry with an empty hash are different things: the first call differs and
  // stores the empty hash, and the second finds it.
  EXPECT_TRUE(files.differs_from_served(ObjectId("obj_other"), "")) << "an empty hash is a hash like any other";
  EXPECT_FALSE(files.differs_from_served(ObjectId("obj_other"), ""));
}

// Threads presenting the same new hash (and the same new git word) at once:
// each round exactly one of them sees a difference.
TEST(Files, ExactlyOneCallerSeesTheChangeUnderARace) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  Files files;
  const ObjectId card("obj_card");
  // Each round has its own counter, which starts at zero. They are atomic because all eight
  // threads may add to the same one.
  std::vector<std::atomic<int>> served_true(kRounds);
  std::vector<std::atomic<int>> git_true(kRounds);
  std::barrier start(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        // All threads must begin a round together. Without this a slow thread could present an
        // older hash after a fast one had stored the next, and that would rightly count as another
        // change.
        start.arrive_and_wait();
        const std::string hash = "hash-" + std::to_string(round);
        if (files.differs_from_served(card, hash)) ++served_true[round];
        // The round number serves as the added count, which makes the word new in each round and
        // the same for all threads within it.
        const GitWord word{.branch = "main", .added = static_cast<std::uint32_t>(round), .removed = 0, .files = {}};
        if (files.git_differs(kOther, "/repo", word)) ++git_true[round];
      }
    });
  }
  // Destroying the jthreads joins them, so the counters are final before they are read.
  threads.clear();
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(served_true[round].load(), 1) << "served hash, round " << round;
    EXPECT_EQ(git_true[round].load(), 1) << "git word, round " << round;
  }
}

TEST(Files, RetainForgetsCardsNotKept) {
  Files files;
  const ObjectId a("obj_a"), b("obj_b"), c("obj_c");
  for (const ObjectId& id : {a, b, c}) files.note_served(id, "h");
  // The list names what to keep, so b goes. An id that has no entry is ignored and not added.
  files.retain({a, c, ObjectId("obj_never")});
  EXPECT_TRUE(files.has_served(a));
  EXPECT_FALSE(files.has_served(b));
  EXPECT_TRUE(files.has_served(c));
  EXPECT_FALSE(files.has_served(ObjectId("obj_never"))) << "retain creates nothing";
  EXPECT_TRUE(files.differs_from_served(b, "h")) << "a forgotten card is new again";
  files.retain({});
  for (const ObjectId& id : {a, b, c}) EXPECT_FALSE(files.has_served(id)) << id.text();
}

TEST(Files, WakeUpsWhileTheWatchIsBusyCollapseIntoOnePass) {
  Files files;
  // No watch is waiting yet, so the wake-up has to be stored for it. Three calls leave one stored
  // wake-up, and the watch started below makes one pass.
  files.records_changed();
  files.records_changed();
  files.records_changed();
  WatchPasses watch(files);
  EXPECT_EQ(watch.settle(), 1);
  EXPECT_EQ(watch.settle(), 1) << "no stored wake-up is left";
  files.records_changed();
  EXPECT_EQ(watch.settle(), 2);
}

TEST(Files, HoldsPerConnection) {
  Files files;
  WatchPasses watch(files);
  const MachineId host = protocol::host_machine();

  // The first argument is the connection and the second its whole set of machine and path pairs.
  // Both connections hold /b on the host, which matters when connection 1 lets go of it below.
  files.hold(1, {{host, "/a"}, {host, "/b"}, {kOther, "/a"}});
  files.hold(2, {{host, "/b"}, {host, "/c"}});
  EXPECT_EQ(watch.settle(), 1) << "each hold wakes the watch; unconsumed wake-ups collapse";
  EXPECT_EQ(files.held_on(host), (std::set<fs::path>{"/a", "/b", "/c"})) << "a shared directory is listed once";
  EXPECT_EQ(files.held_on(kOther), (std::set<fs::path>{"/a"}));
  EXPECT_TRUE(files.held_on(MachineId("mch_none")).empty());

  // Connection 1 drops /a, /b and the far /a by holding only /d. /b stays listed because
  // connection 2 still holds it.
  files.hold(1, {{host, "/d"}});
  EXPECT_EQ(watch.settle(), 2);
  EXPECT_EQ(files.held_on(host), (std::set<fs::path>{"/b", "/c", "/d"})) << "a new hold replaces the old one";
  EXPECT_TRUE(files.held_on(kOther).empty());

  files.release(2);
  EXPECT_EQ(watch.settle(), 3);
  EXPECT_EQ(files.held_on(host), (std::set<fs::path>{"/d"}));
  // Connection 2 has already been released and 7 never held anything, so neither finds an entry
  // and the count stays at 3.
  files.release(2);
  files.release(7);
  EXPECT_EQ(watch.settle(), 3) << "releasing a connection that holds nothing wakes nothing";

  // An empty hold removes the connection's entry and wakes the watch, so the release that follows
  // finds nothing and wakes nothing.
  files.hold(1, {});
  EXPECT_EQ(watch.settle(), 4) << "an empty hold still wakes the watch";
  EXPECT_TRUE(files.held_on(host).empty());
  files.release(1);
  EXPECT_EQ(watch.settle(), 4) << "the empty hold removed the entry";
}

TEST(Files, SyncWatchesCardDirectoriesAndHoldsOnTheOwnMachine) {
  Files files;
  RecordingWatcher watcher;
  struct Step {
    const char* name;
    std::vector<FileContent> cards;
    std::set<MachinePath> holds;
    std::vector<std::string> calls;
  };
  const MachineId host = protocol::host_machine();
  // The steps build on one another, and the calls listed are just the difference from the step
  // before. In the second, /w is already watched, so only /held is added. The exact comparison
  // also fixes the order: unwatching comes before watching, and paths are sorted, so /held goes
  // before /v.
  const std::vector<Step> steps = {
      {"two cards in one directory make one watch; a path without a parent adds nothing",
       {card("/w/a.md"), card("/w/b.md"), card("README.md")},
       {},
       {"watch /w"}},
      {"held directories on the own machine join, those elsewhere do not",
       {card("/w/a.md")},
       {{host, "/held"}, {kOther, "/far"}},
       {"watch /held"}},
      {"a card that leaves stops its directory's watch",
       {card("/v/c.md")},
       {{host, "/held"}},
       {"unwatch /w", "watch /v"}},
      {"nothing wanted unwatches everything", {}, {}, {"unwatch /held", "unwatch /v"}},
      {"and again does nothing", {}, {}, {}},
  };
  for (const Step& step : steps) {
    // Each step holds under the same connection, which replaces the previous step's holds.
    files.hold(1, step.holds);
    watcher.calls.clear();
    files.sync(watcher, step.cards);
    EXPECT_EQ(watcher.calls, step.calls) << step.name;
  }
}

// A pass asks `sync_due` before it sends `sync` to the blocking pool: it
// must say yes whenever `sync` would watch or unwatch anything, and no when
// the watcher already watches what is wanted.
TEST(Files, SyncIsDueExactlyWhenItWouldChangeAWatch) {
  Files files;
  RecordingWatcher watcher;
  const MachineId host = protocol::host_machine();
  struct Step {
    const char* name;
    std::vector<FileContent> cards;
    std::set<MachinePath> holds;
    std::vector<fs::path> dropped;
    std::set<fs::path> refused;
    bool due;
  };
  // Watches carry over from row to row. When the watch on /w ends on its own, it is still wanted,
  // so a sync is due to set it up again. /gone never becomes watched while it is refused, so a
  // sync stays due on each pass; once it succeeds, the next row with the same cards is not due.
  const std::vector<Step> steps = {
      {"nothing wanted, nothing watched", {}, {}, {}, {}, false},
      {"a card's directory is to be watched", {card("/w/a.md")}, {}, {}, {}, true},
      {"the same cards again", {card("/w/a.md")}, {}, {}, {}, false},
      {"another card in the same directory", {card("/w/a.md"), card("/w/b.md")}, {}, {}, {}, false},
      {"a path without a parent changes nothing", {card("/w/a.md"), card("README.md")}, {}, {}, {}, false},
      {"a directory held on the own machine", {card("/w/a.md")}, {{host, "/held"}}, {}, {}, true},
      {"one held on another machine", {card("/w/a.md")}, {{host, "/held"}, {kOther, "/far"}}, {}, {}, false},
      {"a held directory let go", {card("/w/a.md")}, {}, {}, {}, true},
      {"a watch that ended on its own", {card("/w/a.md")}, {}, {"/w"}, {}, true},
      {"a directory the system will not watch", {card("/w/a.md"), card("/gone/x.md")}, {}, {}, {"/gone"}, true},
      {"is tried again at every pass", {card("/w/a.md"), card("/gone/x.md")}, {}, {}, {"/gone"}, true},
      {"until it can be watched", {card("/w/a.md"), card("/gone/x.md")}, {}, {}, {}, true},
      {"then it is not", {card("/w/a.md"), card("/gone/x.md")}, {}, {}, {}, false},
      {"every card gone", {}, {}, {}, {}, true},
  };
  for (const Step& step : steps) {
    files.hold(1, step.holds);
    // Set afresh for each row, along with the refusals, so that a drop or a refusal acts only in
    // the row that names it.
    watcher.dropped = step.dropped;
    watcher.refused = step.refused;
    watcher.calls.clear();
    // The question comes before the sync, as in a real pass. It must not use up the change,
    // because the sync after it still has to make the calls.
    EXPECT_EQ(files.sync_due(watcher, step.cards), step.due) << step.name;
    files.sync(watcher, step.cards);
    // Compares the answer with what sync really did, so both a needless yes and a missed change
    // fail.
    EXPECT_EQ(!watcher.calls.empty(), step.due) << step.name;
  }
}

TEST(Files, GitStatesPerMachineAndFolder) {
  Files files;
  const MachineId host = protocol::host_machine();
  const GitWord word{.branch = "main", .added = 3, .removed = 1,
                     .files = {{"a.txt", GitLetter::modified}, {"b.txt", GitLetter::untracked}}};
  // Copies that change one part of the word, to show that the file letters and the branch each
  // take part in the comparison.
  GitWord other_letter = word;
  other_letter.files["b.txt"] = GitLetter::added;
  GitWord other_branch = word;
  other_branch.branch = "HEAD";

  struct Step {
    const char* name;
    std::optional<GitWord> word;
    bool differs;
  };
  // Having no word is a state that is stored like a word. A folder without an entry therefore
  // differs once even with nullopt, and the second nullopt matches the stored absence.
  const std::vector<Step> steps = {
      {"a folder never seen differs even without a word", std::nullopt, true},
      {"the absence is stored", std::nullopt, false},
      {"a word where there was none", word, true},
      {"an equal word", word, false},
      {"one file's letter differs", other_letter, true},
      {"the branch differs", other_branch, true},
      {"the word goes away", std::nullopt, true},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(files.git_differs(host, "/repo", step.word), step.differs) << step.name;
  }

  // The last step left the absence stored, so this passes only if note_git wrote the word over it.
  files.note_git(host, "/repo", word);
  EXPECT_FALSE(files.git_differs(host, "/repo", word)) << "note_git replaces the entry";
  EXPECT_TRUE(files.git_differs(kOther, "/repo", word)) << "the same folder on another machine is its own";

  // Folders noted without a word are listed by git_folders as well.
  files.note_git(host, "/a-b", std::nullopt);
  files.note_git(host, "/a/b", std::nullopt);
  files.note_git(MachineId("mch_zzz"), "/z", std::nullopt);
  // Paths compare by component, and "a" comes before "a-b", so /a/b is first. As plain strings the
  // order would be the reverse, since "-" sorts before "/".
  EXPECT_EQ(files.git_folders(host), (std::vector<fs::path>{"/a/b", "/a-b", "/repo"}))
      << "paths in component order";
  // This entry comes from the git_differs check on kOther above, which stored the word while
  // answering.
  EXPECT_EQ(files.git_folders(kOther), (std::vector<fs::path>{"/repo"}));
  EXPECT_TRUE(files.git_folders(MachineId("mch_none")).empty());
}

}  // namespace files_test
}  // namespace corvane::host
