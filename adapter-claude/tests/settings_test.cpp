/*
 * Checks how the integration is written into Claude Code's settings, its MCP server list and its
 * skills folder, and how it is taken out again. Install edits two JSON files, writes the skill
 * bundle and keeps a record of what it wrote; status and removal go by that record when there is
 * one, and otherwise by what can be recognised as ours. Homes, data folders and link targets lie
 * in scratch folders. Much of the checking is about the person's own content, which has to come
 * back byte for byte after an install and a removal.
 */
#include "corvane/adapter_claude/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <tuple>

#include "corvane/adapter_claude/bundle.hpp"
#include "support.hpp"

namespace corvane::adapter_claude::settings {
namespace {

namespace fs = std::filesystem;
using testing::contents;
using testing::EnvVar;
using testing::Scratch;

// Registration in a person's home: the Claude Code files under `person`,
// the record under `data`.
class Registering : public ::testing::Test {
 protected:
  fs::path settings_file() const { return scratch / "person/.claude/settings.json"; }
  fs::path mcp_file() const { return scratch / "person/.claude.json"; }
  fs::path bundle_dir() const { return scratch / "person/.claude/skills/corvane"; }
  fs::path skill_file() const { return bundle_dir() / "skills/build-component/SKILL.md"; }
  fs::path registration_file() const { return scratch / "data/adapters/claude/registration.json"; }
  // Turns either outcome into text, so a comparison with an expected message fails readably when
  // the call succeeds.
  std::string refusal(const std::expected<std::vector<std::string>, protocol::AdapterError>& result) const {
    return result ? "no refusal" : result.error().message();
  }

  // Claude Code's folder is `.claude` in the home unless a test says otherwise.
  EnvVar config_dir{"CLAUDE_CONFIG_DIR", std::nullopt};
  Scratch scratch;
  // The apostrophe in the executable's path puts the shell quoting to the test. No file stands at
  // that path, and install works without one.
  protocol::AdapterContext context{
      .executable = scratch / "it's here/corvane", .data_dir = scratch / "data", .home = scratch / "person"};
};

// The status lines for a home without CLAUDE_CONFIG_DIR: one for each of the four hook events,
// then the MCP server, then the skill. The order matters, as tests pick lines by place: 0 is
// SessionStart, 2 is Stop and the last is the skill.
std::vector<std::string> six(std::string_view word, const fs::path& home) {
  std::vector<std::string> lines;
  for (const std::string_view event : hook_events) {
    lines.push_back(std::string(word) + " hook " + std::string(event) + " in " + (home / ".claude/settings.json").string());
  }
  lines.push_back(std::string(word) + " MCP server `corvane` in " + (home / ".claude.json").string());
  lines.push_back(std::string(word) + " skill corvane:build-component in " + (home / ".claude/skills/corvane").string());
  return lines;
}

TEST_F(Registering, AnUntouchedHomeGetsEveryPieceAndGivesItBack) {
  EXPECT_EQ(*inspect(context), six("missing:  ", context.home));
  EXPECT_FALSE(*is_connected(context));

  // The home folder does not exist yet, so install has to create it along with the folders below
  // it.
  const auto notes = install(context);
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_TRUE(notes->empty());
  // Inside single quotes an apostrophe is written `'\''`: close the quote, add an escaped
  // apostrophe, open the quote again. A shell then reads the path as one word despite its space.
  const std::string quoted = "'" + (scratch / "it'\\''s here/corvane").string() + "'";
  std::string hooks;
  for (const std::string_view event : hook_events) {
    const std::string command = quoted + " hook " + std::string(event) + " --runtime claude";
    EXPECT_EQ(hook_command(context.executable, event), command);
    // Spelled out by hand to pin the layout. Only the command goes through the JSON writer, as its
    // backslash needs escaping.
    hooks += std::string(hooks.empty() ? "" : ",\n") + "    \"" + std::string(event) +
             "\": [\n      {\n        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
             "            \"command\": " + json::write(json::Value(command)) +
             ",\n            \"timeout\": 5\n          }\n        ]\n      }\n    ]";
  }
  // A file made from nothing ends in a line feed.
  EXPECT_EQ(contents(settings_file()), "{\n  \"hooks\": {\n" + hooks + "\n  }\n}\n");
  EXPECT_EQ(contents(mcp_file()), "{\n  \"mcpServers\": {\n    \"corvane\": {\n      \"type\": \"stdio\",\n"
                                  "      \"command\": \"" + context.executable.string() +
                                      "\",\n      \"args\": [\n        \"mcp\",\n        \"--runtime\",\n"
                                      "        \"claude\"\n      ]\n    }\n  }\n}\n");
  for (const auto& bundled : bundle::bundle_files()) EXPECT_EQ(contents(bundle_dir() / bundled.path), bundled.content);
  // A new settings file is readable and writable by its owner only.
  EXPECT_EQ(fs::status(settings_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const auto record = recorded(registration_file());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->hook_commands.size(), 4u);
  // The record keeps the commands as they were written. Without it, removal has only the present
  // executable's commands to look for.
  EXPECT_EQ(record->hook_commands[0], std::make_pair(std::string("SessionStart"), hook_command(context.executable, "SessionStart")));
  ASSERT_EQ(record->files.size(), 2u);
  EXPECT_EQ(record->files[1].path, skill_file().string());
  // The digest is that of the built-in text, which gives later calls something to tell an edited
  // copy by.
  EXPECT_EQ(record->files[1].sha256, bundle::digest(bundle::bundle_files()[1].content));
  EXPECT_EQ(*inspect(context), six("registered:", context.home));
  EXPECT_TRUE(*is_connected(context));

  // A second install writes the same bytes and says nothing.
  const std::string settings_before = contents(settings_file()), mcp_before = contents(mcp_file());
  // Hooks that are ours already must be replaced, not added a second time.
  ASSERT_TRUE(install(context));
  EXPECT_EQ(contents(settings_file()), settings_before);
  EXPECT_EQ(contents(mcp_file()), mcp_before);

  const auto removal = uninstall(context);
  ASSERT_TRUE(removal) << removal.error().message();
  // The names come in the order of the status lines: hooks by event, then the server, then the
  // skill.
  EXPECT_EQ(removal->removed,
            (std::vector<std::string>{"hook SessionStart", "hook UserPromptSubmit", "hook Stop", "hook SessionEnd",
                                      "MCP server `corvane`", "skill corvane:build-component"}));
  EXPECT_TRUE(removal->notes.empty());
  // What install made goes: the files it created, the bundle and its folders.
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_FALSE(fs::exists(mcp_file()));
  EXPECT_FALSE(fs::exists(scratch / "person/.claude/skills"));
  EXPECT_FALSE(fs::exists(scratch / "person/.claude"));
  // Even the home folder goes, because install had made it.
  EXPECT_FALSE(fs::exists(scratch / "person"));
  EXPECT_FALSE(fs::exists(registration_file()));
  EXPECT_EQ(*inspect(context), six("missing:  ", context.home));

  // Nothing installed: nothing removed, nothing written.
  const auto nothing = uninstall(context);
  // Removal with nothing to remove is a success, and it must not create the files it looks for.
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->removed.empty());
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_FALSE(fs::exists(mcp_file()));
}

// Files as Claude Code and people write them come back byte for byte.
TEST_F(Registering, UninstallGivesBackWhatInstallFound) {
  struct Case {
    const char* name;
    // Without a value the file is absent before install, and must be absent again afterwards.
    std::optional<std::string> settings, mcp;
  };
  // The third case has an empty `mcpServers` of the person's own, which has to come back as `{}`
  // and not vanish together with our entry.
  const std::vector<Case> cases = {
      {"Claude Code's own .claude.json, no final line feed", std::nullopt,
       "{\n  \"numStartups\": 4,\n  \"installMethod\": \"unknown\",\n  \"autoUpdates\": false,\n  \"tipsHistory\": {\n"
       "    \"new-user-warmup\": 1\n  },\n  \"cachedChangelog\": \"# Changelog\\n\\n## 1.0 \\u2014 \\\"first\\\"\",\n"
       "  \"projects\": {\n    \"/work/app\": {\n      \"allowedTools\": [],\n      \"history\": [],\n"
       "      \"lastCost\": 0.00123,\n      \"hasTrustDialogAccepted\": true\n    }\n  },\n  \"userID\": \"abc\"\n}"},
      {"settings with permissions, env and another tool's hooks",
       "{\n  \"$schema\": \"https://json.schemastore.org/claude-code-settings.json\",\n  \"permissions\": {\n"
       "    \"allow\": [\n      \"Bash(npm run lint)\"\n    ],\n    \"deny\": []\n  },\n  \"env\": {\n"
       "    \"FOO\": \"bar\"\n  },\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"matcher\": \"\",\n"
       "        \"hooks\": [\n          {\n            \"type\": \"command\",\n            \"command\": \"notify-send done\"\n"
       "          }\n        ]\n      }\n    ],\n    \"PreToolUse\": [\n      {\n        \"matcher\": \"Bash\",\n"
       "        \"hooks\": [\n          {\n            \"type\": \"command\",\n            \"command\": \"guard\"\n"
       "          }\n        ]\n      }\n    ]\n  },\n  \"model\": \"opus\"\n}\n",
       "{\n  \"mcpServers\": {\n    \"github\": {\n      \"type\": \"http\",\n      \"url\": \"https://example.invalid/mcp\"\n"
       "    }\n  },\n  \"theme\": \"dark\"\n}"},
      {"hand-written, four spaces, CRLF", "{\r\n    \"includeCoAuthoredBy\": false\r\n}\r\n",
       "{\r\n    \"verbose\": true,\r\n    \"mcpServers\": {}\r\n}\r\n"},
      {"empty objects", "{}", "{}\n"},
  };
  for (const Case& c : cases) {
    // A fresh home for each case, so no record or file of an earlier one plays a part.
    Scratch home;
    const protocol::AdapterContext here{.executable = "/opt/x/corvane", .data_dir = home / "data", .home = home / "h"};
    if (c.settings) home.write("h/.claude/settings.json", *c.settings);
    if (c.mcp) home.write("h/.claude.json", *c.mcp);
    ASSERT_TRUE(install(here)) << c.name;
    // Shows that the round trip went through an installed state; an install that did nothing would
    // otherwise pass the comparisons below.
    ASSERT_TRUE(*is_connected(here)) << c.name;
    ASSERT_TRUE(uninstall(here)) << c.name;
    EXPECT_EQ(fs::exists(home / "h/.claude/settings.json"), c.settings.has_value()) << c.name;
    EXPECT_EQ(fs::exists(home / "h/.claude.json"), c.mcp.has_value()) << c.name;
    if (c.settings) {
      EXPECT_EQ(contents(home / "h/.claude/settings.json"), *c.settings) << c.name;
    }
    if (c.mcp) {
      EXPECT_EQ(contents(home / "h/.claude.json"), *c.mcp) << c.name;
    }
  }
}

TEST_F(Registering, OursAreFoundWhereverTheyStandAndOthersStay) {
  const std::string mine = R"({"hooks": [{"type": "command", "command": "mine"}]})";
  // Ours, but for an executable at another path. It still has the form `hook Stop --runtime
  // claude` after the path, and install recognises it without any record.
  const std::string old_ours = R"({"hooks": [{"type": "command", "command": "'/old/corvane' hook Stop --runtime claude"}]})";
  const std::string shared =
      R"({"hooks": [{"type": "command", "command": "x"}, {"type": "command", "command": "'/old/corvane' hook Stop --runtime claude"}]})";
  scratch.write("person/.claude/settings.json",
                R"({"hooks": {"Stop": [)" + mine + "," + old_ours + "," + mine + "," + shared + R"(]}})");
  scratch.write("person/.claude.json",
                R"({"mcpServers": {"workspace": {"command": "someone else", "args": []}, "corvane": {"command": "theirs"}, "z": {}}})");
  // Before install the moved executable's hooks are not ours.
  EXPECT_TRUE(inspect(context)->at(2).starts_with("missing:   hook Stop"));
  // Replaces the old entry of ours where it stands, at index 1, so the person's entries before and
  // after it keep their order.
  ASSERT_TRUE(install(context));
  const auto settings = json::parse(contents(settings_file()));
  const auto& stop = settings->find("hooks")->find("Stop")->as_array();
  ASSERT_EQ(stop.size(), 3u);
  EXPECT_EQ(stop[0], *json::parse(mine));
  EXPECT_EQ(json::write(stop[1]), R"({"hooks":[{"type":"command","command":)" +
                                      json::write(json::Value(hook_command(context.executable, "Stop"))) +
                                      R"(,"timeout":5}]})");
  EXPECT_EQ(stop[2], *json::parse(mine));
  const auto mcp = json::parse(contents(mcp_file()));
  const auto& servers = mcp->find("mcpServers")->as_object();
  // `workspace` stays because its arguments are not ours. `corvane` gets our entry whatever it
  // held before, and keeps its place between the other two.
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers.members()[0].first, "workspace");
  EXPECT_EQ(servers.members()[1].first, "corvane");
  EXPECT_EQ(servers.members()[1].second, mcp_server(context.executable));

  // Our former name is taken out when it is ours.
  scratch.write("person/.claude.json",
                R"({"mcpServers": {"workspace": {"command": "elsewhere", "args": ["mcp", "--runtime", "claude"]}}})");
  // This time the arguments are `mcp --runtime claude`, which marks the entry as ours even though
  // its command is `elsewhere`.
  const auto notes = install(context);
  ASSERT_TRUE(notes);
  EXPECT_EQ(*notes, std::vector<std::string>{"removed the entry under our former name `workspace` in " + mcp_file().string()});
  EXPECT_EQ(json::write(*json::parse(contents(mcp_file()))->find("mcpServers")),
            json::write(json::Object{{"corvane", mcp_server(context.executable)}}));

  // Without a record, uninstall looks for the executable's own commands only.
  fs::remove(registration_file());
  const protocol::AdapterContext moved{.executable = "/new/corvane", .data_dir = context.data_dir, .home = context.home};
  const auto removal = uninstall(moved);
  ASSERT_TRUE(removal);
  // The server and the skill are recognised without the record. The hooks name the former
  // executable, not `/new/corvane`, so they are not listed here and `Stop` keeps its three
  // entries.
  EXPECT_EQ(removal->removed, (std::vector<std::string>{"MCP server `corvane`", "skill corvane:build-component"}));
  EXPECT_EQ(json::parse(contents(settings_file()))->find("hooks")->find("Stop")->as_array().size(), 3u);
}

TEST_F(Registering, AFileOfAnotherShapeIsRefused) {
  struct Case {
    const char* name;
    const char* settings;
    const char* mcp;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"settings not an object", "[]", "{}", settings_file().string() + " is not a JSON object; refusing to touch it"},
      {".claude.json not an object", "{}", "\"x\"", mcp_file().string() + " is not a JSON object; refusing to touch it"},
      {"hooks not an object", R"({"hooks": []})", "{}", "`hooks` is not an object; refusing to touch it"},
      {"an event not an array", R"({"hooks": {"Stop": {}}})", "{}", "hooks.Stop is not an array; refusing to touch it"},
      {"mcpServers not an object", "{}", R"({"mcpServers": 1})", "`mcpServers` is not an object; refusing to touch it"},
      {"invalid JSON", "{\"a\":", "{}", "could not parse " + settings_file().string() + ": "},
  };
  for (const Case& c : cases) {
    scratch.write("person/.claude/settings.json", c.settings);
    scratch.write("person/.claude.json", c.mcp);
    // Only the start is compared, because a parse error goes on with the parser's own words. The
    // second install runs only when the check fails, to show the message.
    EXPECT_TRUE(refusal(install(context)).starts_with(c.refusal)) << c.name << ": " << refusal(install(context));
    // Stop is the third event, so hooks for the two before it may already be in the edited value
    // when the refusal comes. The file must show none of them.
    if (std::string_view(c.name) == "an event not an array") {
      EXPECT_EQ(contents(settings_file()), c.settings) << "nothing written";
    }
  }
  // Uninstall and inspect leave a file that is not an object alone.
  scratch.write("person/.claude/settings.json", "[1]");
  scratch.write("person/.claude.json", "  \n");
  // Where install refuses, removal passes over the array and the blank file and still succeeds.
  ASSERT_TRUE(uninstall(context));
  EXPECT_EQ(contents(settings_file()), "[1]");
  EXPECT_EQ(inspect(context)->at(0), "missing:   hook SessionStart in " + settings_file().string());
}

// Empty arrays and an empty "hooks" the person left go with ours.
TEST_F(Registering, UninstallTidiesWhatWasLeftEmpty) {
  // `Stop` is an event we hook, so its empty array goes even without an install. `PreToolUse` is
  // not, so its empty array stays and `hooks` stays with it.
  scratch.write("person/.claude/settings.json", R"({"hooks": {"Stop": [], "PreToolUse": []}, "a": 1})");
  ASSERT_TRUE(uninstall(context));
  EXPECT_EQ(contents(settings_file()), R"({"hooks": {"PreToolUse": []}, "a": 1})");
  // Here `Stop` is all that `hooks` holds, so `hooks` goes too, along with the comma before it.
  scratch.write("person/.claude/settings.json", R"({"a": 1, "hooks": {"Stop": []}})");
  ASSERT_TRUE(uninstall(context));
  EXPECT_EQ(contents(settings_file()), R"({"a": 1})");
}

// A linked settings.json is written through its link and keeps its mode.
TEST_F(Registering, ALinkedFileStaysLinked) {
  const fs::path kept = scratch.write("dotfiles/claude-settings.json", "{\n  \"a\": 1\n}\n");
  // Group read differs from the owner-only mode of a new file, so a mode lost in the rewrite would
  // show.
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_directories(scratch / "person/.claude");
  fs::create_symlink(kept, settings_file());
  ASSERT_TRUE(install(context));
  // Replacing the path itself would leave a plain file here and the linked one unchanged.
  EXPECT_TRUE(fs::is_symlink(settings_file()));
  EXPECT_NE(contents(kept).find("--runtime claude"), std::string::npos);
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(uninstall(context));
  EXPECT_TRUE(fs::is_symlink(settings_file()));
  EXPECT_EQ(contents(kept), "{\n  \"a\": 1\n}\n");
}

// A program that rewrites the file between our reading and our replacing
// keeps its change: the edit is made again on what it wrote.
TEST_F(Registering, AnEditIsMadeAgainWhenTheFileChangedUnderIt) {
  const fs::path file = scratch.write("f.json", "{\n  \"n\": 1\n}");
  int writes = 0;
  const auto add = [](json::Value& v) -> std::expected<void, protocol::AdapterError> {
    v.as_object().emplace("ours", true);
    return {};
  };
  // Runs just before each replacement. The first attempt has read 1 and the file now says 2; the
  // second has read 2 and it says 3; the third is left in peace. So the result holds 3 and our
  // member, after two outside writes.
  const auto racer = [&] {
    if (writes < 2) scratch.write("f.json", "{\n  \"n\": " + std::to_string(2 + writes++) + "\n}");
  };
  ASSERT_TRUE(edit_json(file, add, {.before_replace = racer}));
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(contents(file), "{\n  \"n\": 3,\n  \"ours\": true\n}");

  // Changes the file at each attempt, so the edit has to stop trying at some point and say so.
  const auto always = [&] { scratch.write("f.json", "{\"n\": " + std::to_string(++writes) + "}"); };
  const auto gave_up = edit_json(file, add, {.before_replace = always});
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().message(), file.string() + " kept changing while it was being edited; nothing was written to it");
  // What stays in the file is the other program's last text, without our member.
  EXPECT_EQ(contents(file).find("ours"), std::string::npos);
}

// The files are the ones Claude Code reads: with CLAUDE_CONFIG_DIR set, its
// settings.json, .claude.json and skills all lie in that folder.
TEST_F(Registering, TheConfigurationFolderIsTheOneClaudeCodeReads) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    Paths paths;
  };
  const fs::path home = context.home, elsewhere = scratch / "config";
  const fs::path data = scratch / "data/adapters/claude/registration.json";
  // By default `.claude.json` lies beside `.claude`, not in it; with the variable set it lies
  // inside the chosen folder. An empty value counts as unset. The record's own path is the same in
  // all four cases, so it can be found whatever the variable says.
  const std::vector<Case> cases = {
      {"unset", std::nullopt,
       {home / ".claude/settings.json", home / ".claude.json", home / ".claude/skills", home / ".claude/skills/corvane", data}},
      {"empty", "", {home / ".claude/settings.json", home / ".claude.json", home / ".claude/skills",
                     home / ".claude/skills/corvane", data}},
      {"set", elsewhere.string(), {elsewhere / "settings.json", elsewhere / ".claude.json", elsewhere / "skills",
                                   elsewhere / "skills/corvane", data}},
      {"set with a trailing slash", elsewhere.string() + "/",
       {elsewhere / "settings.json", elsewhere / ".claude.json", elsewhere / "skills", elsewhere / "skills/corvane", data}},
  };
  for (const Case& c : cases) {
    // Lasts for one case only, so no value leaks into the next.
    const EnvVar variable("CLAUDE_CONFIG_DIR", c.variable);
    EXPECT_EQ(Paths::resolve(context), c.paths) << c.name;
  }

  // Installed there: the person's home is left alone, and the record names
  // the files written.
  const EnvVar variable("CLAUDE_CONFIG_DIR", elsewhere.string());
  fs::create_directories(elsewhere);
  ASSERT_TRUE(install(context));
  EXPECT_TRUE(*is_connected(context));
  EXPECT_FALSE(fs::exists(home / ".claude"));
  EXPECT_FALSE(fs::exists(mcp_file()));
  EXPECT_NE(contents(elsewhere / "settings.json").find("hook Stop --runtime claude"), std::string::npos);
  EXPECT_NE(contents(elsewhere / ".claude.json").find("\"corvane\""), std::string::npos);
  const auto record = recorded(registration_file());
  ASSERT_TRUE(record);
  // The record keeps full paths, so later calls need not work them out from a variable that may
  // have changed.
  EXPECT_EQ(std::make_tuple(record->settings_path, record->mcp_path, record->skills_dir),
            std::make_tuple((elsewhere / "settings.json").string(), (elsewhere / ".claude.json").string(),
                            (elsewhere / "skills").string()));
  EXPECT_EQ(record->files[1].path, (elsewhere / "skills/corvane/skills/build-component/SKILL.md").string());
}

// Once the variable changes, status and removal still go where the record
// says the integration is; installing again moves it.
TEST_F(Registering, TheRecordedFilesComeFirst) {
  const fs::path first = scratch / "first", second = scratch / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  const std::string person = "{\n  \"model\": \"opus\"\n}\n";
  scratch.write("first/settings.json", person);
  {
    // Ends with the block, which leaves the variable unset for the status check below.
    const EnvVar variable("CLAUDE_CONFIG_DIR", first.string());
    ASSERT_TRUE(install(context));
  }
  // Without the variable Claude Code reads the home's folder: what is
  // reported is where ours stands, and that it is not what Claude Code reads.
  const auto lines = inspect(context);
  ASSERT_TRUE(lines);
  // The six usual lines, and one more about the move.
  ASSERT_EQ(lines->size(), 7u);
  EXPECT_EQ(lines->front(), "registered: hook SessionStart in " + (first / "settings.json").string());
  EXPECT_EQ(lines->back(), "moved:      Claude Code now reads " + (context.home / ".claude").string() +
                               "; connecting again takes the integration there");
  // The pieces all stand, but in a folder Claude Code no longer reads, so this does not count as
  // connected.
  EXPECT_FALSE(*is_connected(context));

  // Installed again with another folder: ours leaves the first one.
  {
    const EnvVar variable("CLAUDE_CONFIG_DIR", second.string());
    // The record still names `first`, which is how install knows where to take the old integration
    // out before it is written to `second`.
    const auto notes = install(context);
    ASSERT_TRUE(notes) << notes.error().message();
    EXPECT_EQ(*notes, std::vector<std::string>{"took the integration out of " + first.string() +
                                               ": Claude Code now reads " + second.string()});
    EXPECT_TRUE(*is_connected(context));
    EXPECT_EQ(inspect(context)->size(), 6u);
  }
  // The first folder is as the person left it, with our files gone from it.
  EXPECT_EQ(contents(first / "settings.json"), person);
  EXPECT_FALSE(fs::exists(first / ".claude.json"));
  EXPECT_FALSE(fs::exists(first / "skills"));

  // Removed with yet another value: the second folder is emptied of ours.
  {
    // No such folder exists. Removal must go by the record, which names `second`, and must not
    // create this one on the way.
    const EnvVar variable("CLAUDE_CONFIG_DIR", (scratch / "third").string());
    const auto removal = uninstall(context);
    ASSERT_TRUE(removal) << removal.error().message();
    EXPECT_EQ(removal->removed.size(), 6u);
  }
  // Emptied but not deleted: `second` was there before install.
  EXPECT_TRUE(fs::is_empty(second));
  EXPECT_FALSE(fs::exists(registration_file()));
  EXPECT_FALSE(fs::exists(scratch / "third"));
}

// The folders install made go with uninstall; those that stood before stay.
TEST_F(Registering, OnlyTheFoldersInstallMadeGo) {
  struct Case {
    const char* name;
    std::vector<std::string> before, after;
  };
  // With nothing there before, even the home goes. A home or a `.claude` that stood before install
  // is still there after removal.
  const std::vector<Case> cases = {
      {"nothing there", {}, {}},
      {"the home only", {"h"}, {"h"}},
      {"Claude Code's folder", {"h/.claude"}, {"h", "h/.claude"}},
      {"its skills folder too", {"h/.claude/skills"}, {"h", "h/.claude"}},
  };
  for (const Case& c : cases) {
    Scratch home;
    const protocol::AdapterContext here{.executable = "/opt/x/corvane", .data_dir = home / "data", .home = home / "h"};
    for (const std::string& folder : c.before) fs::create_directories(home / folder);
    ASSERT_TRUE(install(here)) << c.name;
    ASSERT_TRUE(uninstall(here)) << c.name;
    std::vector<std::string> left;
    // Outermost folder first, which is the order the expected lists are written in.
    for (const std::string folder : {"h", "h/.claude", "h/.claude/skills"}) {
      if (fs::exists(home / folder)) left.push_back(folder);
    }
    EXPECT_EQ(left, c.after) << c.name;
  }
  // A folder that holds something of the person's stays.
  Scratch home;
  const protocol::AdapterContext here{.executable = "/opt/x/corvane", .data_dir = home / "data", .home = home / "h"};
  ASSERT_TRUE(install(here));
  // Install made `.claude`, but something has since been put into it, so the folder has to stay.
  home.write("h/.claude/projects/p/s.jsonl", "{}\n");
  ASSERT_TRUE(uninstall(here));
  EXPECT_TRUE(fs::exists(home / "h/.claude/projects/p/s.jsonl"));
}

// A failure to read or write says which file.
TEST_F(Registering, AnIoFailureNamesTheFile) {
  // A folder in the file's place makes reading fail without relying on permissions, which would
  // not stop a test run as root.
  fs::create_directories(settings_file());
  const auto failed = install(context);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            settings_file().string() + ": " + std::make_error_code(std::errc::is_a_directory).message());
  // Status must fail with the same message and not report the hooks as missing, since it could not
  // look.
  EXPECT_EQ(inspect(context).error().message(), failed.error().message());
}

// --- The skill bundle ------------------------------------------------------

TEST_F(Registering, EditedSkillTextIsReportedReplacedAndLeft) {
  ASSERT_TRUE(install(context));
  scratch.write("person/.claude/skills/corvane/skills/build-component/SKILL.md", "my own words\n");
  EXPECT_EQ(inspect(context)->back(), "registered: skill corvane:build-component in " + bundle_dir().string() +
                                          " (edited since connect)");
  // Connecting again puts the built-in text back over the person's words, so a note has to name
  // the file.
  const auto notes = install(context);
  ASSERT_TRUE(notes);
  EXPECT_EQ(*notes, std::vector<std::string>{"replaced an edited copy: " + skill_file().string()});
  EXPECT_EQ(contents(skill_file()), bundle::bundle_files()[1].content);

  scratch.write("person/.claude/skills/corvane/skills/build-component/SKILL.md", "mine again\n");
  scratch.write("person/.claude/skills/corvane/notes.txt", "the person's");
  const auto removal = uninstall(context);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->removed.back(), "skill corvane:build-component");
  // Removal treats an edited copy differently from install: it is left where it is, with a note,
  // though the skill still counts as removed.
  EXPECT_EQ(removal->notes, std::vector<std::string>{"left an edited copy: " + skill_file().string()});
  EXPECT_EQ(contents(skill_file()), "mine again\n");
  EXPECT_TRUE(fs::exists(bundle_dir() / "notes.txt"));
  // The bundle's unedited file goes, and its folder with it, even while other files keep the
  // bundle folder itself in place.
  EXPECT_FALSE(fs::exists(bundle_dir() / ".claude-plugin"));
  // The edited file that was left does not by itself make the skill registered.
  EXPECT_EQ(inspect(context)->back(), "missing:   skill corvane:build-component in " + bundle_dir().string());
}

// A copy longer than any file of the bundle is an edited one, known as such
// without being read whole: reported, replaced, and left at removal.
TEST_F(Registering, ACopyLongerThanAnyOfTheBundleIsAnEditedOne) {
  constexpr std::uintmax_t kLong = std::uintmax_t{64} << 20;  // sparse
  ASSERT_TRUE(install(context));
  // The built-in text still stands at the start, followed by zero bytes up to 64 MiB. A check of
  // the beginning alone would therefore see no edit.
  fs::resize_file(skill_file(), kLong);
  EXPECT_EQ(inspect(context)->back(), "registered: skill corvane:build-component in " + bundle_dir().string() +
                                          " (edited since connect)");
  const auto notes = install(context);
  ASSERT_TRUE(notes);
  EXPECT_EQ(*notes, std::vector<std::string>{"replaced an edited copy: " + skill_file().string()});
  // Install has just put the built-in copy back, so it has to be made long again for the removal.
  fs::resize_file(skill_file(), kLong);
  const auto removal = uninstall(context);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->notes, std::vector<std::string>{"left an edited copy: " + skill_file().string()});
  // The copy is neither deleted nor cut short.
  EXPECT_EQ(fs::file_size(skill_file()), kLong);
}

TEST_F(Registering, TheBundleFolderIsTouchedOnlyWhenOurs) {
  // The two built-in files and no record: ours, rewritten without a note.
  for (const auto& bundled : bundle::bundle_files()) {
    scratch.write("person/.claude/skills/corvane/" + std::string(bundled.path), bundled.content);
  }
  // With no record to go by, exact contents are the proof that the folder is ours.
  const auto rewritten = install(context);
  ASSERT_TRUE(rewritten) << rewritten.error().message();
  EXPECT_TRUE(rewritten->empty());

  // Anything else without a record: not ours, and nothing is written.
  fs::remove(registration_file());
  // Deleted so that its return would show that install had written something before it refused.
  fs::remove(settings_file());
  scratch.write("person/.claude/skills/corvane/SKILL.md", "someone's skill");
  EXPECT_EQ(refusal(install(context)), bundle_dir().string() + " exists and is not ours; refusing to touch it");
  EXPECT_FALSE(fs::exists(settings_file()));

  // A link inside the bundle folder is neither followed nor written through.
  fs::remove_all(bundle_dir());
  // A file behind the link, in a folder that is not ours; it has to outlive all that follows.
  scratch.write("elsewhere/skills/keep.txt", "keep");
  fs::create_directories(bundle_dir());
  fs::create_symlink(scratch / "elsewhere/skills", bundle_dir() / "skills");
  // The link is listed as an entry of its own, and `keep.txt` behind it is not. That unknown entry
  // is enough for install to refuse the folder.
  EXPECT_EQ(bundle::files_under(bundle_dir()), std::vector<fs::path>{"skills"});
  EXPECT_EQ(refusal(install(context)), bundle_dir().string() + " exists and is not ours; refusing to touch it");
  // Pruning must not go through the link either, or it could reach folders outside the bundle.
  bundle::prune_empty(bundle_dir());
  EXPECT_TRUE(fs::exists(scratch / "elsewhere/skills/keep.txt"));
}

// A bundle folder that is itself a link is refused as a link inside it is,
// and nothing is removed through it.
TEST_F(Registering, ABundleFolderThatIsALinkIsRefused) {
  for (const auto& bundled : bundle::bundle_files()) {
    // The target holds exactly the built-in files, so the link itself is the only reason left for
    // the refusal.
    scratch.write("elsewhere/" + std::string(bundled.path), bundled.content);
  }
  fs::create_directories(bundle_dir().parent_path());
  fs::create_symlink(scratch / "elsewhere", bundle_dir());
  EXPECT_EQ(refusal(install(context)), bundle_dir().string() + " exists and is not ours; refusing to touch it");
  // The bundle folder is checked before either JSON file is written, so a refusal leaves no
  // half-made integration behind.
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_FALSE(fs::exists(mcp_file()));

  // Swapped in after an install: removal deletes nothing through it.
  fs::remove(bundle_dir());
  ASSERT_TRUE(install(context));
  fs::remove_all(bundle_dir());
  fs::create_symlink(scratch / "elsewhere", bundle_dir());
  // The record of the install just made does not help: a link in place of the folder is refused
  // even so.
  EXPECT_EQ(refusal(install(context)), bundle_dir().string() + " exists and is not ours; refusing to touch it");
  const auto removal = uninstall(context);
  ASSERT_TRUE(removal);
  // Removal succeeds but does not list the skill, since nothing of the bundle was deleted.
  EXPECT_EQ(std::ranges::count(removal->removed, "skill corvane:build-component"), 0);
  for (const auto& bundled : bundle::bundle_files()) {
    EXPECT_EQ(contents(scratch / "elsewhere" / bundled.path), bundled.content) << bundled.path;
  }
  EXPECT_TRUE(fs::is_symlink(bundle_dir()));
}

TEST_F(Registering, RemovalDeletesOnlyRecordedFilesInTheBundle) {
  ASSERT_TRUE(install(context));
  const fs::path outside = scratch.write("person/precious.txt", "precious");
  auto record = *recorded(registration_file());
  // The digest fits the file, so its place outside the bundle is all that keeps it from being
  // deleted.
  record.files.push_back({outside.string(), bundle::digest("precious")});
  record.files.push_back({(bundle_dir() / "../../precious.txt").string(), bundle::digest("precious")});
  // Written over the real record, so removal takes the added entries as its own.
  scratch.write("data/adapters/claude/registration.json", json::to_text(record));
  // The skills folder inside the bundle swapped for a link to elsewhere.
  const std::string skill = contents(skill_file());
  // Behind the link, the recorded path leads to a file with the recorded text. Neither path nor
  // digest gives the difference away; only noticing the link on the way does.
  scratch.write("elsewhere/build-component/SKILL.md", skill);
  fs::remove_all(bundle_dir() / "skills");
  fs::create_symlink(scratch / "elsewhere", bundle_dir() / "skills");

  const auto removal = uninstall(context);
  ASSERT_TRUE(removal);
  EXPECT_EQ(contents(outside), "precious");
  EXPECT_EQ(contents(scratch / "elsewhere/build-component/SKILL.md"), skill);
  EXPECT_TRUE(fs::is_symlink(bundle_dir() / "skills"));
  // The part of the bundle that really lies in its folder still goes.
  EXPECT_FALSE(fs::exists(bundle_dir() / ".claude-plugin"));
}

TEST(Bundle, LiesUnder) {
  Scratch scratch;
  fs::create_directories(scratch / "b/real");
  fs::create_symlink(scratch / "b/real", scratch / "b/link");
  struct Case {
    std::string path;
    bool under;
  };
  // The file itself need not exist but its folder must: `b/f` counts, `b/missing/f` does not. Dots
  // are resolved, so `b/../b/f` comes back into `b` while `b/real/../../f` ends outside it. A link
  // on the way rules a path out even when its target is inside `b`, and `b` is not under itself.
  const std::vector<Case> cases = {
      {"b/real/f", true},  {"b/f", true},         {"b/link/f", false}, {"b/../b/f", true},
      {"b/real/../../f", false}, {"b", false},   {"c/f", false},      {"b/missing/f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bundle::lies_under(scratch / c.path, scratch / "b"), c.under) << c.path;
  // Nothing lies under a folder that is itself a link.
  EXPECT_FALSE(bundle::lies_under(scratch / "b/link/f", scratch / "b/link"));
}

}  // namespace
}  // namespace corvane::adapter_claude::settings
