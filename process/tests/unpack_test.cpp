#include "corvane/process/unpack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

TEST(StrayEntry, FindsWhatMustNotBeTrusted) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& top)> arrange;
    std::optional<std::string> stray;
  };
  const std::vector<Case> cases = {
      {"files and folders alone", [](const fs::path&) {}, std::nullopt},
      {"links that stay inside",
       [](const fs::path& top) {
         fs::create_symlink("../lib/deep/data", top / "bin/data");
         fs::create_symlink("deep", top / "lib/again");
         fs::create_symlink(".", top / "lib/here");
         fs::create_symlink("missing", top / "lib/dangling");
       },
       std::nullopt},
      {"a link that climbs out",
       [](const fs::path& top) { fs::create_symlink("../../outside", top / "bin/escape"); },
       "bin/escape links outside the release"},
      {"a link to the folder above", [](const fs::path& top) { fs::create_symlink("..", top / "up"); },
       "up links outside the release"},
      {"an absolute link", [](const fs::path& top) { fs::create_symlink("/etc", top / "lib/abs"); },
       "lib/abs links outside the release"},
      {"an absolute link that names a file inside",
       [](const fs::path& top) { fs::create_symlink(top / "bin/tool", top / "lib/own"); },
       "lib/own links outside the release"},
      // Read as text "b/../x" stays in lib, but b leads to the top, so it
      // reaches the folder that holds the release.
      {"a link that climbs out through another link",
       [](const fs::path& top) {
         fs::create_symlink("..", top / "lib/b");
         fs::create_symlink("b/../x", top / "lib/out");
       },
       "lib/out links outside the release"},
      // Followed, "b/../release/bin/tool" steps out of the release and back
      // in by the release's own name: moved elsewhere, it leads outside.
      {"a link that steps out through another link and back in",
       [](const fs::path& top) {
         fs::create_symlink("..", top / "lib/b");
         fs::create_symlink("b/../release/bin/tool", top / "lib/back");
       },
       "lib/back links outside the release"},
      {"links through a link to the top that stay inside",
       [](const fs::path& top) {
         fs::create_symlink("..", top / "lib/b");
         fs::create_symlink("b/bin/../lib/deep/data", top / "lib/through");
         fs::create_symlink("b/bin/tool/../x", top / "lib/past_a_file");
       },
       std::nullopt},
      {"a pipe", [](const fs::path& top) { ASSERT_EQ(::mkfifo((top / "lib/pipe").c_str(), 0600), 0); },
       "lib/pipe is not a file, a folder or a link"},
  };
  for (const auto& c : cases) {
    Tree tree;
    c.arrange(tree.top());
    EXPECT_EQ(stray_entry(tree.top()), c.stray) << c.name;
  }
}

TEST(StrayEntry, FindsADevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device needs root";
  Tree tree;
  ASSERT_EQ(::mknod((tree.top() / "bin/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  EXPECT_EQ(stray_entry(tree.top()), "bin/null is not a file, a folder or a link");
}

// The system's tar unpacks an archive made of the tree, links and modes
// kept as the archive has them (the caller's mask applied), and a link that
// leaves the release comes out as it went in, for the look-over to find.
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
  EXPECT_EQ(stray_entry(into / "release"), std::nullopt);

  fs::create_symlink("../../../elsewhere", tree.top() / "lib/deep/escape");
  made = run(Command{.program = "tar", .args = {"-czf", archive.string(), "-C", tree.root().string(), "release"}},
             Limits{.time = 30s});
  ASSERT_TRUE(made && made->exit.success());
  fs::remove_all(into / "release");
  ran = run(*unpack, Limits{.time = 30s});
  ASSERT_TRUE(ran && ran->exit.success());
  EXPECT_EQ(stray_entry(into / "release"), "lib/deep/escape links outside the release");
}

}  // namespace unpack_test
}  // namespace corvane::process
