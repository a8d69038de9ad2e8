#include "corvane/process/unpack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "corvane/file/tree.hpp"

namespace corvane::process {
namespace unpack_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Tree {
 public:
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "corvane-unpack-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = fs::canonical(pattern);
    fs::create_directories(top() / "bin");
    fs::create_directories(top() / "lib/deep");
    std::ofstream(top() / "bin/tool") << "#!/bin/sh\n";
    std::ofstream(top() / "lib/deep/data") << "data";
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path top() const { return root_ / "release"; }

 private:
  fs::path root_;
};

// The system's tar unpacks an archive made of the tree, links and modes
// kept as the archive has them (the caller's mask applied), and a link that
// leaves the release comes out as it went in, for the file kit's look-over to
// find.
TEST(UnpackTarGz, UnpacksWithTheSystemsTar) {
  Tree tree;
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
