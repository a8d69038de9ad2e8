/*
 * Checks which commands and skills are offered to a person, in what order and under which scope.
 * Most tests lay out real files in a scratch folder, run the discovery on them and compare the
 * list as plain text, so one string shows order, scope, name, description and hint at once. The
 * scratch folder doubles as HOME, so the walk up from the working folder meets the home's own
 * `.claude`. Front matter is also tried on bare text, and the fingerprint on lists built by hand.
 */
#include "corvane/adapter_claude/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support.hpp"

namespace corvane::adapter_claude::commands {
namespace {

namespace fs = std::filesystem;
using testing::EnvVar;
using testing::Scratch;

// Writes one line a command, as `scope:name=description[hint]`. The brackets appear only when a
// hint is set, so an absent hint and an empty one read differently: nothing against `[]`.
std::string shown(const std::vector<protocol::RuntimeCommand>& commands) {
  std::string out;
  for (const auto& c : commands) {
    out += c.scope + ":" + c.name + "=" + c.description + (c.hint ? "[" + *c.hint + "]" : "") + "\n";
  }
  return out;
}

std::string front(std::string_view description) { return "---\ndescription: " + std::string(description) + "\n---\nBody\n"; }

// The user's, the project's and the plugins' commands and skills, from a
// configuration folder `config`, a home `home` and a working folder `w/app`.
class Discovery : public ::testing::Test {
 protected:
  std::vector<protocol::RuntimeCommand> found() const {
    return discover(scratch / "config", scratch / "w/app", scratch / "config/plugins/installed_plugins.json");
  }

  Scratch scratch;
  // Must stay below `scratch`: members are initialised in the order they are declared, and this
  // one takes the scratch path.
  EnvVar home{"HOME", scratch.path().string()};
};

TEST_F(Discovery, UserAndProjectCommandsAndSkills) {
  // A command and a skill of the same name and scope meet here; the expected list has `review`
  // once, with the skill's description.
  scratch.write("config/commands/review.md", front("the command"));
  scratch.write("config/skills/review/SKILL.md", front("the skill"));
  // The folder becomes a prefix, giving `git:commit`. The folded description becomes the one line
  // "Commit it", and runs of spaces in the hint shrink to one.
  scratch.write("config/commands/git/commit.md", "---\ndescription: >\n  Commit\n  it\nargument-hint:  what   to say \n---\n");
  scratch.write("config/commands/.hidden.md", front("hidden"));
  scratch.write("config/commands/.cache/x.md", front("hidden folder"));
  scratch.write("config/commands/notes.txt", front("not markdown"));
  scratch.write("config/commands/plain.md", "");
  // A plugin.json makes this folder in `skills` a bundle: what it holds gets the bundle's name
  // both as scope and as prefix, as in `corvane:corvane:build`.
  scratch.write("config/skills/corvane/.claude-plugin/plugin.json", "{}");
  scratch.write("config/skills/corvane/skills/build/SKILL.md", front("a bundle's skill"));
  scratch.write("config/skills/corvane/commands/go.md", front("a bundle's command"));
  scratch.write("config/skills/loose.md", front("a file directly in skills"));
  scratch.write("w/app/.claude/commands/build.md", front("nearest"));
  scratch.write("w/.claude/commands/build.md", front("further up"));
  scratch.write("w/.claude/skills/lint/SKILL.md", front("a project skill"));
  scratch.write("w/app/.claude/commands/review.md", front("shadowed by the user's"));
  scratch.write(".claude/commands/never.md", front("the home's .claude is no project folder"));
  // Neither waited on nor held whole: a fifo, and a file longer than any a
  // person writes (sparse, its front matter at its start).
  ::mkfifo((scratch / "config/commands/pipe.md").c_str(), 0600);
  // Growing the file to 64 MiB leaves its front matter readable at the start, so only the length
  // can keep it off the list.
  fs::resize_file(scratch.write("config/commands/huge.md", front("too long to read")), std::uintmax_t{64} << 20);
  // Project entries come first, then the bundle's, then the user's, by name within each group.
  EXPECT_EQ(shown(found()),
            "project:build=nearest\n"
            "project:lint=a project skill\n"
            "corvane:corvane:build=a bundle's skill\n"
            "corvane:corvane:go=a bundle's command\n"
            "user:git:commit=Commit it[what to say]\n"
            "user:plain=\n"
            "user:review=the skill\n");
}

TEST_F(Discovery, FrontMatterDecidesWhatIsOffered) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;  // empty: not offered
  };
  // Case does not matter in `False` and `YES`, but `off` does not count as false, so that command
  // is still offered. A repeated key takes its last value, and front matter that is never closed
  // still counts.
  const std::vector<Case> cases = {
      {"literal", "---\ndescription: |\n  one\n  two\n---\n", "user:c=one two\n"},
      {"quoted", "---\ndescription: 'quoted'\n---\n", "user:c=quoted\n"},
      {"twice", "---\ndescription: first\ndescription: second\n---\n", "user:c=second\n"},
      {"empty hint", "---\nargument-hint:\n---\n", "user:c=\n"},
      {"user-invocable False", "---\nuser-invocable: False\n---\n", ""},
      {"user-invocable off", "---\nuser-invocable: off\n---\n", "user:c=\n"},
      {"disable-model-invocation YES", "---\ndisable-model-invocation: YES\n---\n", ""},
      {"a fence with spaces", "---   \ndescription: d\n---\n", "user:c=d\n"},
      {"never closed", "---\ndescription: d\nmore: x\n", "user:c=d\n"},
  };
  for (const Case& c : cases) {
    std::vector<protocol::RuntimeCommand> out;
    push("c", c.text, "user", out);
    EXPECT_EQ(shown(out), c.shown) << c.name;
  }
}

TEST_F(Discovery, Plugins) {
  scratch.write("config/settings.json", R"({"enabledPlugins": {"tools@market": false, "extra@x": true}})");
  const auto plugin = [&](std::string_view name, std::string_view scope_records) {
    return "\"" + std::string(name) + "\": " + std::string(scope_records);
  };
  // `tools@market` is switched off in the settings, while `aside` and the first record of
  // `tools@other` belong to a project elsewhere. `tools@third` counts because `w/app` lies under
  // its project folder `w`.
  const std::string manifest =
      "{\"plugins\": {" + plugin("tools@market", R"({"installPath": ")" + (scratch / "p/tools1").string() + "\"}") + ", " +
      plugin("tools@other", R"([{"scope": "project", "projectPath": "/elsewhere", "installPath": "/nowhere"},
                                 {"scope": "user", "installPath": ")" + (scratch / "p/tools2").string() + "\"}]") + ", " +
      plugin("tools@third", R"({"scope": "local", "projectPath": ")" + (scratch / "w").string() + R"(", "installPath": ")" +
                                (scratch / "p/tools3").string() + "\"}") + ", " +
      plugin("aside", R"({"scope": "project", "projectPath": "/elsewhere", "installPath": "/nowhere"})") + ", " +
      plugin("extra@x", R"({"installPath": ")" + (scratch / "p/extra").string() + "\"}") + "}}";
  scratch.write("config/plugins/installed_plugins.json", manifest);
  // Names lose what follows the `@`, so two plugins called `tools` remain. `extra` comes first
  // though the manifest writes it last.
  EXPECT_EQ(installed_plugins(scratch / "config", scratch / "w/app", scratch / "config/plugins/installed_plugins.json"),
            (std::vector<Plugin>{{"extra", scratch / "p/extra"}, {"tools", scratch / "p/tools2"},
                                 {"tools", scratch / "p/tools3"}}));

  scratch.write("p/tools2/commands/deploy.md", front("second's deploy"));
  // Both plugins would offer `tools:deploy`; the one listed first, in `p/tools2`, keeps the name.
  scratch.write("p/tools3/commands/deploy.md", front("third's deploy"));
  scratch.write("p/tools3/skills/review/SKILL.md", front("a plugin skill"));
  // Of the five command paths two count. The others leave the plugin folder: by `..`, by an
  // absolute path, or through the link made below.
  scratch.write("p/extra/.claude-plugin/plugin.json",
                R"({"commands": ["./extra/run.md", "more", "../escape.md", "/etc/passwd", "./link/x.md"], "skills": "./s"})");
  scratch.write("p/extra/extra/run.md", front("named by the manifest"));
  scratch.write("p/extra/more/sub/deep.md", front("a manifest folder"));
  scratch.write("p/extra/s/sk/SKILL.md", front("a manifest skill folder"));
  scratch.write("p/escape.md", front("outside the plugin"));
  scratch.write("outside/x.md", front("through a link"));
  fs::create_directory_symlink(scratch / "outside", scratch / "p/extra/link");
  EXPECT_EQ(shown(found()),
            "extra:extra:run=named by the manifest\n"
            "extra:extra:sk=a manifest skill folder\n"
            "extra:extra:sub:deep=a manifest folder\n"
            "tools:tools:deploy=second's deploy\n"
            "tools:tools:review=a plugin skill\n");

  // A list in place of an object switches nothing off, so `tools@market` returns and three plugins
  // become four; `aside` is still left out.
  scratch.write("config/settings.json", R"({"enabledPlugins": ["tools@market"]})");
  EXPECT_EQ(installed_plugins(scratch / "config", scratch / "w/app", scratch / "config/plugins/installed_plugins.json").size(), 4u);
}

TEST_F(Discovery, TheFingerprintFollowsTheList) {
  const std::vector<protocol::RuntimeCommand> list = {{"a", "one", std::nullopt, "user"}, {"b", "two", "h", "user"}};
  EXPECT_EQ(fingerprint(list), fingerprint(list));
  EXPECT_EQ(fingerprint(list).size(), 64u);
  // The order of the list is part of the fingerprint, and so are its length and, further down, a
  // change in one hint alone.
  EXPECT_NE(fingerprint(list), fingerprint({list[1], list[0]}));
  EXPECT_NE(fingerprint(list), fingerprint({list[0]}));
  auto changed = list;
  changed[1].hint.reset();
  EXPECT_NE(fingerprint(list), fingerprint(changed));
}

}  // namespace
}  // namespace corvane::adapter_claude::commands
