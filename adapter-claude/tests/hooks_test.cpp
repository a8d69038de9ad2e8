/*
 * Feeds Claude Code's callbacks to the shared hook code and checks what reaches a stub host. A
 * test writes files into a scratch home, sends an event with its JSON payload, then reads back
 * what the stub recorded for a route. Those records add up until the stub is reset, so a count in
 * a test depends on the calls before it.
 */
#include "corvane/adapter_claude/hooks.hpp"

#include <gtest/gtest.h>

#include "../../mcp-tools/tests/stub_host/stub_host.hpp"
#include "corvane/mcp_tools/keep/index.hpp"
#include "support.hpp"
#include "transcripts.hpp"

namespace corvane::adapter_claude::hooks_test {
namespace {

namespace fs = std::filesystem;
namespace t = transcripts;
using testing::EnvVar;
using testing::Scratch;

// Claude Code's callbacks against the stub host, in a person's home whose
// configuration folder is `.claude` (CLAUDE_CONFIG_DIR unset).
class ClaudeHooks : public mcp_tools::testing::StubHostSuite<ClaudeHooks> {
 protected:
  // Sends one event and returns, as JSON text, the decisions handed to the callback; an empty
  // result means nothing was printed.
  std::vector<std::string> call(std::string_view event, const json::Value& payload) {
    std::vector<std::string> printed;
    mcp_tools::hooks::answer(hooks::runtime(), event, context, json::write(payload),
                             [&](const json::Value& decision) { printed.push_back(json::write(decision)); });
    return printed;
  }
  std::vector<mcp_tools::testing::Applied> applied(std::string_view route) const { return stub_->applied(route); }

  Scratch scratch;
  EnvVar config_dir{"CLAUDE_CONFIG_DIR", std::nullopt};
  EnvVar home{"HOME", (scratch / "person").string()};
  // Has to stand after `scratch`, which it is built from, and names the same home folder as HOME
  // above.
  protocol::AdapterContext context{.data_dir = scratch / "data", .host_url = stub_->base(), .home = scratch / "person"};
};

// The commands and skills are reported at the start as the runtime
// "claude-code", and again only when they change.
TEST_F(ClaudeHooks, CommandsAreReportedWhenTheyChange) {
  scratch.write("person/.claude/commands/deploy.md", "---\ndescription: Deploys.\nargument-hint: env\n---\n");
  scratch.write("project/.claude/skills/tidy/SKILL.md", "---\ndescription: Tidies up.\n---\n");
  const json::Object payload{{"session_id", "s-1"}, {"cwd", (scratch / "project").string()}};
  call("SessionStart", payload);
  const auto reported = applied("/v0/agent/commands");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].runtime, "claude-code");
  // The project's entries come before the user's, and an absent hint is sent as null.
  EXPECT_EQ(json::write(*reported[0].body.find("commands")),
            R"([{"name":"tidy","description":"Tidies up.","hint":null,"scope":"project"},)"
            R"({"name":"deploy","description":"Deploys.","hint":"env","scope":"user"}])");
  // The start also files the session under its working folder. The index goes by `claude`, not by
  // the reported `claude-code`.
  const auto index = mcp_tools::keep::index::load(context.data_dir, "claude");
  EXPECT_EQ(index.by_origin.at((scratch / "project").string()).session, protocol::SessionId("s-1"));

  // Same files, same list: the count stays at one.
  call("UserPromptSubmit", payload);
  EXPECT_EQ(applied("/v0/agent/commands").size(), 1u);
  // Even an empty file is a command, so the list has changed and the count goes to two.
  scratch.write("person/.claude/commands/new.md", "");
  call("UserPromptSubmit", payload);
  EXPECT_EQ(applied("/v0/agent/commands").size(), 2u);

  // Without HOME and CLAUDE_CONFIG_DIR nothing is reported.
  EnvVar no_home("HOME", std::nullopt);
  // Clears the two reports above, so that an empty record below means this start sent none.
  ASSERT_TRUE(stub_->reset());
  call("SessionStart", json::Object{{"session_id", "s-2"}});
  EXPECT_TRUE(applied("/v0/agent/commands").empty());
  // The session's event still goes out; only the report of commands is held back.
  EXPECT_EQ(applied("/v0/agent/events").size(), 1u);
}

// The turn's text is the transcript's prose; a transcript path outside
// Claude Code's projects folders is never read.
TEST_F(ClaudeHooks, TheTextOfATurn) {
  const std::string content = t::prompt("Fix it.") + t::said("Fixed the parser.");
  const fs::path transcript = scratch.write("person/.claude/projects/-w/s-3.jsonl", content);
  // Same content as the transcript, so only its place can explain why it is not read.
  const fs::path elsewhere = scratch.write("person/notes/s-3.jsonl", content);
  struct Case {
    const char* name;
    json::Object payload;
    std::string event;
  };
  // The message in the payload is not used: in the first case the transcript's prose is sent, and
  // in the last the event goes out without a text.
  const std::vector<Case> cases = {
      {"the transcript's prose", {{"transcript_path", transcript.string()}, {"last_assistant_message", "unused"}},
       R"({"event":"turn_ended","text":"Fixed the parser."})"},
      {"a file elsewhere", {{"transcript_path", elsewhere.string()}}, R"({"event":"turn_ended"})"},
      {"no transcript", {{"last_assistant_message", "Done."}}, R"({"event":"turn_ended"})"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty record, so the one event found must be its own.
    ASSERT_TRUE(stub_->reset());
    json::Object payload = c.payload;
    payload.emplace("session_id", "s-3");
    EXPECT_TRUE(call("Stop", payload).empty()) << c.name;
    const auto events = applied("/v0/agent/events");
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(json::write(*events[0].body.find("event")), c.event) << c.name;
  }
}

}  // namespace
}  // namespace corvane::adapter_claude::hooks_test
