// The real Claude Code beside our side of it: the commands and skills it
// offers beside what discovery finds on the same folders, our registration
// as it reads it (the skill, the MCP server, the four hooks fired with
// their payloads, which our callbacks then carry to a real host), its
// transcript found and paged by ours, and its own .claude.json given back
// byte for byte by uninstall. Claude Code (from npm,
// in claude_peer/) runs with a temporary HOME and a loopback model that
// answers every prompt with one reply (claude_peer/claude.mjs).
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <array>
#include <functional>
#include <set>

#include "../../mcp-tools/tests/real_host.hpp"
#include "corvane/adapter_claude/bundle.hpp"
#include "corvane/adapter_claude/commands.hpp"
#include "corvane/adapter_claude/hooks.hpp"
#include "corvane/adapter_claude/settings.hpp"
#include "corvane/adapter_claude/transcript.hpp"
#include "corvane/mcp_tools/http_reach.hpp"
#include "corvane/mcp_tools/keep/outbox.hpp"
#include "support.hpp"

namespace corvane::adapter_claude::claude_peer {
namespace {

namespace fs = std::filesystem;
using testing::contents;
using testing::EnvVar;
using testing::Scratch;

// What the loopback model of claude_peer/claude.mjs answers.
constexpr std::string_view kReply = "Hello from the loopback model.";

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs Claude Code (through claude_peer/claude.mjs) with `arguments` once
// for each (home, folder), all at once; for each, its standard output, or
// none when it could not run.
std::vector<std::optional<std::string>> claude_outputs(const std::vector<std::pair<fs::path, fs::path>>& runs,
                                                       const std::vector<std::string>& arguments) {
  std::vector<std::optional<std::string>> outputs(runs.size());
  const fs::path peer = fs::current_path() / "claude_peer";
  if (!fs::exists(peer / "node_modules/@anthropic-ai/claude-code")) {
    ADD_FAILURE() << "run `npm ci` in " << peer << " (dev.sh does)";
    return outputs;
  }
  std::vector<FILE*> pipes;
  for (const auto& [home, folder] : runs) {
    std::string command = "node " + shell_quoted((peer / "claude.mjs").string()) + " " +
                          shell_quoted(home.string()) + " " + shell_quoted(folder.string());
    for (const std::string& argument : arguments) command += " " + shell_quoted(argument);
    pipes.push_back(::popen(command.c_str(), "r"));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (pipes[i] == nullptr) continue;
    std::string output;
    std::array<char, 65536> chunk;
    while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipes[i])) output.append(chunk.data(), n);
    const int status = ::pclose(pipes[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "claude did not run";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) outputs[i] = std::move(output);
  }
  return outputs;
}

// The first line of a stream-json output for which `wanted` holds; none
// when there is none.
std::optional<json::Value> line_of(const std::string& output, const std::function<bool(const json::Value&)>& wanted) {
  for (std::size_t at = 0; at < output.size();) {
    const std::size_t end = std::min(output.find('\n', at), output.size());
    if (auto line = json::parse(std::string_view(output).substr(at, end - at)); line && wanted(*line)) {
      return std::move(*line);
    }
    at = end + 1;
  }
  return std::nullopt;
}

// The line of a stream-json output that tells how the session started.
std::optional<json::Value> start_of(const std::string& output) {
  return line_of(output, [](const json::Value& line) {
    return line.find("subtype") != nullptr && *line.find("subtype") == json::Value("init");
  });
}

// Runs `claude -p --output-format stream-json --verbose hi` once for each
// (home, folder), all at once; for each, the line of its output that tells
// how the session started, or none when there was none.
std::vector<std::optional<json::Value>> run_claude(const std::vector<std::pair<fs::path, fs::path>>& runs) {
  std::vector<std::optional<json::Value>> starts(runs.size());
  const auto outputs = claude_outputs(runs, {"-p", "--output-format", "stream-json", "--verbose", "hi"});
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (!outputs[i]) continue;
    starts[i] = start_of(*outputs[i]);
    EXPECT_TRUE(starts[i]) << "claude told no start:\n" << *outputs[i];
  }
  return starts;
}

// The names of the commands and skills a start line lists.
std::set<std::string> offered(const std::optional<json::Value>& start) {
  std::set<std::string> names;
  if (!start) return names;
  for (const char* list : {"slash_commands", "skills"}) {
    if (const json::Value* items = start->find(list); items != nullptr && items->is_array()) {
      for (const json::Value& item : items->as_array()) names.insert(item.as_string());
    }
  }
  return names;
}

std::set<std::string> servers(const std::optional<json::Value>& start) {
  std::set<std::string> names;
  if (!start) return names;
  for (const json::Value& server : start->find("mcp_servers")->as_array()) names.insert(server.find("name")->as_string());
  return names;
}

std::string shown(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += name + "\n";
  return out;
}

// One hook call our stand-in executable recorded: its arguments and the
// payload Claude Code gave on standard input.
struct Call {
  std::vector<std::string> arguments;
  json::Value payload;
};

std::vector<Call> calls(const fs::path& folder) {
  std::vector<Call> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".stdin") continue;
    Call call;
    std::string args = contents(entry.path());
    for (std::size_t at = 0; at < args.size();) {
      const std::size_t end = args.find('\n', at);
      call.arguments.push_back(args.substr(at, end - at));
      at = end + 1;
    }
    call.payload = json::parse(contents(entry.path().string() + ".stdin")).value_or(json::Value());
    found.push_back(std::move(call));
  }
  return found;
}

// A stand-in for `corvane` at `relative` under the scratch folder that
// records each call in the folder `calls` beside it: its arguments, one a
// line, and its standard input in a file of the same name and ".stdin".
fs::path recording_stand_in(const Scratch& scratch, const std::string& relative) {
  const fs::path executable = scratch.write(relative,
                                            "#!/bin/sh\n"
                                            "f=$(mktemp \"$(dirname \"$0\")/calls/XXXXXX\")\n"
                                            "printf '%s\\n' \"$@\" > \"$f\"\n"
                                            "cat > \"$f.stdin\"\n");
  fs::permissions(executable, fs::perms::owner_all);
  fs::create_directories(executable.parent_path() / "calls");
  return executable;
}

TEST(ClaudePeer, OurRegistrationAndDiscoveryAsClaudeCodeSeesThem) {
  Scratch scratch;
  EnvVar config_dir("CLAUDE_CONFIG_DIR", std::nullopt);
  const fs::path home = scratch / "person", work = scratch / "work/app";
  // The executable registered: a stand-in for `corvane` that records each
  // call, in a folder whose name needs quoting.
  const fs::path executable = recording_stand_in(scratch, "it's here/corvane");

  scratch.write("person/.claude/commands/ops/deploy.md", "---\ndescription: Deploys.\nargument-hint: env\n---\nDeploy.\n");
  scratch.write("person/.claude/commands/plain.md", "Just text.\n");
  scratch.write("person/.claude/commands/review.md", "---\ndescription: the command\n---\n");
  scratch.write("person/.claude/skills/review/SKILL.md", "---\nname: review\ndescription: the skill\n---\nReview.\n");
  scratch.write("person/.claude/commands/.hidden.md", "---\ndescription: hidden\n---\n");
  scratch.write("work/app/.claude/commands/build.md", "---\ndescription: Builds.\n---\n");
  scratch.write("work/.claude/commands/up.md", "---\ndescription: From the folder above.\n---\n");
  scratch.write("work/app/.claude/skills/lint/SKILL.md", "---\nname: lint\ndescription: Lints.\n---\n");
  // An installed plugin from a marketplace in a local folder, switched on;
  // its manifest names a command file of its own.
  const fs::path market = scratch / "market", plugin = market / "tools";
  scratch.write("market/.claude-plugin/marketplace.json",
                R"({"name": "market", "owner": {"name": "us"}, "plugins": [{"name": "tools", "source": "./tools"}]})");
  scratch.write("market/tools/.claude-plugin/plugin.json",
                R"({"name": "tools", "version": "1.0.0", "commands": "./extra/run.md"})");
  scratch.write("market/tools/commands/ship.md", "---\ndescription: Ships.\n---\n");
  scratch.write("market/tools/extra/run.md", "---\ndescription: Runs.\n---\n");
  scratch.write("market/tools/skills/check/SKILL.md", "---\nname: check\ndescription: Checks.\n---\n");
  scratch.write("person/.claude/plugins/known_marketplaces.json",
                R"({"market": {"source": {"source": "directory", "path": ")" + market.string() +
                    R"("}, "installLocation": ")" + market.string() + R"(", "lastUpdated": "2026-01-01T00:00:00.000Z"}})");
  scratch.write("person/.claude/plugins/installed_plugins.json",
                R"({"version": 2, "plugins": {"tools@market": [{"scope": "user", "installPath": ")" + plugin.string() +
                    R"(", "version": "1.0.0", "installedAt": "2026-01-01T00:00:00.000Z"}]}})");
  const std::string person_settings = "{\n  \"enabledPlugins\": {\n    \"tools@market\": true\n  }\n}\n";
  scratch.write("person/.claude/settings.json", person_settings);
  fs::create_directories(scratch / "bare/home");
  fs::create_directories(scratch / "bare/folder");

  const protocol::AdapterContext context{.executable = executable, .data_dir = scratch / "data", .home = home};
  ASSERT_TRUE(settings::install(context));

  const auto started = run_claude({{home, work}, {scratch / "bare/home", scratch / "bare/folder"}});
  ASSERT_TRUE(started[0] && started[1]);

  // What Claude Code offers beyond its own built-in commands is what
  // discovery finds, our skill among it.
  std::set<std::string> beyond;
  const std::set<std::string> own = offered(started[1]);
  for (const std::string& name : offered(started[0])) {
    if (!own.contains(name)) beyond.insert(name);
  }
  std::set<std::string> ours;
  for (const auto& command : commands::discover(home / ".claude", work, home / ".claude/plugins/installed_plugins.json")) {
    ours.insert(command.name);
  }
  EXPECT_TRUE(ours.contains(bundle::display_name()));
  EXPECT_TRUE(ours.contains("tools:check") && ours.contains("tools:run"));
  // Where Claude Code goes its own way: it offers a command file whose name
  // begins with a dot, which discovery leaves out; and a plugin whose
  // manifest names its commands offers only those, while discovery also
  // reads the plugin's commands folder.
  ours.insert(".hidden");
  ours.erase("tools:ship");
  EXPECT_EQ(shown(beyond), shown(ours));
  EXPECT_TRUE(servers(started[0]).contains("corvane"));

  // The hooks fired, each with our arguments and the session's payload;
  // the transcript the payloads name is the one find gives, and it pages.
  const std::string session = started[0]->find("session_id")->as_string();
  std::set<std::string> fired;
  for (const Call& call : calls(scratch / "it's here/calls")) {
    if (call.arguments.at(0) != "hook") continue;
    fired.insert(call.arguments.at(1));
    EXPECT_EQ(call.arguments, (std::vector<std::string>{"hook", call.arguments.at(1), "--runtime", "claude"}));
    EXPECT_EQ(call.payload.find("session_id")->as_string(), session);
    EXPECT_EQ(call.payload.find("cwd")->as_string(), work.string());
    const auto found = transcript::find(home, protocol::SessionId(session));
    ASSERT_TRUE(found);
    EXPECT_EQ(call.payload.find("transcript_path")->as_string(), found->string());
  }
  EXPECT_EQ(fired, (std::set<std::string>{"SessionStart", "UserPromptSubmit", "Stop", "SessionEnd"}));
  // The prose of the turn, as our Stop callback reads it from the transcript.
  const auto transcript_file = transcript::find(home, protocol::SessionId(session));
  ASSERT_TRUE(transcript_file);
  EXPECT_EQ(transcript::turn_prose(home, *transcript_file), std::string(kReply));

  // Those payloads, answered by our callbacks in the order Claude Code
  // fired them, reach a real host: its ledger holds the session as the
  // runtime claude-code, started in the working folder, ended, with the
  // commands and skills discovery finds; no callback had a decision to
  // print, since the person queued nothing.
  if (mcp_tools::testing::RealHost::programs_named()) {
    const mcp_tools::testing::RealHost host;
    ASSERT_FALSE(host.base().empty()) << "the host did not start";
    const EnvVar person("HOME", home.string());
    const EnvVar project("CORVANE_PROJECT", "prj_a");
    protocol::AdapterContext callback = context;
    callback.host_url = host.base();
    for (const std::string event : {"SessionStart", "UserPromptSubmit", "Stop", "SessionEnd"}) {
      for (const Call& call : calls(scratch / "it's here/calls")) {
        if (call.arguments.size() < 2 || call.arguments[1] != event) continue;
        mcp_tools::hooks::answer(hooks::runtime(), event, callback, json::write(call.payload),
                                 [&](const json::Value& decision) { ADD_FAILURE() << json::write(decision); });
      }
    }
    const auto ledger = host.ledger_when([&](const json::Value& read) {
      const json::Value* recorded = mcp_tools::testing::ledger_session(read, session);
      return recorded != nullptr && recorded->find("connected") != nullptr && !recorded->find("connected")->as_bool();
    });
    ASSERT_TRUE(ledger);
    const json::Value* recorded = mcp_tools::testing::ledger_session(*ledger, session);
    ASSERT_NE(recorded, nullptr) << json::write(*ledger);
    EXPECT_EQ(recorded->find("runtime")->as_string(), "claude-code");
    EXPECT_EQ(recorded->find("origin")->as_string(), work.string());
    EXPECT_EQ(recorded->find("label")->as_string(), "app");
    EXPECT_FALSE(recorded->find("connected")->as_bool()) << json::write(*recorded);
    std::set<std::string> names;
    for (const json::Value& command : recorded->find("commands")->as_array()) {
      names.insert(command.find("name")->as_string());
    }
    ours.erase(".hidden");
    ours.insert("tools:ship");
    EXPECT_EQ(shown(names), shown(ours));
    auto outbox = mcp_tools::keep::outbox::Outbox::open(context.data_dir, "claude");
    ASSERT_TRUE(outbox);
    EXPECT_TRUE(outbox->waiting().empty());
  }
  const auto link = transcript::link(home, protocol::SessionId(session));
  ASSERT_TRUE(link);
  const auto page = transcript::page(home, *link, std::nullopt, 40);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->entries.size(), 2u);
  const auto* asked = std::get_if<protocol::transcript_entry::Intent>(&page->entries[0]);
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(std::get<protocol::IntentPayload::Ask>(asked->payload).text, "hi");
  const auto* answered = std::get_if<protocol::transcript_entry::Turn>(&page->entries[1]);
  ASSERT_NE(answered, nullptr);
  EXPECT_EQ(std::get<protocol::AgentEventKind::TurnEnded>(answered->event.as_variant()).text, std::string(kReply));
  EXPECT_FALSE(page->earlier);

  // Taken out, Claude Code offers none of it; the person's settings.json
  // comes back byte for byte, and .claude.json keeps what Claude Code wrote
  // into it.
  const auto removal = settings::uninstall(context);
  ASSERT_TRUE(removal) << removal.error().message();
  EXPECT_EQ(contents(home / ".claude/settings.json"), person_settings);
  const auto claude_json = json::parse(contents(home / ".claude.json"));
  ASSERT_TRUE(claude_json);
  EXPECT_EQ(claude_json->find("mcpServers"), nullptr);
  EXPECT_NE(claude_json->find("firstStartTime"), nullptr);
  const std::size_t calls_before = calls(scratch / "it's here/calls").size();
  const auto after = run_claude({{home, work}});
  ASSERT_TRUE(after[0]);
  EXPECT_FALSE(offered(after[0]).contains(bundle::display_name()));
  EXPECT_FALSE(servers(after[0]).contains("corvane"));
  EXPECT_EQ(calls(scratch / "it's here/calls").size(), calls_before);

  // The .claude.json Claude Code wrote itself comes back byte for byte.
  const fs::path bare = scratch / "bare/home/.claude.json";
  const std::string written = contents(bare);
  ASSERT_FALSE(written.empty());
  const protocol::AdapterContext bare_context{.executable = executable, .data_dir = scratch / "bare/data",
                                              .home = scratch / "bare/home"};
  ASSERT_TRUE(settings::install(bare_context));
  EXPECT_NE(contents(bare), written);
  ASSERT_TRUE(settings::uninstall(bare_context));
  EXPECT_EQ(contents(bare), written);
}

// Registered with the real program: Claude Code starts our tool server and
// finds it connected after a real MCP handshake, calls one of our tools when
// its model asks for it, and its hooks run `corvane hook` themselves, which
// tells a real host of the session.
TEST(ClaudePeer, ClaudeCodeStartsOurToolServerAndItsHooksReachOurHost) {
  if (!mcp_tools::testing::RealHost::programs_named()) GTEST_SKIP() << "CORVANE_BIN names no host program";
  Scratch scratch;
  EnvVar config_dir("CLAUDE_CONFIG_DIR", std::nullopt);
  const mcp_tools::testing::LoopbackOnly isolated;
  const EnvVar netns("CORVANE_CLAUDE_PEER_NETNS", isolated.inside() ? std::optional<std::string>("1") : std::nullopt);
  const mcp_tools::testing::RealHost host;
  ASSERT_FALSE(host.base().empty()) << "the host did not start";
  const fs::path home = scratch / "person", work = scratch / "work/app", data = scratch / "data";
  fs::create_directories(work);
  // Claude Code checks a project's servers only in a folder the person trusts.
  scratch.write("person/.claude.json",
                R"({"projects": {")" + work.string() + R"(": {"hasTrustDialogAccepted": true}}})");
  const protocol::AdapterContext context{.executable = std::getenv("CORVANE_BIN"), .data_dir = data, .home = home};
  ASSERT_TRUE(settings::install(context));
  // What our processes that Claude Code starts find in their environment.
  const EnvVar data_dir("CORVANE_DATA_DIR", data.string());
  const EnvVar host_url("CORVANE_HOST_URL", host.base());
  const EnvVar project("CORVANE_PROJECT", "prj_a");
  const EnvVar no_session("CORVANE_SESSION", std::nullopt);
  const EnvVar no_token("CORVANE_TOKEN", std::nullopt);

  const auto listed = claude_outputs({{home, work}}, {"mcp", "list"});
  const auto got = claude_outputs({{home, work}}, {"mcp", "get", "corvane"});
  ASSERT_TRUE(listed[0] && got[0]);
  EXPECT_NE(listed[0]->find("corvane: " + context.executable.string() + " mcp --runtime claude - \u2714 Connected"),
            std::string::npos)
      << *listed[0];
  EXPECT_NE(got[0]->find("Status: \u2714 Connected"), std::string::npos) << *got[0];

  // A session of Claude Code whose model calls workspace_show: our server
  // connected, the card made by the session our hooks recorded for this
  // folder, and the session's start, prompt, end and commands told to the
  // host by those hooks.
  const EnvVar call("CORVANE_CLAUDE_PEER_TOOL",
                    R"({"name": "mcp__corvane__workspace_show", "input": {"kind": "text", "label": "from claude", )"
                    R"("text": "hi", "canvas": "obj_canvas"}})");
  const auto session_run = claude_outputs(
      {{home, work}},
      {"-p", "hi", "--output-format", "stream-json", "--verbose", "--allowedTools", "mcp__corvane__workspace_show"});
  ASSERT_TRUE(session_run[0]);
  const auto started = start_of(*session_run[0]);
  ASSERT_TRUE(started) << *session_run[0];
  bool connected = false;
  for (const json::Value& server : started->find("mcp_servers")->as_array()) {
    if (server.find("name")->as_string() == "corvane") connected = server.find("status")->as_string() == "connected";
  }
  EXPECT_TRUE(connected) << json::write(*started);
  const std::string session = started->find("session_id")->as_string();
  const auto answered = line_of(*session_run[0], [](const json::Value& line) {
    const json::Value* message = line.find("message");
    const json::Value* content = message != nullptr ? message->find("content") : nullptr;
    return content != nullptr && content->is_array() && !content->as_array().empty() &&
           *content->as_array()[0].find("type") == json::Value("tool_result");
  });
  ASSERT_TRUE(answered) << *session_run[0];
  const json::Value& result = answered->find("message")->find("content")->as_array()[0];
  ASSERT_EQ(result.find("is_error"), nullptr) << json::write(result);
  const json::Value* text = result.find("content");
  if (text != nullptr && text->is_array()) text = text->as_array()[0].find("text");
  ASSERT_TRUE(text != nullptr && text->is_string()) << json::write(result);
  const auto shown = json::parse(text->as_string());
  ASSERT_TRUE(shown && shown->find("object_id") != nullptr) << text->as_string();
  const protocol::ObjectId card(shown->find("object_id")->as_string());
  const auto view = mcp_tools::HttpReach(mcp_tools::tools::Host{host.base(), std::nullopt})
                        .read({"ses_reader", "claude-code"}, {card});
  ASSERT_TRUE(view) << view.error().message();
  const auto found = std::ranges::find(view->objects, card, &protocol::ObjectSummary::id);
  ASSERT_NE(found, view->objects.end());
  EXPECT_EQ(found->label, "from claude");
  EXPECT_EQ(found->created_by, "claude-code:" + session);
  const auto ledger = host.ledger_when([&](const json::Value& read) {
    const json::Value* recorded = mcp_tools::testing::ledger_session(read, session);
    return recorded != nullptr && recorded->find("connected") != nullptr && !recorded->find("connected")->as_bool();
  });
  ASSERT_TRUE(ledger);
  const json::Value* recorded = mcp_tools::testing::ledger_session(*ledger, session);
  ASSERT_NE(recorded, nullptr) << json::write(*ledger);
  EXPECT_EQ(recorded->find("runtime")->as_string(), "claude-code");
  EXPECT_EQ(recorded->find("origin")->as_string(), work.string());
  EXPECT_FALSE(recorded->find("connected")->as_bool()) << json::write(*recorded);
  std::set<std::string> names;
  for (const json::Value& command : recorded->find("commands")->as_array()) names.insert(command.find("name")->as_string());
  EXPECT_TRUE(names.contains(bundle::display_name())) << json::write(*recorded);
  // The hooks kept nothing: the host heard everything at once.
  auto outbox = mcp_tools::keep::outbox::Outbox::open(data, "claude");
  ASSERT_TRUE(outbox);
  EXPECT_TRUE(outbox->waiting().empty());
}

// Runs `corvane ARGS...` (the real program) to its end; its standard output.
std::string corvane_says(const std::vector<std::string>& arguments) {
  std::string command = shell_quoted(std::getenv("CORVANE_BIN"));
  for (const std::string& argument : arguments) command += " " + shell_quoted(argument);
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "";
  std::string output;
  std::array<char, 4096> chunk;
  while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  ::pclose(pipe);
  return output;
}

// With CLAUDE_CONFIG_DIR set, Claude Code reads its settings, .claude.json
// and skills from that folder: our registration goes there, so Claude Code
// offers our skill and server and fires our hooks; once the variable
// changes, removal still takes ours out of the folder it was written to.
// Then the same with the real program: `corvane connect claude` registers
// where `claude mcp list` looks, and `corvane disconnect claude` takes it
// out again whatever the variable says by then.
TEST(ClaudePeer, RegistrationGoesWhereClaudeCodeReads) {
  Scratch scratch;
  const fs::path home = scratch / "person", work = scratch / "work/app", config = scratch / "config";
  fs::create_directories(home / ".claude");
  fs::create_directories(work);
  fs::create_directories(config);
  const EnvVar config_dir("CLAUDE_CONFIG_DIR", config.string());
  const fs::path executable = recording_stand_in(scratch, "bin/corvane");
  const protocol::AdapterContext context{.executable = executable, .data_dir = scratch / "data", .home = home};
  ASSERT_TRUE(settings::install(context));
  EXPECT_TRUE(fs::is_empty(home / ".claude")) << "the home's folder is not the one Claude Code reads";

  const auto started = run_claude({{home, work}});
  ASSERT_TRUE(started[0]);
  EXPECT_TRUE(servers(started[0]).contains("corvane")) << json::write(*started[0]);
  EXPECT_TRUE(offered(started[0]).contains(bundle::display_name())) << json::write(*started[0]);
  std::set<std::string> fired;
  for (const Call& call : calls(scratch / "bin/calls")) {
    if (call.arguments.at(0) == "hook") fired.insert(call.arguments.at(1));
  }
  EXPECT_EQ(fired, (std::set<std::string>{"SessionStart", "UserPromptSubmit", "Stop", "SessionEnd"}));

  // The variable names another folder now: ours is reported where it
  // stands, not as connected, and removed from there.
  {
    const EnvVar moved("CLAUDE_CONFIG_DIR", (scratch / "other").string());
    EXPECT_FALSE(*settings::is_connected(context));
    const auto removal = settings::uninstall(context);
    ASSERT_TRUE(removal) << removal.error().message();
    EXPECT_EQ(removal->removed.size(), 6u);
  }
  const std::size_t calls_before = calls(scratch / "bin/calls").size();
  const auto after = run_claude({{home, work}});
  ASSERT_TRUE(after[0]);
  EXPECT_FALSE(servers(after[0]).contains("corvane"));
  EXPECT_FALSE(offered(after[0]).contains(bundle::display_name()));
  EXPECT_EQ(calls(scratch / "bin/calls").size(), calls_before) << "no hook of ours fired";

  if (!mcp_tools::testing::RealHost::programs_named()) GTEST_SKIP() << "CORVANE_BIN names no host program";
  // Claude Code checks a project's servers only in a folder the person trusts.
  const fs::path data = scratch / "program-data";
  json::Value trusted = json::parse(contents(config / ".claude.json")).value_or(json::Object{});
  ASSERT_TRUE(trusted.is_object());
  const auto member = [](json::Value& object, const std::string& key, json::Value fresh) -> json::Value& {
    json::Value* found = object.as_object().find(key);
    return found != nullptr ? *found : object.as_object().emplace(key, std::move(fresh));
  };
  member(member(member(trusted, "projects", json::Object{}), work.string(), json::Object{}), "hasTrustDialogAccepted",
         true) = true;
  scratch.write("config/.claude.json", json::write(trusted));
  const EnvVar person("HOME", home.string());
  const EnvVar home_dir("CORVANE_HOME_DIR", home.string());
  const EnvVar data_dir("CORVANE_DATA_DIR", data.string());
  const EnvVar host_url("CORVANE_HOST_URL", "http://127.0.0.1:9");
  const std::string connected = corvane_says({"connect", "claude"});
  EXPECT_TRUE(connected.starts_with("claude — connected\n")) << connected;
  EXPECT_NE(connected.find("registered: MCP server `corvane` in " + (config / ".claude.json").string()),
            std::string::npos)
      << connected;
  const auto listed = claude_outputs({{home, work}}, {"mcp", "list"});
  ASSERT_TRUE(listed[0]);
  EXPECT_NE(listed[0]->find("corvane: " + std::string(std::getenv("CORVANE_BIN")) + " mcp --runtime claude - \u2714 Connected"),
            std::string::npos)
      << *listed[0];
  {
    const EnvVar unset("CLAUDE_CONFIG_DIR", std::nullopt);
    const std::string status = corvane_says({"status", "claude"});
    EXPECT_TRUE(status.starts_with("claude — not connected\n")) << status;
    EXPECT_NE(status.find("moved:      Claude Code now reads " + (home / ".claude").string()), std::string::npos)
        << status;
    const std::string removed = corvane_says({"disconnect", "claude"});
    EXPECT_NE(removed.find("removed: hook SessionStart"), std::string::npos) << removed;
  }
  const auto gone = claude_outputs({{home, work}}, {"mcp", "list"});
  ASSERT_TRUE(gone[0]);
  EXPECT_NE(gone[0]->find("No MCP servers configured"), std::string::npos) << *gone[0];
  EXPECT_TRUE(fs::is_empty(home / ".claude"));
}

}  // namespace
}  // namespace corvane::adapter_claude::claude_peer
