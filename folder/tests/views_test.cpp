/*
 * Checks folder listing, link refusal, file search, file views, waiting for files to settle and
 * path comparison against real files in a temporary folder. Most tests are tables: each row gives
 * the input and the whole expected result, and the describe and seen helpers flatten listings and
 * views into one line of text so that a single comparison covers status, content and order. Rows
 * that depend on permission bits go through scratch::unprivileged, because root would pass over
 * those bits. The table tests of settling pass a DrivenClock, whose time moves only when the code
 * sleeps, so their timings are exact and cost no real waiting.
 */
#include "corvane/folder/views.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "corvane/file/content_hash.hpp"
#include "scratch.hpp"

namespace corvane::folder {
namespace {

namespace fs = std::filesystem;
using protocol::DirectoryEntry;
using protocol::FileContent;
using protocol::FileMedia;
using protocol::FileStatus;
using protocol::FileView;
using scratch::Dir;

// Each entry is followed by a space, the last one too, so expected texts end in a space. A folder
// prints as "A/ " and a Markdown file as "b.md(md) "; an entry without a media value gets no
// bracket.
std::string describe(const std::expected<protocol::DirectoryListing, ListError>& listing) {
  if (!listing) return "error: " + listing.error().message();
  std::string out;
  for (const DirectoryEntry& entry : listing->entries) {
    out += entry.name;
    if (entry.directory) out += "/";
    if (entry.media) out += *entry.media == FileMedia::markdown ? "(md)" : "(code)";
    out += " ";
  }
  return out;
}

TEST(ListDirectory, OrderAndKindsOfEntries) {
  Dir dir;
  fs::create_directories(dir / "list/A");
  fs::create_directories(dir / "list/Zeta");
  fs::create_directories(dir / "list/.git");
  // "Readme" and "readme" are two files only where the file system tells case apart. The bytes C3
  // 89 are a capital E with an acute accent in UTF-8.
  for (const char* name : {"a.txt", "b.md", ".gitignore", "Readme", "readme", "\xC3\x89lan.txt", "Notes.MARKDOWN"}) {
    dir.write(std::string("list/") + name, "x");
  }
  fs::create_directory_symlink(dir / "list/A", dir / "list/link-to-dir");
  // The target does not exist, so nothing can be learned from it: the link must still be listed,
  // as a file whose kind comes from its own name.
  fs::create_symlink(dir / "list/nowhere", dir / "list/dangling.md");
  // The byte FF never occurs in UTF-8. The expected text has EF BF BD in its place, the
  // replacement character U+FFFD, so the listing stays valid UTF-8.
  dir.write("list/bad-\xFF-name", "x");

  const std::string listed = (dir / "list").string();
  // Folders come first, a link to a folder among them, and each group ignores ASCII case:
  // link-to-dir stands before Zeta, and b.md before Notes.MARKDOWN. Names equal but for case put
  // the capital first. The accented name is last because its first byte lies above ASCII. The .git
  // folder is left out while .gitignore stays.
  EXPECT_EQ(describe(list_directory(listed)),
            "A/ link-to-dir/ Zeta/ .gitignore(code) a.txt(code) b.md(md) bad-\xEF\xBF\xBD-name(code) "
            "dangling.md(md) Notes.MARKDOWN(md) Readme(code) readme(code) \xC3\x89lan.txt(code) ");
  EXPECT_EQ(list_directory(listed)->path, listed) << "the path as given";
}

TEST(ListDirectory, FailuresAsSentences) {
  Dir dir;
  dir.write("file.txt", "x");
  // Mode 0 on this folder makes reading it fail for an ordinary user. Dir's destructor gives the
  // permissions back before it removes the tree.
  fs::create_directories(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0);

  struct Case {
    std::string path;
    std::string listing;
  };
  const std::vector<Case> cases = {
      {(dir / "missing").string(), "error: " + (dir / "missing").string() + " does not exist"},
      {(dir / "file.txt").string(), "error: " + (dir / "file.txt").string() + " is a file, not a folder"},
      {(dir / "file.txt/below").string(),
       "error: " + (dir / "file.txt/below").string() + " is a file, not a folder"},
      {(dir / "locked").string(), "error: " + (dir / "locked").string() + " could not be read: Permission denied"},
  };
  for (const Case& c : cases) {
    // The forked child has its own copy of the test's memory, so the lambda may capture by
    // reference, but only the returned text comes back through the pipe. Dir sets its root to
    // 0755, which lets the child reach these paths after it has given up root.
    EXPECT_EQ(scratch::unprivileged([&] { return describe(list_directory(c.path)); }), c.listing) << c.path;
  }
}

TEST(Links, RefusedAnywhereOnTheWayToWhatIsRead) {
  Dir dir;
  // The base must hold no link of its own. If the temporary directory were reached through one,
  // Links::refuse would turn down the plain file as well and the rows would prove nothing.
  const fs::path base = fs::canonical(dir.path());
  dir.write("real/file.md", "# In\n");
  dir.write("outside/secret.txt", "secret\n");
  // Two places for a link: link-dir is a folder in the middle of the path, link-file is the last
  // part of it.
  fs::create_directory_symlink(base / "outside", base / "link-dir");
  fs::create_symlink(base / "outside/secret.txt", base / "real/link-file");

  struct Case {
    std::string path;
    std::string followed;  // status and text, links followed
    std::string refused;   // the same with links refused
  };
  // A view that is not ok has no text here, so it reads "not ok " with the trailing space. The
  // status check in the loop below compares against exactly that text.
  auto seen = [](const FileView& view) { return std::string(view.status == FileStatus::ok ? "ok " : "not ok ") + view.text; };
  const std::vector<Case> views = {
      {(base / "real/file.md").string(), "ok # In\n", "ok # In\n"},
      {(base / "link-dir/secret.txt").string(), "ok secret\n", "not ok "},
      {(base / "real/link-file").string(), "ok secret\n", "not ok "},
  };
  for (const Case& c : views) {
    EXPECT_EQ(seen(view_at(c.path)), c.followed) << c.path;
    EXPECT_EQ(seen(view_at(c.path, Links::refuse)), c.refused) << c.path;
    // A refused link is reported as not_found, the same status a missing file gets.
    EXPECT_EQ(view_at(c.path, Links::refuse).status, c.refused == "not ok " ? FileStatus::not_found : FileStatus::ok);
  }
  const std::vector<FileContent> records = {{.path = (base / "real/link-file").string()},
                                            {.path = (base / "real/file.md").string()}};
  // The same rule must hold for records, and one refused record must not spoil the others: the
  // results keep the order of the records.
  const std::vector<FileView> settled = settled_views(records, system_clock(), Links::refuse);
  ASSERT_EQ(settled.size(), 2u);
  EXPECT_EQ(seen(settled[0]) + "|" + seen(settled[1]), "not ok |ok # In\n");

  EXPECT_EQ(describe(list_directory((base / "link-dir").string())), "secret.txt(code) ");
  EXPECT_EQ(describe(list_directory((base / "link-dir").string(), Links::refuse)),
            "error: " + (base / "link-dir").string() + " could not be read: Permission denied");
  // Refusal concerns the way to the folder, not what is in it, so link-file still appears in the
  // listing of a folder reached without links.
  EXPECT_EQ(describe(list_directory((base / "real").string(), Links::refuse)), "file.md(md) link-file(code) ");
}

TEST(FindFiles, RankingOfAWalkedFolder) {
  Dir dir;
  for (const char* name : {"src/main.txt", "src/domain.txt", "main/lib.txt", "main.txt", ".hidden/secret.txt", ".env",
                           "deep/a/b/c.txt", "README.md", "locked/inside.txt"}) {
    dir.write(std::string("tree/") + name, "x");
  }
  // The link makes the files of src turn up twice, once under src/ and once under link/, which
  // shows that the walk follows links to folders.
  fs::create_directory_symlink(dir / "tree/src", dir / "tree/link");
  ::chmod((dir / "tree/locked").c_str(), 0);
  const fs::path tree = dir / "tree";

  struct Case {
    std::string query;
    std::size_t limit;
    std::vector<std::string> paths;
  };
  // For "main", file names that start with the query come first, then names that contain it
  // (domain.txt), then paths where only a folder matches: main/lib.txt is last although it is
  // shorter than src/domain.txt. Within a group the shorter path wins, and equal lengths go by
  // name: main/lib.txt and src/main.txt both have 12 characters. Case and outer blanks of the
  // query do not count. The walk lists .env but does not enter .hidden, and it passes over the
  // locked folder without failing.
  const std::vector<Case> cases = {
      {"main", 10,
       {"main.txt", "src/main.txt", "link/main.txt", "src/domain.txt", "link/domain.txt", "main/lib.txt"}},
      {"  MAIN\t", 2, {"main.txt", "src/main.txt"}},
      {"", 3, {".env", "main.txt", "README.md"}},
      {"   ", 4, {".env", "main.txt", "README.md", "main/lib.txt"}},
      {"readme", 10, {"README.md"}},
      {"secret", 10, {}},
      {"inside", 10, {}},
      {"main", 0, {}},
      {"b/c", 10, {"deep/a/b/c.txt"}},
  };
  for (const Case& c : cases) {
    // The paths are joined into one text because only text crosses the pipe. A child that fails
    // returns "child failed", which cannot be mistaken for the empty result some rows expect.
    const std::string got = scratch::unprivileged([&] {
      std::string out;
      for (const std::string& path : find_files(tree, c.query, c.limit)) out += path + " ";
      return out;
    });
    std::string want;
    for (const std::string& path : c.paths) want += path + " ";
    EXPECT_EQ(got, want) << "query '" << c.query << "' limit " << c.limit;
  }
  EXPECT_TRUE(find_files(dir / "missing", "", 10).empty());
}

TEST(FindFiles, GitListingReplacesTheWalk) {
  Dir dir;
  ASSERT_TRUE(dir.git("init -q repo"));
  dir.write("repo/.gitignore", "*.log\n");
  dir.write("repo/src/Main.cpp", "x");
  dir.write("repo/build.log", "x");
  dir.write("repo/.tool/config.txt", "x");
  // Only Main.cpp is added to the index. The .gitignore and .tool/config.txt stay untracked, and
  // the first row expects them all the same.
  ASSERT_TRUE(dir.git("add src/Main.cpp", "repo"));

  ASSERT_TRUE(dir.git("init -q quiet"));
  // This pattern makes git ignore everything in the repository, so its listing is empty. The row
  // for "quiet" then shows that an empty git listing is a final answer and does not bring the walk
  // back.
  dir.write("quiet/.git/info/exclude", "*\n");
  dir.write("quiet/hidden-by-git.txt", "x");

  struct Case {
    std::string folder;
    std::string query;
    std::vector<std::string> paths;
  };
  // Unlike the walk, the git listing reaches into a folder whose name starts with a dot. Paths are
  // relative to the folder asked for, not to the repository: "repo/src" gives Main.cpp.
  const std::vector<Case> cases = {
      {"repo", "", {".gitignore", "src/Main.cpp", ".tool/config.txt"}},
      {"repo", "main", {"src/Main.cpp"}},
      {"repo", "log", {}},
      {"repo/src", "", {"Main.cpp"}},
      {"quiet", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_files(dir / c.folder, c.query, 10), c.paths) << c.folder << " '" << c.query << "'";
  }
}

TEST(FindFiles, WalkReadsAtMostTwentyThousandEntries) {
  Dir dir;
  fs::create_directories(dir / "many/sub");
  // There are more files than the walk may read, and the search limit below is higher still, so
  // only the entry cap can decide the count.
  for (int i = 0; i < 20'010; ++i) {
    std::ofstream(dir / "many/sub" / ("f" + std::to_string(i)));
  }
  // One entry ("sub") at the top, then the files.
  EXPECT_EQ(find_files(dir / "many", "", 100'000).size(), kMaxWalkEntries - 1);
}

// Links back up the tree, and a path the system would read shorter than it
// is written, never lead the walk round in a loop (before, each turn read the
// same folders again under a longer path, up to the entry cap); a link to a
// folder beside it is still followed.
TEST(FindFiles, WalkNeverLoops) {
  Dir dir;
  dir.write("tree/a.txt", "x");
  dir.write("tree/sub/b.txt", "x");
  dir.write("tree/other/c.txt", "x");
  fs::create_directory_symlink(".", dir / "tree/self");
  fs::create_directory_symlink("..", dir / "tree/sub/up");
  fs::create_directory_symlink(dir / "tree", dir / "tree/other/top");
  // A relative target is resolved from the folder holding the link, so this leads to tree/other.
  // Its file is expected under both paths, since a folder may be reached twice as long as it is
  // not one the walk is already inside.
  fs::create_directory_symlink("../other", dir / "tree/sub/side");
  const std::string tree = (dir / "tree").string();

  EXPECT_EQ(find_files(tree, "", 100), (std::vector<std::string>{"a.txt", "sub/b.txt", "other/c.txt",
                                                                  "sub/side/c.txt"}));
  // A C string ends at the zero byte, so the system would open the tree itself and list it under a
  // wrong name. Such a path must give nothing. The zero byte is built as a string of its own
  // because appending it inside a literal would cut the literal short.
  EXPECT_EQ(find_files(tree + std::string(1, '\0') + "x", "", 100), std::vector<std::string>{});
  EXPECT_EQ(find_files(tree + std::string(1, '\0') + "/sub", "", 100), std::vector<std::string>{});
}

// The enum values index these tables, so the names must stand in the order of the enumerators; a
// new or moved enumerator needs the same change here. An empty hash leaves two spaces in a row, as
// in "not_found []  code python".
std::string describe(const FileView& view) {
  static const char* const statuses[] = {"ok", "not_found", "anchor_not_found", "unreadable"};
  static const char* const medias[] = {"markdown", "code", "unrendered"};
  return std::string(statuses[int(view.status)]) + " [" + view.text + "] " + view.hash + " " +
         medias[int(view.media_type)] + " " + view.language.value_or("-");
}

FileContent record(const fs::path& path, std::optional<std::string> anchor = std::nullopt) {
  FileContent out;
  out.path = path.string();
  out.anchor = std::move(anchor);
  return out;
}

TEST(View, FilesAndSectionsAsATable) {
  Dir dir;
  dir.write("main.rs", "fn main() {}\n");
  dir.write("doc.md", "# One\nfirst\n## Two\nsecond\n# Three\n");
  dir.write("blob.bin", "\xFF\xFE");
  dir.write("locked.txt", "secret");
  ::chmod((dir / "locked.txt").c_str(), 0);
  fs::create_directories(dir / "folder.md");
  // Opening a pipe for reading normally waits until someone opens it for writing, and nobody does
  // here, so a view that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0644), 0);
  {
    // The block closes the stream before the file is resized. Growing the file fills it with zero
    // bytes, which are valid UTF-8, so the file at the limit can be viewed as text.
    std::ofstream huge(dir / "huge.txt");
  }
  fs::resize_file(dir / "huge.txt", kMaxViewBytes + 1);
  {
    std::ofstream at_limit(dir / "at-limit.txt");
  }
  fs::resize_file(dir / "at-limit.txt", kMaxViewBytes);
  // The path itself does not begin with /proc, so the row passes only if the view judges what the
  // link leads to and not how the path is spelled.
  fs::create_symlink("/proc/self/environ", dir / "environ-link.txt");

  struct Case {
    const char* name;
    FileContent record;
    std::string view;
  };
  // Media type and language come from the name even when nothing can be read: gone.py is still
  // "code python". For a section, text and hash cover only the section, which runs to the next
  // heading of the same or a higher level, so "## Two" stops before "# Three". Bytes that are not
  // UTF-8 give an ok view without text, but with a hash of the raw bytes.
  const std::vector<Case> cases = {
      {"code", record(dir / "main.rs"), "ok [fn main() {}\n] " + file::hash("fn main() {}\n") + " code rust"},
      {"a section", record(dir / "doc.md", "Two"), "ok [## Two\nsecond\n] " + file::hash("## Two\nsecond\n") + " markdown -"},
      {"a missing heading", record(dir / "doc.md", "Four"), "anchor_not_found []  markdown -"},
      {"a missing file", record(dir / "gone.py"), "not_found []  code python"},
      {"the empty path", record(""), "not_found []  code -"},
      {"not UTF-8", record(dir / "blob.bin"), "ok [] " + file::hash(std::string_view("\xFF\xFE")) + " unrendered -"},
      {"a directory", record(dir / "folder.md"), "unreadable []  markdown -"},
      {"a pipe never blocks the view", record(dir / "pipe.txt"), "unreadable []  code -"},
      {"larger than the upload limit", record(dir / "huge.txt"), "unreadable []  code -"},
      // The kernel's own files, some of which read as regular files holding secrets.
      {"this process's environment", record("/proc/self/environ"), "unreadable []  code -"},
      {"another view of it", record("/proc/" + std::to_string(::getpid()) + "/environ"), "unreadable []  code -"},
      {"a process file behind a link", record(dir / "environ-link.txt"), "unreadable []  code -"},
      {"a system file", record("/sys/devices/system/cpu/online"), "unreadable []  code -"},
      {"a device", record("/dev/null"), "unreadable []  code -"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(view(c.record)), c.view) << c.name;
  }
  EXPECT_EQ(describe(view_at((dir / "main.rs").string())), describe(view(record(dir / "main.rs"))));
  EXPECT_EQ(scratch::unprivileged([&] { return describe(view_at((dir / "locked.txt").string())); }),
            "unreadable [] " + std::string(" code -"));

  const FileView limit = view_at((dir / "at-limit.txt").string());
  EXPECT_EQ(limit.status, FileStatus::ok) << "a file of exactly the limit is read";
  EXPECT_EQ(limit.text.size(), kMaxViewBytes);
}

// A clock that moves only when the code under test sleeps, and lets the test
// change files at chosen moments.
class DrivenClock final : public Clock {
 public:
  // Called after each sleep with the total time passed, that sleep included. Left empty, no file
  // changes.
  std::function<void(std::chrono::milliseconds)> at_each_sleep;
  std::chrono::milliseconds elapsed{0};
  int sleeps = 0;

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::time_point{} + elapsed; }
  void sleep(std::chrono::milliseconds pause) override {
    EXPECT_LT(++sleeps, 100) << "settled_views keeps waiting";
    // A failed expectation does not stop the code under test, so the exception is what ends an
    // endless wait.
    if (sleeps >= 100) throw std::runtime_error("runaway wait");
    elapsed += pause;
    if (at_each_sleep) at_each_sleep(elapsed);
  }
};

TEST(SettledViews, WaitsForStillnessOrOneSecond) {
  Dir dir;
  const fs::path file = dir.write("f.txt", "start");
  struct Case {
    const char* name;
    std::function<void(std::chrono::milliseconds)> change;
    std::chrono::milliseconds returns_at;
    std::string text;
  };
  // Files must stay unchanged for 200 ms: a change at 100 returns at 300, and one at 150 returns
  // at 350. A file that never rests is returned at 1000 ms, and its 1000 / 50 = 20 letters show
  // that it is read after the last sleep. The rows that compare t with 100 or 150 need a sleep to
  // end at exactly that time.
  const std::vector<Case> cases = {
      {"still files", nullptr, std::chrono::milliseconds(200), "start"},
      {"one change at 100 ms", [&](auto t) { if (t.count() == 100) dir.write("f.txt", "changed"); },
       std::chrono::milliseconds(300), "changed"},
      {"a file that keeps changing", [&](auto t) { dir.write("f.txt", std::string(t.count() / 50, 'x')); },
       std::chrono::milliseconds(1000), std::string(20, 'x')},
      {"a file that appears", [&](auto t) { if (t.count() == 150) dir.write("new.txt", "new"); },
       std::chrono::milliseconds(350), "start"},
  };
  for (const Case& c : cases) {
    dir.write("f.txt", "start");
    // Each row must start without new.txt. Removing a file that is not there is no error.
    fs::remove(dir / "new.txt");
    DrivenClock clock;
    clock.at_each_sleep = c.change;
    const std::vector<FileView> views = settled_views({record(file), record(dir / "new.txt")}, clock);
    ASSERT_EQ(views.size(), 2u) << c.name;
    EXPECT_EQ(clock.elapsed, c.returns_at) << c.name;
    EXPECT_EQ(views[0].text, c.text) << c.name;
  }
  DrivenClock clock;
  EXPECT_TRUE(settled_views({}, clock).empty());
  EXPECT_EQ(clock.sleeps, 0);
}

TEST(SettledViews, ReadsTheSmallestFilesWithinTheBudget) {
  Dir dir;
  const fs::path large = dir.write("large.txt", std::string(1000, 'l'));
  const fs::path small = dir.write("small.txt", "s");
  const fs::path middle = dir.write("middle.md", std::string(100, 'm'));
  // What a view costs against the budget: its text plus its hash. Measuring real views keeps the
  // length of the hash out of the expected numbers.
  auto held = [](const FileView& view) { return view.text.size() + view.hash.size(); };
  const std::uint64_t two = held(view_at(small.string())) + held(view_at(middle.string()));
  auto seen = [](const std::vector<FileView>& views) {
    std::string out;
    for (const FileView& view : views) {
      out += std::string(view.status == FileStatus::ok ? "ok " : "unreadable ") + std::to_string(view.text.size());
      out += view.media_type == FileMedia::markdown ? "(md) " : "(code) ";
    }
    return out;
  };
  const std::vector<FileContent> records = {record(large), record(small), record(middle), record(small)};
  struct Case {
    std::uint64_t budget;
    std::string views;
  };
  // Smaller files are served first and each record is charged, even when a path appears twice.
  // With a hash of h bytes, two is 101 + 2h; the two small records take 2 + 2h, and the 99 left
  // cannot hold middle at 100 + h. One more small view's worth fits all three exactly and leaves
  // nothing for large. Results keep the order of the records, and a file left out keeps its media
  // type.
  const std::vector<Case> cases = {
      {UINT64_MAX, "ok 1000(code) ok 1(code) ok 100(md) ok 1(code) "},
      {two + held(view_at(small.string())), "unreadable 0(code) ok 1(code) ok 100(md) ok 1(code) "},
      {two, "unreadable 0(code) ok 1(code) unreadable 0(md) ok 1(code) "},
      {0, "unreadable 0(code) unreadable 0(code) unreadable 0(md) unreadable 0(code) "},
  };
  for (const Case& c : cases) {
    DrivenClock clock;
    EXPECT_EQ(seen(settled_views(records, clock, Links::follow, c.budget)), c.views) << c.budget;
  }
}

TEST(PathTests, SameDirectoryAndUnder) {
  Dir dir;
  fs::create_directories(dir / "root/x");
  // The name begins with "root" but is a different folder, so a plain comparison of text prefixes
  // would wrongly put it under root.
  fs::create_directories(dir / "rootx");
  dir.write("root/x/y.txt", "y");
  fs::create_directory_symlink(dir / "root", dir / "alias");

  struct Case {
    fs::path path;
    fs::path other;
    bool same_directory;
    bool under;
  };
  // same_directory holds when the path is the other folder or lies directly in it, while under
  // allows any depth. A file that does not exist still counts by its folder, a trailing slash
  // changes nothing, and links are resolved first, so alias/x/y.txt is in root/x.
  const std::vector<Case> cases = {
      {dir / "root", dir / "root", true, true},
      {dir / "root/deleted.txt", dir / "root", true, true},
      {dir / "root/x/y.txt", dir / "root", false, true},
      {dir / "root/x/", dir / "root", true, true},
      {dir / "rootx", dir / "root", false, false},
      {dir / "alias/x/y.txt", dir / "root/x", true, true},
      {dir / "root", dir / "root/x", false, false},
      {"/", "/", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_directory(c.path, c.other), c.same_directory) << c.path << " in " << c.other;
    EXPECT_EQ(under(c.path, c.other), c.under) << c.path << " under " << c.other;
  }
}

}  // namespace
}  // namespace corvane::folder
