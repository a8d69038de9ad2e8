/*
 * Tests how the adapter enters itself into a person's Codex settings and takes itself out again.
 * Install edits hooks.json and config.toml and writes a record of what it did; inspect and
 * is_connected compare those files with the current executable; uninstall uses the record, when
 * there is one, to undo the edits. The fixture puts the Codex home and the data folder in a
 * scratch tree, and tests change the files between calls. Much of the checking is on exact text,
 * because the files belong to the person and whatever is not ours must survive.
 */
#include "corvane/adapter_codex/registration.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "rollouts.hpp"

namespace corvane::adapter_codex::registration_test {
namespace {

namespace fs = std::filesystem;
using namespace registration;
using rollouts::Scratch;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// A person's home with a Codex home in it (`.codex`, CODEX_HOME unset) and a
// data directory beside it.
class CodexRegistration : public testing::Test {
 protected:
  // The umask belongs to the whole process. Fixing it at 022 makes the file modes checked below
  // independent of the caller's setting, and TearDown puts the old one back.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  fs::path codex() const { return scratch.path() / "person/.codex"; }
  fs::path hooks_file() const { return codex() / "hooks.json"; }
  fs::path config_file() const { return codex() / "config.toml"; }
  // The record lies in the data folder, apart from the Codex home, so removing the Codex home
  // between cases leaves it in place.
  fs::path record_file() const { return scratch.path() / "data/adapters/codex/registration.json"; }
  void write(std::string_view name, std::string_view text) const {
    scratch.write("person/.codex/" + std::string(name), text);
  }

  // Parses the file as it is now. Text that does not parse fails the test and shows the contents,
  // and a default value is returned so the helper itself can finish.
  json::Value hooks_json() const {
    auto value = json::parse(rollouts::contents(hooks_file()));
    EXPECT_TRUE(value) << rollouts::contents(hooks_file());
    return value ? *value : json::Value();
  }
  // Turns a failure into text as well, so one string comparison covers both outcomes.
  std::string inspected() const {
    auto lines = inspect(context);
    return lines ? joined(*lines) : "error: " + lines.error().message();
  }
  // The last part is the hook's place within its group. It is 0 here because install gives each of
  // our hooks a group of its own.
  std::string key(std::string_view event, int group) const { return state_key(hooks_file(), event, group, 0); }

  rollouts::CodexHomeVariable codex_home{nullptr};
  Scratch scratch;
  // Built from scratch's path, so scratch has to be declared, and thereby initialised, first.
  protocol::AdapterContext context{
      .executable = scratch.path() / "bin/corvane",
      .data_dir = scratch.path() / "data",
      .home = scratch.path() / "person",
  };

 private:
  mode_t old_umask_ = 022;
};

TEST(CodexRegistrationHelpers, NamesAndHashes) {
  struct Case {
    std::string_view event, word;
  };
  // A word already in lower case passes through unchanged, and adjacent capitals are split: "ABc"
  // gives "a_bc".
  for (const Case& c : std::vector<Case>{{"SessionStart", "session_start"},
                                         {"UserPromptSubmit", "user_prompt_submit"},
                                         {"Stop", "stop"},
                                         {"SessionEnd", "session_end"},
                                         {"already_low", "already_low"},
                                         {"ABc", "a_bc"}}) {
    EXPECT_EQ(event_key_word(c.event), c.word) << c.event;
  }
  EXPECT_EQ(hook_command("/opt/tools/corvane", "SessionStart"), "'/opt/tools/corvane' hook SessionStart --runtime codex");
  // The path is wrapped in single quotes for the shell. A quote inside it closes the string, adds
  // an escaped quote and opens the string again, hence the four characters '\'' in the result.
  EXPECT_EQ(hook_command("/opt/it's/corvane", "Stop"), "'/opt/it'\\''s/corvane' hook Stop --runtime codex");
  // A trust key is the hooks file's path, the event in snake case, the group's index and the
  // hook's index, joined by colons. It depends on position, so moving a group changes its key.
  EXPECT_EQ(state_key("/h/.codex/hooks.json", "UserPromptSubmit", 2, 0), "/h/.codex/hooks.json:user_prompt_submit:2:0");
  // The hash Codex itself reports for this hook (`hooks/list`, currentHash).
  EXPECT_EQ(trust_hash("SessionStart", "'/opt/x/corvane' hook SessionStart --runtime codex", 5),
            "sha256:d7d4f6a8af73941ca019a9f270ec3b38794de42e769b138875a9b4fbe744ffd8");
  // Keys are sorted by byte at every depth, also inside arrays: "B" (0x42) comes before "a"
  // (0x61), and the nested "a" before "z". This gives equal objects the same text whatever order
  // their keys were written in.
  EXPECT_EQ(json::write(canonical(json::Object{{"b", json::Array{json::Object{{"z", 1}, {"a", 2}}}}, {"B", 0}, {"a", 1}})),
            R"({"B":0,"a":1,"b":[{"a":2,"z":1}]})");
}

TEST_F(CodexRegistration, FirstInstallIntoAnEmptyHome) {
  ASSERT_TRUE(install(context));
  const std::string exe = context.executable.string();
  const auto command = [&](std::string_view event) { return hook_command(context.executable, event); };
  std::string hooks = "{\n  \"hooks\": {";
  // The expected text follows hook_events, so the events must be written in that order.
  // SessionStart is the one without a comma before it, which holds only while it is first in the
  // list.
  for (const HookEvent& event : hook_events) {
    hooks += std::string(event.name == "SessionStart" ? "" : ",") + "\n    \"" + std::string(event.name) +
             "\": [\n      {\n        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
             "            \"command\": \"" +
             command(event.name) + "\",\n            \"timeout\": " + std::to_string(event.timeout) +
             "\n          }\n        ]\n      }\n    ]";
  }
  hooks += "\n  }\n}\n";
  EXPECT_EQ(rollouts::contents(hooks_file()), hooks);

  std::string config = "[mcp_servers.corvane]\ncommand = \"" + exe +
                       "\"\nargs = [\"mcp\", \"--runtime\", \"codex\"]\n"
                       "env_vars = [\"CORVANE_HOST_URL\", \"CORVANE_TOKEN\", \"CORVANE_DATA_DIR\", "
                       "\"CORVANE_HOME_DIR\", \"CORVANE_PROJECT\", \"CORVANE_SESSION\", \"CORVANE_LOG\"]\n"
                       "default_tools_approval_mode = \"approve\"\n";
  // Each hook gets a trust entry whose hash covers the event, the command and the timeout. The
  // group index is 0 throughout, since the home held no other groups.
  for (const HookEvent& event : hook_events) {
    config += "\n[hooks.state.\"" + key(event.name, 0) + "\"]\ntrusted_hash = \"" +
              trust_hash(event.name, command(event.name), event.timeout) + "\"\n";
  }
  EXPECT_EQ(rollouts::contents(config_file()), config);

  const auto record = recorded(record_file());
  ASSERT_TRUE(record);
  // The record holds what uninstall needs later: where the files are, which commands and trust
  // keys were added, and whether install created each file or found it there.
  EXPECT_EQ(*record, (Registration{
                         .hooks_path = hooks_file().string(),
                         .config_path = config_file().string(),
                         .server_name = "corvane",
                         .hook_commands = {{"SessionStart", command("SessionStart")},
                                           {"UserPromptSubmit", command("UserPromptSubmit")},
                                           {"Stop", command("Stop")},
                                           {"SessionEnd", command("SessionEnd")}},
                         .hook_states = {key("SessionStart", 0), key("UserPromptSubmit", 0), key("Stop", 0),
                                         key("SessionEnd", 0)},
                         .created_hooks_file = true,
                         .created_config_file = true,
                     }));
  EXPECT_TRUE(rollouts::contents(record_file()).starts_with("{\n  \"version\": 1,\n  \"hooks_path\": "));
  // Files that install creates can be read and written by their owner alone (0600), which is
  // stricter than the umask of 022 would give.
  for (const fs::path& file : {hooks_file(), config_file(), record_file()}) {
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << file;
  }

  const std::string h = hooks_file().string();
  EXPECT_EQ(inspected(), "registered: hook SessionStart in " + h + ", trusted\n" +
                             "registered: hook UserPromptSubmit in " + h + ", trusted\n" +
                             "registered: hook Stop in " + h + ", trusted\n" + "registered: hook SessionEnd in " +
                             h + ", trusted\n" + "registered: MCP server `corvane` in " +
                             config_file().string() + "\n");
  EXPECT_EQ(is_connected(context), true);

  // Installing again changes nothing.
  ASSERT_TRUE(install(context));
  EXPECT_EQ(rollouts::contents(hooks_file()), hooks);
  EXPECT_EQ(rollouts::contents(config_file()), config);
  // Both files existed by the second install, yet the flag stays true: it is carried over from the
  // first record. Otherwise uninstall would take the file for the person's own and leave it
  // behind.
  EXPECT_TRUE(recorded(record_file())->created_config_file);

  const auto removed = uninstall(context);
  ASSERT_TRUE(removed);
  // The list has a line for each hook, one for the server and a single line for all trust entries
  // together: six in all. Other tests below count on that number.
  EXPECT_EQ(*removed, (std::vector<std::string>{"hook SessionStart", "hook UserPromptSubmit", "hook Stop",
                                                "hook SessionEnd", "MCP server `corvane`", "trust for 4 hooks"}));
  // Both files were created by install and hold nothing else once our entries are gone, so they
  // are deleted together with the record.
  EXPECT_FALSE(fs::exists(hooks_file()));
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_FALSE(fs::exists(record_file()));
  EXPECT_EQ(is_connected(context), false);
  // A second uninstall finds neither record nor entries. It succeeds with an empty list and does
  // not count as an error.
  const auto again = uninstall(context);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_FALSE(fs::exists(hooks_file())) << "nothing is made by an uninstall";
  EXPECT_FALSE(fs::exists(config_file()));
}

// The person's config.toml, in the shapes people write, comes back byte for
// byte after install and uninstall; a server of our name goes (with its
// sub-tables), since install replaced it.
TEST_F(CodexRegistration, ConfigsComeBackByteForByte) {
  // Includes traps for an editor working by lines: a multi-line string holding text that looks
  // like our table's header, brackets and comments inside arrays, and dotted keys under an
  // explicit parent. The trust entry is for a hooks file at another path, so it is not ours to
  // remove.
  const std::string real = R"(# Codex, as I like it
model = "gpt-5-codex"
model_reasoning_effort = "high"   # thinks longer
approval_policy = "on-request"
features.web_search_request = true
shell_environment_policy.inherit = "core"

[sandbox_workspace_write]
network_access = false
writable_roots = [
  "/home/me/scratch", # for builds
  '/tmp',
]

[mcp_servers]
docs.command = "npx"
docs.args = ["-y", "docs-mcp"]

[mcp_servers.github]
command = "gh-mcp"
env = { GITHUB_TOKEN = "x", "quoted key" = 'v' }

# Per project
[projects."/home/me/code/app"]
trust_level = "trusted"

[hooks.state."/home/me/.codex/hooks.json:stop:0:0"]
trusted_hash = "sha256:0123"

[profiles.fast]
model = "o4-mini"
notes = """
[mcp_servers.corvane]
not = "a table"
"""
)";
  std::string crlf;
  // Puts a carriage return before each line feed, so the same text is tried with both kinds of
  // line ends.
  for (const char c : real) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Our old table sits between two others with a comment above it. The table and its env sub-table
  // go; the "# mine" line is the person's and stays.
  const std::string ours_before = "[mcp_servers.other]\ncommand = \"o\"\n\n# mine\n[mcp_servers.corvane]\n"
                                  "command = \"/old/corvane\"\nargs = [\"mcp\"]\n\n[mcp_servers.corvane.env]\n"
                                  "CORVANE_TOKEN = \"t\"\n\n[tui]\nnotifications = true\n";
  struct Case {
    const char* name;
    std::string before;
    std::optional<std::string> after;  // none: as before
  };
  // Rows without an expected text must come back exactly as they were. The last three already hold
  // a server of our name in three notations: a table, dotted keys and an inline table. Only those
  // keys go, and their neighbours stay.
  const std::vector<Case> cases = {
      {"real-shaped", real, std::nullopt},
      {"CRLF line ends", crlf, std::nullopt},
      {"no final line break", real.substr(0, real.size() - 1), std::nullopt},
      {"empty", "", std::nullopt},
      {"comments only", "# nothing yet\n\n", std::nullopt},
      {"explicit parents", "[mcp_servers]\n[hooks]\n[hooks.state]\n", std::nullopt},
      {"hooks switched on", "[features]\nhooks = true\n", std::nullopt},
      {"our server with an env sub-table", ours_before,
       "[mcp_servers.other]\ncommand = \"o\"\n\n# mine\n\n[tui]\nnotifications = true\n"},
      {"our server in dotted keys", "[mcp_servers]\ncorvane.command = \"/old\"\ncorvane.args = []\nkeep = { command = \"k\" }\n",
       "[mcp_servers]\nkeep = { command = \"k\" }\n"},
      {"our server inline", "[mcp_servers]\ncorvane = { command = \"/old\" }\n", "[mcp_servers]\n"},
  };
  for (const Case& c : cases) {
    write("config.toml", c.before);
    // The person has a Stop hook of their own at index 0, so ours goes in after it and uninstall
    // must pick out the right group.
    write("hooks.json", R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "notify"}]}]}})");
    ASSERT_TRUE(install(context)) << c.name << ": " << install(context).error().message();
    // Checked between install and uninstall, so a row cannot pass merely because install did
    // nothing.
    EXPECT_EQ(is_connected(context), true) << c.name << "\n" << inspected();
    const auto removed = uninstall(context);
    ASSERT_TRUE(removed) << c.name;
    EXPECT_EQ(rollouts::contents(config_file()), c.after.value_or(c.before)) << c.name;
    // Compared as compact JSON: hooks.json must keep its content and order, whereas config.toml
    // above must match byte for byte.
    EXPECT_EQ(json::write(hooks_json()), R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"notify"}]}]}})")
        << c.name;
    EXPECT_EQ(removed->size(), 6u) << c.name;
  }
}

// A group of the person's put before ours moves our trust key: the hook is
// untrusted until install runs again and trusts it at its new place.
TEST_F(CodexRegistration, APersonsGroupBeforeOurs) {
  const std::string theirs = R"({"hooks": [{"type": "command", "command": "my-start-hook"}]})";
  write("hooks.json", "{\"hooks\": {\"SessionStart\": [" + theirs + "]}, \"other\": 1}");
  ASSERT_TRUE(install(context));
  // The first recorded key is for SessionStart. The person's group holds index 0, so ours is
  // appended at 1 and the key ends in ":session_start:1:0".
  EXPECT_EQ(recorded(record_file())->hook_states[0], key("SessionStart", 1));
  EXPECT_TRUE(recorded(record_file())->hook_states[0].ends_with(":session_start:1:0"));
  EXPECT_FALSE(recorded(record_file())->created_hooks_file);
  const json::Value installed = hooks_json();
  EXPECT_EQ(json::write(installed.find("hooks")->find("SessionStart")->as_array()[0]),
            R"({"hooks":[{"type":"command","command":"my-start-hook"}]})");

  // The person adds another group first.
  json::Value edited = hooks_json();
  auto& starts = edited.as_object().find("hooks")->as_object().find("SessionStart")->as_array();
  // Inserting at the front moves our group from index 1 to 2, while the trust entry in config.toml
  // still names 1. The hook's command is unchanged, so only its place no longer matches.
  starts.insert(starts.begin(), *json::parse(R"({"hooks": [{"type": "command", "command": "first"}]})"));
  write("hooks.json", json::write(edited));
  // The three escaped bytes are a dash in UTF-8. Only SessionStart is reported as untrusted; the
  // next line shows that a hook under another event keeps its trust.
  EXPECT_TRUE(inspected().starts_with("untrusted:  hook SessionStart in " + hooks_file().string() +
                                      " \xE2\x80\x94 Codex skips it until it is trusted in /hooks, or connect runs "
                                      "again\nregistered: hook UserPromptSubmit"))
      << inspected();
  // One untrusted hook is enough for the whole registration to count as not connected.
  EXPECT_EQ(is_connected(context), false);

  ASSERT_TRUE(install(context));
  EXPECT_EQ(is_connected(context), true);
  const std::string config = rollouts::contents(config_file());
  // The new install trusts index 2 and removes the entry for index 1. A leftover key would apply
  // trust to whatever group stands there now, here one of the person's.
  EXPECT_NE(config.find(key("SessionStart", 2)), std::string::npos);
  EXPECT_EQ(config.find(key("SessionStart", 1)), std::string::npos) << "the old key is gone";

  ASSERT_TRUE(uninstall(context));
  // Our group is taken out by its content and not by a remembered index, so both of the person's
  // groups stay in their order, as does the unrelated "other" key.
  EXPECT_EQ(json::write(hooks_json()),
            R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"first"}]},)"
            R"({"hooks":[{"type":"command","command":"my-start-hook"}]}]},"other":1})");
}

// Ours are found by the command's ending: a moved executable's groups are
// replaced where they stand, a second one of ours is dropped, and the trust
// entries of the last install go.
TEST_F(CodexRegistration, TheExecutableMoved) {
  ASSERT_TRUE(install(context));
  json::Value hooks = hooks_json();
  auto& stops = hooks.as_object().find("hooks")->as_object().find("Stop")->as_array();
  // Stop now holds ours, a copy of ours and then the person's "after".
  stops.push_back(stops[0]);  // a second group of ours
  stops.push_back(*json::parse(R"({"hooks": [{"type": "command", "command": "after"}]})"));
  write("hooks.json", json::write(hooks));

  context.executable = scratch.path() / "elsewhere/corvane";
  // Inspect looks for the full command with the current path, so a hook that names the old path
  // counts as missing. Install matches more loosely, by the command's ending, and can therefore
  // replace it.
  EXPECT_TRUE(inspected().starts_with("missing:    hook SessionStart in ")) << inspected();
  ASSERT_TRUE(install(context));
  const auto record = recorded(record_file());
  // The files are there already, but the flags of the first record are kept, so a later uninstall
  // may still delete what install once created.
  EXPECT_TRUE(record->created_hooks_file && record->created_config_file);
  // Index 2 is Stop in the order of the events.
  EXPECT_EQ(record->hook_commands[2].second, hook_command(context.executable, "Stop"));
  const json::Value now = hooks_json();
  const auto& groups = now.find("hooks")->find("Stop")->as_array();
  // Three groups become two: the first of ours is rewritten where it stood, the copy is dropped,
  // and "after" moves up from index 2 to 1.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].find("hooks")->as_array()[0].find("command")->as_string(),
            hook_command(context.executable, "Stop"));
  EXPECT_EQ(groups[1].find("hooks")->as_array()[0].find("command")->as_string(), "after");
  EXPECT_EQ(is_connected(context), true);
  // One trust entry per hook, at the hooks' places; the old ones went.
  const std::string config = rollouts::contents(config_file());
  std::size_t tables = 0;
  // Counts table headers in the text; starting each search one past the last hit keeps the loop
  // moving. Four hooks must give four tables, with none left from the first install.
  for (std::size_t at = config.find("[hooks.state."); at != std::string::npos; at = config.find("[hooks.state.", at + 1)) {
    ++tables;
  }
  EXPECT_EQ(tables, 4u);
  // The new path ends in "elsewhere/corvane", so this text could only come from the old one. It
  // also shows that the server's command was rewritten.
  EXPECT_EQ(config.find("/bin/corvane"), std::string::npos);
}

// Shapes that are not ours to overwrite: install refuses before touching
// the file in question; uninstall and inspect pass over or report.
TEST_F(CodexRegistration, UnexpectedShapesAreRefused) {
  const std::string h = hooks_file().string(), c = config_file().string();
  // The refusal is matched as the start of the message, because a parser's own words follow the
  // colon in the "could not parse" rows.
  struct Case {
    const char* name;
    std::string hooks, config;
    std::string refusal;
    bool hooks_written;  // install wrote hooks.json before refusing
  };
  const std::vector<Case> cases = {
      {"hooks.json is an array", "[1]", "", h + " is not a JSON object; refusing to touch it", false},
      {"hooks is no object", R"({"hooks": []})", "", "`hooks` is not an object; refusing to touch it", false},
      {"an event is no array", R"({"hooks": {"Stop": "x"}})", "", "hooks.Stop is not an array; refusing to touch it",
       false},
      {"hooks.json is not JSON", "{nope", "", "could not parse " + h + ": ", false},
      {"mcp_servers is a number", "", "mcp_servers = 1\n", "`mcp_servers` is not a table; refusing to touch it", true},
      {"mcp_servers is inline", "", "mcp_servers = {}\n", "`mcp_servers` is not a table; refusing to touch it", true},
      {"hooks is an array of tables", "", "[[hooks]]\n", "`hooks` is not a table; refusing to touch it", true},
      {"state is a string", "", "hooks.state = \"x\"\n", "`state` is not a table; refusing to touch it", true},
      {"config.toml is not TOML", "", "a = = 1\n", "could not parse " + c + ": ", true},
  };
  // Each row starts without a Codex home. An empty text means the file is not written at all, and
  // the comparisons below then expect its contents to read as empty.
  for (const Case& k : cases) {
    fs::remove_all(codex());
    if (!k.hooks.empty()) write("hooks.json", k.hooks);
    if (!k.config.empty()) write("config.toml", k.config);
    const auto failed = install(context);
    ASSERT_FALSE(failed) << k.name;
    EXPECT_TRUE(failed.error().message().starts_with(k.refusal)) << k.name << ": " << failed.error().message();
    // Install deals with hooks.json first and config.toml second. A bad config.toml is therefore
    // noticed when hooks.json has already been changed, while a bad hooks.json stops everything
    // before either is touched.
    EXPECT_EQ(rollouts::contents(hooks_file()) != k.hooks, k.hooks_written) << k.name;
    EXPECT_EQ(rollouts::contents(config_file()), k.config) << k.name;
    // A refused install leaves no record, even when hooks.json was written.
    EXPECT_FALSE(fs::exists(record_file())) << k.name;
  }

  // uninstall: a top level that is no object only loses the record.
  fs::remove_all(codex());
  ASSERT_TRUE(install(context));
  // The install before this was complete, so there is a record and a server entry; only the top
  // level of hooks.json is then replaced.
  write("hooks.json", "[1]");
  const auto removed = uninstall(context);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->empty());
  EXPECT_FALSE(fs::exists(record_file()));
  EXPECT_EQ(rollouts::contents(hooks_file()), "[1]");
  // Uninstall takes nothing out in this case: the server entry stays in config.toml, matching the
  // empty list it returned.
  EXPECT_NE(rollouts::contents(config_file()).find("[mcp_servers.corvane]"), std::string::npos);

  // An event that is no array is passed over by uninstall, missing to inspect.
  fs::remove_all(codex());
  ASSERT_TRUE(install(context));
  json::Value hooks = hooks_json();
  *hooks.as_object().find("hooks")->as_object().find("Stop") = "x";
  write("hooks.json", json::write(hooks));
  // Inspect does not fail over the odd event; it finds no group of ours there and reports the hook
  // as missing.
  EXPECT_NE(inspected().find("missing:    hook Stop in "), std::string::npos);
  const auto passed = uninstall(context);
  ASSERT_TRUE(passed);
  // The other events are still cleaned out, beginning with SessionStart. Stop keeps its string and
  // is not listed, since nothing was taken from it.
  EXPECT_EQ(passed->front(), "hook SessionStart");
  EXPECT_EQ(std::ranges::count(*passed, std::string("hook Stop")), 0);
  EXPECT_EQ(json::write(hooks_json()), R"({"hooks":{"Stop":"x"}})");

  // hooks.json that is not JSON fails all three.
  write("hooks.json", "{nope");
  // Unlike a wrong shape, text that does not parse makes inspect and uninstall return an error
  // naming the file.
  for (const auto& message : {inspect(context).error().message(), uninstall(context).error().message()}) {
    EXPECT_TRUE(message.starts_with("could not parse " + h + ": ")) << message;
  }
  // Blank files read as empty.
  write("hooks.json", " \n");
  write("config.toml", "");
  // Blank text is treated as no settings at all, so inspect lists missing hooks and returns no
  // parse error.
  EXPECT_TRUE(inspected().starts_with("missing:    hook SessionStart")) << inspected();
}

// Without a record, uninstall takes out what the executable's commands name,
// and the trust of the groups it still finds; it deletes no file.
TEST_F(CodexRegistration, UninstallWithoutARecord) {
  write("config.toml", "model = \"m\"\n");
  ASSERT_TRUE(install(context));
  // Removing the record takes away the list of trust keys and the notes on which files were
  // created.
  fs::remove(record_file());
  const auto removed = uninstall(context);
  ASSERT_TRUE(removed);
  // The commands can be worked out from the executable and the trust keys from where the groups
  // stand, so the same six lines come back as with a record.
  EXPECT_EQ(removed->size(), 6u);
  EXPECT_EQ(removed->back(), "trust for 4 hooks");
  EXPECT_EQ(rollouts::contents(config_file()), "model = \"m\"\n");
  // Install did create this file, but only the record said so. Without it the file stays, holding
  // an empty "hooks" object.
  EXPECT_EQ(rollouts::contents(hooks_file()), "{\n  \"hooks\": {}\n}\n");
}

// Emptied events go; the person's events keep their order around them.
TEST_F(CodexRegistration, UninstallKeepsThePersonsOrder) {
  // Stop starts as an empty list, gets our group from install and is empty again after uninstall,
  // so the event goes altogether. SessionStart still has the person's group and keeps its place
  // between the other two.
  write("hooks.json", R"({"hooks": {"PreToolUse": [{"hooks": [{"command": "a"}]}], "Stop": [],
    "SessionStart": [{"hooks": [{"command": "b"}]}], "PostToolUse": [{"hooks": [{"command": "c"}]}]}})");
  ASSERT_TRUE(install(context));
  ASSERT_TRUE(uninstall(context));
  EXPECT_EQ(json::write(hooks_json()), R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"a"}]}],)"
                                       R"("SessionStart":[{"hooks":[{"command":"b"}]}],)"
                                       R"("PostToolUse":[{"hooks":[{"command":"c"}]}]}})");
}

TEST_F(CodexRegistration, HooksSwitchedOff) {
  const std::string off = "disabled:   hooks are off in " + config_file().string() + " ([features] hooks = false)\n";
  struct Case {
    const char* config;
    bool disabled;
  };
  // Only the boolean false switches hooks off, in a table or inline. The string "false" does not,
  // and a missing key leaves them on.
  for (const Case& c : std::vector<Case>{{"[features]\nhooks = false\n", true},
                                         {"features = { hooks = false }\n", true},
                                         {"[features]\nhooks = true\n", false},
                                         {"[features]\nhooks = \"false\"\n", false},
                                         {"", false}}) {
    fs::remove_all(codex());
    write("config.toml", c.config);
    // Install succeeds even with hooks off and leaves the person's setting alone. It is inspect
    // that reports it, as its last line, after the registrations.
    ASSERT_TRUE(install(context)) << c.config;
    EXPECT_EQ(inspected().ends_with(off), c.disabled) << c.config;
    // The entries are all in place in these rows, so the switch by itself decides whether this
    // counts as connected.
    EXPECT_EQ(is_connected(context), !c.disabled) << c.config;
  }
}

// Paths may hold quotes and line breaks: every string and key written into
// TOML is escaped, so the file still parses and says what was meant.
TEST_F(CodexRegistration, PathsThatNeedEscaping) {
  // The folder's name holds a double quote, a line break and a backslash. It ends up inside the
  // trust keys, since these begin with the path of hooks.json.
  const fs::path home = scratch.path() / "co\"dex\nho\\me";
  fs::create_directories(home);
  ::setenv("CODEX_HOME", home.c_str(), 1);
  // The tab and both kinds of quotes pass through the shell quoting of the hook command as well as
  // the TOML string of the server's command.
  context.executable = scratch.path() / "it's \"here\"/cor\tvane";
  ASSERT_TRUE(install(context));
  // Reading the file back through the parser checks the meaning and not a particular way of
  // escaping.
  auto config = TomlDocument::parse(rollouts::contents(home / "config.toml"));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->string_at({"mcp_servers", "corvane", "command"}), context.executable.string());
  // The whole trust key is a single step of the path. Its dots, colons and line break must not
  // split it into several tables.
  EXPECT_EQ(config->kind({"hooks", "state", state_key(home / "hooks.json", "Stop", 0, 0)}), TomlKind::table);
  EXPECT_EQ(is_connected(context), true);
  ASSERT_TRUE(uninstall(context));
  EXPECT_FALSE(fs::exists(home / "config.toml"));
}

// A person's file keeps its mode, and a link stays a link to the same file.
TEST_F(CodexRegistration, ModesAndLinksStay) {
  scratch.write("dotfiles/config.toml", "model = \"m\"\n");
  fs::create_directories(codex());
  fs::create_symlink(scratch.path() / "dotfiles/config.toml", config_file());
  // Neither mode is the 0600 that install gives to files it creates, so a file replaced by a fresh
  // one would show up below.
  fs::permissions(scratch.path() / "dotfiles/config.toml", fs::perms(0640));
  write("hooks.json", "{}");
  fs::permissions(hooks_file(), fs::perms(0644));
  ASSERT_TRUE(install(context));
  // A rename onto the link's own path would leave a plain file here and the linked one unchanged.
  // The text therefore has to arrive in dotfiles/config.toml with the link still in place.
  EXPECT_TRUE(fs::is_symlink(config_file()));
  EXPECT_NE(rollouts::contents(scratch.path() / "dotfiles/config.toml").find("[mcp_servers.corvane]"), std::string::npos);
  // Status follows links, so this is the mode of the file in dotfiles and not that of the link.
  EXPECT_EQ(fs::status(config_file()).permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(hooks_file()).permissions(), fs::perms(0644));
  ASSERT_TRUE(uninstall(context));
  // Uninstall also writes through the link: the target gets its old text back, and the link is
  // still there afterwards.
  EXPECT_EQ(rollouts::contents(scratch.path() / "dotfiles/config.toml"), "model = \"m\"\n");
  EXPECT_TRUE(fs::is_symlink(config_file()));
}

}  // namespace
}  // namespace corvane::adapter_codex::registration_test
