#include "corvane/file/replace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace corvane::file {
namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    path_ = fs::temp_directory_path() / ("corvane-replace-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceWhole, CreatesMissingDirectoriesAndReplacesWithoutLeftovers) {
  Scratch scratch;
  const fs::path target = scratch.path() / "deeper" / "ledger.json";
  ASSERT_TRUE(replace_whole(target, "first, and longer"));
  ASSERT_TRUE(replace_whole(target, "second"));
  EXPECT_EQ(bytes_of(target), "second");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"ledger.json"});
}

// The rename is refused (the target is a directory that holds a file): what
// stood there stays, and the temporary file is gone.
TEST(ReplaceWhole, AFailedReplaceLeavesTheTargetAndNoTemporaryFile) {
  Scratch scratch;
  const fs::path target = scratch.path() / "ledger.json";
  fs::create_directories(target);
  ASSERT_TRUE(replace_whole(target / "kept", "kept"));
  const auto failed = replace_whole(target, "lost");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().failed, target);
  EXPECT_EQ(bytes_of(target / "kept"), "kept");
  EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"ledger.json"});
}

TEST(SetAside, RenamesToBadReplacingAnOlderOne) {
  Scratch scratch;
  const fs::path target = scratch.path() / "ledger.json";
  ASSERT_TRUE(replace_whole(scratch.path() / "ledger.json.bad", "older"));
  ASSERT_TRUE(replace_whole(target, "{not json"));
  const auto moved = set_aside(target);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, scratch.path() / "ledger.json.bad");
  EXPECT_EQ(bytes_of(*moved), "{not json");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(set_aside(target));
}

}  // namespace
}  // namespace corvane::file
