// Our skill discovery beside the real Codex's own, on the same fixture
// folders: Codex (from npm, in codex_peer/) is asked over `codex app-server`
// with a temporary CODEX_HOME whose model provider is a closed loopback port.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <tuple>

#include "corvane/adapter_codex/commands.hpp"
#include "rollouts.hpp"

namespace corvane::adapter_codex::codex_peer {
namespace {

namespace fs = std::filesystem;
using rollouts::Scratch;

// Nothing Codex tries may leave this machine: its model endpoint is a port
// nobody listens on, and the features that reach out at start are off.
constexpr std::string_view kOfflineConfig = R"(model_provider = "loopback"
check_for_update_on_startup = false

[model_providers.loopback]
name = "loopback"
base_url = "http://127.0.0.1:9/v1"
wire_api = "responses"
request_max_retries = 0
stream_max_retries = 0

[analytics]
enabled = false

[features]
plugins = false
unbounded_connection_retries = false
)";

// scope, name, description
using Skill = std::tuple<std::string, std::string, std::string>;

std::string shown(const std::vector<Skill>& skills) {
  std::string out;
  for (const auto& [scope, name, description] : skills) out += scope + ":" + name + "=" + description + "\n";
  return out;
}

template <class T>
std::vector<T> sorted(std::vector<T> items) {
  std::ranges::sort(items);
  return items;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// What `skills/list` answers for each folder: the skills of every scope but
// Codex's own bundled ones, with their folder's errors, by folder.
struct CodexAnswer {
  std::vector<std::vector<Skill>> skills;
  std::vector<std::vector<std::string>> errors;  // paths Codex refused
  std::vector<std::string> bundled;              // names of its own system skills
};

std::optional<CodexAnswer> ask_codex(const fs::path& codex_home, const fs::path& home,
                                     const std::vector<fs::path>& folders) {
  const fs::path peer = fs::current_path() / "codex_peer";
  if (!fs::exists(peer / "node_modules/@openai/codex")) {
    ADD_FAILURE() << "run `npm ci` in " << peer << " (dev.sh does)";
    return std::nullopt;
  }
  std::string command = "node " + quoted(peer / "skills.mjs") + " " + quoted(codex_home) + " " + quoted(home);
  for (const fs::path& folder : folders) command += " " + quoted(folder);
  // The script ends Codex and itself within its deadline.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  std::array<char, 65536> chunk;
  while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "asking codex failed: " << output;
    return std::nullopt;
  }
  json::Document doc;
  const auto root = json::parse(output, doc);
  if (!root) {
    ADD_FAILURE() << "codex's answer is not JSON: " << output;
    return std::nullopt;
  }
  CodexAnswer answer;
  const auto data = root->find("data");
  if (!data || !data->is_array()) return std::nullopt;
  for (const json::Node folder : data->as_array()) {
    auto& skills = answer.skills.emplace_back();
    auto& errors = answer.errors.emplace_back();
    for (const json::Node skill : folder.find("skills")->as_array()) {
      const std::string scope(skill.find("scope")->as_string());
      const std::string name(skill.find("name")->as_string());
      if (scope == "system") {
        answer.bundled.push_back(name);
      } else {
        skills.emplace_back(scope, name, std::string(skill.find("description")->as_string()));
      }
    }
    for (const json::Node error : folder.find("errors")->as_array()) {
      errors.emplace_back(error.find("path")->as_string());
    }
  }
  return answer;
}

std::string skill_text(std::string_view name, std::string_view description) {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\n\nBody.\n";
}

// Ours in Codex's words for a scope.
std::vector<Skill> ours(const commands::Roots& roots) {
  std::vector<Skill> out;
  for (const auto& c : commands::discover(roots)) {
    out.emplace_back(c.scope == "project" ? "repo" : c.scope, c.name, c.description);
  }
  return out;
}

TEST(CodexPeer, SkillsFoundAsCodexFindsThem) {
  Scratch scratch;
  const fs::path codex_home = scratch / "codex-home", home = scratch / "person";
  scratch.write("codex-home/config.toml", kOfflineConfig);
  ASSERT_EQ(std::system(("git init -q " + quoted(scratch / "repo")).c_str()), 0);
  const fs::path project = scratch / "repo/a/b", lone = scratch / "lone/p";

  // Skills both find alike: every root, each way of writing front matter the
  // reader knows, groups of skills, links to directories.
  const std::string s = "repo/a/b/.agents/skills/";
  scratch.write(s + "quoted/SKILL.md", skill_text("\"quoted name\"", "'quoted description'"));
  scratch.write(s + "multi/SKILL.md", "---\nname: multi\ndescription: first\n  second   line\n\n  third\n---\n");
  scratch.write(s + "literal/SKILL.md", "---\nname: literal\ndescription: |\n  one\n  two\n---\n");
  scratch.write(s + "folded/SKILL.md", "---\nname: folded\ndescription: >-\n  a\n  b\n\n  c\n---\n");
  scratch.write(s + "crlf/SKILL.md", "---\r\nname: crlf\r\ndescription: written on another system\r\n---\r\n");
  scratch.write(s + "dir-name/SKILL.md", "---\ndescription: the folder names it\n---\n");
  scratch.write(s + "comments/SKILL.md",
                "---\n# a comment\nname: comments\nlicense: MIT\ndescription: plain\n  continued\n---\n");
  scratch.write(s + "unicode/SKILL.md", skill_text("\xC3\xBCn\xC3\xAF", "na\xC3\xAFve caf\xC3\xA9 \xE2\x80\x94 ok"));
  scratch.write(s + "group/inner/SKILL.md", skill_text("grouped", "one folder down"));
  scratch.write(s + "w/x/y/four/SKILL.md", skill_text("four-down", "four folders below the root"));
  scratch.write(s + ".hidden/SKILL.md", skill_text("hidden", "never found"));
  scratch.write("elsewhere/linked/SKILL.md", skill_text("linked", "through a link"));
  fs::create_directory_symlink(scratch / "elsewhere/linked", scratch / (s + "link"));
  scratch.write("repo/a/.agents/skills/mid/SKILL.md", skill_text("parent", "in the parent folder"));
  scratch.write("repo/.agents/skills/top/SKILL.md", skill_text("root", "at the repository root"));
  scratch.write("repo/.codex/skills/rc/SKILL.md", skill_text("repo-codex", "in the repository's .codex"));
  scratch.write("person/.agents/skills/u/SKILL.md", skill_text("user", "the person's"));
  scratch.write("codex-home/skills/h/SKILL.md", skill_text("codex-home", "in the Codex home"));
  scratch.write("lone/p/.agents/skills/l/SKILL.md", skill_text("lone", "a project in no repository"));
  scratch.write("lone/.agents/skills/above/SKILL.md", skill_text("above", "not searched by either"));

  // Where Codex goes beyond our rule: it searches deeper, inside skills and
  // the project's own .codex, and lists a name once per scope. Where our
  // rule goes beyond Codex: a SKILL.md without front matter or description
  // still makes a skill.
  scratch.write(s + "v/w/x/y/five/SKILL.md", skill_text("five-down", "five folders below the root"));
  scratch.write(s + "outer/SKILL.md", skill_text("outer", "a skill"));
  scratch.write(s + "outer/nested/SKILL.md", skill_text("nested", "inside a skill"));
  scratch.write("repo/a/b/.codex/skills/pc/SKILL.md", skill_text("project-codex", "in the project's .codex"));
  scratch.write(s + "dup/SKILL.md", skill_text("shared", "the project's"));
  scratch.write("person/.agents/skills/dup/SKILL.md", skill_text("shared", "the person's"));
  scratch.write(s + "nofront/SKILL.md", "Only a body.\n");
  scratch.write(s + "nodesc/SKILL.md", "---\nname: nodesc\n---\n");
  const std::vector<Skill> only_codex = {
      {"repo", "five-down", "five folders below the root"},
      {"repo", "nested", "inside a skill"},
      {"repo", "project-codex", "in the project's .codex"},
      {"user", "shared", "the person's"},
  };
  const std::vector<Skill> only_ours = {{"repo", "nofront", ""}, {"repo", "nodesc", ""}};

  const auto codex = ask_codex(codex_home, home, {project, lone});
  ASSERT_TRUE(codex);
  ASSERT_EQ(codex->skills.size(), 2u);

  // Codex's own bundled skills live in `skills/.system` of its home, where
  // our rule (no folder whose name begins with ".") never looks: they are
  // outside the comparison.
  EXPECT_FALSE(codex->bundled.empty()) << "codex installs skills of its own";
  const auto found = ours({.codex_home = codex_home, .home = home, .project = project, .admin = scratch / "no-admin"});
  for (const auto& [scope, name, description] : found) {
    EXPECT_EQ(std::ranges::count(codex->bundled, name), 0) << name;
  }

  std::vector<Skill> expected = found;
  std::erase_if(expected, [&](const Skill& s) { return std::ranges::count(only_ours, s) > 0; });
  expected.insert(expected.end(), only_codex.begin(), only_codex.end());
  EXPECT_EQ(shown(sorted(codex->skills[0])), shown(sorted(expected)));
  EXPECT_EQ(found.size(), 20u) << shown(found);
  for (const Skill& skill : only_ours) EXPECT_EQ(std::ranges::count(found, skill), 1) << std::get<1>(skill);
  EXPECT_EQ(sorted(codex->errors[0]), (std::vector<std::string>{(scratch / (s + "nodesc/SKILL.md")).string(),
                                                                (scratch / (s + "nofront/SKILL.md")).string()}));

  const auto lone_found = ours({.codex_home = codex_home, .home = home, .project = lone, .admin = scratch / "no-admin"});
  EXPECT_EQ(shown(sorted(codex->skills[1])), shown(sorted(lone_found)));
  EXPECT_EQ(std::get<1>(lone_found.front()), "lone");
}

}  // namespace
}  // namespace corvane::adapter_codex::codex_peer
