// Editing hook groups, as the Claude Code and the Codex registrations do:
// each case in one table run for both runtimes, their commands and marks
// their own.
#include "corvane/mcp_tools/hook_groups.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/mcp_tools/hooks.hpp"

namespace corvane::mcp_tools::hook_groups {
namespace {

// A text with "OURS", "MOVED" and "OTHER" standing for the command lines of
// the current executable, of a moved one, and of the other runtime's.
std::string filled(std::string text, std::string_view runtime) {
  // Whichever runtime the row runs for, OTHER becomes the command of the remaining one.
  const std::string other = runtime == "claude" ? "codex" : "claude";
  // The words are passed with their quotation marks and replaced by a complete JSON string, so any
  // character of the command that needs escaping is escaped and the text still parses.
  const auto put = [&](std::string_view word, const std::string& command) {
    const std::string quoted = json::write(json::Value(command));
    // The search goes on behind the inserted text, so a command that happened to contain the word
    // would not be replaced again without end.
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + quoted.size())) {
      text.replace(at, word.size(), quoted);
    }
  };
  put("\"OURS\"", hooks::command_line("/bin/corvane", "Stop", runtime));
  put("\"MOVED\"", hooks::command_line("/old/corvane", "Stop", runtime));
  put("\"OTHER\"", hooks::command_line("/bin/corvane", "Stop", other));
  return text;
}

// Returns an object of its own for each call, so a row can edit it without touching the next run.
json::Object object_of(const std::string& text) { return json::parse(text).value().as_object(); }

// Without a timeout the member is left out altogether. The command is inserted as it stands, so it
// must need no JSON escaping; the placeholder words are swapped for escaped commands later, by
// filled().
std::string handler(std::string_view command, std::string_view timeout = "") {
  return R"({"hooks":[{"type":"command","command":")" + std::string(command) + "\"" +
         (timeout.empty() ? "" : ",\"timeout\":" + std::string(timeout)) + "}]}";
}

constexpr std::string_view runtimes[] = {"claude", "codex"};

TEST(HookGroups, OursIsPutInPlaceAndThePersonsStay) {
  // OURS carries the timeout of 5 that the test passes to place(), because that is how a newly
  // written group looks; MOVED has none.
  const std::string mine = handler("mine"), ours = handler("OURS", "5"), moved = handler("MOVED");
  const std::string shared = R"({"hooks":[{"type":"command","command":"x"},{"type":"command","command":"MOVED"}]})";
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // or the refusal
    // Where our group stands afterwards; not looked at in a row that is refused.
    std::size_t index;
  };
  // In the third row five groups shrink to three. The moved command at position 1 is replaced in
  // place, so the index is 1; the shared group and the last one also hold a command of ours and
  // go, leaving mine, ours, mine.
  const std::vector<Case> cases = {
      {"an empty section gets the event", "{}", R"({"Stop":[)" + ours + "]}", 0},
      {"the person's groups stay before ours", R"({"Stop":[)" + mine + "]}", R"({"Stop":[)" + mine + "," + ours + "]}", 1},
      {"ours of a moved executable gives way where it stands, a second one of ours goes",
       R"({"Stop":[)" + mine + "," + moved + "," + mine + "," + shared + "," + handler("OURS") + "]}",
       R"({"Stop":[)" + mine + "," + ours + "," + mine + "]}", 1},
      {"the other runtime's group is not ours", R"({"Stop":[)" + handler("OTHER") + R"(],"Start":[]})",
       R"({"Stop":[)" + handler("OTHER") + "," + ours + R"(],"Start":[]})", 1},
      {"an event that holds no array", R"({"Stop":{}})", "hooks.Stop is not an array; refusing to touch it", 0},
  };
  for (const std::string_view runtime : runtimes) {
    for (const Case& c : cases) {
      json::Object hooks = object_of(filled(c.before, runtime));
      const auto placed = place(hooks, "Stop", hooks::command_line("/bin/corvane", "Stop", runtime), runtime, 5);
      // A row refused by mistake fails here as well, since its expected text is JSON and can't
      // equal the message.
      if (!placed) {
        EXPECT_EQ(placed.error().message(), c.after) << c.name << " (" << runtime << ")";
        continue;
      }
      EXPECT_EQ(*placed, c.index) << c.name << " (" << runtime << ")";
      // Parsing and writing the expected text again evens out its spacing, while the order of
      // groups and members still counts.
      EXPECT_EQ(json::write(json::Value(hooks)), json::write(json::Value(object_of(filled(c.after, runtime)))))
          << c.name << " (" << runtime << ")";
      // find() must agree with place() on what was just written, although it is given neither the
      // runtime nor the timeout.
      EXPECT_EQ(find(hooks, "Stop", hooks::command_line("/bin/corvane", "Stop", runtime)), c.index)
          << c.name << " (" << runtime << ")";
    }
  }
}

TEST(HookGroups, OnlyExactlyOursIsTakenOut) {
  const std::string mine = handler("mine"), ours = handler("OURS"), moved = handler("MOVED");
  struct Case {
    const char* name;
    std::string before, after;
    Taken taken;
    // The first match when there are several, so two copies of ours at 1 and 3 give 1.
    std::optional<std::size_t> found;  // before the removal
  };
  // The two flags are independent. Taking out our last group sets both, an event that was empty to
  // begin with sets only the event flag, and a value that isn't an array is left alone with
  // neither set. Unlike place(), removal doesn't count a moved executable's command as ours.
  const std::vector<Case> cases = {
      {"ours goes, the moved executable's and the person's stay",
       R"({"Stop":[)" + mine + "," + ours + "," + moved + "," + ours + "]}", R"({"Stop":[)" + mine + "," + moved + "]}",
       {.groups = true}, 1},
      {"an event left empty goes, the others keep their order",
       R"({"A":[)" + mine + R"(],"Stop":[)" + ours + R"(],"Z":[]})", R"({"A":[)" + mine + R"(],"Z":[]})",
       {.groups = true, .event = true}, 0},
      {"an event already empty goes", R"({"Stop":[],"Z":1})", R"({"Z":1})", {.event = true}, std::nullopt},
      {"nothing of ours", R"({"Stop":[)" + moved + "]}", R"({"Stop":[)" + moved + "]}", {}, std::nullopt},
      {"an event that holds no array stays", R"({"Stop":{"x":1}})", R"({"Stop":{"x":1}})", {}, std::nullopt},
      {"no such event", R"({"A":[]})", R"({"A":[]})", {}, std::nullopt},
  };
  for (const std::string_view runtime : runtimes) {
    const std::string command = hooks::command_line("/bin/corvane", "Stop", runtime);
    for (const Case& c : cases) {
      json::Object hooks = object_of(filled(c.before, runtime));
      // Must run before remove(), which edits the same object.
      EXPECT_EQ(find(hooks, "Stop", command), c.found) << c.name << " (" << runtime << ")";
      const Taken taken = remove(hooks, "Stop", command);
      EXPECT_EQ(taken.groups, c.taken.groups) << c.name << " (" << runtime << ")";
      EXPECT_EQ(taken.event, c.taken.event) << c.name << " (" << runtime << ")";
      EXPECT_EQ(json::write(json::Value(hooks)), json::write(json::Value(object_of(filled(c.after, runtime)))))
          << c.name << " (" << runtime << ")";
    }
  }
}

TEST(HookGroups, TheSectionIsMadeWhenMissingAndRefusedOfAnotherShape) {
  json::Object root = object_of(R"({"other":1})");
  auto made = section(root);
  ASSERT_TRUE(made);
  EXPECT_TRUE((*made)->empty());
  // The section is added to root itself, behind the members already there.
  EXPECT_EQ(json::write(json::Value(root)), R"({"other":1,"hooks":{}})");
  // An array under the name is refused and not replaced, so whatever a person put there isn't
  // lost.
  json::Object wrong = object_of(R"({"hooks":[]})");
  const auto refused = section(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "`hooks` is not an object; refusing to touch it");
}

}  // namespace
}  // namespace corvane::mcp_tools::hook_groups
