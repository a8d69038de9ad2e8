/*
 * Checks how a Claude Code session file is found, guarded and read back as pages of prompts and
 * turns. Each test fills a scratch home folder with JSON lines from the transcripts helpers and
 * compares the entries as short strings. Reading goes from the end of the file towards its start:
 * a page's earlier cursor is passed to the next read, while the entries within a page stand oldest
 * first.
 */
#include "corvane/adapter_claude/transcript.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "support.hpp"
#include "transcripts.hpp"

namespace corvane::adapter_claude::transcript {
namespace {

namespace fs = std::filesystem;
namespace t = transcripts;
using testing::EnvVar;
using testing::Scratch;

// One entry as a short text: "ask:<text>@<at>" or "turn:<text>@<at>".
std::string shown(const protocol::TranscriptEntry& entry) {
  // An entry that is neither an Ask intent nor a TurnEnded turn makes std::get throw, which fails
  // the test.
  if (const auto* intent = std::get_if<protocol::transcript_entry::Intent>(&entry)) {
    const auto& ask = std::get<protocol::IntentPayload::Ask>(intent->payload);
    return "ask:" + ask.text + "@" + intent->at.text();
  }
  const auto& turn = std::get<protocol::transcript_entry::Turn>(entry);
  const auto& ended = std::get<protocol::AgentEventKind::TurnEnded>(turn.event);
  return "turn:" + ended.text.value_or("") + "@" + turn.at.text();
}

std::vector<std::string> shown(const protocol::TranscriptPage& page) {
  std::vector<std::string> out;
  for (const auto& entry : page.entries) out.push_back(shown(entry));
  return out;
}

// Sets access and modification time in whole seconds, so a test decides which file is newest
// without waiting between writes.
void set_mtime(const fs::path& file, time_t seconds) {
  const utimbuf times{seconds, seconds};
  ::utime(file.c_str(), &times);
}

class Transcripts : public ::testing::Test {
 protected:
  // Follows the layout that find searches; config picks the folder, so one session can exist in
  // several.
  fs::path write(std::string_view session, std::string_view content, std::string_view config = ".claude") {
    return scratch.write("home/" + std::string(config) + "/projects/-w-app/" + std::string(session) + ".jsonl", content);
  }
  protocol::TranscriptLink link_to(const fs::path& file, std::string_view session = "s") const {
    return {.session = protocol::SessionId(std::string(session)), .runtime = protocol::RuntimeId(std::string("claude")),
            .path = file.string(), .hash = ""};
  }
  // The link names session "s", so the file must be s.jsonl: a path that does not match its
  // session is refused.
  std::expected<protocol::TranscriptPage, protocol::AdapterError> read(const fs::path& file,
                                                                       std::optional<std::string> before,
                                                                       std::size_t limit = 40) const {
    return page(home(), link_to(file), before, limit);
  }
  fs::path home() const { return scratch / "home"; }

  // Without this, a CLAUDE_CONFIG_DIR set in the developer's shell would add a folder to the
  // search and could change what find returns.
  EnvVar config_dir{"CLAUDE_CONFIG_DIR", std::nullopt};
  Scratch scratch;
};

TEST_F(Transcripts, TheNewestFileOfTheSessionIsLinked) {
  EXPECT_FALSE(find(home(), protocol::SessionId("s")));
  const fs::path older = write("s", "a\n", ".claude");
  const fs::path newer = write("s", "b\n", ".claude-work");
  scratch.write("home/.claude-file", "not a folder");
  set_mtime(older, 1000);
  set_mtime(newer, 2000);
  EXPECT_EQ(find(home(), protocol::SessionId("s")), newer);
  // With equal times the greater path wins, here the one under .claude-work, so the answer does
  // not depend on the order in which folders are listed.
  set_mtime(newer, 1000);
  EXPECT_EQ(find(home(), protocol::SessionId("s")), std::max(older, newer));

  // CLAUDE_CONFIG_DIR is searched too.
  const fs::path configured = scratch.write("elsewhere/projects/p/s.jsonl", "c\n");
  set_mtime(configured, 3000);
  EnvVar set("CLAUDE_CONFIG_DIR", (scratch / "elsewhere").string());
  EXPECT_EQ(find(home(), protocol::SessionId("s")), configured);

  const auto linked = link(home(), protocol::SessionId("s"));
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->runtime.text(), "claude");
  EXPECT_EQ(linked->path, configured.string());
  EXPECT_EQ(linked->hash, "a3a5e715f0cc574a73c3f9bebb6bc24f32ffd5b67b387244c2c909da779a1478");

  // The session id becomes part of a file name, so ids that are empty, are dot names or hold a
  // slash find nothing; "../s" would otherwise step out of the project folder.
  for (const char* bad : {"", "..", ".", "../s", "a/b"}) {
    EXPECT_FALSE(find(home(), protocol::SessionId(bad))) << bad;
  }
}

// Only a session file where find looks is read.
TEST_F(Transcripts, OtherFilesAreRefused) {
  const fs::path file = write("s", t::prompt("hi"));
  scratch.write("home/.claude/secret.jsonl", t::prompt("secret"));
  scratch.write("home/notes/projects/p/s.jsonl", t::prompt("secret"));
  EXPECT_TRUE(read(file, std::nullopt));
  EXPECT_TRUE(is_session_file(home(), file, "s"));
  struct Case {
    fs::path path;
    std::string session;
  };
  // In order: a name that differs from the session, a file outside projects, a folder not named
  // like a config folder, a path that starts correctly but climbs back to .claude/secret.jsonl,
  // and a file directly in projects with no project folder between.
  const std::vector<Case> refused = {
      {file, "other"},
      {home() / ".claude/secret.jsonl", "secret"},
      {home() / "notes/projects/p/s.jsonl", "s"},
      {home() / ".claude/projects/-w-app/../../secret.jsonl", "secret"},
      {home() / ".claude/projects/s.jsonl", "s"},
  };
  for (const Case& c : refused) {
    const auto page = transcript::page(home(), link_to(c.path, c.session), std::nullopt, 40);
    ASSERT_FALSE(page) << c.path;
    EXPECT_TRUE(std::holds_alternative<protocol::AdapterError::Other>(page.error())) << c.path;
  }
  EXPECT_FALSE(turn_prose(home(), home() / "notes/projects/p/s.jsonl"));
}

TEST_F(Transcripts, RepliesFoldIntoOneTurn) {
  // Tool lines and the empty assistant message leave the first turn open, so T2 and T3 become one
  // turn stamped with the later time. The command and meta lines after T3 give no entry, yet the
  // turn is closed there; the blank prompt closes the next one likewise.
  const fs::path file = write(
      "s", t::prompt("  Fix the parser.  ", "T1") + t::said("Looking.", "T2") + t::tool_use() + t::tool_result("ok") +
               t::said("Fixed it.", "T3") + t::line({{"type", "assistant"}, {"message", json::Object{{"content", json::Array{}}}}}) +
               t::prompt("<command-name>/clear</command-name>") +
               t::line({{"type", "user"}, {"isMeta", true}, {"message", json::Object{{"content", "meta"}}}}) +
               t::said("After the command.", "T4") + t::prompt(" \n ") + t::said("After a blank prompt.", "") +
               "not json\n\n" + t::line({{"type", "summary"}, {"summary", "s"}}) +
               t::line({{"type", "user"},
                        {"message", json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", "one"}},
                                                                         json::Object{{"type", "image"}},
                                                                         json::Object{{"type", "text"}, {"text", "two"}}}}}},
                        {"timestamp", "T5"}}));
  const auto all = read(file, std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  const auto entries = shown(*all);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], "ask:Fix the parser.@T1");
  EXPECT_EQ(entries[1], "turn:Looking.\n\nFixed it.@T3");
  EXPECT_EQ(entries[2], "turn:After the command.@T4");
  // This reply was written with an empty time, so only the part before the time is compared.
  EXPECT_TRUE(entries[3].starts_with("turn:After a blank prompt.@")) << entries[3];
  EXPECT_EQ(entries[4], "ask:one\n\ntwo@T5");
  EXPECT_FALSE(all->earlier);

  EXPECT_EQ(turn_prose(home(), file), std::nullopt);  // the last line is a prompt
  const fs::path two = write("t", t::prompt("q") + t::said("first") + t::tool_use() + t::tool_result("x") + t::said("second"));
  EXPECT_EQ(turn_prose(home(), two), "first\n\nsecond");
}

TEST_F(Transcripts, PagesGoBackwardsByCursor) {
  std::string content = "\n\n";
  for (int i = 0; i < 3; ++i) content += t::prompt("q" + std::to_string(i), "P") + t::said("a" + std::to_string(i), "A");
  const fs::path file = write("s", content);
  // Limit 1: the flush at q2 fills the page; q2 is not part of it.
  const auto newest = read(file, std::nullopt, 1);
  ASSERT_TRUE(newest);
  EXPECT_EQ(shown(*newest), std::vector<std::string>{"turn:a2@A"});
  ASSERT_TRUE(newest->earlier);
  // The cursor lies just after the q2 line, so q2 is read first and a1, complete once q1 is
  // reached, fills the limit of 2.
  const auto next = read(file, newest->earlier, 2);
  ASSERT_TRUE(next);
  EXPECT_EQ(shown(*next), (std::vector<std::string>{"turn:a1@A", "ask:q2@P"}));
  const auto last = read(file, next->earlier, 40);
  ASSERT_TRUE(last);
  EXPECT_EQ(shown(*last), (std::vector<std::string>{"ask:q0@P", "turn:a0@A", "ask:q1@P"}));
  EXPECT_EQ(last->earlier, "2");  // after the two blank lines

  struct Case {
    std::optional<std::string> cursor;
    std::size_t entries;
  };
  const std::uint64_t size = fs::file_size(file);
  // A cursor is a byte offset in decimal. One that is empty, not a number, negative, too large to
  // parse or past the end reads from the end and yields all 6 entries; "+2" is taken as 2, before
  // which only blank lines lie, so it yields none.
  const std::vector<Case> cursors = {
      {std::nullopt, 6}, {"", 6}, {"abc", 6}, {"-5", 6}, {std::to_string(size + 100), 6}, {"+2", 0}, {"99999999999999999999999", 6},
  };
  for (const Case& c : cursors) {
    const auto p = read(file, c.cursor);
    ASSERT_TRUE(p) << c.cursor.value_or("none");
    EXPECT_EQ(p->entries.size(), c.entries) << c.cursor.value_or("none");
  }
  // A limit of 0 still yields one entry, as a limit of 1 does.
  EXPECT_EQ(read(file, std::nullopt, 0)->entries.size(), 1u);
}

// A window that finds nothing grows fourfold; a reply cut by the window
// is told in two turns, each page holding its part.
TEST_F(Transcripts, WindowsGrowWhileTheyFindNothing) {
  const std::string output(4000, 'x');
  std::string content = t::prompt("first") + t::said("early part");
  while (content.size() < 3 * window_bytes) content += t::tool_use() + t::tool_result(output);
  // This lies about three windows from the end: one window finds only tool lines, and the grown
  // one of four reaches it but not the early part at the start.
  content += t::said("late part");
  while (content.size() < 6 * window_bytes) content += t::tool_use() + t::tool_result(output);
  const fs::path file = write("s", content);

  const auto newest = read(file, std::nullopt);
  ASSERT_TRUE(newest);
  // The time is the reply's own, not the later default time of the tool calls after it, so tool
  // lines do not move a turn's time.
  EXPECT_EQ(shown(*newest), std::vector<std::string>{"turn:late part@2026-01-01T10:00:01.000Z"});
  ASSERT_TRUE(newest->earlier);
  const auto older = read(file, newest->earlier);
  ASSERT_TRUE(older);
  EXPECT_EQ(shown(*older), (std::vector<std::string>{"ask:first@2026-01-01T10:00:00.000Z",
                                                     "turn:early part@2026-01-01T10:00:01.000Z"}));
  EXPECT_FALSE(older->earlier);
}

// A line cut by the first window is dropped, and read whole by the next page.
TEST_F(Transcripts, ALineCutByTheWindowIsReadByTheNextPage) {
  const std::string long_prompt(window_bytes, 'p');
  const std::string tail = t::said("answer");
  // Sized so that this line and the tail together exceed one window by more than 100 bytes, which
  // puts the window's start inside this line.
  const std::string cut = t::prompt(long_prompt.substr(0, window_bytes - tail.size() + 100));
  const fs::path file = write("s", t::prompt("before") + cut + tail);
  const auto newest = read(file, std::nullopt);
  ASSERT_TRUE(newest);
  EXPECT_EQ(shown(*newest), std::vector<std::string>{"turn:answer@2026-01-01T10:00:01.000Z"});
  // The cursor is the offset where the tail begins, which is the end of the dropped line, so the
  // next page takes that line in whole.
  EXPECT_EQ(newest->earlier, std::to_string(fs::file_size(file) - tail.size()));
  const auto older = read(file, newest->earlier);
  ASSERT_TRUE(older);
  ASSERT_EQ(older->entries.size(), 2u);
  EXPECT_EQ(shown(older->entries[0]), "ask:before@2026-01-01T10:00:00.000Z");
}

TEST_F(Transcripts, FilesThatCannotBeRead) {
  const fs::path file = write("s", t::prompt("hi"));
  ::chmod(file.c_str(), 0);
  // Root can read a file whatever its mode, so the check is skipped there.
  if (::geteuid() != 0) {
    const auto unreadable = read(file, std::nullopt);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(), file.string() + " could not be read");
  }
  fs::remove(file);
  // The path is still a valid place for the session, so the error tells of the missing file and
  // not of a refusal.
  const auto gone = read(file, std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), file.string() + " is not there");
  EXPECT_FALSE(turn_prose(home(), file));
}

}  // namespace
}  // namespace corvane::adapter_claude::transcript
