/*
 * Checks how folders on this machine become projects: how a folder is named, when two paths count
 * as one folder, and what is refused. The naming and comparison tests call plain functions, while
 * the others build a fresh desk and go through its hub. There a folder is added on the app's
 * runtime, and the outcome is compared with the hub's records and with the menu's listing.
 */
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/app/folders.hpp"
#include "support.hpp"

namespace corvane::app {
namespace {

using folders::AddFolderError;
using ErrorKind = AddFolderError::Kind;
using Added = std::expected<menu::Folder, AddFolderError>;

// Blocks the test thread until the runtime has run the add, for at most 20 seconds. The outer
// `value()` unwraps only the run itself, so a refused folder still comes back as an error for the
// test to inspect.
Added add(testing::Desk& desk, const std::filesystem::path& path) {
  return desk.app->running.runtime
      ->run<Added>([hub = desk.hub, path] { return folders::add_folder(hub, path); }, std::chrono::seconds(20))
      .value();
}

std::vector<menu::Folder> listed(testing::Desk& desk) {
  return desk.app->running.runtime
      ->run<std::vector<menu::Folder>>([hub = desk.hub] { return folders::folders(hub); }, std::chrono::seconds(10))
      .value();
}

// The path stands in single quotes for the shell, so it must not contain one itself. A failed
// assertion returns from this helper only; the calling test goes on.
void git(const std::filesystem::path& in, const std::string& args) {
  const auto command = "git -C '" + in.string() + "' " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(FolderNames, TheLastComponentOrTheWholePath) {
  // A trailing slash or dot is skipped to find the name, but a path ending in `..` or the bare
  // root keeps its whole text. The lone byte e9 is not valid UTF-8 and turns into the replacement
  // character, bytes ef bf bd.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/home/ana/work", "work"}, {"/home/ana/work/", "work"}, {"/home/ana/work/.", "work"},
      {"/", "/"},                 {"/home/..", "/home/.."},    {"relative/dir", "dir"},
      {"/tmp/caf\xe9", "caf\xef\xbf\xbd"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(folders::name_of(path), name) << path;
}

TEST(FolderNames, OneFolderComponentByComponent) {
  EXPECT_TRUE(folders::same_folder("/a/b", "/a/b/"));
  EXPECT_TRUE(folders::same_folder("/a//b", "/a/b"));
  // As plain text `/a/b` is a prefix of `/a/bc`, so a prefix comparison would wrongly match here.
  EXPECT_FALSE(folders::same_folder("/a/b", "/a/bc"));
  EXPECT_FALSE(folders::same_folder("/a/b", "/a"));
}

TEST(AddingFolders, AFolderBecomesAProjectOnceWhateverItsPathLooksLike) {
  testing::Desk desk;
  const auto work = desk.folder("work");
  const auto first = add(desk, work);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->name, "work");
  EXPECT_EQ(first->path, std::filesystem::canonical(work));

  std::filesystem::create_directory_symlink(work, desk.dir.path() / "link");
  // A trailing slash, a symlink and a detour through `..` all lead to the same directory, so each
  // must return the first project's id.
  for (const auto& again : {work.string() + "/", (desk.dir.path() / "link").string(), work.string() + "/../work"}) {
    const auto same = add(desk, again);
    ASSERT_TRUE(same) << again;
    EXPECT_EQ(same->project, first->project) << again;
  }
  const auto records = desk.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "work");
  EXPECT_EQ(records[0].path, std::filesystem::canonical(work).string());
  EXPECT_FALSE(records[0].repo);
  EXPECT_EQ(listed(desk), std::vector<menu::Folder>{*first});
}

TEST(AddingFolders, WhatIsNotAFolderIsRefusedWithItsPath) {
  testing::Desk desk;
  const auto file = desk.folder("some") / "notes.txt";
  std::ofstream(file) << "text";
  std::filesystem::create_symlink(file, desk.dir.path() / "to-notes");
  // `missing` does not exist, so the path cannot be resolved, though shortening it as text would
  // give the existing scratch directory. The refusal therefore carries the path as given.
  const auto missing = desk.dir.path() / "missing" / "..";
  struct Case {
    std::filesystem::path given;
    std::string text;
  };
  const std::vector<Case> cases{
      {file, std::filesystem::canonical(file).string()},
      // A link to a file is named by where it leads.
      {desk.dir.path() / "to-notes", std::filesystem::canonical(file).string()},
      {missing, missing.string()},
  };
  for (const auto& c : cases) {
    const auto refused = add(desk, c.given);
    ASSERT_FALSE(refused) << c.given;
    EXPECT_EQ(refused.error(), (AddFolderError{ErrorKind::not_a_folder, c.text})) << c.given;
    EXPECT_EQ(refused.error().message(), c.text + " is not a folder on this machine");
  }
  EXPECT_TRUE(desk.records().empty());
}

TEST(AddingFolders, AFolderInARepositoryKnowsTheRepositoryRoot) {
  testing::Desk desk;
  const auto repo = desk.folder("repo");
  git(repo, "init -q");
  const auto inner = desk.folder("repo/src/app");
  const auto added = add(desk, inner);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->name, "app");
  const auto records = desk.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].repo, std::filesystem::canonical(repo).string());
}

TEST(AddingFolders, TheMenuListsFoldersInTheHostsOrderAndNamesThem) {
  testing::Desk desk;
  // Added in reverse alphabetical order, so a menu sorted differently from the host's records
  // would show up below.
  const auto b = add(desk, desk.folder("b"));
  const auto a = add(desk, desk.folder("a"));
  ASSERT_TRUE(a && b);
  const auto folders = listed(desk);
  ASSERT_EQ(folders.size(), 2u);
  const auto records = desk.records();
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(folders[i].project, records[i].id);
    EXPECT_EQ(folders[i].name, records[i].name.value_or(""));
  }
}

TEST(AddingFolders, AddsThatOverlapMakeOneProject) {
  testing::Desk desk;
  const auto work = desk.folder("together");
  std::vector<std::thread> adders;
  // The threads borrow `desk` and `work` by reference, so they must be joined before the test
  // returns.
  for (int i = 0; i < 4; ++i) adders.emplace_back([&] { shell::add(*desk.app, work); });
  for (auto& adder : adders) adder.join();
  EXPECT_EQ(desk.records().size(), 1u);
}

}  // namespace
}  // namespace corvane::app
