/*
 * Runs the git queries of a folder against real repositories built in a scratch directory and
 * compares the answers with hand-worked expectations. Most tests prepare a state with plain git
 * commands, ask one or more queries, and check the values; some also check what was left behind,
 * such as the index or marker files. Other tests pass a Runner whose program is a small script
 * standing in for git, which makes the arguments, the parsing, the time limit and the output cap
 * observable. Absent answers matter as much as values, so tables mix both. Setup steps assert,
 * because a half-built repository would make later comparisons meaningless.
 */
#include "corvane/folder/git.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "scratch.hpp"

namespace corvane::folder::git {
namespace {

namespace fs = std::filesystem;
using protocol::GitLetter;
using protocol::GitWord;
using scratch::Dir;

constexpr GitLetter M = GitLetter::modified;
constexpr GitLetter U = GitLetter::untracked;
constexpr GitLetter D = GitLetter::deleted;
constexpr GitLetter A = GitLetter::added;
constexpr GitLetter R = GitLetter::renamed;

// Binary mode keeps the bytes as they are, which the index comparison needs. A file that cannot be
// opened reads as an empty string, so a log that was never written compares equal to no runs.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Folds a word into one line so that a single comparison covers branch, counts and files, and a
// failure prints readable text. For example, branch main with 1 added, 0 removed and a modified
// t.txt gives "main +1 -0 t.txt:0".
std::string describe(const std::optional<GitWord>& word) {
  if (!word) return "absent";
  std::string out = word->branch + " +" + std::to_string(word->added) + " -" + std::to_string(word->removed);
  // The letter is printed as its integer, and later tests spell those integers out: 0 modified, 1
  // untracked, 2 deleted, 3 added, 4 renamed. Reordering the enum would break those strings.
  for (const auto& [path, letter] : word->files) out += " " + path + ":" + std::to_string(int(letter));
  return out;
}

// A repository "repo" with a committed tree, then every kind of change:
// a.txt +2 -1, sub/b.txt deleted (-1), sub/c.txt +1, s.txt staged new (+1),
// two untracked files in an untracked folder and an ignored log file.
void make_changed_repo(const Dir& dir) {
  // An ASSERT in a helper returns from the helper alone, and it compiles only because the function
  // returns void.
  ASSERT_TRUE(dir.git("init -q repo"));
  dir.write("repo/a.txt", "1\n2\n3\n");
  dir.write("repo/sub/b.txt", "b\n");
  dir.write("repo/sub/c.txt", "c\n");
  dir.write("repo/.gitignore", "*.log\n");
  ASSERT_TRUE(dir.git("add . && git -c user.name=T -c user.email=t@e.invalid commit -qm first", "repo"));
  dir.write("repo/a.txt", "1\n2x\n3\n4\n");
  fs::remove(dir / "repo/sub/b.txt");
  dir.write("repo/sub/c.txt", "c\nd\n");
  dir.write("repo/s.txt", "s\n");
  // Staging is what makes s.txt count: a diff against HEAD leaves untracked files out, so the
  // files in newdir are listed without adding lines.
  ASSERT_TRUE(dir.git("add s.txt", "repo"));
  dir.write("repo/newdir/x.txt", "x\n");
  dir.write("repo/newdir/y.txt", "y\n");
  dir.write("repo/debug.log", "noise\n");
}

// The identity is passed on the command line so that the commit does not depend on the user's
// settings, and signing is turned off because a signing key or prompt could stop it. The text
// after the first git command goes through a shell, hence the `&&`.
bool commit_all(const Dir& dir, std::string_view repo) {
  return dir.git("add -A . && git -c user.name=T -c user.email=t@e.invalid -c commit.gpgsign=false commit -qm step",
                 repo);
}

TEST(GitWord, EachFixtureAsATable) {
  Dir dir;
  make_changed_repo(dir);

  // With no commit there is no HEAD to diff against, so the counts stay 0 although st.txt is
  // staged with one line.
  ASSERT_TRUE(dir.git("init -q fresh"));
  dir.write("fresh/n.txt", "n\n");
  dir.write("fresh/st.txt", "st\n");
  ASSERT_TRUE(dir.git("add st.txt", "fresh"));

  ASSERT_TRUE(dir.git("init -q detached"));
  dir.write("detached/d.txt", "d\n");
  ASSERT_TRUE(commit_all(dir, "detached"));
  // On a detached HEAD `rev-parse --abbrev-ref HEAD` prints the word HEAD, which word() reports as
  // the branch. branch() asks `symbolic-ref` instead, which fails here, so its own table expects
  // no value for the same state.
  ASSERT_TRUE(dir.git("checkout -q --detach", "detached"));

  ASSERT_TRUE(dir.git("init -q renamed"));
  dir.write("renamed/a.txt", "1\n2\n3\n");
  ASSERT_TRUE(commit_all(dir, "renamed"));
  // `git mv` stages the move and leaves the content alone, so the expected word has one renamed
  // file and no line counts.
  ASSERT_TRUE(dir.git("mv a.txt c.txt", "renamed"));

  ASSERT_TRUE(dir.git("init -q binary"));
  // The length is given because the data starts with a NUL: built from the literal alone the
  // string would be empty. The NUL also makes git treat the file as binary, so numstat prints
  // dashes for it and the +1 of this case comes from t.txt.
  dir.write("binary/bin.dat", std::string("\0\1\2", 3));
  dir.write("binary/t.txt", "t\n");
  ASSERT_TRUE(commit_all(dir, "binary"));
  dir.write("binary/bin.dat", std::string("\0\3", 2));
  dir.write("binary/t.txt", "t\nu\n");

  // The expected absence holds only if the scratch directory itself lies outside any repository,
  // since git searches upward through the parent folders.
  fs::create_directories(dir / "plain-folder");

  struct Case {
    const char* name;
    std::string folder;
    std::optional<GitWord> word;
  };
  const std::vector<Case> cases = {
      {"every kind of change", "repo",
       GitWord{"main", 4, 2,
               {{"a.txt", M}, {"newdir/x.txt", U}, {"newdir/y.txt", U}, {"s.txt", A}, {"sub/b.txt", D},
                {"sub/c.txt", M}}}},
      {"a subfolder sees only its own changes, relative to itself", "repo/sub",
       GitWord{"main", 1, 1, {{"b.txt", D}, {"c.txt", M}}}},
      {"no commit yet: branch from symbolic-ref, no counts", "fresh", GitWord{"main", 0, 0, {{"n.txt", U}, {"st.txt", A}}}},
      {"detached HEAD", "detached", GitWord{"HEAD", 0, 0, {}}},
      {"a rename shows once under its new path", "renamed", GitWord{"main", 0, 0, {{"c.txt", R}}}},
      {"a binary file counts no lines", "binary", GitWord{"main", 1, 0, {{"bin.dat", M}, {"t.txt", M}}}},
      {"a folder in no repository", "plain-folder", std::nullopt},
      {"a folder that does not exist", "missing", std::nullopt},
  };
  // Both sides go through describe(), so two absent words compare equal as "absent".
  for (const Case& c : cases) {
    EXPECT_EQ(describe(word(dir / c.folder)), describe(c.word)) << c.name;
  }
}

TEST(GitFacts, BranchFilesAndRepositoryAsTables) {
  Dir dir;
  make_changed_repo(dir);
  ASSERT_TRUE(dir.git("init -q empty"));
  ASSERT_TRUE(dir.git("init -q detached"));
  dir.write("detached/d.txt", "d\n");
  ASSERT_TRUE(commit_all(dir, "detached"));
  ASSERT_TRUE(dir.git("checkout -q --detach", "detached"));
  fs::create_directories(dir / "plain-folder");

  // Submodules nested two deep, a linked worktree and a bare repository.
  for (const char* name : {"lib", "mid", "super"}) {
    ASSERT_TRUE(dir.git(std::string("init -q ") + name));
    dir.write(std::string(name) + "/" + name + ".txt", "x\n");
    ASSERT_TRUE(commit_all(dir, name));
  }
  // mid must be committed with its submodule before super adds it, because super clones mid's
  // commits and not its work tree.
  ASSERT_TRUE(dir.git("submodule -q add " + (dir / "lib").string() + " lib", "mid"));
  ASSERT_TRUE(commit_all(dir, "mid"));
  ASSERT_TRUE(dir.git("submodule -q add " + (dir / "mid").string() + " mid", "super"));
  // Adding mid to super does not fetch mid's own submodule; the recursive update fills
  // super/mid/lib, and the next check makes sure it did.
  ASSERT_TRUE(dir.git("submodule -q update --init --recursive", "super"));
  ASSERT_TRUE(fs::exists(dir / "super/mid/lib/lib.txt"));
  // The path is relative to the repository the command runs in, so the work tree lands beside
  // "detached" in the scratch directory, on a new branch of its own.
  ASSERT_TRUE(dir.git("worktree add -q ../linked -b side", "detached"));
  ASSERT_TRUE(dir.git("init -q --bare bare.git"));

  struct BranchCase {
    std::string folder;
    std::optional<std::string> branch;
  };
  // "empty" has no commit, yet its HEAD already names main symbolically, so a branch is reported.
  // A linked work tree has a HEAD of its own and answers side although its main repository is
  // detached.
  for (const BranchCase& c : std::vector<BranchCase>{
           {"repo", "main"}, {"empty", "main"}, {"detached", std::nullopt}, {"linked", "side"},
           {"plain-folder", std::nullopt}}) {
    EXPECT_EQ(branch(dir / c.folder), c.branch) << c.folder;
  }

  struct FilesCase {
    std::string folder;
    std::optional<std::vector<std::string>> files;
  };
  // The deleted sub/b.txt is still listed because the index holds it, while debug.log is left out
  // by the ignore rule. An empty repository gives an empty list, which is a different answer from
  // the absent one of a plain folder.
  for (const FilesCase& c : std::vector<FilesCase>{
           {"repo",
            std::vector<std::string>{".gitignore", "a.txt", "newdir/x.txt", "newdir/y.txt", "s.txt", "sub/b.txt",
                                     "sub/c.txt"}},
           {"repo/sub", std::vector<std::string>{"b.txt", "c.txt"}},
           {"empty", std::vector<std::string>{}},
           {"plain-folder", std::nullopt}}) {
    std::optional<std::vector<std::string>> got = files(dir / c.folder);
    // Tracked and untracked files come from git as separate groups, so the list is sorted before
    // it is compared; the order is not part of what is checked.
    if (got) std::sort(got->begin(), got->end());
    EXPECT_EQ(got, c.files) << c.folder;
  }

  struct RepositoryCase {
    std::string folder;
    std::optional<fs::path> root;
  };
  // The root is the outermost one: two nested submodules both lead to super, and a linked work
  // tree leads to its main repository. A bare repository is its own root.
  for (const RepositoryCase& c : std::vector<RepositoryCase>{
           {"repo", dir / "repo"},
           {"repo/sub", dir / "repo"},
           {"super/mid", dir / "super"},
           {"super/mid/lib", dir / "super"},
           {"linked", dir / "detached"},
           {"bare.git", dir / "bare.git"},
           {"plain-folder", std::nullopt},
           {"missing", std::nullopt}}) {
    const auto found = repository(dir / c.folder);
    // Two levels are checked apart: the look-up must give an answer, and that answer may be that
    // the folder is in no repository. Plain and missing folders belong to the second kind, not to
    // errors.
    ASSERT_TRUE(found) << c.folder << ": " << found.error().reason;
    EXPECT_EQ(*found, c.root) << c.folder;
  }
}

TEST(GitFacts, RemoteAsATable) {
  Dir dir;
  ASSERT_TRUE(dir.git("init -q origin-repo"));
  dir.write("origin-repo/o.txt", "o\n");
  ASSERT_TRUE(commit_all(dir, "origin-repo"));
  ASSERT_TRUE(dir.git("clone -q " + (dir / "origin-repo").string() + " cloned"));
  ASSERT_TRUE(dir.git("clone -q " + (dir / "origin-repo").string() + " upstream-elsewhere"));
  ASSERT_TRUE(dir.git("remote add up https://example.invalid/up.git", "upstream-elsewhere"));
  // `git branch -u` needs the remote-tracking ref to exist, so it is created by hand instead of
  // fetched. The clone then has both origin and an upstream on up, and the table expects up to
  // win.
  ASSERT_TRUE(dir.git("update-ref refs/remotes/up/main HEAD && git branch -q -u up/main", "upstream-elsewhere"));
  ASSERT_TRUE(dir.git("init -q origin-only"));
  ASSERT_TRUE(dir.git("remote add origin https://example.invalid/o.git", "origin-only"));
  ASSERT_TRUE(dir.git("init -q lonely"));
  // A single remote that is neither the upstream's nor called origin is not picked, so "lonely"
  // has no address.
  ASSERT_TRUE(dir.git("remote add other https://example.invalid/other.git", "lonely"));

  struct Case {
    std::string folder;
    std::optional<std::string> address;
  };
  for (const Case& c : std::vector<Case>{
           {"cloned", (dir / "origin-repo").string()},
           {"upstream-elsewhere", "https://example.invalid/up.git"},
           {"origin-only", "https://example.invalid/o.git"},
           {"lonely", std::nullopt},
           {"missing", std::nullopt}}) {
    EXPECT_EQ(remote(dir / c.folder), c.address) << c.folder;
  }
}

TEST(GitChanges, DiffOfEverythingUncommittedLeavingTheIndexAlone) {
  Dir dir;
  ASSERT_TRUE(dir.git("init -q repo"));
  dir.write("repo/a.txt", "a\n");
  dir.write("repo/bin.dat", std::string("\0\1", 2));
  ASSERT_TRUE(commit_all(dir, "repo"));
  // A clean tree gives no value rather than an empty diff.
  EXPECT_EQ(changes(dir / "repo"), std::nullopt) << "a clean work tree";

  dir.write("repo/a.txt", "a\nb\n");
  dir.write("repo/bin.dat", std::string("\0\2", 2));
  dir.write("repo/new.txt", "new\n");
  dir.write("repo/staged.txt", "staged\n");
  ASSERT_TRUE(dir.git("add staged.txt", "repo"));
  // Taken after the last `git add` and before changes() runs, so any difference later comes from
  // changes() itself.
  const std::string index_before = read_file(dir / "repo/.git/index");
  const std::optional<std::string> diff = changes(dir / "repo");
  ASSERT_TRUE(diff);
  EXPECT_NE(diff->find("diff --git a/a.txt b/a.txt"), std::string::npos) << *diff;
  EXPECT_NE(diff->find("+b"), std::string::npos) << *diff;
  // new.txt was never staged, yet it must show up as a new file. The commands of changes() include
  // `add -N`, which makes git diff untracked files, and that is why the index needs watching here.
  EXPECT_NE(diff->find("diff --git a/new.txt b/new.txt\nnew file mode"), std::string::npos) << *diff;
  EXPECT_NE(diff->find("diff --git a/staged.txt b/staged.txt\nnew file mode"), std::string::npos) << *diff;
  EXPECT_NE(diff->find("GIT binary patch"), std::string::npos) << *diff;
  // Compared before `status` runs below, since git status can refresh an index on its own.
  EXPECT_EQ(read_file(dir / "repo/.git/index"), index_before) << "the person's index, byte for byte";
  std::optional<std::string> marks = git(dir / "repo", std::vector<std::string>{"status", "--porcelain"});
  ASSERT_TRUE(marks);
  EXPECT_EQ(*marks, " M a.txt\n M bin.dat\nA  staged.txt\n?? new.txt\n") << "nothing staged or marked by the snapshot";

  EXPECT_EQ(changes(dir / "missing"), std::nullopt);
}

// A file rewritten with as many bytes in the second its index was written
// looks clean by its stat data alone: git reads such entries again, as long
// as the index it is given is no younger than the person's own.
TEST(GitChanges, SameSizeChangeInTheSecondOfTheCommit) {
  Dir dir;
  ASSERT_TRUE(dir.git("init -q repo"));
  // Starts at a fresh second, so that what follows shares one.
  const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // If the clock reads 10.4 s, the floor is 10, the file is written from 11.0 on and the snapshot
  // is taken from 12.0 on. The write, the commit and the rewrite have to fit in that one second
  // for the case to arise, so `git init` runs before the wait.
  std::this_thread::sleep_until(second + std::chrono::seconds(1));
  dir.write("repo/a.txt", "0\n");
  ASSERT_TRUE(commit_all(dir, "repo"));
  dir.write("repo/a.txt", "1\n");
  // The snapshot is taken in a later second than the index was written.
  std::this_thread::sleep_until(second + std::chrono::seconds(2));
  const std::optional<std::string> diff = changes(dir / "repo");
  ASSERT_TRUE(diff) << "the change was missed";
  EXPECT_NE(diff->find("-0\n+1"), std::string::npos) << *diff;
}

// A linked work tree keeps its index in the main repository's git folder.
TEST(GitChanges, LinkedWorkTreeKeepsItsIndex) {
  Dir dir;
  ASSERT_TRUE(dir.git("init -q repo"));
  dir.write("repo/a.txt", "a\n");
  ASSERT_TRUE(commit_all(dir, "repo"));
  ASSERT_TRUE(dir.git("worktree add -q ../linked", "repo"));
  dir.write("linked/new.txt", "new\n");
  // In a linked work tree .git is a file and not a folder, so the index cannot be found by adding
  // to that path; changes() asks git for it with `--git-path index`.
  const std::optional<std::string> diff = changes(dir / "linked");
  ASSERT_TRUE(diff);
  EXPECT_NE(diff->find("diff --git a/new.txt b/new.txt\nnew file mode"), std::string::npos) << *diff;
  EXPECT_EQ(git(dir / "linked", std::vector<std::string>{"status", "--porcelain"}), "?? new.txt\n");
}

// A repository may come from anywhere: its configuration, hooks and
// attributes must never get a program run.
TEST(GitSafety, RepositoryConfigurationRunsNothing) {
  Dir dir;
  ASSERT_TRUE(dir.git("init -q repo"));
  dir.write("repo/a.txt", "a\n");
  ASSERT_TRUE(commit_all(dir, "repo"));
  const fs::path marker = dir / "ran";
  // The script appends its arguments to the marker and prints nothing, so a call leaves a trace
  // and its output could not pass for a diff.
  const fs::path trap = dir.script("trap.sh", "echo \"$@\" >> '" + marker.string() + "'\nexit 0");
  for (const char* key : {"core.fsmonitor", "diff.external", "diff.evil.textconv"}) {
    ASSERT_TRUE(dir.git(std::string("config ") + key + " " + trap.string(), "repo"));
  }
  // Ties the diff.evil driver to every .txt file; without the attribute git would have no reason
  // to use its textconv for a.txt.
  dir.write("repo/.gitattributes", "*.txt diff=evil\n");
  dir.script("repo/.git/hooks/post-index-change", "touch '" + marker.string() + "'");
  dir.write("repo/a.txt", "a\nb\n");
  dir.write("repo/new.txt", "new\n");

  // The queries must still succeed, because one that gave up early would leave no marker either.
  EXPECT_TRUE(word(dir / "repo"));
  const std::optional<std::string> diff = changes(dir / "repo");
  ASSERT_TRUE(diff);
  EXPECT_NE(diff->find("+b"), std::string::npos) << "the diff is git's own: " << *diff;
  EXPECT_FALSE(fs::exists(marker)) << read_file(marker);
}

// Variables of this process set for one scope and given back after it.
class Variables {
 public:
  // Each name may be listed once: a second entry would save the value set by the first and hand
  // that back at the end. The change affects the whole process, so child processes inherit it as
  // well.
  explicit Variables(std::vector<std::pair<std::string, std::string>> set) {
    for (const auto& [name, value] : set) {
      const char* before = std::getenv(name.c_str());
      // The old value is copied before setenv runs, since the pointer from getenv may not survive
      // the change. A variable that was not set is kept as no value, so the destructor removes it
      // instead of leaving it empty.
      saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // A copy would restore the saved values a second time, possibly after someone else changed them.
  Variables(const Variables&) = delete;
  Variables& operator=(const Variables&) = delete;
  ~Variables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every program a repository, the files its settings include, its submodule,
// the system's or the user's git settings or this process's GIT_ variables
// name (planted_repo.sh plants one in each place, drivers under empty, dotted
// and included names among them) stays unrun by every fact, and the facts are
// git's own. Plain git in the same repository runs every filter driver.
TEST(GitSafety, PlantedProgramsNeverRun) {
  Dir dir;
  const fs::path repo = dir / "repo";
  const fs::path marks = dir / "marks";
  const fs::path traps = dir / "traps";
  // The script is looked up in the working directory, so the test has to be started where
  // planted_repo.sh lies.
  ASSERT_TRUE(dir.sh("'" + (fs::current_path() / "planted_repo.sh").string() + "' '" + repo.string() + "' '" +
                     marks.string() + "' '" + traps.string() + "'"));
  const std::string trap = (traps / "clean").string();
  // Set after planting, so that the setup does not run under these values. GIT_TRACE points into
  // the marks folder, where a trace file would count as a program that ran, and GIT_DIR points
  // away from the repository, which would spoil the facts if it reached git.
  const Variables inherited({{"GIT_CONFIG_SYSTEM", (traps / "system.gitconfig").string()},
                             {"GIT_CONFIG_GLOBAL", (traps / "global.gitconfig").string()},
                             {"GIT_EXTERNAL_DIFF", trap},
                             {"GIT_PAGER", trap},
                             {"GIT_SSH_COMMAND", trap},
                             {"GIT_ASKPASS", trap},
                             {"GIT_TRACE", (marks / "trace").string()},
                             {"GIT_DIR", (dir / "elsewhere").string()}});

  EXPECT_EQ(describe(word(repo)),
            "main +9 -8 .gitattributes:1 .githooks/fsmonitor-watchman:1 .githooks/post-checkout:1 "
            ".githooks/post-index-change:1 .githooks/pre-auto-gc:1 .githooks/pre-commit:1 "
            ".githooks/reference-transaction:1 a.txt:0 b.bin:0 c.txt:0 new.txt:1 x.conditional:0 x.dotted:0 "
            "x.empty:0 x.included:0 x.onbranch:0 x.quoted:0");
  // The outer word does not name inner although i.txt is changed in it, because the facts pass
  // `--ignore-submodules=dirty`. Asked directly, the submodule reports its change.
  EXPECT_EQ(describe(word(repo / "inner")), "main +1 -1 .gitattributes:1 i.txt:0") << "the submodule on its own";
  const auto listed = files(repo);
  ASSERT_TRUE(listed);
  EXPECT_NE(std::find(listed->begin(), listed->end(), "new.txt"), listed->end());
  const auto root = repository(repo / "inner");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, repo);
  EXPECT_EQ(branch(repo), "main");
  EXPECT_EQ(remote(repo), "ssh://example.invalid/repo.git");
  const std::optional<std::string> diff = changes(repo);
  ASSERT_TRUE(diff);
  EXPECT_NE(diff->find("-one\n+two"), std::string::npos) << "the diff is git's own: " << *diff;

  // Each planted program is known by the name of the file it leaves in the marks folder, so a
  // failure prints which ones ran.
  const auto ran = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(marks)) names.insert(entry.path().filename().string());
    return names;
  };
  // Checked once all the facts have been asked and before plain git runs, which fills the same
  // folder.
  EXPECT_EQ(ran(), std::set<std::string>{}) << "programs that ran";

  // The fixture is live: git on its own reads the included files and finds
  // each driver by its name, the empty one too.
  ASSERT_TRUE(dir.sh("env -u GIT_DIR -u GIT_EXTERNAL_DIFF -u GIT_TRACE GIT_CONFIG_NOSYSTEM=1 "
                     "GIT_CONFIG_GLOBAL=/dev/null git diff --numstat HEAD || true",
                     "repo"));
  const std::set<std::string> unguarded = ran();
  // Without this check the empty set above could also mean that the drivers were never wired up.
  // Only membership is tested, so other marks plain git leaves do not matter.
  for (const char* driver : {"clean", "clean-empty", "clean-dotted", "clean-quoted", "clean-included",
                             "clean-conditional", "clean-onbranch"}) {
    EXPECT_TRUE(unguarded.contains(driver)) << driver << " is not reached by plain git";
  }
}

// The exact arguments each fact hands git, seen through a git that logs its
// arguments and then runs the real one: each fact first asks for the
// repository's filter drivers, then runs its own commands, all with the
// same settings.
TEST(GitRunner, ExactInvocations) {
  Dir dir;
  ASSERT_TRUE(dir.git("init -q repo"));
  dir.write("repo/a.txt", "a\n");
  ASSERT_TRUE(commit_all(dir, "repo"));
  fs::create_directories(dir / "plain-folder");
  const fs::path log = dir / "log";
  // printf repeats its format for each argument, so every one is followed by a bar, and the echo
  // ends the line with the environment. The script lies in bin inside the scratch directory, and
  // its final `git` is found through PATH; that folder must not be on PATH, or the script would
  // start itself.
  const Runner logging{dir.script("bin/git", "printf '%s|' \"$@\" >> '" + log.string() +
                                                 "'\necho \"LC_ALL=$LC_ALL GIT_OPTIONAL_LOCKS=$GIT_OPTIONAL_LOCKS "
                                                 "GIT_TERMINAL_PROMPT=$GIT_TERMINAL_PROMPT "
                                                 "GIT_CONFIG_NOSYSTEM=$GIT_CONFIG_NOSYSTEM "
                                                 "GIT_CONFIG_GLOBAL=$GIT_CONFIG_GLOBAL "
                                                 "GIT_CONFIG_COUNT=$GIT_CONFIG_COUNT\" >> '" +
                                                 log.string() + "'\nexec git \"$@\"")
                           .string()};
  const std::string env =
      "LC_ALL=C GIT_OPTIONAL_LOCKS=0 GIT_TERMINAL_PROMPT=0 GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null "
      "GIT_CONFIG_COUNT=7\n";
  const std::string repo = (dir / "repo").string();
  const std::string plain = (dir / "plain-folder").string();

  // The old log goes first, so each case sees its own runs alone.
  const auto logged = [&](const std::function<void()>& call) {
    fs::remove(log);
    call();
    return read_file(log);
  };
  // One logged run. For branch() on folder F it is "-C|F|symbolic-ref|--short|HEAD|" directly
  // followed by the environment text, whose newline closes the line.
  const auto line = [&](const std::string& folder, const std::string& args) {
    return "-C|" + folder + "|" + args + "|" + env;
  };
  const auto drivers = [&](const std::string& folder) {
    return line(folder, "config|--includes|-z|--name-only|--get-regexp|^filter\\.");
  };
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string log;
  };
  // The lines are joined in the order of the runs, so a reordered, added or dropped command fails
  // the case. In "remote" the upstream query finds nothing, which is why the query for origin
  // follows.
  const std::vector<Case> cases = {
      {"word", [&] { word(repo, logging); },
       drivers(repo) + line(repo, "rev-parse|--show-toplevel") + line(repo, "rev-parse|--abbrev-ref|HEAD") +
           line(repo, "diff|--no-ext-diff|--no-textconv|--ignore-submodules=dirty|--numstat|HEAD|--|.") +
           line(repo, "status|--porcelain=v1|-z|--untracked-files=all|--ignore-submodules=dirty|--|.")},
      {"word outside a repository stops after the first run", [&] { word(plain, logging); },
       drivers(plain) + line(plain, "rev-parse|--show-toplevel")},
      {"repository", [&] { (void)repository(repo, logging); },
       drivers(repo) + line(repo, "rev-parse|--git-common-dir") +
           line(repo, "rev-parse|--show-superproject-working-tree")},
      {"files", [&] { files(repo, logging); },
       drivers(repo) + line(repo, "ls-files|-z|--cached|--others|--exclude-standard|--|.")},
      {"branch", [&] { branch(repo, logging); }, drivers(repo) + line(repo, "symbolic-ref|--short|HEAD")},
      {"remote", [&] { remote(repo, logging); },
       drivers(repo) + line(repo, "rev-parse|--abbrev-ref|--symbolic-full-name|@{u}") +
           line(repo, "remote|get-url|origin")},
      {"changes", [&] { changes(repo, logging); },
       drivers(repo) + line(repo, "ls-files|-z|--stage|--|.") + line(repo, "rev-parse|--git-path|index") +
           line(repo, "add|-N|--|.") +
           line(repo, "diff|--no-ext-diff|--no-textconv|--ignore-submodules=dirty|HEAD|--binary")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logged(c.call), c.log) << c.name;
  }
}

// Line counts and letters read from git's output as written, through a git
// that answers from files.
TEST(GitWord, ReadsNumstatAndPorcelainOutput) {
  Dir dir;
  const fs::path numstat = dir / "numstat";
  const fs::path status = dir / "status";
  // The second argument is the folder, as calls start with `-C` and the folder, so the top level
  // is echoed back as asked. Anything else exits with 1, the branch look-up included, and that is
  // why each expected word starts with HEAD.
  const Runner canned{dir.script("bin/git", "case \"$*\" in\n"
                                            "  *--show-toplevel*) echo \"$2\" ;;\n"
                                            "  *--numstat*) cat '" + numstat.string() + "' ;;\n"
                                            "  *--porcelain*) cat '" + status.string() + "' ;;\n"
                                            "  *) exit 1 ;;\n"
                                            "esac")
                          .string()};
  struct Case {
    const char* name;
    std::string numstat;
    std::string status;
    std::string word;
  };
  using namespace std::string_literals;
  // In the first case 3 + 5 + 7 gives 15 and only b.txt removes lines, so 2. In the second,
  // 4294967295 + 1 and 4294967290 + 9 both pass the 32-bit maximum and stop there. Renames and
  // copies carry their old path as an extra piece, which must be consumed: old and src are in no
  // expected word. The s suffix keeps the NULs in the strings.
  const std::vector<Case> cases = {
      {"plain counts, a dash adds nothing, a plus sign and a carriage return are read",
       "3\t-\ta.txt\n+5\t2\tb.txt\r\n-\t-\tbin\n7\tx\tc\n", "", "HEAD +15 -2"},
      {"counts saturate", "4294967295\t4294967290\ta\n1\t9\tb\n", "", "HEAD +4294967295 -4294967295"},
      {"no numbers at all", "\n\t\nnot a line\n", "", "HEAD +0 -0"},
      {"letters by index and work-tree letters",
       "", "?? u\0?D ud\0?M um\0D  d\0 D wd\0AM a\0R  new\0old\0C  copy\0src\0MM m\0 M wm\0UU conflict\0"s,
       "HEAD +0 -0 a:3 conflict:0 copy:4 d:2 m:0 new:4 u:1 ud:2 um:0 wd:2 wm:0"},
      {"short pieces are skipped and a later entry wins", "", "M\0 M x\0?? x\0"s, "HEAD +0 -0 x:1"},
  };
  for (const Case& c : cases) {
    dir.write("numstat", c.numstat);
    dir.write("status", c.status);
    // The folder is not created here; the script only repeats its name.
    EXPECT_EQ(describe(word(dir / "folder", canned)), c.word) << c.name;
  }
}

// A git that never ends (a prompt, a lock, a dead remote) is killed at its
// limit, and the fact is absent.
TEST(GitRunner, HungGitEndsAtItsLimit) {
  Dir dir;
  // The background sleep inherits the script's output, so ending the shell alone would leave that
  // output open for a minute.
  const Runner hung{dir.script("bin/git", "sleep 60 & sleep 60").string(), std::chrono::seconds(1),
                    std::chrono::seconds(1)};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(word(dir.path(), hung)), "absent");
  EXPECT_EQ(changes(dir.path(), hung), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  // Several runs of about a second fit in the bound, while waiting out a single 60-second sleep
  // does not.
  EXPECT_LT(took, std::chrono::seconds(15)) << "each run ends near its one-second limit";
}

// An empty folder names no folder: it never stands for the working
// directory, even when that lies in a repository.
TEST(GitRunner, EmptyFolderIsInNoRepository) {
  Dir dir;
  ASSERT_TRUE(dir.git("init -q repo"));
  const fs::path before = fs::current_path();
  // Inside a repository an empty `-C` argument would make git answer for the working directory,
  // which is the mistake the checks below would show.
  fs::current_path(dir / "repo");
  ASSERT_TRUE(repository(fs::current_path()));
  EXPECT_EQ(describe(word("")), "absent");
  EXPECT_EQ(repository(""), std::nullopt);
  EXPECT_EQ(files(""), std::nullopt);
  EXPECT_EQ(branch(""), std::nullopt);
  // The working directory belongs to the whole process, and another test looks up its script
  // there.
  fs::current_path(before);
}

// git runs in a session of its own: it has no terminal to prompt on.
TEST(GitRunner, GitLeadsItsOwnSession) {
  Dir dir;
  // Field 6 of /proc/PID/stat is the session id, and `$$` is the script's own process id. They are
  // equal only for a session leader; otherwise nothing is printed and the comparison fails.
  const Runner session{dir.script("bin/git", "[ \"$(awk '{print $6}' /proc/$$/stat)\" = \"$$\" ] && echo own-session").string()};
  EXPECT_EQ(git(dir.path(), std::vector<std::string>{"status"}, session), "own-session\n");
}

TEST(GitRunner, GitThatCannotStartIsAbsent) {
  Dir dir;
  const Runner nowhere{(dir / "no-such-git").string()};
  EXPECT_EQ(git(dir.path(), std::vector<std::string>{"status"}, nowhere), std::nullopt);
  EXPECT_FALSE(repository(dir.path(), nowhere)) << "no answer, which says nothing of the folder";
}

// A look-up git could not finish, or whose output went over the cap, is no
// answer; a git that ran and failed is one ("in no repository").
TEST(GitRunner, RepositoryLookupTellsFailureFromNoAnswer) {
  Dir dir;
  ASSERT_TRUE(dir.git("init -q repo"));
  dir.write("repo/a-file.txt", "a\n");
  // Turns the three outcomes into distinct strings: an error becomes "unanswered: " with its
  // reason, a found root its path, and an answer without a root "none".
  const auto root = [&](const Runner& runner) -> std::string {
    const auto found = repository(dir / "repo", runner);
    if (!found) return "unanswered: " + found.error().reason;
    return *found ? found->value().string() : "none";
  };
  const Runner failing{dir.script("bin/failing", "exit 1").string()};
  const Runner hung{dir.script("bin/hung", "sleep 60").string(), std::chrono::milliseconds(300)};
  // `yes` writes without end, so this run can stop only at the default cap of 33554432 bytes,
  // which is 32 * 1024 * 1024.
  const Runner flooding{dir.script("bin/flooding", "yes").string()};
  Runner capped;
  // Low enough that ordinary answers go over it: ".git" with its newline is already 5 bytes, and
  // the name a-file.txt alone is 10.
  capped.output_limit = 4;
  EXPECT_EQ(root(Runner{}), (dir / "repo").string());
  EXPECT_EQ(root(failing), "none");
  EXPECT_EQ(root(hung), "unanswered: " + hung.program + " did not end within 300 ms");
  EXPECT_EQ(root(flooding), "unanswered: " + flooding.program + " wrote more than 33554432 bytes");
  EXPECT_EQ(root(capped), "unanswered: git wrote more than 4 bytes");
  EXPECT_EQ(files(dir / "repo", capped), std::nullopt) << "a capped fact is absent";
}

}  // namespace
}  // namespace corvane::folder::git
