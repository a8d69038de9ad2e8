/*
 * Checks the ways of replacing a file as a whole: flushed or not, private, keeping the old mode,
 * through links, and through a temporary of a fixed name. It also covers setting a file aside and
 * exchanging two folders. The tests work on real files in scratch folders and look at three things
 * afterwards: the content, the mode, and the names left in the folder, where a forgotten temporary
 * file would show. Failed replacements must leave the target as it was. Two tests change the
 * umask, which belongs to the whole process.
 */
#include "corvane/file/replace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::file {
namespace {

namespace fs = std::filesystem;

// A random number joins the process id in the name because the loops below make a new folder each
// round, and no round should see the files of another.
class Scratch {
 public:
  Scratch() {
    path_ = fs::temp_directory_path() / ("corvane-replace-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    // Entries can only be removed from a folder its owner may write to and search, so those rights
    // are put back first. Errors are taken as codes because a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string bytes_of(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, so comparing with a text that is not
  // empty also shows that the file is there.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  // The iterator gives names in no set order, hence the sort. It includes hidden files, so a
  // temporary left behind shows up whatever it is called.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Flushed to the disk or not, a replacement is one step for readers.
using Replace = std::expected<void, ReplaceError> (*)(const fs::path&, std::string_view);
// One signature for all three, so the same checks run over each; the name only labels failures.
const std::vector<std::pair<std::string, Replace>> kReplacements{
    {"flushed", &replace_whole}, {"unflushed", &replace_unflushed}, {"private", &replace_private}};

TEST(ReplaceWhole, CreatesMissingDirectoriesAndReplacesWithoutLeftovers) {
  for (const auto& [name, replace] : kReplacements) {
    Scratch scratch;
    const fs::path target = scratch.path() / "deeper" / "ledger.json";
    // The first text has 17 bytes and the second 6. Writing over the old content without cutting
    // it off would leave a tail behind "second".
    ASSERT_TRUE(replace(target, "first, and longer")) << name;
    ASSERT_TRUE(replace(target, "second")) << name;
    EXPECT_EQ(bytes_of(target), "second") << name;
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"ledger.json"}) << name;
  }
}

// The rename is refused (the target is a directory that holds a file): what
// stood there stays, and the temporary file is gone.
TEST(ReplaceWhole, AFailedReplaceLeavesTheTargetAndNoTemporaryFile) {
  for (const auto& [name, replace] : kReplacements) {
    Scratch scratch;
    const fs::path target = scratch.path() / "ledger.json";
    fs::create_directories(target);
    ASSERT_TRUE(replace(target / "kept", "kept")) << name;
    const auto failed = replace(target, "lost");
    ASSERT_FALSE(failed) << name;
    // The error has to name the target the caller asked for, not the temporary file.
    EXPECT_EQ(failed.error().failed, target) << name;
    EXPECT_EQ(bytes_of(target / "kept"), "kept") << name;
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"ledger.json"}) << name;
  }
}

// Looks at the path itself without following a link, so the mode of a link's target is never
// mistaken for that of the path.
fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

// The new file's bits are the old file's, whatever the umask says; a file
// that was not there gets `fresh`; a link is replaced by a file, its target
// left alone.
TEST(ReplaceKeepingMode, KeepsTheModeOfWhatItReplaces) {
  Scratch scratch;
  const mode_t old_umask = ::umask(0);
  struct Case {
    const char* name;
    std::optional<fs::perms> before;  // none: no file there
    fs::perms after;
  };
  using P = fs::perms;
  // The read-only case can work because a rename needs write permission on the folder, not on the
  // file it replaces.
  const std::vector<Case> cases = {
      {"no file: fresh", std::nullopt, P::owner_read | P::owner_write},
      {"a private file", P::owner_read | P::owner_write, P::owner_read | P::owner_write},
      {"a file others may read", P::owner_read | P::owner_write | P::group_read | P::others_read,
       P::owner_read | P::owner_write | P::group_read | P::others_read},
      {"a read-only file", P::owner_read, P::owner_read},
  };
  for (const Case& c : cases) {
    // The case's name serves as the file name, so each case starts without a file unless it makes
    // one.
    const fs::path target = scratch.path() / c.name;
    if (c.before) {
      ASSERT_TRUE(replace_whole(target, "before"));
      fs::permissions(target, *c.before);
    }
    ::umask(077);
    // Under a umask of 077 a file created with mode 0644 comes out as 0600. The case that others
    // may read therefore passes only if the mode is set apart from creation.
    ASSERT_TRUE(replace_keeping_mode(target, "after")) << c.name;
    ::umask(0);
    EXPECT_EQ(bytes_of(target), "after") << c.name;
    EXPECT_EQ(mode_of(target), c.after) << c.name;
  }

  const fs::path linked = scratch.path() / "linked", link = scratch.path() / "link";
  ASSERT_TRUE(replace_whole(linked, "target"));
  fs::create_symlink(linked, link);
  // A link counts as no file there, so the new file gets the mode passed here and not that of
  // `linked`. Read-only differs from the 0600 used when no mode is passed, which shows that the
  // argument took effect.
  ASSERT_TRUE(replace_keeping_mode(link, "file", P::owner_read));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(mode_of(link), P::owner_read);
  EXPECT_EQ(bytes_of(linked), "target");
  ::umask(old_umask);
}

// A private file is its owner's alone, whatever stood there and whatever the
// umask lets through.
TEST(ReplacePrivate, LeavesAFileOnlyItsOwnerReads) {
  Scratch scratch;
  // With nothing masked, the 0600 expected below can only come from the call itself.
  const mode_t old_umask = ::umask(0);
  const fs::path target = scratch.path() / "changes.diff";
  ASSERT_TRUE(replace_private(target, "first"));
  EXPECT_EQ(mode_of(target), fs::perms::owner_read | fs::perms::owner_write);
  // Opened to everyone first, so that carrying over the old mode, as `replace_keeping_mode` does,
  // would fail here.
  fs::permissions(target, fs::perms::all);
  ASSERT_TRUE(replace_private(target, "second"));
  EXPECT_EQ(mode_of(target), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(bytes_of(target), "second");
  ::umask(old_umask);
}

// Through a link: the file at the end of the chain (relative links resolved
// against their own directory) is replaced and keeps its mode; the links stay
// links. A dangling link gets its target made; a loop is refused.
TEST(ReplaceThroughLink, ReplacesTheFileTheLinksName) {
  Scratch scratch;
  using P = fs::perms;
  const fs::path dotfiles = scratch.path() / "dotfiles", home = scratch.path() / "home";
  fs::create_directories(home);
  ASSERT_TRUE(replace_whole(dotfiles / "settings.json", "before"));
  fs::permissions(dotfiles / "settings.json", P::owner_read | P::owner_write | P::group_read);
  // The chain runs from "home/settings.json" to "home/middle" and on to "dotfiles/settings.json".
  // The relative step leads there only when read from "home", where the link stands, not from the
  // working directory.
  fs::create_symlink("../dotfiles/settings.json", home / "middle");
  fs::create_symlink(home / "middle", home / "settings.json");
  ASSERT_TRUE(replace_through_link(home / "settings.json", "after"));
  EXPECT_TRUE(fs::is_symlink(home / "settings.json"));
  EXPECT_TRUE(fs::is_symlink(home / "middle"));
  EXPECT_EQ(bytes_of(dotfiles / "settings.json"), "after");
  EXPECT_EQ(mode_of(dotfiles / "settings.json"), P::owner_read | P::owner_write | P::group_read);
  // The folder at the end of the chain must hold no temporary file either.
  EXPECT_EQ(names_in(dotfiles), std::vector<std::string>{"settings.json"});

  fs::create_symlink(dotfiles / "new.json", home / "dangling");
  ASSERT_TRUE(replace_through_link(home / "dangling", "made"));
  EXPECT_TRUE(fs::is_symlink(home / "dangling"));
  EXPECT_EQ(bytes_of(dotfiles / "new.json"), "made");
  EXPECT_EQ(mode_of(dotfiles / "new.json"), P::owner_read | P::owner_write);

  // A link can be made before its target exists, which is what allows the two to name each other.
  fs::create_symlink(home / "loop-b", home / "loop-a");
  fs::create_symlink(home / "loop-a", home / "loop-b");
  const auto looped = replace_through_link(home / "loop-a", "never");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().code, std::errc::too_many_symbolic_link_levels);
  EXPECT_TRUE(fs::is_symlink(home / "loop-a"));
}

// Through a temporary of a fixed name: whatever stands there goes unread and
// unfollowed, and what lies outside stays as it was; only a folder there is
// refused, with the target left as it was.
TEST(ReplaceThroughPart, WhatStandsAtThePartIsRemovedNeverWaitedOnNorWrittenThrough) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    // Sets up what stands at `part` before the write; `outside` is a file beyond the target's
    // folder that must come through unchanged.
    std::function<void(const fs::path& part, const fs::path& outside)> arrange;
    bool refused = false;
  };
  // The links lead to a file, to a fifo and to nothing, because following each would go wrong
  // differently: overwriting the file, waiting for a reader, or failing to open.
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&, const fs::path&) {}},
      {"a file a killed writer left", [](const fs::path& part, const fs::path&) { ASSERT_TRUE(replace_whole(part, "half")); }},
      {"a fifo", [](const fs::path& part, const fs::path&) { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); }},
      {"a link to a file outside", [](const fs::path& part, const fs::path& outside) { fs::create_symlink(outside, part); }},
      {"a link to a fifo outside",
       [](const fs::path& part, const fs::path& outside) {
         ASSERT_EQ(::mkfifo((outside.string() + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(outside.string() + ".fifo", part);
       }},
      {"a dangling link", [](const fs::path& part, const fs::path& outside) { fs::create_symlink(outside / "none", part); }},
      {"a folder", [](const fs::path& part, const fs::path&) { fs::create_directories(part / "inside"); }, true},
  };
  for (const auto& c : cases) {
    Scratch scratch;
    const fs::path target = scratch.path() / "in" / "setup.json", part = scratch.path() / "in" / "setup.json.part";
    const fs::path outside = scratch.path() / "outside.txt";
    ASSERT_TRUE(replace_whole(target, "before"));
    ASSERT_TRUE(replace_whole(outside, "the person's own"));
    c.arrange(part, outside);
    // Runs on a thread of its own so that a write stuck on a fifo can be noticed after ten seconds
    // instead of hanging the test.
    auto written = std::async(std::launch::async, [&] { return replace_through_part(target, "setup.json.part", "after", true); });
    // The future from `std::async` waits for its thread when destroyed, so a stuck writer has to
    // be released before the round can end.
    if (written.wait_for(10s) != std::future_status::ready) {
      // Let the writer go: a reader at the fifo, open until the write is done.
      const int reader = ::open(part.c_str(), O_RDONLY | O_NONBLOCK);
      written.wait();
      if (reader >= 0) ::close(reader);
      ADD_FAILURE() << c.name << ": the write waited on what stands at the part";
      continue;
    }
    const auto result = written.get();
    EXPECT_EQ(bytes_of(outside), "the person's own") << c.name;
    // Only one case makes this fifo. It must still be a fifo, not a regular file put in its place.
    if (fs::exists(outside.string() + ".fifo")) {
      EXPECT_TRUE(fs::is_fifo(outside.string() + ".fifo")) << c.name;
    }
    if (c.refused) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().code, std::errc::is_a_directory) << c.name;
      // The error names the part and not the target, since the part is what stood in the way.
      EXPECT_EQ(result.error().failed, part) << c.name;
      EXPECT_EQ(bytes_of(target), "before") << c.name;
      EXPECT_TRUE(fs::is_directory(part / "inside")) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error().code.message();
    EXPECT_FALSE(fs::is_symlink(target)) << c.name;
    EXPECT_EQ(bytes_of(target), "after") << c.name;
    EXPECT_EQ(mode_of(target), fs::perms::owner_read | fs::perms::owner_write) << c.name;
    // The part's name is gone as well: the new content now stands under the target's name alone.
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"setup.json"}) << c.name;
  }
}

TEST(SetAside, RenamesToBadReplacingAnOlderOne) {
  Scratch scratch;
  const fs::path target = scratch.path() / "ledger.json";
  // An older ".bad" file is put there first, since setting aside must replace it and not fail or
  // pick another name.
  ASSERT_TRUE(replace_whole(scratch.path() / "ledger.json.bad", "older"));
  ASSERT_TRUE(replace_whole(target, "{not json"));
  const auto moved = set_aside(target);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, scratch.path() / "ledger.json.bad");
  EXPECT_EQ(bytes_of(*moved), "{not json");
  EXPECT_FALSE(fs::exists(target));
  // The file has already been moved away, so a second call has nothing to rename and must report
  // failure.
  EXPECT_FALSE(set_aside(target));
}

// Two folders trade places whole, whatever they hold; an exchange the system
// cannot make leaves both as they were.
TEST(Exchange, TwoFoldersTradePlacesInOneStep) {
  Scratch scratch;
  const fs::path running = scratch.path() / "bundle";
  const fs::path staged = scratch.path() / ".staged";
  // Each folder holds one name the other lacks, "lib/old-only" and "web/index.html". Copying one
  // over the other would leave a mixture, which the checks after the exchange would catch.
  ASSERT_TRUE(replace_whole(running / "program", "old"));
  ASSERT_TRUE(replace_whole(running / "lib/old-only", "old"));
  ASSERT_TRUE(replace_whole(staged / "program", "new"));
  ASSERT_TRUE(replace_whole(staged / "web/index.html", "new"));

  ASSERT_TRUE(exchange(staged, running));
  EXPECT_EQ(bytes_of(running / "program"), "new");
  EXPECT_TRUE(fs::exists(running / "web/index.html"));
  EXPECT_FALSE(fs::exists(running / "lib"));
  // The old content must now stand under the staged name, complete, so exchanging again would
  // bring it back.
  EXPECT_EQ(bytes_of(staged / "program"), "old");
  EXPECT_EQ(bytes_of(staged / "lib/old-only"), "old");

  // An exchange needs both paths to exist; with one missing it must fail and leave `running` in
  // place.
  const auto missing = exchange(scratch.path() / "none", running);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(bytes_of(running / "program"), "new");
}

}  // namespace
}  // namespace corvane::file
