// The real Codex beside our side of it: its skill discovery beside ours on
// the same fixture folders, and our registration as it reads it. Codex (from
// npm, in codex_peer/) runs with a temporary CODEX_HOME whose model provider
// is a closed loopback port.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

#include "../../mcp-tools/tests/real_host.hpp"
#include "corvane/adapter_codex/commands.hpp"
#include "corvane/adapter_codex/registration.hpp"
#include "corvane/mcp_tools/http_reach.hpp"
#include "corvane/mcp_tools/workspace_tools.hpp"
#include "rollouts.hpp"

namespace corvane::adapter_codex::codex_peer {
namespace {

namespace fs = std::filesystem;
using rollouts::Scratch;
using mcp_tools::testing::EnvVar;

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

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs Codex (through codex_peer/codex.mjs, which keeps it offline and ends
// it within its deadline) once for each list of arguments, all at once; for
// each, its standard output, or none when it did not end with success.
std::vector<std::optional<std::string>> run_codex(const fs::path& codex_home, const fs::path& home,
                                                  const std::vector<std::vector<std::string>>& runs) {
  std::vector<std::optional<std::string>> outputs(runs.size());
  const fs::path peer = fs::current_path() / "codex_peer";
  if (!fs::exists(peer / "node_modules/@openai/codex")) {
    ADD_FAILURE() << "run `npm ci` in " << peer << " (dev.sh does)";
    return outputs;
  }
  std::vector<FILE*> pipes;
  for (const auto& arguments : runs) {
    std::string command = "node " + shell_quoted((peer / "codex.mjs").string()) + " " +
                          shell_quoted(codex_home.string()) + " " + shell_quoted(home.string());
    for (const std::string& argument : arguments) command += " " + shell_quoted(argument);
    pipes.push_back(::popen(command.c_str(), "r"));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (pipes[i] == nullptr) continue;
    std::string output;
    std::array<char, 65536> chunk;
    while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipes[i])) output.append(chunk.data(), n);
    const int status = ::pclose(pipes[i]);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) outputs[i] = std::move(output);
  }
  return outputs;
}

// The JSON each run printed; a failure of the test where one printed none.
std::vector<std::optional<json::Value>> codex_json(const fs::path& codex_home, const fs::path& home,
                                                   const std::vector<std::vector<std::string>>& runs) {
  std::vector<std::optional<json::Value>> values;
  const auto outputs = run_codex(codex_home, home, runs);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto& value = values.emplace_back();
    if (!outputs[i]) {
      ADD_FAILURE() << "codex " << runs[i][0] << " " << runs[i][1] << " failed";
      continue;
    }
    if (auto parsed = json::parse(*outputs[i])) {
      value = std::move(*parsed);
    } else {
      ADD_FAILURE() << "codex's answer is not JSON: " << *outputs[i];
    }
  }
  return values;
}

// What `skills/list` answers for each folder: the skills of every scope but
// Codex's own bundled ones, with their folder's errors, by folder.
struct CodexAnswer {
  std::vector<std::vector<Skill>> skills;
  std::vector<std::vector<std::string>> errors;  // paths Codex refused
  std::vector<std::string> bundled;              // names of its own system skills
};

std::optional<CodexAnswer> ask_codex(const fs::path& codex_home, const fs::path& home,
                                     const std::vector<fs::path>& folders) {
  json::Array cwds;
  for (const fs::path& folder : folders) cwds.emplace_back(folder.string());
  const auto root = codex_json(
      codex_home, home, {{"app-server", "skills/list", json::write(json::Object{{"cwds", std::move(cwds)}})}})[0];
  if (!root) return std::nullopt;
  CodexAnswer answer;
  const json::Value* data = root->find("data");
  if (data == nullptr || !data->is_array()) return std::nullopt;
  for (const json::Value& folder : data->as_array()) {
    auto& skills = answer.skills.emplace_back();
    auto& errors = answer.errors.emplace_back();
    for (const json::Value& skill : folder.find("skills")->as_array()) {
      const std::string& scope = skill.find("scope")->as_string();
      const std::string& name = skill.find("name")->as_string();
      if (scope == "system") {
        answer.bundled.push_back(name);
      } else {
        skills.emplace_back(scope, name, skill.find("description")->as_string());
      }
    }
    for (const json::Value& error : folder.find("errors")->as_array()) {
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
  ASSERT_EQ(std::system(("git init -q " + shell_quoted((scratch / "repo").string())).c_str()), 0);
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

// The hooks Codex lists from hooks.json, by command: key and trust standing.
struct ListedHook {
  std::string key, hash, trust;
};
const std::vector<std::string> kListHooks = {"app-server", "hooks/list", "{}"};
const std::vector<std::string> kListServers = {"mcp", "list", "--json"};
const std::vector<std::string> kGetServer = {"mcp", "get", "corvane", "--json"};

std::map<std::string, ListedHook> listed_hooks(const std::optional<json::Value>& root,
                                               std::vector<std::string>* complaints = nullptr) {
  std::map<std::string, ListedHook> hooks;
  const json::Value* data = root ? root->find("data") : nullptr;
  if (data == nullptr || !data->is_array()) {
    ADD_FAILURE() << "hooks/list answered no data";
    return hooks;
  }
  for (const json::Value& folder : data->as_array()) {
    for (const json::Value& hook : folder.find("hooks")->as_array()) {
      hooks[hook.find("command")->as_string()] = ListedHook{
          hook.find("key")->as_string(), hook.find("currentHash")->as_string(), hook.find("trustStatus")->as_string()};
    }
    if (complaints) {
      for (const char* kind : {"warnings", "errors"}) {
        for (const json::Value& complaint : folder.find(kind)->as_array()) complaints->push_back(json::write(complaint));
      }
    }
  }
  return hooks;
}

// The entry named corvane in what `codex mcp list --json` lists, or null.
const json::Value* listed_server(const json::Value& list) {
  for (const json::Value& server : list.as_array()) {
    if (server.find("name")->as_string() == "corvane") return &server;
  }
  return nullptr;
}

TEST(CodexPeer, OurRegistrationAsCodexReadsIt) {
  Scratch scratch;
  const fs::path codex_home = scratch / "codex-home", home = scratch / "person";
  scratch.write("codex-home/config.toml", kOfflineConfig);
  fs::create_directories(home);
  // Our registration reads CODEX_HOME too.
  rollouts::CodexHomeVariable codex_home_set(codex_home.c_str());
  const protocol::AdapterContext context{
      .executable = scratch / "it's here/corvane", .data_dir = scratch / "data", .home = home};
  const fs::path hooks_file = codex_home / "hooks.json";
  ASSERT_TRUE(registration::install(context));

  // The MCP server, as listed and as asked for by name.
  const json::Value transport = json::Object{
      {"type", "stdio"},
      {"command", context.executable.string()},
      {"args", json::Array{"mcp", "--runtime", "codex"}},
      {"env", nullptr},
      {"env_vars", json::Array{"CORVANE_HOST_URL", "CORVANE_TOKEN", "CORVANE_DATA_DIR", "CORVANE_HOME_DIR",
                               "CORVANE_PROJECT", "CORVANE_SESSION", "CORVANE_LOG"}},
      {"cwd", nullptr},
  };
  auto answers = codex_json(codex_home, home, {kListServers, kGetServer, kListHooks});
  ASSERT_TRUE(answers[0] && answers[1]);
  const json::Value* server = listed_server(*answers[0]);
  ASSERT_NE(server, nullptr) << json::write(*answers[0]);
  EXPECT_EQ(json::write(*server->find("transport")), json::write(transport));
  EXPECT_EQ(json::write(*answers[1]->find("transport")), json::write(transport));
  EXPECT_EQ(answers[1]->find("enabled")->as_bool(), true);

  // Our four hooks, trusted at the keys we wrote, Codex quiet about the files.
  std::vector<std::string> complaints;
  auto hooks = listed_hooks(answers[2], &complaints);
  EXPECT_TRUE(complaints.empty()) << complaints.front();
  for (const registration::HookEvent& event : registration::hook_events) {
    const std::string command = registration::hook_command(context.executable, event.name);
    ASSERT_TRUE(hooks.contains(command)) << event.name;
    EXPECT_EQ(hooks[command].trust, "trusted") << event.name;
    EXPECT_EQ(hooks[command].key, registration::state_key(hooks_file, event.name, 0, 0));
    EXPECT_EQ(hooks[command].hash, registration::trust_hash(event.name, command, event.timeout));
  }

  // A group of the person's put first: ours moves to group 1 and is no longer
  // trusted, until install trusts it there again.
  const std::string start = registration::hook_command(context.executable, "SessionStart");
  auto edited = json::parse(rollouts::contents(hooks_file));
  ASSERT_TRUE(edited);
  auto& starts = edited->as_object().find("hooks")->as_object().find("SessionStart")->as_array();
  starts.insert(starts.begin(), *json::parse(R"({"hooks": [{"type": "command", "command": "echo mine"}]})"));
  scratch.write("codex-home/hooks.json", json::write(*edited));
  EXPECT_NE(registration::inspect(context)->front().find("untrusted:"), std::string::npos);
  ASSERT_TRUE(registration::install(context));
  hooks = listed_hooks(codex_json(codex_home, home, {kListHooks})[0]);
  EXPECT_TRUE(hooks[start].key.ends_with(":session_start:1:0")) << hooks[start].key;
  EXPECT_EQ(hooks[start].trust, "trusted");
  EXPECT_EQ(hooks["echo mine"].trust, "untrusted");

  // Taken out: Codex reads the person's configuration as it was, with no
  // server and no hook of ours.
  ASSERT_TRUE(registration::uninstall(context));
  EXPECT_EQ(rollouts::contents(codex_home / "config.toml"), kOfflineConfig);
  const auto gone = run_codex(codex_home, home, {kListServers, kGetServer, kListHooks});
  ASSERT_TRUE(gone[0] && gone[2]);
  const auto after = json::parse(*gone[0]);
  ASSERT_TRUE(after) << *gone[0];
  EXPECT_EQ(listed_server(*after), nullptr) << *gone[0];
  EXPECT_FALSE(gone[1]) << "codex found a server of our name";
  complaints.clear();
  hooks = listed_hooks(json::parse(*gone[2]).value_or(json::Value()), &complaints);
  EXPECT_TRUE(complaints.empty()) << complaints.front();
  EXPECT_EQ(hooks.size(), 1u);
  EXPECT_TRUE(hooks.contains("echo mine"));
}

// Registered with the real program: Codex starts our tool server, finds our
// nine tools after a real MCP handshake, and a tool it calls in a thread of
// its own reaches a real host, spoken for the session of that thread, which
// our hooks, run by Codex at the thread's first turn, recorded and told the
// host of.
TEST(CodexPeer, CodexStartsOurToolServerAndCallsATool) {
  if (!mcp_tools::testing::RealHost::programs_named()) GTEST_SKIP() << "CORVANE_BIN names no host program";
  Scratch scratch;
  const fs::path codex_home = scratch / "codex-home", home = scratch / "person", work = scratch / "work/app",
                 data = scratch / "data";
  scratch.write("codex-home/config.toml", kOfflineConfig);
  fs::create_directories(home);
  fs::create_directories(work);
  rollouts::CodexHomeVariable codex_home_set(codex_home.c_str());
  const mcp_tools::testing::LoopbackOnly isolated;
  const EnvVar netns("CORVANE_CODEX_PEER_NETNS", isolated.inside() ? std::optional<std::string>("1") : std::nullopt);
  const mcp_tools::testing::RealHost host;
  ASSERT_FALSE(host.base().empty()) << "the host did not start";
  const protocol::AdapterContext context{.executable = std::getenv("CORVANE_BIN"), .data_dir = data, .home = home};
  ASSERT_TRUE(registration::install(context));
  // What our processes that Codex starts find in their environment.
  const EnvVar data_dir("CORVANE_DATA_DIR", data.string());
  const EnvVar host_url("CORVANE_HOST_URL", host.base());
  const EnvVar project("CORVANE_PROJECT", "prj_a");
  const EnvVar no_session("CORVANE_SESSION", std::nullopt);
  const EnvVar no_token("CORVANE_TOKEN", std::nullopt);

  const auto answers = run_codex(
      codex_home, home,
      {{"app-server", "mcpServerStatus/list", "{}"},
       {"app-server", "mcpServer/tool/call",
        R"({"server": "corvane", "tool": "workspace_show", "arguments": {"kind": "text", "label": "from codex", "text": "hi", "canvas": "obj_canvas"}})",
        work.string()}});
  ASSERT_TRUE(answers[0] && answers[1]);
  const auto listed = json::parse(*answers[0]);
  ASSERT_TRUE(listed) << *answers[0];
  const json::Value* server = nullptr;
  for (const json::Value& one : listed->find("data")->as_array()) {
    if (one.find("name")->as_string() == "corvane") server = &one;
  }
  ASSERT_NE(server, nullptr) << *answers[0];
  EXPECT_EQ(json::write(*server->find("serverInfo")->find("name")), "\"corvane\"");
  std::vector<std::string> tools;
  for (const auto& [name, tool] : server->find("tools")->as_object()) tools.push_back(name);
  std::vector<std::string> ours;
  for (const auto& tool : mcp_tools::WorkspaceTools::list().tools) ours.push_back(tool.name);
  EXPECT_EQ(sorted(tools), ours);

  // The thread, then the tool's one text: the card made on the host.
  const std::size_t line_end = answers[1]->find('\n');
  const auto thread = json::parse(std::string_view(*answers[1]).substr(0, line_end));
  const auto called = json::parse(std::string_view(*answers[1]).substr(line_end + 1));
  ASSERT_TRUE(thread && called) << *answers[1];
  const std::string session = thread->find("thread")->find("sessionId")->as_string();
  const json::Value* content = called->find("content");
  ASSERT_TRUE(content != nullptr && content->as_array().size() == 1) << *answers[1];
  const auto shown = json::parse(content->as_array()[0].find("text")->as_string());
  ASSERT_TRUE(shown && shown->find("object_id")) << *answers[1];
  const mcp_tools::HttpReach reach(mcp_tools::tools::Host{host.base(), std::nullopt});
  const protocol::ObjectId card(shown->find("object_id")->as_string());
  const auto view = reach.read({"ses_reader", "codex"}, {card});
  ASSERT_TRUE(view) << view.error().message();
  const auto found = std::ranges::find(view->objects, card, &protocol::ObjectSummary::id);
  ASSERT_NE(found, view->objects.end()) << json::to_text(*view);
  EXPECT_EQ(found->label, "from codex");
  EXPECT_EQ(found->created_by, "codex:" + session);
  // The hooks of that turn told the host of the session themselves.
  const auto ledger = host.ledger_when(
      [&](const json::Value& read) { return mcp_tools::testing::ledger_session(read, session) != nullptr; });
  ASSERT_TRUE(ledger);
  const json::Value* recorded = mcp_tools::testing::ledger_session(*ledger, session);
  ASSERT_NE(recorded, nullptr) << json::write(*ledger);
  EXPECT_EQ(recorded->find("runtime")->as_string(), "codex");
  EXPECT_EQ(recorded->find("origin")->as_string(), work.string());
}

}  // namespace
}  // namespace corvane::adapter_codex::codex_peer
