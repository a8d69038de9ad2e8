#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../process/tests/started_again.hpp"
#include "corvane/app/shell.hpp"

namespace corvane::app {
namespace tool_server_test {

namespace fs = std::filesystem;

// Not a test of its own: a start of this program that tells its starter
// what its agents would be told to run.
TEST(ToolServerTold, ByTheProgramStarted) {
  if (!process::testing::started_again()) GTEST_SKIP() << "runs only when the test below starts it";
  process::testing::tell(shell::tool_server().string());
}

// However the program was started, its agents run `corvane` beside the
// program when there is one there, else the program itself: never the loader
// that ran it, nor whatever stands beside that loader.
TEST(ToolServer, IsBesideTheProgramAndNeverTheLoader) {
  // ctest starts this program itself, so the system's link names it.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  ASSERT_FALSE(fs::exists(self.parent_path() / "corvane")) << "this test wants no `corvane` beside its program";
  const auto loader = process::testing::own_loader();
  ASSERT_TRUE(loader) << "this program names no loader";
  // A second name of this program in a folder of its own, beside a `corvane`.
  std::string pattern = (self.parent_path() / "corvane-tool-server-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path bundle = pattern;
  const fs::path twin = bundle / "corvane-app";
  std::error_code linked;
  fs::create_hard_link(self, twin, linked);
  ASSERT_FALSE(linked) << linked.message();
  std::ofstream(bundle / "corvane") << "#!/bin/sh\n";

  struct Case {
    process::testing::Start start;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {{"by itself, nothing beside it", self.string(), {}, std::nullopt}, self},
      {{"through the loader, nothing beside it", loader->string(), {self.string()}, std::nullopt}, self},
      {{"by itself, beside corvane", twin.string(), {}, std::nullopt}, bundle / "corvane"},
      {{"through the loader, beside corvane", loader->string(), {twin.string()}, std::nullopt}, bundle / "corvane"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process::testing::told(c.start, "ToolServerTold.ByTheProgramStarted"), c.expected.string()) << c.start.name;
  }
  std::error_code ignored;
  fs::remove_all(bundle, ignored);
}

}  // namespace tool_server_test
}  // namespace corvane::app
