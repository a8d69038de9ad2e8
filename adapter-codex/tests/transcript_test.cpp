/*
 * Tests reading Codex rollout files: classifying one line, building pages of prompts and turns
 * from the end backwards, finding a session's file, hashing it, and taking the prose of the last
 * turn. The paging tests write a file in a scratch home, read it and compare the page as one short
 * string made by shown, with P: for prompts and T: for turns. Cursors are byte offsets, so the
 * tests compute them by adding up the sizes of the lines they wrote. Lines sized from window_bytes
 * and prose_window_bytes put a window's edge at a chosen byte.
 */
#include "corvane/adapter_codex/transcript.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "corvane/file/content_hash.hpp"
#include "rollouts.hpp"

namespace corvane::adapter_codex::transcript {
namespace {

namespace fs = std::filesystem;
using protocol::AdapterError;
using protocol::TranscriptEntry;
using protocol::TranscriptPage;
using rollouts::assistant;
using rollouts::assistant_parts;
using rollouts::Scratch;
using rollouts::task_started;
using rollouts::tool_output;
using rollouts::user;
using rollouts::user_parts;

constexpr std::string_view kSession = "0199a213-81c0-7800-8aa1-bbab2a035a53";
const std::string kFffd = "\xEF\xBF\xBD";

// A turn without text shows as T: alone, just like one whose text is empty. An intent whose
// payload is not an AskPayload makes std::get throw, which fails the test.
std::string shown(const TranscriptEntry& entry) {
  if (const auto* intent = std::get_if<TranscriptEntry::Intent>(&entry)) {
    return "P:" + std::get<protocol::AskPayload>(intent->payload).text;
  }
  const auto& turn = std::get<TranscriptEntry::Turn>(entry);
  return "T:" + std::get<protocol::agent_event::TurnEnded>(turn.event).text.value_or("");
}

// Entries joined with " | ", then the earlier cursor in angle brackets; or
// the error's message.
std::string shown(const std::expected<TranscriptPage, AdapterError>& page) {
  if (!page) return "error: " + page.error().message();
  std::string out;
  for (const TranscriptEntry& entry : page->entries) out += (out.empty() ? "" : " | ") + shown(entry);
  // The space is there even without entries, so an empty page with nothing earlier reads " <>". A
  // missing cursor and an empty one look alike here.
  return out + " <" + page->earlier.value_or("") + ">";
}

std::string stamp_of(const TranscriptEntry& entry) {
  return std::visit([](const auto& e) { return e.at.text(); }, entry.as_variant());
}

// An assistant line of exactly `bytes` bytes, its text made of `fill`.
std::string assistant_of_size(std::size_t bytes, char fill = 'x') {
  // What the line costs besides its text. The size asked for must be at least this, as the
  // unsigned subtraction below would wrap, and fill must be a character that JSON writes as one
  // byte, or the line comes out longer.
  const std::size_t overhead = assistant("").size();
  return assistant(std::string(bytes - overhead, fill));
}

// A scratch Codex home with one rollout file that a test fills. rollout() uses the same path each
// time, so the tests count on a second call replacing the former content; those that need several
// files write them through scratch.
class CodexHome : public testing::Test {
 protected:
  fs::path home() const { return scratch / "home"; }

  // A rollout file of the session in today's folder of the sessions tree.
  fs::path rollout(std::string_view content) const {
    return scratch.write("home/sessions/2025/01/01/rollout-2025-01-01T00-00-00-" + std::string(kSession) + ".jsonl",
                         content);
  }

  std::expected<TranscriptPage, AdapterError> read(const fs::path& file, std::optional<std::string> cursor = {},
                                                   std::size_t limit = 40) const {
    return page(home(), file, cursor, limit);
  }

  // Every page from the end back to the start, in reading order.
  std::vector<std::string> all_pages(const fs::path& file, std::size_t limit) const {
    // Follows the earlier cursors from the newest page and puts each page in front of those read
    // before. It gives up after 10000 pages, so cursors that go round in circles fail the test
    // instead of hanging it.
    std::vector<std::string> entries;
    std::optional<std::string> cursor;
    for (int pages = 0; pages < 10000; ++pages) {
      const auto got = read(file, cursor, limit);
      if (!got) {
        ADD_FAILURE() << got.error().message();
        break;
      }
      EXPECT_LE(got->entries.size(), std::max<std::size_t>(limit, 1));
      std::vector<std::string> these;
      for (const TranscriptEntry& entry : got->entries) these.push_back(shown(entry));
      entries.insert(entries.begin(), these.begin(), these.end());
      if (!got->earlier) return entries;
      EXPECT_NE(got->earlier, cursor) << "a page must move back";
      cursor = got->earlier;
    }
    ADD_FAILURE() << "paging did not reach the start";
    return entries;
  }

  Scratch scratch;
};

TEST(TranscriptLines, EachLineClass) {
  using L = Line;
  const std::string ts = "2025-05-01T10:00:00.123Z";
  struct Case {
    const char* name;
    std::string line;
    Line meaning;
  };
  // Parts of a user message are joined by a blank line: "one  " and " two" lose the spaces after
  // one but keep the space before two. When only runtime material or white space is left, the line
  // is Other, not an empty User. An assistant message stays an Assistant even without texts, and
  // its string content keeps the leading white space that a user's loses. Of the six parts in the
  // output_text case only A and B remain, as the others have the wrong type or none, or a text
  // that is blank or no string.
  const std::vector<Case> cases = {
      {"a user message", user("hello", ts), L::User{"hello", protocol::Timestamp(ts)}},
      {"the runtime's own parts are left out",
       user_parts({"<environment_context>\n  <cwd>/w</cwd>\n</environment_context>", "real words"}), L::User{"real words", {}}},
      {"a user message of the runtime's own material only",
       user_parts({"# AGENTS.md instructions for /w\n\nbe nice", "<user_instructions>\nx\n</user_instructions>"}), L::Other{}},
      {"a hook's prompt is unwrapped", user("<hook_prompt id=\"7\">\n  do it  \n</hook_prompt>"), L::User{"do it", {}}},
      {"texts of several parts are joined", user_parts({"one  ", " two"}), L::User{"one\n\n two", {}}},
      {"white space only says nothing", user(" \n\t "), L::Other{}},
      {"a string content",
       R"({"type":"response_item","payload":{"type":"message","role":"user","content":"  said  "}})",
       L::User{"said", {}}},
      {"assistant output texts, other parts and blank ones ignored",
       R"({"timestamp":"t1","type":"response_item","payload":{"type":"message","role":"assistant","content":[)"
       R"({"type":"output_text","text":"A \n"},{"type":"input_text","text":"no"},{"type":"output_text","text":" "},)"
       R"({"type":"output_text","text":"  B"},{"type":"output_text","text":7},{"text":"C"}]}})",
       L::Assistant{{"A", "  B"}, protocol::Timestamp("t1")}},
      {"an assistant message without texts", assistant_parts({}), L::Assistant{{}, {}}},
      {"an assistant string content keeps its leading white space",
       R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":"  lead\n"}})",
       L::Assistant{{"  lead"}, {}}},
      {"another role", R"({"type":"response_item","payload":{"type":"message","role":"developer","content":"x"}})",
       L::Other{}},
      {"a tool's output", tool_output(10), L::Other{}},
      {"a reasoning item", R"({"type":"response_item","payload":{"type":"reasoning","summary":[]}})", L::Other{}},
      {"a task start", task_started(), L::Boundary{}},
      {"another event", R"({"type":"event_msg","payload":{"type":"agent_message","message":"x"}})", L::Other{}},
      {"a turn context needs no payload", R"({"type":"turn_context"})", L::Boundary{}},
      {"a response item without payload", R"({"type":"response_item"})", L::Other{}},
      {"an empty timestamp is none",
       R"({"timestamp":"","type":"response_item","payload":{"type":"message","role":"user","content":"x"}})",
       L::User{"x", {}}},
      {"a timestamp that is no string is none",
       R"({"timestamp":5,"type":"response_item","payload":{"type":"message","role":"user","content":"x"}})",
       L::User{"x", {}}},
      {"another line type", rollouts::session_meta(), L::Other{}},
      {"not an object", R"(["type","turn_context"])", L::Other{}},
  };
  for (const Case& c : cases) {
    json::Document doc;
    const auto node = json::parse(c.line, doc);
    ASSERT_TRUE(node) << c.name;
    EXPECT_EQ(classify(*node), c.meaning) << c.name;
  }
}

TEST(TranscriptLines, TheRuntimesOwnMaterialAndHookPrompts) {
  struct Own {
    std::string text;
    bool own;
  };
  // Two forms count, both after leading white space: the AGENTS.md heading, and a first line that
  // is a single tag. In the tag, letters, digits, underscores and spaces pass, and so does nothing
  // at all; a hyphen, a slash or a letter outside ASCII does not. Words after the tag on its line
  // make it the person's text.
  const std::vector<Own> own = {
      {"# AGENTS.md instructions for /w\nrules", true},
      {"\n  # AGENTS.md instructions", true},
      {"<environment_context>\n<cwd>/w</cwd>", true},
      {"  <user instructions>  \r\nmore", true},
      {"<turn_aborted_2>", true},
      {"<>", true},
      {"<a-b>", false},
      {"</environment_context>", false},
      {"<environment_context> and words", false},
      {"<", false},
      {"hello <tag>", false},
      {"<\xC3\xA9>", false},
  };
  for (const Own& c : own) EXPECT_EQ(is_the_runtimes_own(c.text), c.own) << c.text;

  struct Hook {
    std::string text;
    std::optional<std::string> body;
  };
  // The text must open with the tag, which may carry attributes. The closing tag may be missing,
  // but the opening one must be complete, and a body of white space only yields nothing rather
  // than an empty string.
  const std::vector<Hook> hooks = {
      {"<hook_prompt>do it</hook_prompt>", "do it"},
      {"  <hook_prompt source=\"stop\">\n  keep going \n</hook_prompt>\n", "keep going"},
      {"<hook_prompt>without a closing tag  ", "without a closing tag"},
      {"<hook_prompt>  </hook_prompt>", std::nullopt},
      {"<hook_prompt no end of the tag", std::nullopt},
      {"say <hook_prompt>x</hook_prompt>", std::nullopt},
  };
  for (const Hook& c : hooks) EXPECT_EQ(unwrapped_hook_prompt(c.text), c.body) << c.text;
}

TEST_F(CodexHome, CursorsAtTheEdgesOfTheFile) {
  const std::string prompt = user("A", "2025-01-01T00:00:01.000Z");
  const fs::path file = rollout(prompt + assistant("a", "2025-01-01T00:00:02.000Z"));
  const std::string whole = "P:A | T:a <>";
  // Zero is a valid offset with nothing before it, while a cursor past the end, one that is no
  // number, a negative one and an empty one read from the end of the file. One byte less than the
  // prompt's size cuts off just its newline, and the JSON before it still counts as a line.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, whole},
      {"0", " <>"},
      {"99999999", whole},
      {"abc", whole},
      {"+", whole},
      {"-3", whole},
      {"", whole},
      {"+" + std::to_string(prompt.size()), "P:A <>"},
      {std::to_string(prompt.size() - 1), "P:A <>"},
  };
  for (const auto& [cursor, expected] : cases) EXPECT_EQ(shown(read(file, cursor)), expected) << cursor.value_or("none");

  EXPECT_EQ(shown(read(rollout(""))), " <>") << "an empty file";
  EXPECT_EQ(shown(read(rollout(assistant("only")))), "T:only <>") << "one assistant line at offset 0";
}

TEST_F(CodexHome, ARunOfAssistantMessagesIsOneTurn) {
  // Four texts in three messages make one turn. The last message has no stamp, so the turn takes
  // that of the one before it, not that of the first.
  const fs::path file = rollout(user("Q", "2025-01-01T00:00:00.000Z") +
                                assistant("one", "2025-01-01T00:00:01.000Z") +
                                assistant_parts({"two", "three"}, "2025-01-01T00:00:02.000Z") + assistant("four"));
  const auto got = read(file);
  EXPECT_EQ(shown(got), "P:Q | T:one\n\ntwo\n\nthree\n\nfour <>");
  ASSERT_EQ(got->entries.size(), 2u);
  EXPECT_EQ(stamp_of(got->entries[0]), "2025-01-01T00:00:00.000Z");
  EXPECT_EQ(stamp_of(got->entries[1]), "2025-01-01T00:00:02.000Z") << "the newest message that has a stamp";
}

TEST_F(CodexHome, PagesOfOneEntry) {
  const std::string a = user("A"), answer_a = assistant("a"), b = user("B"), answer_b = assistant("b");
  const fs::path file = rollout(a + answer_a + b + answer_b);
  // Each cursor is the offset of the oldest line on its page, and the next page ends just before
  // it. Answers and prompts thus come one by one from the end, and the page that reaches offset 0
  // has no cursor. Limit 0 behaves as 1, or paging could not move.
  const std::string at_answer_a = std::to_string(a.size());
  const std::string at_b = std::to_string(a.size() + answer_a.size());
  const std::string at_answer_b = std::to_string(a.size() + answer_a.size() + b.size());
  for (const std::size_t limit : {std::size_t{1}, std::size_t{0}}) {
    EXPECT_EQ(shown(read(file, std::nullopt, limit)), "T:b <" + at_answer_b + ">");
    EXPECT_EQ(shown(read(file, at_answer_b, limit)), "P:B <" + at_b + ">");
    EXPECT_EQ(shown(read(file, at_b, limit)), "T:a <" + at_answer_a + ">");
    EXPECT_EQ(shown(read(file, at_answer_a, limit)), "P:A <>");
  }
}

TEST_F(CodexHome, TurnStartsSeparateTurns) {
  // Without the markers a1, a2 and a3 would be one run. The turn context splits it just as a task
  // start does.
  const fs::path file = rollout(task_started() + user("A") + assistant("a1") + rollouts::turn_context() +
                                assistant("a2") + task_started() + assistant("a3"));
  EXPECT_EQ(shown(read(file)), "P:A | T:a1 | T:a2 | T:a3 <>");
}

TEST_F(CodexHome, AWindowThatCutsALine) {
  // B and its answer fit in one window, but X does not fit beside them. The window's cut first
  // line is dropped, and the cursor points to the start of B, where X ends; the next window ends
  // there and holds X whole.
  const std::string big(400'000, 'X'), small(200'000, 'Y');
  const std::string a = user("A"), x = assistant(big), b = user("B"), y = assistant(small);
  const fs::path file = rollout(a + x + b + y);
  ASSERT_GT(x.size() + b.size() + y.size(), window_bytes) << "the window must begin inside X";
  const std::string at_b = std::to_string(a.size() + x.size());
  EXPECT_EQ(shown(read(file)), "P:B | T:" + small + " <" + at_b + ">");
  EXPECT_EQ(shown(read(file, at_b)), "P:A | T:" + big + " <>") << "the cut line is read whole on the next page";
}

TEST_F(CodexHome, AWindowThatBeginsExactlyAtALine) {
  const std::string zero = user("zero"), first = user("first");
  // Fills the window to the byte, so that the prompt is its first line and must be kept, not
  // dropped as a cut one. The assistant line takes what the prompt leaves over, and its text is
  // that less the overhead of an empty line.
  const std::string rest = first + assistant_of_size(window_bytes - first.size());
  ASSERT_EQ(rest.size(), window_bytes);
  const fs::path file = rollout(zero + rest);
  const std::string at_first = std::to_string(zero.size());
  EXPECT_EQ(shown(read(file)), "P:first | T:" + std::string(window_bytes - first.size() - assistant("").size(), 'x') +
                                   " <" + at_first + ">");
  EXPECT_EQ(shown(read(file, at_first)), "P:zero <>");
}

TEST_F(CodexHome, ATailOfToolOutputOnly) {
  // Earlier turns, then about three windows of a tool's output.
  std::string content = rollouts::session_meta();
  std::vector<std::string> expected;
  // The tool outputs grow from 3000 to 12950 bytes, so that window borders fall at varying places
  // within a turn.
  for (int turn = 0; turn < 200; ++turn) {
    const std::string n = std::to_string(turn);
    content += task_started() + user("prompt " + n) + tool_output(3000 + turn * 50) + assistant("answer " + n);
    expected.push_back("P:prompt " + n);
    expected.push_back("T:answer " + n);
  }
  content += task_started() + user("last prompt");
  expected.push_back("P:last prompt");
  for (int call = 0; call < 50; ++call) content += tool_output(30'000 + call * 7);
  const fs::path file = rollout(content);

  const auto newest = read(file);
  ASSERT_TRUE(newest);
  ASSERT_FALSE(newest->entries.empty()) << "the page goes on past windows without entries";
  EXPECT_EQ(shown(newest->entries.back()), "P:last prompt");
  EXPECT_TRUE(newest->earlier);

  // Paged to the start, every prompt and answer comes exactly once, in order,
  // whatever the page size.
  for (const std::size_t limit : {std::size_t{40}, std::size_t{3}}) {
    // There are 401 entries, 200 pairs and the last prompt. Pages of 3 cut some pairs apart, so a
    // prompt and its answer can land on different pages.
    EXPECT_EQ(all_pages(file, limit), expected) << "limit " << limit;
  }

  std::string tools_only = rollouts::session_meta();
  for (int call = 0; call < 60; ++call) tools_only += tool_output(30'000);
  EXPECT_EQ(shown(read(rollout(tools_only))), " <>") << "a file without prompts or answers";
}

TEST_F(CodexHome, ALineLongerThanTheWindowIsPassedUnread) {
  // Unlike the cut line in AWindowThatCutsALine, this one does not fit even in a window that ends
  // where the line ends, so the reader has to step over it to reach A instead of trying again from
  // the same cursor.
  const std::string a = user("A"), huge = assistant(std::string(window_bytes + 100'000, 'H')), tail = assistant("t");
  const fs::path file = rollout(a + huge + tail);
  const std::string at_tail = std::to_string(a.size() + huge.size());
  EXPECT_EQ(shown(read(file)), "T:t <" + at_tail + ">");
  EXPECT_EQ(shown(read(file, at_tail)), "P:A <>") << "the long line yields nothing; the one before it is read";
}

TEST_F(CodexHome, AFileStillBeingAppendedTo) {
  const std::string a = user("A"), answer_a = assistant("a"), b = user("B");
  const fs::path file = rollout(a + answer_a + b);
  // Offsets count from the start of the file, so a cursor handed out earlier stays good when lines
  // are appended.
  const std::string at_answer_a = std::to_string(a.size());
  EXPECT_EQ(shown(read(file, std::nullopt, 1)), "P:B <" + std::to_string(a.size() + answer_a.size()) + ">");

  // Codex goes on writing: a whole line, then half of the next.
  const std::string answer_b = assistant("b"), c = user("C");
  scratch.append(fs::relative(file, scratch.path()).string(), answer_b + c.substr(0, c.size() / 2));
  EXPECT_EQ(shown(read(file, std::to_string(a.size() + answer_a.size()), 1)), "T:a <" + at_answer_a + ">")
      << "a cursor page reads nothing past its cursor";
  EXPECT_EQ(shown(read(file, std::nullopt, 2)),
            "P:B | T:b <" + std::to_string(a.size() + answer_a.size()) + ">")
      << "the unfinished line yields nothing yet";

  scratch.append(fs::relative(file, scratch.path()).string(), c.substr(c.size() / 2));
  EXPECT_EQ(shown(read(file, std::nullopt, 1)), "P:C <" + std::to_string(a.size() + answer_a.size() + b.size() +
                                                                           answer_b.size()) +
                                                    ">");
}

TEST_F(CodexHome, BytesThatAreNotUtf8AreReplaced) {
  // C3 opens a two-byte sequence that the space after it does not continue, so it alone is
  // replaced and the space stays; FF is never valid in UTF-8.
  const fs::path file = rollout(
      "{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"assistant\",\"content\":\"caf\xC3 "
      "ok\xFF\"}}\n");
  EXPECT_EQ(shown(read(file)), "T:caf" + kFffd + " ok" + kFffd + " <>");
  EXPECT_EQ(turn_prose(home(), file), "caf" + kFffd + " ok" + kFffd);
}

TEST_F(CodexHome, OnlyRolloutFilesInTheHomesTreesAreRead) {
  const std::string content = user("A");
  scratch.write("home/sessions/2025/rollout-in.jsonl", content);
  scratch.write("home/archived_sessions/rollout-old.jsonl", content);
  scratch.write("home/rollout-at-home.jsonl", content);
  scratch.write("home/sessions/notes.jsonl", content);
  scratch.write("home/sessions/rollout-x.txt", content);
  scratch.write("elsewhere/rollout-out.jsonl", content);
  scratch.write("elsewhere/secret.txt", content);
  fs::create_directories(scratch / "home/sessions/rollout-dir.jsonl");
  fs::create_symlink(scratch / "elsewhere/rollout-out.jsonl", scratch / "home/sessions/rollout-link.jsonl");
  fs::create_symlink(scratch / "elsewhere/secret.txt", scratch / "home/sessions/rollout-secret.jsonl");
  fs::create_symlink(scratch / "home/sessions/2025/rollout-in.jsonl", scratch / "elsewhere/rollout-into.jsonl");
  ::mkfifo((scratch / "home/sessions/rollout-fifo.jsonl").c_str(), 0600);

  const auto refused = [&](std::string_view relative) {
    return "error: " + (scratch / relative).string() + " is not a Codex rollout file under " +
           (home() / "sessions").string() + " or " + (home() / "archived_sessions").string();
  };
  struct Case {
    std::string relative;
    std::string page;
  };
  // What counts is where the path leads once links and ".." are resolved: a link outside that
  // points into a tree is read, a link inside that points out is refused. The name must begin with
  // rollout- and end in .jsonl, and a directory or a FIFO is refused despite such a name. A plain
  // open of the FIFO would wait for a writer and hang the test. A missing file gets a message of
  // its own.
  const std::vector<Case> cases = {
      {"home/sessions/2025/rollout-in.jsonl", "P:A <>"},
      {"home/archived_sessions/rollout-old.jsonl", "P:A <>"},
      {"elsewhere/rollout-into.jsonl", "P:A <>"},
      {"home/sessions/../sessions/2025/rollout-in.jsonl", "P:A <>"},
      {"home/rollout-at-home.jsonl", refused("home/rollout-at-home.jsonl")},
      {"home/sessions/notes.jsonl", refused("home/sessions/notes.jsonl")},
      {"home/sessions/rollout-x.txt", refused("home/sessions/rollout-x.txt")},
      {"elsewhere/rollout-out.jsonl", refused("elsewhere/rollout-out.jsonl")},
      {"home/sessions/../../elsewhere/rollout-out.jsonl", refused("home/sessions/../../elsewhere/rollout-out.jsonl")},
      {"home/sessions/rollout-link.jsonl", refused("home/sessions/rollout-link.jsonl")},
      {"home/sessions/rollout-secret.jsonl", refused("home/sessions/rollout-secret.jsonl")},
      {"home/sessions/rollout-dir.jsonl", refused("home/sessions/rollout-dir.jsonl")},
      {"home/sessions/rollout-fifo.jsonl", refused("home/sessions/rollout-fifo.jsonl")},
      {"home/sessions/rollout-missing.jsonl",
       "error: " + (scratch / "home/sessions/rollout-missing.jsonl").string() + " is not there"},
  };
  for (const Case& c : cases) {
    const fs::path file = scratch / c.relative;
    EXPECT_EQ(shown(read(file)), c.page) << c.relative;
    // Nothing comes back for the accepted files either, as they hold only a prompt; the check
    // after the loop shows that a link from outside works for prose.
    EXPECT_EQ(turn_prose(home(), file).has_value(), false) << c.relative;
  }
  scratch.write("home/sessions/2025/rollout-in.jsonl", assistant("prose"));
  EXPECT_EQ(turn_prose(home(), scratch / "elsewhere/rollout-into.jsonl"), "prose");
}

TEST(TranscriptFiles, NamesOfASessionsRollout) {
  const std::string s = "S1";
  // The id must directly follow a hyphen and be followed by .jsonl or by an underscore, after
  // which more may come or nothing. Thus S1 is not found in S12 or xS1. Case matters in the
  // prefix, and a name that is not UTF-8 does not match.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"rollout-2025-01-01T00-00-00-S1.jsonl", true},
      {"rollout-S1.jsonl", true},
      {"rollout-x-S1_2.jsonl", true},
      {"rollout-x-S1_.jsonl", true},
      {"rollout-x-S1.json", false},
      {"rollout-x-S1.jsonl.bak", false},
      {"rollout-x-S12.jsonl", false},
      {"rollout-x-S1x.jsonl", false},
      {"rollout-xS1.jsonl", false},
      {"Rollout-x-S1.jsonl", false},
      {"x-rollout-S1.jsonl", false},
      {"rollout-\xFF-S1.jsonl", false},
  };
  for (const auto& [name, matches] : cases) EXPECT_EQ(names_rollout_of(name, s), matches) << name;
}

class FindRollouts : public CodexHome {
 protected:
  fs::path put(std::string_view relative, std::chrono::seconds age = std::chrono::seconds(100)) const {
    const fs::path file = scratch.write("home/" + std::string(relative), user("A"));
    // Sets the age outright, because files written within one test would otherwise have almost the
    // same time and the newest could not be told reliably.
    fs::last_write_time(file, fs::file_time_type::clock::now() - age);
    return file;
  }
  std::string found() const {
    const auto file = find(home(), protocol::SessionId(std::string(kSession)));
    return file ? fs::relative(*file, home()).string() : "none";
  }
  static std::string name(std::string_view prefix = "rollout-2025") {
    return std::string(prefix) + "-" + std::string(kSession) + ".jsonl";
  }
};

TEST_F(FindRollouts, SessionsBeforeArchivedSessions) {
  put("archived_sessions/" + name(), std::chrono::seconds(1));
  EXPECT_EQ(found(), "archived_sessions/" + name());
  // The archive is only a fallback: a match under sessions that is 1000 seconds old beats an
  // archived one of 1 second.
  put("sessions/2025/01/01/" + name(), std::chrono::seconds(1000));
  EXPECT_EQ(found(), "sessions/2025/01/01/" + name()) << "even when the archived one is newer";
}

TEST_F(FindRollouts, TheNewestOfOneDirectoryThenTheNameSortingLast) {
  put("sessions/d/" + name("rollout-a"), std::chrono::seconds(10));
  put("sessions/d/" + name("rollout-b"), std::chrono::seconds(20));
  put("sessions/d/other.jsonl", std::chrono::seconds(1));
  EXPECT_EQ(found(), "sessions/d/" + name("rollout-a"));
  const auto same = fs::last_write_time(scratch / "home/sessions/d" / name("rollout-a"));
  fs::last_write_time(scratch / "home/sessions/d" / name("rollout-b"), same);
  EXPECT_EQ(found(), "sessions/d/" + name("rollout-b"));
}

TEST_F(FindRollouts, DirectoriesInDescendingOrderAndNoFurtherThanAMatch) {
  // Age decides only within one folder: 01 holds a file 1 second old, but 02 sorts later and wins
  // with one of 50. Then a match directly in 2025 ends the search there, though it is 500 seconds
  // old.
  put("sessions/2025/01/01/" + name(), std::chrono::seconds(1));
  put("sessions/2025/01/02/" + name("rollout-b"), std::chrono::seconds(50));
  EXPECT_EQ(found(), "sessions/2025/01/02/" + name("rollout-b")) << "the folder sorting last is searched first";
  put("sessions/2025/" + name("rollout-c"), std::chrono::seconds(500));
  EXPECT_EQ(found(), "sessions/2025/" + name("rollout-c")) << "a match stops the descent";
}

TEST_F(FindRollouts, DepthAndSymbolicLinks) {
  // Counting from sessions, e is the fifth level and out of reach, while z is the fourth and the
  // deepest still searched.
  put("sessions/a/b/c/d/e/" + name());
  EXPECT_EQ(found(), "none") << "five levels below the tree";
  put("sessions/a/b/c/z/" + name("rollout-z"));
  EXPECT_EQ(found(), "sessions/a/b/c/z/" + name("rollout-z")) << "four levels below the tree";

  fs::remove_all(scratch / "home/sessions");
  scratch.write("outside/" + name(), user("A"));
  fs::create_directories(scratch / "home/sessions");
  // The search is stricter than page, which accepts a link outside the trees that leads to a
  // rollout file within them: here neither a linked folder nor a linked file is taken.
  fs::create_directory_symlink(scratch / "outside", scratch / "home/sessions/linked");
  fs::create_symlink(scratch / "outside" / name(), scratch / "home/sessions" / name("rollout-l"));
  EXPECT_EQ(found(), "none") << "links are not followed";
}

TEST_F(FindRollouts, TheLinkHashesTheWholeFile) {
  const fs::path file = put("sessions/2025/" + name());
  const std::string content = user("A") + assistant(std::string(100'000, 'a'));
  scratch.write(fs::relative(file, scratch.path()).string(), content);
  const auto made = link(home(), protocol::SessionId(std::string(kSession)));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->session.text(), kSession);
  EXPECT_EQ(made->runtime.text(), "codex");
  EXPECT_EQ(made->path, file.string());
  EXPECT_EQ(made->hash, file::hash(content));
  EXPECT_EQ(link(home(), protocol::SessionId("another")), std::nullopt);
}

TEST_F(CodexHome, TheProseOfTheLastTurn) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> prose;
  };
  // The prose is what was said after the last prompt or turn start, joined oldest first with blank
  // lines. So a prompt at the very end leaves nothing, whatever was said before it. Tool output,
  // the runtime's own material and lines that do not parse, a half-written last one included,
  // neither add to the turn nor end it.
  const std::vector<Case> cases = {
      {"one message of two parts", user("Q") + assistant_parts({"P", "Q"}), "P\n\nQ"},
      {"two messages, the older first", user("Q") + assistant("first") + assistant("second"), "first\n\nsecond"},
      {"a prompt after the answer", assistant("a") + user("next"), std::nullopt},
      {"the runtime's own material does not end the turn",
       user("Q") + assistant("a") + user("<environment_context>\nx") + assistant("b"), "a\n\nb"},
      {"a turn start ends it", assistant("a") + task_started() + assistant("b") + tool_output(10), "b"},
      {"lines that do not parse are passed", assistant("a") + "{broken\n\n" + assistant("b") + "{\"half", "a\n\nb"},
      {"nothing said", tool_output(10), std::nullopt},
      {"an empty file", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(turn_prose(home(), rollout(c.content)), c.prose) << c.name;
}

TEST_F(CodexHome, TheProseWindow) {
  const std::string first = assistant("first");
  // The text is blank and so adds no prose: only the first line's text is left to be found, and
  // the answer shows whether that line was read.
  const std::string padding = assistant_of_size(prose_window_bytes - first.size(), ' ');
  ASSERT_EQ((first + padding).size(), prose_window_bytes);
  EXPECT_EQ(turn_prose(home(), rollout(first + padding)), "first") << "a file as long as the window is read whole";
  EXPECT_EQ(turn_prose(home(), rollout(user("Q") + first + padding)), std::nullopt)
      << "in a longer file the window's first line may be cut and is dropped, even when it is whole";
  // Ten bytes less, so the window takes in the last 10 bytes of the older line. That cut line is
  // dropped, and the one after it is read whole.
  const std::string shorter = assistant_of_size(prose_window_bytes - first.size() - 10, ' ');
  EXPECT_EQ(turn_prose(home(), rollout(assistant("older") + first + shorter)), "first")
      << "the window begins inside the older line";

  // Replacement characters make the text longer than the bytes read; the
  // file is still read from its start, so its first line counts.
  const std::string invalid(100'000, '\xFF');
  // Each of the 100,000 bytes becomes three, 300,000 in the replaced text, so whether the file
  // fits the window has to be judged by the bytes read, not by the length after replacement.
  EXPECT_EQ(turn_prose(home(), rollout("{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":"
                                       "\"assistant\",\"content\":\"" + invalid + "\"}}\n")),
            [&] {
              std::string replaced;
              for (int i = 0; i < 100'000; ++i) replaced += kFffd;
              return replaced;
            }());
}

}  // namespace
}  // namespace corvane::adapter_codex::transcript
