// The runtime adapters' one pager, over lines of a small made-up runtime:
// {"u": text} said by the person, {"a": [texts]} by the agent, {"b": ...} a
// turn's start, anything else passed over; "t" is a line's stamp. What both
// window forms share is one table, where they differ one table with both
// answers side by side.
#include "corvane/mcp_tools/transcript_pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/mcp_tools/transcript_lines.hpp"
#include "support.hpp"

namespace corvane::mcp_tools::transcript_pages {
namespace {

using transcript_lines::string_member;

// The stamp is read first because both the person's and the agent's lines carry it. The order of
// the tests decides mixed lines: "u" wins over "a", and an "a" that is no array falls through to
// the check for "b", where the member's presence is enough, whatever its value.
Line classify(json::Node line) {
  std::optional<protocol::Timestamp> stamp;
  if (const auto t = string_member(line, "t")) stamp = protocol::Timestamp(std::string(*t));
  if (const auto said = string_member(line, "u")) return Line::User{std::string(*said), stamp};
  if (const auto texts = line.find("a"); texts && texts->is_array()) {
    Line::Assistant assistant{{}, stamp};
    for (const json::Node text : texts->as_array()) assistant.texts.emplace_back(text.as_string());
    return assistant;
  }
  if (line.find("b")) return Line::Boundary{};
  return Line::Other{};
}

// Both readings share `classify`, so a difference between their answers can come only from the
// form of the windows.
constexpr Reading bounded{.classify = classify, .windows = Windows::bounded};
constexpr Reading growing{.classify = classify, .windows = Windows::growing};

std::string line_of(json::Object object) { return json::write(json::Value(std::move(object))) + "\n"; }
// An empty `stamp` leaves "t" out of the line altogether, so `classify` gives no stamp and the
// entry is shown with "now".
std::string user(std::string_view text, std::string_view stamp = "") {
  json::Object line{{"u", text}};
  if (!stamp.empty()) line.emplace("t", stamp);
  return line_of(std::move(line));
}
std::string said(std::vector<std::string> texts, std::string_view stamp = "") {
  json::Array array;
  for (std::string& text : texts) array.emplace_back(std::move(text));
  json::Object line{{"a", std::move(array)}};
  if (!stamp.empty()) line.emplace("t", stamp);
  return line_of(std::move(line));
}
std::string turn_start() { return line_of({{"b", true}}); }
// A line passed over, of exactly `bytes` bytes with its line feed.
std::string filler(std::size_t bytes) { return "{\"f\":\"" + std::string(bytes - 9, 'f') + "\"}\n"; }

// An entry as "P:text@stamp" or "T:text@stamp", "now" for a stamp of the
// walk's own, a text of more than 40 characters as its length.
std::string shown(const protocol::TranscriptEntry& entry) {
  // The tests' stamps start with "S", which no real timestamp does, so that letter tells a stamp
  // read from a line from one the walk supplied. An entry or payload of another kind makes
  // `std::get` throw, which fails the test.
  std::string kind, text, at;
  if (const auto* intent = std::get_if<protocol::transcript_entry::Intent>(&entry)) {
    kind = "P:";
    text = std::get<protocol::IntentPayload::Ask>(intent->payload).text;
    at = intent->at.text();
  } else {
    const auto& turn = std::get<protocol::transcript_entry::Turn>(entry);
    kind = "T:";
    text = std::get<protocol::AgentEventKind::TurnEnded>(turn.event).text.value_or("");
    at = turn.at.text();
  }
  if (text.size() > 40) text = "<" + std::to_string(text.size()) + " chars>";
  return kind + text + "@" + (at.starts_with("S") ? at : "now");
}

// Entries joined with " | ", then the earlier cursor in angle brackets; or
// the error's message.
std::string shown(const std::expected<protocol::TranscriptPage, protocol::AdapterError>& page) {
  if (!page) return "error: " + page.error().message();
  std::string out;
  // A page without entries and without an earlier cursor comes out as " <>", with the leading
  // space, which is how the tables below spell it.
  for (const auto& entry : page->entries) out += (out.empty() ? "" : " | ") + shown(entry);
  return out + " <" + page->earlier.value_or("") + ">";
}

// A test calls `write` first: it sets `path_`, which the other helpers open afresh on each read.
class TranscriptPages : public ::testing::Test {
 protected:
  std::string read(const Reading& reading, const std::optional<std::string>& cursor = {}, std::size_t limit = 40) {
    auto file = file::ReadOnlyFile::open(path_);
    if (!file) return "error: " + file.error().message();
    return shown(page(*file, path_, cursor, limit, reading));
  }
  // Every page from the end back to the start, each as `read` shows it.
  std::vector<std::string> all_pages(const Reading& reading, std::size_t limit = 40) {
    std::vector<std::string> pages;
    std::optional<std::string> cursor;
    // The cap turns a cursor that never reaches the start into a failed test instead of an endless
    // loop.
    for (int count = 0; count < 100; ++count) {
      auto file = file::ReadOnlyFile::open(path_);
      const auto got = page(*file, path_, cursor, limit, reading);
      pages.push_back(shown(got));
      // An error ends the walk as well, and its text stays as the last element, so a failed read
      // shows up in the comparison.
      if (!got || !got->earlier) return pages;
      // The earlier cursor of one page is the end of the next, so neighbouring pages should
      // neither repeat an entry nor skip one.
      cursor = got->earlier;
    }
    ADD_FAILURE() << "paging did not reach the start";
    return pages;
  }
  std::optional<std::string> prose(const Reading& reading) {
    auto file = file::ReadOnlyFile::open(path_);
    return file ? turn_prose(*file, reading) : std::nullopt;
  }
  void write(std::string_view content) { path_ = scratch_.write("transcript.jsonl", content); }

  testing::Scratch scratch_;
  std::filesystem::path path_;
};

TEST_F(TranscriptPages, RunsFoldIntoTurnsAndFullPagesEndBeforeAPrompt) {
  const std::string a = user("A", "S1"), answer_a = said({"a"}, "S2"), b = user("B", "S3"),
                    answer_b = said({"b"}, "S4");
  // Cursors are byte offsets at which a line starts. They are summed from the sizes of the written
  // lines, so the table holds however the JSON writer lays a line out.
  const std::string at_answer_a = std::to_string(a.size()), at_b = std::to_string(a.size() + answer_a.size()),
                    at_answer_b = std::to_string(a.size() + answer_a.size() + b.size());
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> cursor;
    std::size_t limit;
    std::string expected;
  };
  // Pages are filled from the end backwards. With limit 1 and A, a, B, b in the file, the walk
  // gathers "b", meets the prompt B and closes the turn, which fills the page; the cursor then
  // points just after B, so that the next page starts with the prompt. In the case of unreadable
  // lines the cursor is 2, where `not json` starts after two blank lines. A cursor that is past
  // the end or names no offset reads from the end, while "0" gives an empty page.
  const std::vector<Case> cases = {
      {"a run of messages is one turn, stamped by its newest stamped one",
       user("Q", "S1") + said({"one"}, "S2") + said({"two", "three"}, "S3") + said({"four"}), {}, 40,
       "P:Q@S1 | T:one\n\ntwo\n\nthree\n\nfour@S3 <>"},
      {"a line of the person's with nothing to show ends the run, and makes no entry",
       said({"a"}, "S1") + user("", "S2") + said({"b"}), {}, 40, "T:a@S1 | T:b@now <>"},
      {"a turn's start ends the run", said({"a"}) + turn_start() + said({"b"}), {}, 40, "T:a@now | T:b@now <>"},
      {"prose of white space makes no turn", user("Q") + said({" ", "\n\t"}), {}, 40, "P:Q@now <>"},
      {"lines that do not read, blank ones and others are passed over",
       "\n\nnot json\n" + filler(20) + user("Q") + "{\"u\":", {}, 40, "P:Q@now <2>"},
      {"limit 1: the flush at a prompt fills the page, which ends before it", a + answer_a + b + answer_b, {}, 1,
       "T:b@S4 <" + at_answer_b + ">"},
      {"limit 0 counts as 1", a + answer_a + b + answer_b, at_answer_b, 0, "P:B@S3 <" + at_b + ">"},
      {"a cursor reads what lies before it", a + answer_a + b + answer_b, at_b, 1, "T:a@S2 <" + at_answer_a + ">"},
      {"the last page has no earlier", a + answer_a + b + answer_b, at_answer_a, 1, "P:A@S1 <>"},
      {"a cursor of 0", a + answer_a, "0", 40, " <>"},
      {"a cursor past the end", a + answer_a, "99999", 40, "P:A@S1 | T:a@S2 <>"},
      {"a cursor that names no offset", a + answer_a, "-3", 40, "P:A@S1 | T:a@S2 <>"},
      {"a cursor with a plus", a + answer_a, "+" + at_answer_a, 40, "P:A@S1 <>"},
      {"an empty file", "", {}, 40, " <>"},
  };
  for (const Case& c : cases) {
    write(c.content);
    // One expected answer serves both forms, since these files are small and the forms differ only
    // when a page looks back further than one window.
    for (const Reading* reading : {&bounded, &growing}) {
      EXPECT_EQ(read(*reading, c.cursor, c.limit), c.expected)
          << c.name << (reading == &bounded ? " (bounded)" : " (growing)");
    }
  }
}

// The forms part where a page looks further back than one window.
TEST_F(TranscriptPages, HowFarBackAPageLooks) {
  // This pair of turns lies at the very start of the file in the first case, out of reach of a
  // bounded page that starts at the end.
  const std::string early = user("A", "S1") + said({"a"}, "S2");
  const std::string late = user("B", "S3") + said({"b"}, "S4");
  std::string tail;  // nine fillers: more than one window
  for (int i = 0; i < 9; ++i) tail += filler(65536);
  std::string middle;  // more than a window between the two turns
  for (int i = 0; i < 12; ++i) middle += filler(65536);
  // The text alone is 100,000 bytes longer than a window, so no single window can hold the line
  // whole.
  const std::string huge = said({std::string(window_bytes + 100'000, 'H')}, "S5");
  // The two texts come to 4/10 and 7/10 of a window, 11/10 together. A window at the end of the
  // file therefore holds all of `y` but only the tail of `x`.
  const std::string x = said({std::string(window_bytes * 4 / 10, 'X')}, "S2");
  const std::string y = said({std::string(window_bytes * 7 / 10, 'Y')}, "S4");
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> bounded, growing;  // every page, newest first
  };
  // In the first case the bounded page passes the empty tail, finds B and b, and stops with six of
  // the twelve middle fillers still unread, at 6 * 65536 = 393216 bytes past `early`; the growing
  // one goes on to the start and needs one page. The overlong line is left out by the bounded form
  // and shown by the growing one. In the last case both forms put the cursor at the end of `x`,
  // not at the cut, so the next page reads `x` whole.
  const std::vector<Case> cases = {
      {"a window that yields nothing",
       early + middle + late + tail,
       {"P:B@S3 | T:b@S4 <" + std::to_string(early.size() + 6 * 65536) + ">", "P:A@S1 | T:a@S2 <>"},
       {"P:A@S1 | T:a@S2 | P:B@S3 | T:b@S4 <>"}},
      {"a line longer than a window",
       user("A", "S1") + huge,
       {"P:A@S1 <>"},
       {"P:A@S1 | T:<" + std::to_string(window_bytes + 100'000) + " chars>@S5 <>"}},
      {"a line cut by the start of the window that ends the page is read by the next",
       user("A", "S1") + x + user("B", "S3") + y,
       {"P:B@S3 | T:<" + std::to_string(window_bytes * 7 / 10) + " chars>@S4 <" +
            std::to_string(user("A", "S1").size() + x.size()) + ">",
        "P:A@S1 | T:<" + std::to_string(window_bytes * 4 / 10) + " chars>@S2 <>"},
       {"P:B@S3 | T:<" + std::to_string(window_bytes * 7 / 10) + " chars>@S4 <" +
            std::to_string(user("A", "S1").size() + x.size()) + ">",
        "P:A@S1 | T:<" + std::to_string(window_bytes * 4 / 10) + " chars>@S2 <>"}},
  };
  for (const Case& c : cases) {
    write(c.content);
    // The default limit of 40 is far above the four entries a file holds at most, so what ends a
    // page here is the window and not the count.
    EXPECT_EQ(all_pages(bounded), c.bounded) << c.name << " (bounded)";
    EXPECT_EQ(all_pages(growing), c.growing) << c.name << " (growing)";
  }
}

TEST_F(TranscriptPages, TheProseOfTheLastTurn) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> prose;
  };
  // Lines that are passed over or do not read leave the turn open, and the texts are joined by a
  // blank line without being trimmed, so " two " keeps its spaces. The last two cases mark the
  // edge of the tail: a line with `prose_window_bytes` of z is longer than the tail, which starts
  // inside it, so that line is dropped; a file of exactly `prose_window_bytes` has its tail start
  // at byte 0, where the first line is whole and counts.
  const std::vector<Case> cases = {
      {"the texts since the prompt, in reading order",
       said({"old"}) + user("Q") + said({"one", " two "}) + filler(30) + "bad\n" + said({"three"}), "one\n\n two \n\nthree"},
      {"since a turn's start", said({"old"}) + turn_start() + said({"new"}), "new"},
      {"a line of the person's with nothing to show ends the turn too", said({"old"}) + user("") + said({"new"}), "new"},
      {"the prompt is the last line", said({"a"}) + user("Q"), std::nullopt},
      {"white space only", user("Q") + said({" "}), std::nullopt},
      {"the tail's first line is dropped when the tail starts inside the file",
       said({std::string(prose_window_bytes, 'z')}) + said({"last"}), "last"},
      {"a file as long as the tail is read from its start", said({"first"}) + filler(prose_window_bytes - said({"first"}).size()),
       "first"},
  };
  for (const Case& c : cases) {
    write(c.content);
    // The prose does not depend on the form of the windows, so both readings must give the same
    // answer.
    for (const Reading* reading : {&bounded, &growing}) {
      EXPECT_EQ(prose(*reading), c.prose) << c.name << (reading == &bounded ? " (bounded)" : " (growing)");
    }
  }
}

}  // namespace
}  // namespace corvane::mcp_tools::transcript_pages
