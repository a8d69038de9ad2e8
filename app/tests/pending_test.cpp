/*
 * Exercises the record of an unfinished setup, setup.json in a data folder. keep writes a new
 * record by way of setup.json.part and a rename, read gives back a valid record or nothing, and
 * to_resume_at_launch gives the attempt's id unless it is paused. keep_own and clear_own leave the
 * file alone when it belongs to another attempt. The last test runs these writers and a reader at
 * once, to show that a read finds a whole record and that an older run cannot displace a newer
 * one.
 */
#include "corvane/app/pending.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::app::pending {
namespace {

namespace fs = std::filesystem;

// The accepted form: "sat_" and 32 hexadecimal digits in lower case. The same digits in capitals
// are refused further down.
const std::string kId = "sat_0123456789abcdef0123456789abcdef";
const std::string kNewer = "sat_ffffffffffffffffffffffffffffffff";

class PendingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time apart. The folder is
    // cleared but not created, so keep has to make it.
    directory_ = fs::temp_directory_path() / ("corvane-pending-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }

  // The raw bytes, so that the layout can be compared exactly. A missing file reads as an empty
  // string.
  std::string text() const {
    std::ifstream in(directory_ / "setup.json", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  // Goes around keep, to put down bytes that keep itself would not produce.
  void write(std::string_view bytes) const {
    fs::create_directories(directory_);
    std::ofstream(directory_ / "setup.json", std::ios::binary) << bytes;
  }

  fs::path directory_;
};

TEST_F(PendingTest, IsKeptPrettyPrintedAndReadBack) {
  // Neither this folder nor its parent exists yet; keep makes both.
  ASSERT_TRUE(keep(directory_ / "made", Pending{kId, std::nullopt, false}));
  directory_ /= "made";
  // The layout is exact: two spaces of indentation, no line break at the end, and no runtime key
  // when there is none.
  EXPECT_EQ(text(), "{\n  \"attempt\": \"" + kId + "\",\n  \"paused\": false\n}");
  EXPECT_EQ(read(directory_), (Pending{kId, std::nullopt, false}));
  EXPECT_EQ(to_resume_at_launch(directory_), kId);
  EXPECT_FALSE(fs::exists(directory_ / "setup.json.part"));

  ASSERT_TRUE(keep(directory_, Pending{kId, "claude", true}));
  EXPECT_EQ(text(), "{\n  \"attempt\": \"" + kId + "\",\n  \"runtime\": \"claude\",\n  \"paused\": true\n}");
  EXPECT_EQ(read(directory_), (Pending{kId, "claude", true}));
  // Paused: not resumed at launch.
  EXPECT_EQ(to_resume_at_launch(directory_), std::nullopt);

  clear(directory_);
  EXPECT_FALSE(fs::exists(directory_ / "setup.json"));
  EXPECT_EQ(read(directory_), std::nullopt);
  clear(directory_);  // nothing there: nothing happens
}

TEST_F(PendingTest, ReadsWhatOthersWroteAndTakesNothingDamagedOrForeign) {
  struct Case {
    std::string text;
    std::optional<Pending> pending;
  };
  // The order of the keys is free, an unknown key is ignored, a missing paused means false and a
  // null runtime means none. Broken JSON, a list in place of an object, or an attempt that is
  // missing or not a string gives nothing.
  const std::vector<Case> cases = {
      {R"({"attempt":")" + kId + R"("})", Pending{kId, std::nullopt, false}},
      {R"({"paused":true,"runtime":null,"attempt":")" + kId + R"(","later":1})", Pending{kId, std::nullopt, true}},
      {R"({"attempt":")" + kId + R"(")", std::nullopt},
      {R"({"runtime":"claude"})", std::nullopt},
      {R"({"attempt":7})", std::nullopt},
      {R"([")" + kId + R"("])", std::nullopt},
      {"", std::nullopt},
      // An attempt id must be one: nothing else is put into an address.
      {R"({"attempt":"sat_../../api/admin"})", std::nullopt},
      {R"({"attempt":"SAT_0123456789ABCDEF0123456789ABCDEF"})", std::nullopt},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(read(directory_), c.pending) << c.text;
    // The expectation follows from the case: a valid record that is paused, like the second one,
    // is read but not resumed.
    const bool resumed = c.pending && !c.pending->paused;
    EXPECT_EQ(to_resume_at_launch(directory_), resumed ? std::optional(kId) : std::nullopt) << c.text;
  }
}

// What stands in the file's place and is no small regular file is no
// pending setup; a link to one elsewhere is followed.
TEST_F(PendingTest, TakesOnlyASmallRegularFile) {
  const fs::path elsewhere = directory_ / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "setup.json", std::ios::binary) << R"({"attempt":")" + kId + R"("})";
  // Still valid JSON, as spaces may stand before the closing brace, so its size is the only reason
  // to refuse it.
  std::ofstream(elsewhere / "padded.json", std::ios::binary)
      << R"({"attempt":")" + kId + R"(")" + std::string(1 << 20, ' ') + "}";
  struct Case {
    const char* name;
    // Is handed the path where setup.json belongs and puts something there.
    std::function<void(const fs::path&)> arrange;
    std::optional<std::string> resumed;
  };
  const std::vector<Case> cases = {
      {"a link to a pending setup elsewhere",
       [&](const fs::path& file) { fs::create_symlink(elsewhere / "setup.json", file); }, kId},
      {"a folder", [](const fs::path& file) { fs::create_directories(file / "inside"); }, std::nullopt},
      {"a sparse file of 1 GiB",
       [](const fs::path& file) {
         std::ofstream(file, std::ios::binary) << "{";
         // Grows the file to 2^30 bytes without writing them, so the case costs little to set up,
         // while a reader that loaded it whole would need a GiB of memory.
         fs::resize_file(file, std::uintmax_t{1} << 30);
       },
       std::nullopt},
      {"a pending setup padded to a MiB",
       [&](const fs::path& file) { fs::create_symlink(elsewhere / "padded.json", file); }, std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path data = directory_ / "data";
    // Each case starts with an empty folder. remove_all takes a link and not its target, so the
    // files in elsewhere last for the next case.
    fs::remove_all(data);
    fs::create_directories(data);
    c.arrange(data / "setup.json");
    EXPECT_EQ(to_resume_at_launch(data), c.resumed) << c.name;
  }
  EXPECT_EQ(read(elsewhere), (Pending{kId, std::nullopt, false}));
}

TEST_F(PendingTest, AFailedRenameLeavesThePartAndTheFileBefore) {
  ASSERT_TRUE(keep(directory_, Pending{kId, std::nullopt, false}));
  // A directory where the file would go: the rename fails.
  fs::remove(directory_ / "setup.json");
  // A file cannot be renamed onto a directory, so keep gets as far as writing the part and fails
  // at the last step.
  fs::create_directories(directory_ / "setup.json" / "inside");
  const auto kept = keep(directory_, Pending{kNewer, std::nullopt, false});
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().what().find("setup.json"), std::string::npos) << kept.error().what();
  EXPECT_TRUE(fs::exists(directory_ / "setup.json.part"));
  EXPECT_TRUE(fs::is_directory(directory_ / "setup.json"));
}

TEST_F(PendingTest, ARunThatEndsLeavesTheSetupOfANewerAttemptAlone) {
  ASSERT_TRUE(keep(directory_, Pending{kNewer, std::nullopt, false}));
  // The older run ends paused, then is cleared: neither touches the newer attempt's file.
  EXPECT_EQ(keep_own(directory_, Pending{kId, std::nullopt, true}), false);
  clear_own(directory_, kId);
  EXPECT_EQ(read(directory_), (Pending{kNewer, std::nullopt, false}));

  // Its own file, or none, it writes and clears.
  EXPECT_EQ(keep_own(directory_, Pending{kNewer, std::nullopt, true}), true);
  EXPECT_EQ(read(directory_), (Pending{kNewer, std::nullopt, true}));
  clear_own(directory_, kNewer);
  EXPECT_EQ(read(directory_), std::nullopt);
  EXPECT_EQ(keep_own(directory_, Pending{kId, std::nullopt, true}), true);
  EXPECT_EQ(read(directory_), (Pending{kId, std::nullopt, true}));
}

TEST_F(PendingTest, WritersAtOnceNeverLeaveAHalfWrittenFile) {
  // Setups beginning on one thread while older ones end on another: every read finds one
  // whole pending setup, and the newest beginning stays.
  ASSERT_TRUE(keep(directory_, Pending{kId, std::nullopt, false}));
  std::thread ending([&] {
    // The result is dropped, since it depends on whose record happens to be in place at that
    // moment.
    for (int i = 0; i < 200; ++i) (void)keep_own(directory_, Pending{kId, std::nullopt, true});
  });
  std::thread reading([&] {
    // A record was kept before the threads began and nothing clears it, so a read that finds none
    // has met a gap or a half-written file.
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(read(directory_));
  });
  // Odd rounds put the older id in place, which the other thread may then overwrite as paused;
  // even rounds put in the newer one, which it must leave.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(keep(directory_, Pending{i % 2 ? kId : kNewer, std::nullopt, false}));
  // Round 199 is odd and ends on the older id, so the newer one is kept once more. If keep_own
  // checked the owner and wrote in two steps that a keep could come between, a late older end
  // could still replace it.
  ASSERT_TRUE(keep(directory_, Pending{kNewer, std::nullopt, false}));
  // Both threads must be done before the last read, so that no older end is still to come.
  ending.join();
  reading.join();
  EXPECT_EQ(read(directory_), (Pending{kNewer, std::nullopt, false}));
}

}  // namespace
}  // namespace corvane::app::pending
