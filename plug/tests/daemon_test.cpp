/*
 * Tests the parts of the daemon one at a time: the pasted link and the address dialled from it,
 * the stored machine identity, the variables added to a start request, the pauses of Backoff and
 * the changes kept by sleeping. No connection is opened. The identity and sleeping tests work on
 * real files in a scratch directory, and one forks processes that compete for the same file. The
 * link tests flatten a result into one string, so that a table can hold it.
 */
#include "corvane/plug/daemon.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "../../folder/tests/scratch.hpp"

namespace corvane::plug::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::MachineId;
using folder::scratch::Dir;

// A file that cannot be opened reads as an empty string, so a test that must tell a missing file
// from an empty one has to check for existence too.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Joins the dialled address, the base and the token, or gives the error's message, so accepted and
// refused links share one table.
std::string describe(const std::expected<Link, PlugError>& link) {
  if (!link) return "error: " + link.error().message();
  return link->url + " | " + link->base + " | " + link->token.value_or("(no token)");
}

TEST(ReadLink, AddressesTokensAndRefusals) {
  const std::string refusal = " is not a host's link — paste the line `corvane serve` printed";
  struct Case {
    const char* link;
    std::string read;
  };
  const std::vector<Case> cases = {
      {"  http://127.0.0.1:4517/ \n", "ws://127.0.0.1:4517/v0/machines/plug | http://127.0.0.1:4517 | (no token)"},
      {"https://host.example/#token=abc", "wss://host.example/v0/machines/plug | https://host.example | abc"},
      {"http://h:1/#tok", "ws://h:1/v0/machines/plug | http://h:1 | tok"},
      {"http://h:1#token=a#b", "ws://h:1/v0/machines/plug | http://h:1 | a#b"},
      {"http://h:1/#token=", "ws://h:1/v0/machines/plug | http://h:1 | (no token)"},
      {"http://h:1/#", "ws://h:1/v0/machines/plug | http://h:1 | (no token)"},
      {"http://h/sub//", "ws://h/sub/v0/machines/plug | http://h/sub | (no token)"},
      {"ftp://h/", "error: ftp://h/" + refusal},
      {"127.0.0.1:4517", "error: 127.0.0.1:4517" + refusal},
      {"HTTP://h", "error: HTTP://h" + refusal},
      {"http://", "error: http://" + refusal},
      {"https:///", "error: https:///" + refusal},
      // The token never comes back in a refusal.
      {" ws://h:1/#token=s3cret ", "error: ws://h:1/" + refusal},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(read_link(c.link)), c.read) << c.link;
}

TEST(ReadLink, WhatTheSessionDials) {
  struct Case {
    const char* link;
    std::string dialled;
  };
  // The columns are security, host, port, Host header and target. A port left out becomes 443 or
  // 80 for dialling but stays out of the header. An IPv6 address loses its brackets for dialling
  // and keeps them in the header.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4517", "plain 127.0.0.1 4517 127.0.0.1:4517 /v0/machines/plug"},
      {"https://host.example", "secure host.example 443 host.example /v0/machines/plug"},
      {"http://host.example/base", "plain host.example 80 host.example /base/v0/machines/plug"},
      {"http://[::1]:9", "plain ::1 9 [::1]:9 /v0/machines/plug"},
  };
  for (const Case& c : cases) {
    auto link = read_link(c.link);
    ASSERT_TRUE(link) << c.link;
    std::optional<Address> address = address_of(*link);
    ASSERT_TRUE(address) << c.link;
    EXPECT_EQ((address->secure ? "secure " : "plain ") + address->host + " " + address->port + " " +
                  address->host_header + " " + address->target,
              c.dialled)
        << c.link;
  }
}

TEST(ReadLink, TokensInTheClearToOtherComputers) {
  struct Case {
    const char* link;
    bool exposed;
  };
  const std::vector<Case> cases = {
      {"http://192.0.2.7:4517/#token=t", true},
      {"http://host.example/#token=t", true},
      {"http://192.0.2.7:4517/", false},
      {"https://192.0.2.7:4517/#token=t", false},
      {"http://127.0.0.1:4517/#token=t", false},
      {"http://127.8.9.10/#token=t", false},
      {"http://localhost:4517/#token=t", false},
      {"http://LocalHost/#token=t", false},
      {"http://[::1]:4517/#token=t", false},
  };
  for (const Case& c : cases) {
    auto link = read_link(c.link);
    ASSERT_TRUE(link) << c.link;
    EXPECT_EQ(exposes_token(*link), c.exposed) << c.link;
  }
}

TEST(PlugError, Messages) {
  // The kinds differ in how they use the detail: link puts it at the head of a sentence, storage
  // puts a sentence before it, and folder and refused show it as it is.
  EXPECT_EQ((PlugError{PlugError::Kind::link, "x"}.message()),
            "x is not a host's link — paste the line `corvane serve` printed");
  EXPECT_EQ((PlugError{PlugError::Kind::folder, "/f: gone"}.message()), "/f: gone");
  EXPECT_EQ((PlugError{PlugError::Kind::refused, "no"}.message()), "no");
  EXPECT_EQ((PlugError{PlugError::Kind::storage, "full"}.message()), "could not keep this machine's identity: full");
  EXPECT_EQ(gone().message(), "the session is gone: no bridge of that number stands on this machine");
}

TEST(Identity, KeptPrettySortedAndReadBack) {
  Dir dir;
  // Neither directory exists yet, so the first keep_identity has to create both.
  const fs::path home = dir / "data/nested";
  auto link = read_link("http://127.0.0.1:4517/#token=t");
  ASSERT_TRUE(link);
  // The key is the link's base, a bar and the folder. The token is not part of it, so a new token
  // for the same host and folder finds the same identity.
  const std::string key = identity_key(*link, "/work/app");
  EXPECT_EQ(key, "http://127.0.0.1:4517|/work/app");
  EXPECT_EQ(read_identity(home, key), std::nullopt) << "no file yet";

  ASSERT_TRUE(keep_identity(home, key, MachineId("mch_first")));
  ASSERT_TRUE(keep_identity(home, "http://a|/b", MachineId("mch_second")));
  // Uses the first key again, which has to replace the value and leave the other member alone.
  ASSERT_TRUE(keep_identity(home, key, MachineId("mch_again")));
  EXPECT_EQ(read_file(home / "plugs.json"),
            "{\n  \"http://127.0.0.1:4517|/work/app\": \"mch_again\",\n  \"http://a|/b\": \"mch_second\"\n}");
  EXPECT_EQ(read_identity(home, key), MachineId("mch_again"));
  EXPECT_EQ(read_identity(home, "http://a|/b "), std::nullopt) << "keys match byte for byte";

  // The desktop's look-up: the address trimmed, the folder resolved.
  fs::create_directories(dir / "real");
  // The identity is kept under the real folder and looked up through this link, which works only
  // if the folder is resolved before the key is made.
  fs::create_directory_symlink(dir / "real", dir / "through");
  ASSERT_TRUE(keep_identity(home, "https://cloud.example|" + (dir / "real").string(), MachineId("mch_cloud")));
  // Spaces and trailing slashes are removed from the address, which gives the same key as the one
  // kept above.
  EXPECT_EQ(machine_identity(home, " https://cloud.example// ", dir / "through"), MachineId("mch_cloud"));
  EXPECT_EQ(machine_identity(home, "https://cloud.example", dir / "missing"), std::nullopt);
}

TEST(Identity, UnreadableFilesAndForeignValues) {
  Dir dir;
  struct Case {
    const char* name;
    std::string file;
  };
  // The last case is a valid JSON object, but one value that is no text makes the whole file count
  // as unreadable.
  const std::vector<Case> cases = {
      {"not JSON", "{not json"},
      {"not an object", "[\"mch_a\"]"},
      {"a value that is no text", "{\"k\": 7}"},
  };
  for (const Case& c : cases) {
    // The name of the case serves as its directory, so the cases cannot disturb each other.
    const fs::path home = dir / c.name;
    dir.write(std::string(c.name) + "/plugs.json", c.file);
    EXPECT_EQ(read_identity(home, "k"), std::nullopt) << c.name;
    // An unreadable file must not block a new identity: the old bytes move to plugs.json.bad and a
    // fresh file is started.
    ASSERT_TRUE(keep_identity(home, "k", MachineId("mch_new"))) << c.name;
    EXPECT_EQ(read_file(home / "plugs.json"), "{\n  \"k\": \"mch_new\"\n}") << c.name;
    EXPECT_EQ(read_file(home / "plugs.json.bad"), c.file) << c.name << ": kept aside, not lost";
  }

  // Only what has the form of a machine id is read, or kept.
  dir.write("odd/plugs.json", R"({"a": "mch_host\u001b[2J", "b": "prj_x", "c": "mch_fine-1"})");
  // This value holds an escape character, which must not get through, and b has the wrong prefix.
  // Neither spoils the rest of the file, so c can still be read, unlike the value that is no text
  // above.
  EXPECT_EQ(read_identity(dir / "odd", "a"), std::nullopt);
  EXPECT_EQ(read_identity(dir / "odd", "b"), std::nullopt);
  EXPECT_EQ(read_identity(dir / "odd", "c"), MachineId("mch_fine-1"));
  // The form is checked on writing as well, so a bad id is refused instead of being stored and
  // then ignored on reading.
  auto refused = keep_identity(dir / "odd", "d", MachineId("mch_../x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PlugError::Kind::storage);
}

// Daemons sharing a data directory keep every identity, each read-change-write
// taking its turn: without the lock, concurrent rewrites lose members.
TEST(Identity, DaemonsSharingTheFileLoseNothing) {
  Dir dir;
  const fs::path home = dir / "data";
  constexpr int kDaemons = 4;
  constexpr int kFolders = 25;
  std::vector<pid_t> children;
  for (int d = 0; d < kDaemons; ++d) {
    // Separate processes, because a lock that held only between the threads of one process would
    // not protect a shared file.
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int f = 0; f < kFolders; ++f) {
        const std::string key = "http://h|/f" + std::to_string(d) + "-" + std::to_string(f);
        // A failed expectation in the child would not reach the parent's results, so the exit
        // status reports it. _exit also skips the cleanup and exit handlers that belong to the
        // parent.
        if (!keep_identity(home, key, MachineId("mch_" + std::to_string(d) + "x" + std::to_string(f)))) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // Reading starts after the children have ended, so a missing key means a lost write and not one
  // still to come.
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Builds the same 4 × 25 = 100 keys again; a single overwritten member fails under its own key.
  for (int d = 0; d < kDaemons; ++d) {
    for (int f = 0; f < kFolders; ++f) {
      const std::string key = "http://h|/f" + std::to_string(d) + "-" + std::to_string(f);
      EXPECT_EQ(read_identity(home, key), MachineId("mch_" + std::to_string(d) + "x" + std::to_string(f))) << key;
    }
  }
}

TEST(HearsItsHost, AddsWhatTheRequestLacks) {
  struct Case {
    const char* name;
    const char* link;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> heard;
  };
  // Values are added where the request has none and never replace its own. A link without a token
  // adds no variable, rather than an empty one.
  const std::vector<Case> cases = {
      {"both added", "http://h:1/#token=t", {}, {{"CORVANE_HOST_URL", "http://h:1"}, {"CORVANE_TOKEN", "t"}}},
      {"no token, none added", "http://h:1/", {}, {{"CORVANE_HOST_URL", "http://h:1"}}},
      {"the request's own values stay",
       "http://h:1/#token=t",
       {{"CORVANE_HOST_URL", "http://mine"}, {"CORVANE_TOKEN", "own"}},
       {{"CORVANE_HOST_URL", "http://mine"}, {"CORVANE_TOKEN", "own"}}},
  };
  for (const Case& c : cases) {
    auto link = read_link(c.link);
    ASSERT_TRUE(link);
    protocol::StartRequest request;
    request.env = c.env;
    hears_its_host(*link, request);
    EXPECT_EQ(request.env, c.heard) << c.name;
  }
}

TEST(Backoff, DoublesToThirtySecondsAndStartsOverAfterAGoodSession) {
  Backoff backoff;
  std::vector<std::chrono::milliseconds> pauses;
  // Nine steps go past the limit: doubling 16 s would give 32 s, which is held at 30 s from then
  // on.
  for (int i = 0; i < 9; ++i) pauses.push_back(backoff.next());
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  // The next pause is the first one again, not half of the last.
  backoff.reset();
  EXPECT_EQ(backoff.next(), 500ms);
  EXPECT_EQ(backoff.next(), 1s);
}

// Sets a variable of this process for one scope.
class Snapshot {
 public:
  // Without a file the variable is removed, so a value inherited from the surrounding environment
  // cannot affect the test.
  explicit Snapshot(const std::optional<fs::path>& file) {
    if (file) {
      ::setenv("CORVANE_SNAPSHOT", file->c_str(), 1);
    } else {
      ::unsetenv("CORVANE_SNAPSHOT");
    }
  }
  // A copy would unset the variable when it was destroyed, while the first object was still in
  // scope.
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  // Unsets the variable and does not bring back an earlier value, so these scopes must follow one
  // another and not nest.
  ~Snapshot() { ::unsetenv("CORVANE_SNAPSHOT"); }
};

std::string sleeping_says(const fs::path& folder) {
  testing::internal::CaptureStdout();
  sleeping(folder);
  return testing::internal::GetCapturedStdout();
}

TEST(Sleeping, KeepsTheChangesWhereTheVariableSays) {
  Dir dir;
  ASSERT_TRUE(dir.git("init -q repo"));
  dir.write("repo/a.txt", "a\n");
  // Passes the author on the command line, so the commit works where git has no user configured.
  ASSERT_TRUE(dir.git("add . && git -c user.name=T -c user.email=t@e.invalid commit -qm one", "repo"));
  // One change to a tracked file and, below, one untracked file: a plain git diff would show the
  // first and leave out the second.
  dir.write("repo/a.txt", "a\nb\n");
  dir.write("repo/new.txt", "new\n");
  fs::create_directories(dir / "plain");

  {
    // The directories kept and deep do not exist yet, so sleeping has to create them.
    const Snapshot variable(dir / "kept/deep/changes.diff");
    const std::string said = sleeping_says(dir / "repo");
    const std::string kept = read_file(dir / "kept/deep/changes.diff");
    EXPECT_NE(kept.find("+b"), std::string::npos) << kept;
    EXPECT_NE(kept.find("new file mode"), std::string::npos) << kept;
    // The number reported is the size of the file in bytes, compared here with what was read back.
    EXPECT_EQ(said, "sleeping · " + std::to_string(kept.size()) + " bytes of changes kept\n");
    EXPECT_EQ(read_file(dir / "kept/deep/changes.diff"), kept);
  }
  {
    const Snapshot variable(dir / "kept/plain.diff");
    EXPECT_EQ(sleeping_says(dir / "plain"), "sleeping · 0 bytes of changes kept\n") << "no repository";
    // Needed because read_file cannot tell an empty file from none: without a repository the file
    // is still written, with nothing in it.
    EXPECT_TRUE(fs::exists(dir / "kept/plain.diff"));
  }
  {
    const Snapshot variable(std::nullopt);
    EXPECT_EQ(sleeping_says(dir / "repo"), "") << "no variable, nothing kept";
  }
  {
    // A directory standing where the file should go cannot be opened for writing, so nothing is
    // kept and nothing is said.
    fs::create_directories(dir / "a-folder");
    const Snapshot variable(dir / "a-folder");
    EXPECT_EQ(sleeping_says(dir / "repo"), "") << "a file that cannot be written";
  }
}

}  // namespace
}  // namespace corvane::plug::daemon
