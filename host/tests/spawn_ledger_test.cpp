/*
 * Checks the ledger that records which canvas and binding a directory was started for, and which
 * runtime, bridge and workspace a project used, kept together in one JSON file. Changes go through
 * static calls that load the file, alter it and write it back whole, while lookups work on a
 * loaded copy. The tests feed in stored text, make changes, and compare either the reloaded ledger
 * or the bytes on disk. They also run overlapping threads and a killed process against the file.
 * Path keys, directory naming and the error sentences are tested beside it.
 */
#include "corvane/host/spawn_ledger.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::host {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own, named after the process and the test, so that test
// processes running side by side do not meet.
class SpawnLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("corvane-spawns-" + std::to_string(::getpid()) + "-" + info->name());
    // An earlier run that was killed may have left a directory under the same process number.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The temporary directory can itself lie behind a symlink. Ledger keys are canonical paths, so
    // expected strings built from an unresolved name would not match. The directory has to exist
    // before it can be resolved, hence the order.
    dir_ = fs::canonical(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path data() const { return dir_ / "data"; }
  // The name the ledger itself uses below the data directory; tests write here directly to plant
  // stored text.
  fs::path file() const { return data() / "spawns.json"; }

  // Creates missing parents and replaces what was there. The stream is a temporary, so the file is
  // closed by the end of the statement and a load right after it sees the whole text.
  void write(const fs::path& path, std::string_view text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A file that does not exist reads as empty text, which the killed-writer test relies on before
  // the first save.
  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path dir_;
};

// Holds just the canvas and the binding; the other members stay unset, as in a directory recorded
// but not yet started.
Spawned record_of(std::string canvas, std::string binding) {
  return Spawned{.canvas = ObjectId(std::move(canvas)), .binding = BindingId(std::move(binding))};
}

TEST_F(SpawnLedgerTest, KeysAreCanonicalPathsWithoutTrailingSlashes) {
  fs::create_directories(dir_ / "real" / "launch-plan");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  struct Case {
    fs::path path;
    std::string key;
  };
  const std::string base = dir_.string();
  for (const Case& c : {
           // The root's key is empty because its one slash is a trailing one. Paths that exist
           // have their symlinks resolved, while missing ones keep their text, even relative ones.
           // The byte FF is not valid UTF-8 and becomes the replacement character EF BF BD, since
           // the key has to fit in a JSON file.
           Case{"/", ""},
           Case{"/no/such/place//", "/no/such/place"},
           Case{"/no/such/place", "/no/such/place"},
           Case{"no/such/relative/", "no/such/relative"},
           Case{dir_ / "link" / "launch-plan", base + "/real/launch-plan"},
           Case{dir_ / "real" / "launch-plan" / "", base + "/real/launch-plan"},
           Case{fs::path("/no/such/b\xFFr"), "/no/such/b\xEF\xBF\xBDr"},
       }) {
    EXPECT_EQ(key(c.path), c.key) << c.path;
  }
}

TEST(Slug, MakesDirectoryNamesFromLabels) {
  struct Case {
    std::string label;
    std::string slug;
  };
  for (const Case& c : {
           // Runs of other characters shrink to one dash, with none left at the ends, and a label
           // with nothing usable gives "canvas". Letters outside ASCII are dropped, not
           // transliterated. The last row would be 49 characters long: cutting it to 48 leaves a
           // dash at the end, which goes too, so 47 remain.
           Case{"Launch plan: Q3!", "launch-plan-q3"},
           Case{"", "canvas"},
           Case{"?!. ,", "canvas"},
           Case{"\xC3\x89tude", "tude"},
           Case{"caf\xC3\xA9 au lait", "caf-au-lait"},
           Case{"--a--b--", "a-b"},
           Case{std::string(60, 'X'), std::string(48, 'x')},
           Case{std::string(47, 'a') + " b", std::string(47, 'a')},
       }) {
    EXPECT_EQ(slug(c.label), c.slug) << c.label;
  }
}

TEST_F(SpawnLedgerTest, CutDirectoryTakesTheFirstFreeName) {
  const fs::path root = dir_ / "spawn" / "root";
  // The root does not exist yet, so the call has to create it along with the new directory.
  const auto first = cut_directory(root, "canvas");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(*first, root / "canvas");
  // With a file at canvas-2 and a link at canvas-3, the next free name is canvas-4.
  write(root / "canvas-2", "a plain file takes the name too");
  // The link points nowhere, so fs::exists would call the name free although creating a directory
  // there fails.
  fs::create_symlink(root / "nowhere", root / "canvas-3");
  const auto next = cut_directory(root, "canvas");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, root / "canvas-4");
  EXPECT_TRUE(fs::is_directory(*next));

  // A plain file stands where a parent directory is needed. No other number could help, so the
  // error must come back to the caller.
  write(dir_ / "blocker", "");
  const auto refused = cut_directory(dir_ / "blocker" / "root", "canvas");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, std::errc::not_a_directory);
}

TEST_F(SpawnLedgerTest, OwnerIsTheDeepestRecordedDirectoryContainingThePath) {
  const fs::path plan = dir_ / "root" / "launch-plan";
  fs::create_directories(plan / "src" / "deep");
  // Shares its leading text with launch-plan but is not inside it, so a bare prefix comparison
  // would name the wrong owner.
  fs::create_directories(dir_ / "root" / "launch-plan-old");
  SpawnLedger ledger;
  ledger.directories[key(plan)] = record_of("obj_plan", "b1");
  EXPECT_EQ(ledger.owner_of(plan / "src" / "deep")->canvas.text(), "obj_plan");
  EXPECT_EQ(ledger.owner_of(plan)->canvas.text(), "obj_plan");
  EXPECT_FALSE(ledger.owner_of(dir_ / "root" / "launch-plan-old").has_value());
  EXPECT_FALSE(ledger.owner_of(dir_ / "root").has_value());

  // Now two recorded directories contain the deep path and the longer one still wins. The -old
  // directory, unowned until here, falls to the outer record.
  ledger.directories[key(dir_ / "root")] = record_of("obj_root", "b2");
  EXPECT_EQ(ledger.owner_of(plan / "src" / "deep")->canvas.text(), "obj_plan");
  EXPECT_EQ(ledger.owner_of(dir_ / "root" / "launch-plan-old")->canvas.text(), "obj_root");

  // The root's empty key must still count as containing absolute paths, including ones that do not
  // exist.
  ledger.directories[key("/")] = record_of("obj_everything", "b3");
  EXPECT_EQ(ledger.owner_of("/no/such/file")->canvas.text(), "obj_everything");
}

// Every stored shape the host may meet, and what it reads as.
TEST_F(SpawnLedgerTest, LoadsEveryStoredShape) {
  SpawnLedger full;
  full.directories["/s/plan"] = Spawned{.canvas = ObjectId("obj_1"),
                                        .binding = BindingId("bnd"),
                                        .project = ProjectId("prj_a"),
                                        .handle = SessionHandle("h7"),
                                        .bridge = "local",
                                        .session = SessionId("ses_1")};
  // What the older form reads as: its terminal value lands in the handle, and project, bridge and
  // session stay unset.
  SpawnLedger legacy;
  legacy.directories["/s/plan"] = Spawned{.canvas = ObjectId("obj_1"),
                                          .binding = BindingId("bnd"),
                                          .handle = SessionHandle("t1")};
  SpawnLedger runtimes_only;
  runtimes_only.runtimes[ProjectId("prj_a")] = RuntimeId("codex");

  struct Case {
    std::string name;
    std::string text;
    SpawnLedger expected;
    // Whether the stored text must be found again in a .bad file beside the ledger.
    bool set_aside;
  };
  // Unknown members are skipped, but one bad record spoils the whole file: in the row without a
  // binding, the good runtimes entry beside it is not kept either, and the ledger comes back
  // empty.
  const std::vector<Case> cases = {
      {"empty object", "{}", {}, false},
      {"only runtimes", R"({"runtimes":{"prj_a":"codex"}})", runtimes_only, false},
      {"unknown members ignored", R"({"runtimes":{"prj_a":"codex"},"later":[1]})", runtimes_only, false},
      {"full record",
       R"({"directories":{"/s/plan":{"canvas":"obj_1","binding":"bnd","project":"prj_a","handle":"h7","bridge":"local","session":"ses_1"}}})",
       full, false},
      {"older terminal member", R"({"directories":{"/s/plan":{"canvas":"obj_1","binding":"bnd","terminal":"t1"}}})",
       legacy, false},
      {"record without binding", R"({"directories":{"/s/plan":{"canvas":"obj_1"}},"runtimes":{"prj_a":"codex"}})", {},
       true},
      {"member of the wrong type", R"({"runtimes":{"prj_a":7}})", {}, true},
      {"not json", "{\"directories\": {", {}, true},
      {"not an object", "[]", {}, true},
  };
  for (const Case& c : cases) {
    // Clears the .bad file of an earlier row, which would otherwise make a later row look set
    // aside.
    fs::remove_all(data());
    write(file(), c.text);
    // Loading gives no error to check: unreadable text yields an empty ledger, and the .bad file
    // is the sign that something was wrong.
    EXPECT_EQ(SpawnLedger::load(data()), c.expected) << c.name;
    EXPECT_EQ(fs::exists(file().string() + ".bad"), c.set_aside) << c.name;
    if (c.set_aside) {
      EXPECT_EQ(read(file().string() + ".bad"), c.text) << c.name;
    }
  }
  // A missing file is the normal first start and reads as an empty ledger.
  fs::remove_all(data());
  EXPECT_EQ(SpawnLedger::load(data()), SpawnLedger{});
}

TEST_F(SpawnLedgerTest, TheFileFormIsPrettyOrderedAndWritesHandleNeverTerminal) {
  // The planted text has its members and keys out of order and uses the older terminal name, so
  // the rewrite below has something to put right.
  write(file(), R"({"bridges":{"prj_b":"acp","prj_a":"local"},"directories":{"/s/z":{"canvas":"obj_2","binding":"b2"},)"
                R"("/s/plan":{"binding":"bnd","canvas":"obj_1","terminal":"t1","project":"prj_a"}}})");
  // One small change is enough to bring the whole file into the current form.
  ASSERT_TRUE(SpawnLedger::remember_workspace(data(), ProjectId("prj_a"), "ws-1").has_value());
  // Members come in a fixed order and map keys are sorted. Unset members of a record are left out,
  // but an empty map such as runtimes is still written. The text ends at the last brace, without a
  // newline.
  EXPECT_EQ(read(file()), R"({
  "directories": {
    "/s/plan": {
      "canvas": "obj_1",
      "binding": "bnd",
      "project": "prj_a",
      "handle": "t1"
    },
    "/s/z": {
      "canvas": "obj_2",
      "binding": "b2"
    }
  },
  "workspaces": {
    "prj_a": "ws-1"
  },
  "runtimes": {},
  "bridges": {
    "prj_a": "local",
    "prj_b": "acp"
  }
})");
}

TEST_F(SpawnLedgerTest, ChangesAreWholeFileUpdates) {
  const fs::path plan = dir_ / "root" / "launch-plan";
  fs::create_directories(plan);
  // The record has to come first: record_started fills in the bridge, handle and session of an
  // existing record and does not create one.
  ASSERT_TRUE(SpawnLedger::record(data(), plan, record_of("obj_1", "bnd")).has_value());
  ASSERT_TRUE(SpawnLedger::record_started(data(), plan, "local", SessionHandle("h1"), SessionId("ses_1")).has_value());
  ASSERT_TRUE(SpawnLedger::remember_runtime(data(), ProjectId("prj_a"), RuntimeId("claude")).has_value());
  // The second runtime for the same project replaces the first, so codex is expected below.
  ASSERT_TRUE(SpawnLedger::remember_runtime(data(), ProjectId("prj_a"), RuntimeId("codex")).has_value());
  ASSERT_TRUE(SpawnLedger::remember_bridge(data(), ProjectId("prj_a"), "local").has_value());
  ASSERT_TRUE(SpawnLedger::remember_workspace(data(), ProjectId("prj_a"), "ws").has_value());

  SpawnLedger ledger = SpawnLedger::load(data());
  const auto started = ledger.spawned_at(plan);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->handle, SessionHandle("h1"));
  EXPECT_EQ(started->bridge, "local");
  EXPECT_EQ(started->session, SessionId("ses_1"));
  EXPECT_EQ(ledger.runtime_of(ProjectId("prj_a")), RuntimeId("codex"));
  EXPECT_EQ(ledger.bridge_of(ProjectId("prj_a")), "local");
  EXPECT_EQ(ledger.workspace_of(ProjectId("prj_a")), "ws");
  EXPECT_EQ(ledger.runtime_of(ProjectId("prj_b")), std::nullopt);

  // A start without a session clears the earlier one.
  ASSERT_TRUE(SpawnLedger::record_started(data(), plan, "local", SessionHandle("h2"), std::nullopt).has_value());
  EXPECT_EQ(read(file()).find("\"session\""), std::string::npos);
  EXPECT_EQ(SpawnLedger::load(data()).spawned_at(plan)->handle, SessionHandle("h2"));

  // Recording the directory again replaces its record whole.
  ASSERT_TRUE(SpawnLedger::record(data(), plan, record_of("obj_9", "b9")).has_value());
  // The expected record has no handle or bridge, so equality also shows that those of the earlier
  // start are gone.
  EXPECT_EQ(SpawnLedger::load(data()).spawned_at(plan), record_of("obj_9", "b9"));
}

// Starting in a directory without a record succeeds and adds nothing.
TEST_F(SpawnLedgerTest, StartedWithoutARecordRewritesTheFileUnchanged) {
  write(file(), R"({"runtimes":{"prj_a":"codex"}})");
  ASSERT_TRUE(SpawnLedger::record_started(data(), dir_ / "elsewhere", "local", SessionHandle("h"), std::nullopt));
  SpawnLedger expected;
  expected.runtimes[ProjectId("prj_a")] = RuntimeId("codex");
  // Compared with to_text because the planted text was compact: the content stays the same while
  // the layout changes.
  EXPECT_EQ(read(file()), expected.to_text());
}

// The change first loads the file, whose JSON breaks off in the middle. Its text goes to .bad and
// the change is applied to an empty ledger; otherwise the save would overwrite the last copy of
// the old entries.
TEST_F(SpawnLedgerTest, AnUnreadableLedgerIsKeptAsideBeforeANewOneStarts) {
  write(file(), "{\"directories\": {\"/s/a\": {\"canvas\": \"obj_1\"");
  ASSERT_TRUE(SpawnLedger::remember_bridge(data(), ProjectId("prj_a"), "local").has_value());
  EXPECT_EQ(read(file().string() + ".bad"), "{\"directories\": {\"/s/a\": {\"canvas\": \"obj_1\"");
  SpawnLedger expected;
  expected.bridges[ProjectId("prj_a")] = "local";
  EXPECT_EQ(SpawnLedger::load(data()), expected);
}

TEST_F(SpawnLedgerTest, AFailedSaveLeavesTheOldLedgerAndSaysWhy) {
  ASSERT_TRUE(SpawnLedger::remember_bridge(data(), ProjectId("prj_a"), "local").has_value());
  const std::string before = read(file());
  // The data directory's place is taken by a file: nothing can be written below it.
  write(dir_ / "taken", "");
  const auto failed = SpawnLedger::remember_bridge(dir_ / "taken", ProjectId("prj_a"), "other");
  ASSERT_FALSE(failed.has_value());
  // The wording comes from the system, so the test asks just for some text.
  EXPECT_FALSE(failed.error().message.empty());
  EXPECT_EQ(read(file()), before);
}

// Overlapping start flows each add their own entries; none is lost.
TEST_F(SpawnLedgerTest, OverlappingChangesKeepEveryEntry) {
  // Six threads with ten names each make 60 distinct projects, from prj_0_0 to prj_5_9. If two
  // changes started from the same loaded copy, one entry would vanish and the count would fall
  // short.
  constexpr int threads = 6;
  constexpr int each = 10;
  std::vector<std::jthread> workers;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value, since the loop goes on changing it while the thread runs.
    workers.emplace_back([this, t] {
      for (int i = 0; i < each; ++i) {
        const std::string project = "prj_" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(SpawnLedger::remember_runtime(data(), ProjectId(project), RuntimeId("codex")).has_value());
        (void)SpawnLedger::load(data());
      }
    });
  }
  // Destroying a jthread joins it, so the writes have finished before the ledger is counted.
  workers.clear();
  EXPECT_EQ(SpawnLedger::load(data()).runtimes.size(), static_cast<std::size_t>(threads * each));
  // Loading sets aside text it cannot read, so a .bad file here would mean that some thread had
  // seen a half-written ledger.
  EXPECT_FALSE(fs::exists(file().string() + ".bad"));
}

// A writer killed at an arbitrary moment leaves a whole ledger: the one it
// had written last, never a torn one.
TEST_F(SpawnLedgerTest, AWriterKilledMidWayLeavesAWholeLedger) {
  using Clock = std::chrono::steady_clock;
  // The rounds share one data directory and the ledger keeps growing, so the round number in the
  // project names keeps their entries apart.
  for (int round = 1; round <= 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    // The child leaves through _exit in either case. Returning from here would run the rest of the
    // test program a second time, including the TearDown that deletes the directory.
    if (child == 0) {
      for (int i = 0; i < 100000; ++i) {
        const std::string project = "prj_" + std::to_string(round) + "_" + std::to_string(i);
        if (!SpawnLedger::remember_runtime(data(), ProjectId(project), RuntimeId("codex"))) ::_exit(2);
      }
      ::_exit(0);
    }
    // Kill the writer once it has added a few more entries, wherever it is.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // 7 entries in the first round and 35 in the fifth. Entries left by earlier rounds count
    // towards this.
    const std::size_t wanted = static_cast<std::size_t>(round) * 7;
    while (Clock::now() < deadline) {
      const auto text = read(file());
      // Parses the text without load, which would move unreadable text to .bad and return an empty
      // ledger, hiding just what this test looks for. Until the first save the text is empty and
      // the loop goes on.
      const auto ledger = SpawnLedger::from_text(text);
      if (ledger && ledger->runtimes.size() >= wanted) break;
    }
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure that it is gone before the file is read for the last time.
    // The status itself is not examined.
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto after = SpawnLedger::from_text(read(file()));
    ASSERT_TRUE(after.has_value()) << "round " << round << ": " << after.error();
    // Entries seen before the kill must still be there. If the deadline ended the loop instead,
    // this is the check that fails.
    EXPECT_GE(after->runtimes.size(), wanted) << "round " << round;
  }
}

TEST(SpawnError, Sentences) {
  using protocol::BridgeError;
  struct Case {
    SpawnError error;
    std::string text;
  };
  // An empty list needs care: CannotStart has a phrase of its own for it, while ChooseRuntime
  // simply ends after the colon. CannotStart joins two bridges with "and", whereas runtimes to
  // choose from are parted by commas.
  const std::vector<Case> cases = {
      {SpawnError::NoBridge{}, "this host cannot start runtime sessions; it was built with no bridge"},
      {SpawnError::of(BridgeError::Unreachable{"acp", "127.0.0.1:9", "refused"}),
       "acp is not running at 127.0.0.1:9, so nothing can be started: refused"},
      {SpawnError::ChooseRuntime{{RuntimeId("claude"), RuntimeId("codex")}},
       "choose which runtime to start: claude, codex"},
      {SpawnError::ChooseRuntime{}, "choose which runtime to start: "},
      {SpawnError::CannotStart{"acp", RuntimeId("codex"), {"local", "tavix"}},
       "acp cannot start codex; local and tavix can"},
      {SpawnError::CannotStart{"acp", RuntimeId("codex"), {}},
       "acp cannot start codex; none of this host's bridges can"},
      {SpawnError::NoBridgeFor{RuntimeId("gemini")}, "no bridge on this host can start gemini"},
      {SpawnError::NoBinding{ObjectId("obj_1")}, "obj_1 has no agent binding; bind it before spawning"},
      {SpawnError::ManyBindings{ObjectId("obj_1"), 3}, "obj_1 carries 3 agent bindings; name which one to start"},
      {SpawnError::NotLive{BindingId("b1"), ObjectId("obj_1")}, "binding b1 is not a live binding of obj_1"},
      {SpawnError::HasSession{ObjectId("obj_1")}, "obj_1 already has a session; detach it before spawning another"},
      {SpawnError::NotRegistered{RuntimeId("codex"), "no home"},
       "codex could not be registered on this machine, so nothing was started: no home"},
      {SpawnError::Io{core::IoError{std::make_error_code(std::errc::io_error), "disk gone"}}, "disk gone"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);

  // Unlike Unreachable, which is reworded above, a busy bridge keeps its own message, wrapped in
  // BridgeFailed.
  const BridgeError busy = BridgeError::Busy{};
  EXPECT_EQ(SpawnError::of(busy), SpawnError(SpawnError::BridgeFailed{busy.message()}));
}

}  // namespace
}  // namespace corvane::host
