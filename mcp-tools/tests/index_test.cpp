/*
 * Checks the session index, a JSON file per agent name that maps terminals and directories to
 * sessions and sessions to command fingerprints. The tests pass state from call to call through
 * that file: record, record_commands and save change it, while load, resolve and
 * commands_fingerprint read it back. A lookup that finds nothing yields a detached id built from
 * the process id instead of an error. The last test goes one layer up, to session::resolve, where
 * the index is consulted only after the explicit ids and the environment.
 */
#include "corvane/mcp_tools/keep/index.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "corvane/mcp_tools/session.hpp"
#include "support.hpp"

namespace corvane::mcp_tools::keep::index {
namespace {

namespace fs = std::filesystem;
using protocol::SessionHandle;
using protocol::SessionId;
using mcp_tools::testing::EnvVar;
using mcp_tools::testing::TempDir;

class IndexTest : public ::testing::Test {
 protected:
  fs::path file() const { return index_path(dir_.path(), "codex"); }
  std::string text() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Puts raw bytes in place without going through save, so a test can plant content that save
  // would not produce. The parent directory is created first because ofstream does not create
  // directories.
  void write(std::string_view text) const {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // Passes the directory explicitly through resolve_in, so the result does not depend on where the
  // test process runs. A nullopt argument means that key is not looked up at all.
  SessionId resolved(const std::optional<std::string>& directory, const std::optional<std::string>& terminal) const {
    return resolve_in(dir_.path(), "codex", directory ? std::optional<fs::path>(*directory) : std::nullopt,
                      terminal ? std::optional<SessionHandle>(*terminal) : std::nullopt);
  }

  TempDir dir_;
  // The fallback id carries the id of the running process, so it has to be computed here: process
  // 4242 expects "ses_detached_4242".
  const SessionId detached_ = SessionId("ses_detached_" + std::to_string(::getpid()));
};

TEST_F(IndexTest, WithoutAFileNothingIsKnown) {
  EXPECT_EQ(load(dir_.path(), "codex"), SessionIndex{});
  EXPECT_EQ(resolve(dir_.path(), "codex", SessionHandle("term-1")), detached_);
  EXPECT_EQ(commands_fingerprint(dir_.path(), "codex", SessionId("ses_a")), std::nullopt);
  // Lookups are read-only: none of the three calls above may create the file.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(IndexTest, ARecordIsFoundByTerminalAndByDirectory) {
  // One call with both keys files the session under each of them, so either key alone finds it
  // below.
  record(dir_.path(), "codex", "/work/app", SessionHandle("term-1"), SessionId("ses_s"));
  ASSERT_TRUE(fs::exists(file()));
  struct Case {
    std::optional<std::string> directory;
    std::optional<std::string> terminal;
    SessionId expected;
  };
  const std::vector<Case> cases{
      {"/work/app", std::nullopt, SessionId("ses_s")},
      {"/elsewhere", "term-1", SessionId("ses_s")},
      {std::nullopt, "term-1", SessionId("ses_s")},
      {"/work/app/", std::nullopt, detached_},  // origins compare as exact text
      {"/elsewhere", "term-2", detached_},
      {std::nullopt, std::nullopt, detached_},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolved(c.directory, c.terminal), c.expected)
        << c.directory.value_or("<none>") << " " << c.terminal.value_or("<none>");
  }
}

TEST_F(IndexTest, TheTerminalWinsOverTheDirectory) {
  // The two records share no key, so the session that comes back shows which key was used.
  // "term-9" is unknown, so that lookup falls through to the directory.
  record(dir_.path(), "codex", std::nullopt, SessionHandle("term-1"), SessionId("ses_1"));
  record(dir_.path(), "codex", "/work/app", std::nullopt, SessionId("ses_2"));
  EXPECT_EQ(resolved("/work/app", "term-1"), SessionId("ses_1"));
  EXPECT_EQ(resolved("/work/app", "term-9"), SessionId("ses_2"));
}

TEST_F(IndexTest, ResolvingLooksUpTheCurrentDirectory) {
  const fs::path here = fs::current_path();
  // The overload of resolve used below takes no directory and no terminal is given, so only the
  // process's working directory can lead to this record.
  record(dir_.path(), "codex", here.string(), std::nullopt, SessionId("ses_here"));
  EXPECT_EQ(resolve(dir_.path(), "codex", std::nullopt), SessionId("ses_here"));
}

TEST_F(IndexTest, ADirectoryThatIsNotTextIsComparedRepaired) {
  // The bytes ef bf bd are U+FFFD, the replacement character, in UTF-8. The lone e9 looked up
  // below is not valid UTF-8 and is turned into that character before the comparison, so the two
  // match.
  record(dir_.path(), "codex", "/work/caf\xef\xbf\xbd", std::nullopt, SessionId("ses_repaired"));
  EXPECT_EQ(resolved("/work/caf\xe9", std::nullopt), SessionId("ses_repaired"));
}

TEST_F(IndexTest, ForgettingASessionLeavesTheOthers) {
  record(dir_.path(), "codex", "/a", SessionHandle("term-a"), SessionId("ses_a"));
  record(dir_.path(), "codex", "/b", SessionHandle("term-b"), SessionId("ses_b"));
  // This gives ses_a a second directory besides its terminal and fingerprint. forget therefore has
  // to remove entries by the session they hold, not just the first one it meets.
  record(dir_.path(), "codex", "/a2", std::nullopt, SessionId("ses_a"));
  record_commands(dir_.path(), "codex", SessionId("ses_a"), "f-a");
  record_commands(dir_.path(), "codex", SessionId("ses_b"), "f-b");
  forget(dir_.path(), "codex", SessionId("ses_a"));
  const SessionIndex index = load(dir_.path(), "codex");
  EXPECT_EQ(index.by_terminal.size(), 1u);
  EXPECT_EQ(index.by_terminal.at("term-b").session, SessionId("ses_b"));
  EXPECT_EQ(index.by_origin.size(), 1u);
  EXPECT_EQ(index.by_origin.at("/b").session, SessionId("ses_b"));
  EXPECT_EQ(index.commands, (std::map<std::string, std::string>{{"ses_b", "f-b"}}));
}

TEST_F(IndexTest, AFingerprintIsReplacedAndFound) {
  record_commands(dir_.path(), "codex", SessionId("ses_a"), "f-1");
  record_commands(dir_.path(), "codex", SessionId("ses_a"), "f-2");
  EXPECT_EQ(commands_fingerprint(dir_.path(), "codex", SessionId("ses_a")), "f-2");
  EXPECT_EQ(commands_fingerprint(dir_.path(), "codex", SessionId("ses_b")), std::nullopt);
}

TEST_F(IndexTest, TheFileIsWrittenWholeAndPretty) {
  // Absent members count as empty and unknown ones are ignored, so this file loads as an empty
  // index and is not treated as broken.
  write(R"({"by_origin": {}, "extra": [1, 2]})");  // no commands, an unknown member
  EXPECT_EQ(load(dir_.path(), "codex"), SessionIndex{});
  SessionIndex index;
  // "t-b" is inserted first and has the earlier time, yet "t-a" comes first in the expected text:
  // entries are written in key order.
  index.by_terminal["t-b"] = Entry{SessionId("ses_b"), protocol::Timestamp("2026-01-02T03:04:05.000Z")};
  index.by_terminal["t-a"] = Entry{SessionId("ses_a"), protocol::Timestamp("2026-01-02T03:04:06.000Z")};
  save(dir_.path(), "codex", index);
  // The comparison is byte for byte: two-space indentation, empty maps still written as {}, and no
  // newline at the end.
  EXPECT_EQ(text(),
            "{\n  \"by_terminal\": {\n    \"t-a\": {\n      \"session\": \"ses_a\",\n      \"at\": "
            "\"2026-01-02T03:04:06.000Z\"\n    },\n    \"t-b\": {\n      \"session\": \"ses_b\",\n      \"at\": "
            "\"2026-01-02T03:04:05.000Z\"\n    }\n  },\n  \"by_origin\": {},\n  \"commands\": {}\n}");
  EXPECT_EQ(load(dir_.path(), "codex"), index);
  // Nothing but the file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file().parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"sessions.json"});
}

TEST_F(IndexTest, ABrokenFileReadsEmptyAndIsKeptAsideByTheNextChange) {
  // Three ways to be broken: an entry without its "at", text that is not JSON, and a member of the
  // wrong type. In each case the whole file is rejected, so even the readable "/a" entry of the
  // first is not used.
  for (const std::string broken : {R"({"by_origin": {"/a": {"session": "ses_a"}}})", "{not json", R"({"commands": 5})"}) {
    write(broken);
    EXPECT_EQ(load(dir_.path(), "codex"), SessionIndex{}) << broken;
    EXPECT_EQ(resolved("/a", std::nullopt), detached_) << broken;
    // The change starts from an empty index, so "/b" ends up as the only entry, and the rejected
    // bytes move to the side file. Each round expects its own bytes there, so a later broken file
    // replaces an earlier one.
    record(dir_.path(), "codex", "/b", std::nullopt, SessionId("ses_b"));
    const SessionIndex index = load(dir_.path(), "codex");
    EXPECT_TRUE(index.by_terminal.empty()) << broken;
    EXPECT_EQ(index.by_origin.size(), 1u) << broken;
    EXPECT_EQ(index.by_origin.at("/b").session, SessionId("ses_b"));
    // Appending with += keeps the full file name and gives "sessions.json.bad"; replace_extension
    // would drop ".json".
    std::ifstream aside(fs::path(file()) += ".bad", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>()), broken);
  }
}

TEST_F(IndexTest, TheClaudeToolServerFindsItsSession) {
  protocol::AdapterContext context;
  context.data_dir = dir_.path();
  context.terminal = SessionHandle("term-c");
  record(dir_.path(), "claude", std::nullopt, SessionHandle("term-c"), SessionId("ses_indexed"));
  struct Case {
    std::optional<SessionId> named;
    std::optional<SessionId> second;
    std::optional<std::string> claude_env;
    SessionId expected;
  };
  // Each row removes the strongest remaining source, which shows the order: the named id, the
  // second id, CLAUDE_SESSION_ID, then the index. An empty variable counts as unset.
  const std::vector<Case> cases{
      {SessionId("ses_named"), SessionId("ses_second"), "ses_env", SessionId("ses_named")},
      {std::nullopt, SessionId("ses_second"), "ses_env", SessionId("ses_second")},
      {std::nullopt, std::nullopt, "ses_env", SessionId("ses_env")},
      {std::nullopt, std::nullopt, "", SessionId("ses_indexed")},
      {std::nullopt, std::nullopt, std::nullopt, SessionId("ses_indexed")},
  };
  for (const Case& c : cases) {
    const EnvVar env("CLAUDE_SESSION_ID", c.claude_env);
    EXPECT_EQ(session::resolve(c.named, c.second, context), c.expected) << c.expected.text();
  }
  const EnvVar empty("CLAUDE_SESSION_ID", "");
  // Without a terminal the record made above is out of reach, since it was stored with no
  // directory, so the detached id is all that remains.
  context.terminal.reset();
  EXPECT_EQ(session::resolve(std::nullopt, std::nullopt, context), detached_);
}

}  // namespace
}  // namespace corvane::mcp_tools::keep::index
