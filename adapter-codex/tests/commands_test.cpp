/*
 * Tests the path from skill folders on disk to the commands reported for Codex. Front matter is
 * parsed from a SKILL.md's text, skill roots are searched in a fixed order, and the resulting list
 * is reduced to a fingerprint that tells whether it changed. The discovery tests share a fixture
 * that points the roots into a scratch tree; each test fills the tree first and then runs
 * discovery over it. Results are compared as one line of text, so order, scope, name and
 * description are all checked together.
 */
#include "corvane/adapter_codex/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "corvane/file/content_hash.hpp"
#include "rollouts.hpp"

namespace corvane::adapter_codex::commands {
namespace {

namespace fs = std::filesystem;
using protocol::RuntimeCommand;
using rollouts::Scratch;

// The values go in unquoted, so a name or description passed here must itself read as a plain
// value on one line.
std::string skill_file(std::string_view name, std::string_view description) {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\n\nBody.\n";
}

// "scope:name=description" of each command, separated by spaces.
std::string shown(const std::vector<RuntimeCommand>& commands) {
  std::string out;
  for (const RuntimeCommand& c : commands) {
    // The printed form has no place for a hint, so its absence is checked here; a skill must leave
    // it unset.
    EXPECT_EQ(c.hint, std::nullopt) << c.name;
    out += (out.empty() ? "" : " ") + c.scope + ":" + c.name + "=" + c.description;
  }
  return out;
}

TEST(SkillFrontMatter, ReadsNameAndDescription) {
  using F = FrontMatter;
  // Each row gives the whole text of a SKILL.md and what must be read from it. A row's name states
  // the rule it pins and is printed on a mismatch.
  struct Case {
    const char* name;
    std::string text;
    FrontMatter read;
  };
  const std::vector<Case> cases = {
      {"plain values", "---\nname: deploy\ndescription: Ship it.\n---\nbody", F{"deploy", "Ship it."}},
      {"no front matter", "# Deploy\nname: x\n", F{}},
      {"the fence must open the file", "\n---\nname: x\n---\n", F{}},
      {"white space after the fences", "---  \nname: a\n--- \t\nname: b\n", F{"a", {}}},
      {"carriage returns", "---\r\nname: a\r\ndescription: b\r\n---\r\n", F{"a", "b"}},
      {"no closing fence: the rest is the block", "---\nname: a\ndescription: b", F{"a", "b"}},
      {"quotes around a value", "---\nname: \"deploy it\"\ndescription: 'it''s'\n---", F{"deploy it", "it''s"}},
      {"unmatched quotes stay", "---\nname: \"a'\ndescription: \"\n---", F{"\"a'", "\""}},
      {"a plain value continued on indented lines",
       "---\ndescription: first\n  second\n\n\tthird  \nname: n\n---", F{"n", "first second third"}},
      {"a value on the following lines", "---\ndescription:\n  one\n\n  two\n---", F{{}, "one two"}},
      {"folded", "---\ndescription: >-\n  one\n  two\n---", F{{}, "one two"}},
      {"literal keeps its line breaks", "---\ndescription: |\n  one\n\n  two\n\n---", F{{}, "one\n\ntwo"}},
      {"a quoted value continued", "---\nname: \"a\"\n  b\n---", F{"a b", {}}},
      {"comments, other keys, lines without a colon and indented lines are passed",
       "---\n# name: no\n  name: no\nother: x\nno colon\nname: yes\n---", F{"yes", {}}},
      {"the later key wins", "---\nname: a\nname: b\n---", F{"b", {}}},
      {"keys are matched by case", "---\nName: a\nDESCRIPTION: b\n---", F{}},
      {"keys are trimmed, the first colon splits", "---\n name : a\nname : b: c\n---", F{"b: c", {}}},
      {"an empty value", "---\nname:\ndescription: \"\"\n---", F{"", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(front_matter(c.text), c.read) << c.name;
}

class SkillRoots : public testing::Test {
 protected:
  // Only the project folder is made here. There is no .git anywhere yet, so a test that needs a
  // repository creates the marker itself.
  SkillRoots() {
    roots.codex_home = scratch / "codex-home";
    roots.home = scratch / "person";
    roots.admin = scratch / "etc-codex-skills";
    roots.project = scratch / "repo/a/b";
    fs::create_directories(roots.project);
  }
  void skill(std::string_view relative, std::string_view name, std::string_view description) const {
    scratch.write(std::string(relative) + "/SKILL.md", skill_file(name, description));
  }

  Scratch scratch;
  Roots roots;
};

// Going up from the project, the nearest folder comes first and the climb stops at the folder
// holding .git. After that come the repository's .codex, the person's home, the Codex home and the
// admin root. One skill in each place shows the whole order; s5 and s9 lie just outside it and
// must not appear.
TEST_F(SkillRoots, TheRootsInTheirOrder) {
  fs::create_directories(scratch / "repo/.git");
  skill("repo/a/b/.agents/skills/s1", "project", "in the project");
  skill("repo/a/.agents/skills/s2", "parent", "in the parent");
  skill("repo/.agents/skills/s3", "root", "at the root");
  skill("repo/.codex/skills/s4", "codex-repo", "in the repository's .codex");
  skill("repo/a/b/.codex/skills/s5", "codex-project", "not searched: the project is not the root");
  skill("person/.agents/skills/s6", "user", "of the person");
  skill("codex-home/skills/s7", "codex-home", "of the Codex home");
  skill("etc-codex-skills/s8", "admin", "of the system");
  skill(".agents/skills/s9", "above", "above the repository root");
  EXPECT_EQ(shown(discover(roots)),
            "project:project=in the project project:parent=in the parent project:root=at the root "
            "project:codex-repo=in the repository's .codex user:user=of the person "
            "user:codex-home=of the Codex home admin:admin=of the system");
  EXPECT_EQ(repository_root(roots.project), scratch / "repo");
}

TEST_F(SkillRoots, TheFirstOfANameWins) {
  fs::create_directories(scratch / "repo/.git");
  skill("person/.agents/skills/a", "shared", "the person's");
  skill("repo/a/b/.agents/skills/z", "shared", "the project's");
  skill("repo/a/b/.agents/skills/y", "twice", "first in its root");
  skill("repo/a/b/.agents/skills/y2", "twice", "second in its root");
  skill("repo/a/b/.agents/skills/x", "Shared", "another name by case");
  // Roots come first in precedence, then folder names within a root: x, y, y2, z. So y gives
  // "twice" and y2 is dropped, while z gives "shared" and the person's later root loses. "Shared"
  // differs by case and is kept as a name of its own.
  EXPECT_EQ(shown(discover(roots)),
            "project:Shared=another name by case project:twice=first in its root project:shared=the project's");
}

TEST_F(SkillRoots, AProjectInNoRepository) {
  skill("repo/a/b/.agents/skills/own", "own", "its own");
  skill("repo/a/b/.codex/skills/codex", "codex", "its own .codex");
  skill("repo/a/.agents/skills/parent", "parent", "not searched");
  skill("person/.agents/skills/user", "user", "of the person");
  // With no .git above it, the project counts as its own root. Its .codex is therefore searched,
  // and the climb never reaches the parent's skills.
  EXPECT_EQ(repository_root(roots.project), roots.project);
  EXPECT_EQ(shown(discover(roots)), "project:own=its own project:codex=its own .codex user:user=of the person");
}

TEST_F(SkillRoots, TheWalk) {
  const std::string r = "person/.agents/skills/";
  skill(r + "plain", "plain", "found");
  skill(r + "group/inner", "grouped", "one level down");
  skill(r + "a/b/c/four", "four", "four directories below the root");
  skill(r + "a/b/c/d/five", "five", "too deep");
  skill(r + "outer", "outer", "a skill");
  skill(r + "outer/nested", "nested", "inside a skill: not found");
  skill(r + ".hidden", "hidden", "a dot directory");
  skill(r + "g/.hidden/x", "hidden-below", "below a dot directory");
  scratch.write(r + "nofront/SKILL.md", "Just text.\n");
  // A description is squeezed to single spaces, across the line break too: this one reads "spaced
  // out".
  scratch.write(r + "noname/SKILL.md", "---\ndescription:   spaced \n\t  out  \n---\n");
  // A quoted name of blanks counts as no name, so the folder's name is used, as for a file without
  // front matter.
  scratch.write(r + "blankname/SKILL.md", "---\nname: \"  \"\n---\n");
  // Without a name in the text the folder's would be used, but this one is not valid UTF-8, so
  // nothing is listed. The next case has the same kind of folder and is listed, because its front
  // matter gives a name.
  scratch.write(r + "bad-\xFF/SKILL.md", "no front matter\n");
  scratch.write(r + "named-\xFF/SKILL.md", skill_file("named", "a name from the front matter"));
  // A name that is not UTF-8 makes this no skill, so the walk goes on below it. Under a proper
  // skill such as "outer" it stops.
  scratch.write(r + "notutf8/SKILL.md", "---\nname: broken\xFF\n---\n");
  skill(r + "notutf8/below", "below-broken", "searched deeper");
  // Writing a file below SKILL.md makes SKILL.md itself a directory, which does not mark a skill;
  // the walk continues into its siblings.
  scratch.write(r + "dir-skill/SKILL.md/x", "");
  skill(r + "dir-skill/under", "under-dir", "SKILL.md is a directory");
  skill("elsewhere/linked", "linked", "through a symbolic link");
  fs::create_directory_symlink(scratch / "elsewhere/linked", scratch / (r + "link"));
  fs::create_symlink(scratch / "nowhere", scratch / (r + "dangling"));
  scratch.write(r + "file-not-dir", "x");
  // Neither waited on nor held whole: a fifo, and a SKILL.md longer than any
  // a person writes (sparse, its front matter at its start).
  fs::create_directories(scratch / (r + "pipe"));
  ::mkfifo((scratch / (r + "pipe/SKILL.md")).c_str(), 0600);
  // 64 << 20 bytes is 64 MiB. The front matter at the start is valid, so only the size can keep
  // "huge" out of the list.
  fs::resize_file(scratch.write(r + "huge/SKILL.md", skill_file("huge", "too long to read")), std::uintmax_t{64} << 20);
  // The order follows the folders and not the skill names: "four" leads because it lies under a,
  // and "below-broken" comes after "noname" because it lies under notutf8.
  EXPECT_EQ(shown(discover(roots)),
            "user:four=four directories below the root user:blankname= user:under-dir=SKILL.md is a directory "
            "user:grouped=one level down user:linked=through a symbolic link user:named=a name from the front matter "
            "user:nofront= user:noname=spaced out user:below-broken=searched deeper user:outer=a skill "
            "user:plain=found");
}

TEST(SkillDirectories, ByteOrderAndWhatCounts) {
  Scratch scratch;
  // Names sort as unsigned bytes: "B" (0x42) precedes "a" (0x61), and the bytes 0xC3 and 0xFF
  // follow all ASCII. Dot folders and plain files are left out, while a link to a directory
  // counts.
  for (const char* name : {"b", "B", "a", "\xC3\xA9", ".git", "\xFF", "a b"}) fs::create_directories(scratch / name);
  scratch.write("file", "x");
  fs::create_directory_symlink(scratch / "b", scratch / "c-link");
  std::vector<std::string> names;
  for (const fs::path& d : directories(scratch.path())) names.push_back(d.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a b", "b", "c-link", "\xC3\xA9", "\xFF"}));
  EXPECT_TRUE(directories(scratch / "missing").empty());
}

TEST(SkillFingerprint, TheDigestOfTheCompactList) {
  const std::vector<RuntimeCommand> list = {
      {"deploy", "Ship it.", std::nullopt, "project"},
      {"review", "Look \"closely\".", std::nullopt, "user"},
  };
  // The digest is taken over compact JSON with its keys in this order and an unset hint written as
  // null. Any change of spacing or key order would change the fingerprint of an unchanged list.
  EXPECT_EQ(fingerprint(list),
            file::hash(R"([{"name":"deploy","description":"Ship it.","hint":null,"scope":"project"},)"
                       R"({"name":"review","description":"Look \"closely\".","hint":null,"scope":"user"}])"));
  EXPECT_EQ(fingerprint({}), file::hash("[]"));
  EXPECT_EQ(fingerprint(list), fingerprint(list));

  // Four copies, each with one difference: a name, a description, a scope, and the order of the
  // two entries. Each must give another digest, so a mere reordering also counts as a change.
  std::vector<std::vector<RuntimeCommand>> changed(4, list);
  changed[0][0].name = "deploy2";
  changed[1][1].description = "Look.";
  changed[2][0].scope = "user";
  changed[3] = {list[1], list[0]};
  for (const auto& other : changed) EXPECT_NE(fingerprint(other), fingerprint(list)) << shown(other);
}

}  // namespace
}  // namespace corvane::adapter_codex::commands
