#include "corvane/process/own_path.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "started_again.hpp"

namespace corvane::process {
namespace own_path_test {

namespace fs = std::filesystem;

// Not a test of its own: a start of this program that tells its starter
// what it found, from a working directory other than the one it started in.
TEST(OwnPathTold, ByTheProgramStarted) {
  if (!testing::started_again()) GTEST_SKIP() << "runs only when the test below starts it";
  ASSERT_EQ(::chdir("/"), 0);
  const auto path = own_path();
  testing::tell(path ? path->string() : "failed: " + path.error().message());
}

// Started by itself, through the loader by its path, by a name relative to
// where it started, or by a link, the program is its own file and never the
// loader that ran it.
TEST(OwnPath, IsThisProgramHoweverItWasStarted) {
  // ctest starts this program itself, so the system's link names it.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const auto here = own_path();
  ASSERT_TRUE(here) << here.error().message();
  EXPECT_EQ(*here, self);

  const auto loader = testing::own_loader();
  ASSERT_TRUE(loader) << "this program names no loader";
  std::string pattern = (fs::temp_directory_path() / "corvane-own-path-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path scratch = pattern;
  const fs::path link = scratch / "another-name";
  fs::create_symlink(self, link);

  const std::vector<testing::Start> starts = {
      {"by itself", self.string(), {}, std::nullopt},
      {"through the loader", loader->string(), {self.string()}, std::nullopt},
      {"through the loader by a relative name", loader->string(), {"./" + self.filename().string()},
       self.parent_path()},
      {"through the loader by a link", loader->string(), {link.string()}, std::nullopt},
      {"by a link", link.string(), {}, std::nullopt},
  };
  for (const auto& start : starts) {
    EXPECT_EQ(testing::told(start, "OwnPathTold.ByTheProgramStarted"), self.string()) << start.name;
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
}

// A kernel built without the links of a process's mappings: the name its
// maps line gives tells the program, however it was started.
TEST(OwnPath, IsThisProgramWhereTheKernelKeepsNoLinksOfItsMappings) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root here";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const auto loader = testing::own_loader();
  ASSERT_TRUE(loader) << "this program names no loader";
  std::string pattern = (fs::temp_directory_path() / "corvane-own-path-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path empty = pattern;
  // The shell becomes the program, keeping its process and so the empty
  // folder laid over its links.
  const std::string hide = "mount --bind \"$0\" /proc/$$/map_files && exec \"$@\"";
  const auto hidden = [&](std::vector<std::string> program) {
    std::vector<std::string> args = {"--mount", "--propagation", "private", "sh", "-c", hide, empty.string()};
    args.insert(args.end(), program.begin(), program.end());
    return args;
  };
  const std::vector<testing::Start> starts = {
      {"by itself", "unshare", hidden({self.string()}), std::nullopt},
      {"through the loader", "unshare", hidden({loader->string(), self.string()}), std::nullopt},
  };
  for (const auto& start : starts) {
    EXPECT_EQ(testing::told(start, "OwnPathTold.ByTheProgramStarted"), self.string()) << start.name;
  }
  std::error_code ignored;
  fs::remove_all(empty, ignored);
}

}  // namespace own_path_test
}  // namespace corvane::process
