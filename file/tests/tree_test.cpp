/*
 * Runs `stray_entry` and `remove_tree` over real folders on disk. Each case gets a fresh
 * `Release`, changes it through its `arrange` function and then judges the returned sentence or
 * what is left on disk. Some trees are nested deeper than the 1,024 descriptors allowed during the
 * call, so an implementation that keeps one open per level fails. Folders beside the release show
 * whether a link was followed.
 */
#include "corvane/file/tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "deep_trees.hpp"

namespace corvane::file {
namespace tree_test {

namespace fs = std::filesystem;
using namespace file::testing;

// `part` `count` times over: "d/d/…/d/", "../../…/../".
std::string times(int count, const std::string& part) {
  // A count of zero gives an empty string.
  std::string path;
  for (int i = 0; i < count; ++i) path += part;
  return path;
}

TEST(StrayEntry, FindsWhatMustNotBeTrusted) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& top)> arrange;
    // The whole sentence, with the path relative to the top; absent when nothing is stray.
    std::optional<std::string> stray;
  };
  const std::vector<Case> cases = {
      {"files and folders alone", [](const fs::path&) {}, std::nullopt},
      {"links that stay inside",
       [](const fs::path& top) {
         // A target is read from the folder that holds the link: bin, then up to the top, then
         // lib/deep/data.
         fs::create_symlink("../lib/deep/data", top / "bin/data");
         fs::create_symlink("deep", top / "lib/again");
         // Leads to its own folder, so a walk that entered linked folders would meet lib/here/here
         // again and again.
         fs::create_symlink(".", top / "lib/here");
         // Links are judged by where they lead, not by whether anything is there.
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
         // From lib, ".." ends at the top, which still counts as inside, so only lib/out may be
         // named. The same target is stray for `up` above, which lies in the top folder itself.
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
         // Step by step: the top, bin, back to the top, then lib/deep/data. No step goes above the
         // top.
         fs::create_symlink("b/bin/../lib/deep/data", top / "lib/through");
         // The system refuses to step up from a file, so this link opens nothing; it is accepted
         // all the same because it never leaves the release.
         fs::create_symlink("b/bin/tool/../x", top / "lib/past_a_file");
       },
       std::nullopt},
      {"a pipe", [](const fs::path& top) { ASSERT_EQ(::mkfifo((top / "lib/pipe").c_str(), 0600), 0); },
       "lib/pipe is not a file, a folder or a link"},
  };
  for (const auto& c : cases) {
    Release tree;
    // An ASSERT inside `arrange` leaves only that function, so the check below still runs on a
    // tree that was not fully arranged.
    c.arrange(tree.top());
    EXPECT_EQ(stray_entry(tree.top()), c.stray) << c.name;
  }
}

TEST(StrayEntry, FindsADevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device needs root";
  Release tree;
  // The expected sentence is worded as for a pipe, without telling the kinds apart.
  ASSERT_EQ(::mknod((tree.top() / "bin/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  EXPECT_EQ(stray_entry(tree.top()), "bin/null is not a file, a folder or a link");
}

// 1,300 folders down (as deep as a link's target may climb back to the
// top), under the usual limit of 1,024 descriptors: what lies at the bottom
// is found, and links there are followed all the way up.
TEST(StrayEntry, LooksOverATreeFarDeeperThanItsDescriptors) {
  // Linux limits a link's target to 4,095 bytes. The longest targets here take 3,903: 1,301 times
  // "../", or "b/", 1,300 times "../" and "x".
  constexpr int kDepth = 1300;
  const std::string down = times(kDepth, "d/");
  struct Case {
    const char* name;
    // Gets an open descriptor of the deepest folder and makes its entries relative to that.
    std::function<void(int bottom)> arrange;
    std::optional<std::string> stray;
  };
  const std::vector<Case> cases = {
      {"files alone", [](int bottom) { write_at(bottom, "f", "deep"); }, std::nullopt},
      {"a link up to the top",
       [](int bottom) { ASSERT_EQ(::symlinkat(times(kDepth, "../").c_str(), bottom, "top"), 0); }, std::nullopt},
      {"a link one folder above the top",
       [](int bottom) { ASSERT_EQ(::symlinkat(times(kDepth + 1, "../").c_str(), bottom, "up"), 0); },
       down + "up links outside the release"},
      // Read as text it stays one folder below the top.
      {"a link up through a link to the folder above",
       [](int bottom) {
         ASSERT_EQ(::symlinkat("..", bottom, "b"), 0);
         // Followed, b leads to level 1,299, and 1,300 steps up from there end one folder above
         // the top. Read as text, the climb starts at level 1,301 and ends at level 1.
         ASSERT_EQ(::symlinkat(("b/" + times(kDepth, "../") + "x").c_str(), bottom, "out"), 0);
       },
       down + "out links outside the release"},
      {"a pipe", [](int bottom) { ASSERT_EQ(::mkfifoat(bottom, "pipe", 0600), 0); },
       down + "pipe is not a file, a folder or a link"},
  };
  for (const auto& c : cases) {
    Release tree;
    dig(tree.top(), kDepth, "d", c.arrange);
    // Set only after `dig` has built the tree, so the limit bears on the look-over alone. Declared
    // after `tree`, it is also destroyed before it.
    const DescriptorLimit limit(1024);
    EXPECT_EQ(stray_entry(tree.top()), c.stray) << c.name;
  }
}

// Files, folders and links go, whatever stands at the path; a link is
// removed, never followed.
TEST(RemoveTree, RemovesWhatStandsThereWithoutFollowingALink) {
  // Here `arrange` also picks the path, so a case can aim at a single file, a link beside the
  // release or nothing at all.
  struct Case {
    const char* name;
    std::function<fs::path(const Release&)> arrange;  // the path to remove
  };
  const std::vector<Case> cases = {
      {"a tree of files, folders and links",
       [](const Release& tree) {
         // Leads out to the folder whose file is checked at the end; following it would delete
         // that file.
         fs::create_symlink(tree.root() / "kept", tree.top() / "lib/out");
         fs::create_symlink("../bin", tree.top() / "lib/deep/bin");
         fs::create_directories(tree.top() / "empty");
         return tree.top();
       }},
      {"a folder that holds a folder no one may write",
       [](const Release& tree) {
         // Taking an entry out of a folder needs write permission on the folder, so for anyone but
         // root the removal works only if `remove_tree` first changes the mode.
         fs::permissions(tree.top() / "lib/deep", fs::perms::owner_read | fs::perms::owner_exec);
         return tree.top();
       }},
      {"a file", [](const Release& tree) { return tree.top() / "bin/tool"; }},
      {"a link to a folder outside",
       [](const Release& tree) {
         fs::create_symlink(tree.root() / "kept", tree.root() / "link");
         return tree.root() / "link";
       }},
      {"nothing", [](const Release& tree) { return tree.root() / "missing"; }},
      {"a tree far deeper than the descriptors the process may hold",
       [](const Release& tree) {
         // At two bytes a level the path to the bottom takes 5,000 bytes, more than Linux accepts
         // in one path, so the bottom cannot be reached by its full name either.
         dig(tree.top(), 2500, "d", [](int bottom) {
           write_at(bottom, "f", "deep");
           // Points four folders back up the chain, so following it would lead into folders
           // already being removed.
           ASSERT_EQ(::symlinkat("../../../..", bottom, "up"), 0);
         });
         return tree.top();
       }},
  };
  for (const auto& c : cases) {
    Release tree;
    fs::create_directories(tree.root() / "kept");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anything is removed.
    std::ofstream(tree.root() / "kept/mine") << "mine";
    const fs::path path = c.arrange(tree);
    {
      // The block ends the limit before the checks below.
      const DescriptorLimit limit(1024);
      const auto removed = remove_tree(path);
      EXPECT_TRUE(removed) << c.name << ": " << (removed ? "" : removed.error());
    }
    // Looks at the link itself; a check that follows links would take a dangling link left behind
    // for nothing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << c.name;
    EXPECT_TRUE(fs::is_regular_file(tree.root() / "kept/mine")) << c.name;
  }
}

// What cannot be removed stays, with the folders that hold it; the rest
// goes, and the sentence names what stayed.
TEST(RemoveTree, RemovesAllButWhatCannotBeRemoved) {
  Release tree;
  fs::create_directories(tree.top() / "lib/stuck");
  Pinned pinned(tree.top() / "lib/stuck/file");
  if (!pinned.pinned()) GTEST_SKIP() << "no file can be made unremovable here";
  // A deep chain beside the stuck folder: one failure in lib must not keep its other entries from
  // being removed.
  dig(tree.top() / "lib", 1500, "d", [](int bottom) { write_at(bottom, "f", "deep"); });
  const auto removed = remove_tree(tree.top());
  ASSERT_FALSE(removed);
  // Only the start is compared, which leaves the reason after the colon open.
  EXPECT_TRUE(removed.error().starts_with((tree.top() / "lib/stuck/file").string() + " could not be removed: "))
      << removed.error();
  // lib and lib/stuck have to stay because they hold the file, while its neighbours at both levels
  // must be gone.
  EXPECT_TRUE(fs::exists(tree.top() / "lib/stuck/file"));
  EXPECT_FALSE(fs::exists(tree.top() / "bin"));
  EXPECT_FALSE(fs::exists(tree.top() / "lib/deep"));
  EXPECT_FALSE(fs::exists(tree.top() / "lib/d"));
  // Once the file can be removed, the same call finishes the job, so a partial removal can simply
  // be repeated.
  pinned.let_go();
  EXPECT_TRUE(remove_tree(tree.top()));
  EXPECT_FALSE(fs::exists(tree.top()));
}

}  // namespace tree_test
}  // namespace corvane::file
