#include "corvane/process/unpack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "../../file/tests/deep_trees.hpp"
#include "corvane/file/tree.hpp"

namespace corvane::process {
namespace unpack_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The system's tar unpacks an archive made of the tree, links and modes
// kept as the archive has them (the caller's mask applied), and a link that
// leaves the release comes out as it went in, for the file kit's look-over to
// find.
TEST(UnpackTarGz, UnpacksWithTheSystemsTar) {
  file::testing::Release tree;
  fs::permissions(tree.top() / "bin/tool", fs::perms::owner_all);
  fs::create_symlink("../lib/deep/data", tree.top() / "bin/data");
  const fs::path archive = tree.root() / "release.tar.gz";
  auto made = run(Command{.program = "tar", .args = {"-czf", archive.string(), "-C", tree.root().string(), "release"}},
                  Limits{.time = 30s});
  ASSERT_TRUE(made && made->exit.success());

  const fs::path into = tree.root() / "into";
  fs::create_directories(into);
  auto unpack = unpack_tar_gz(archive, into);
  ASSERT_TRUE(unpack);
  EXPECT_TRUE(unpack->program.starts_with("/usr/bin/") || unpack->program.starts_with("/bin/")) << unpack->program;
  auto ran = run(*unpack, Limits{.time = 30s});
  ASSERT_TRUE(ran && ran->exit.success()) << (ran ? ran->errors : ran.error().message);
  std::ifstream data(into / "release/bin/data");
  std::string text;
  std::getline(data, text);
  EXPECT_EQ(text, "data");
  EXPECT_TRUE(fs::is_symlink(into / "release/bin/data"));
  EXPECT_NE(fs::status(into / "release/bin/tool").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(file::stray_entry(into / "release"), std::nullopt);

  fs::create_symlink("../../../elsewhere", tree.top() / "lib/deep/escape");
  made = run(Command{.program = "tar", .args = {"-czf", archive.string(), "-C", tree.root().string(), "release"}},
             Limits{.time = 30s});
  ASSERT_TRUE(made && made->exit.success());
  fs::remove_all(into / "release");
  ran = run(*unpack, Limits{.time = 30s});
  ASSERT_TRUE(ran && ran->exit.success());
  EXPECT_EQ(file::stray_entry(into / "release"), "lib/deep/escape links outside the release");
}

}  // namespace unpack_test
}  // namespace corvane::process
