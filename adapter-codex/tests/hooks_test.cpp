/*
 * Drives the Codex hook callbacks with JSON payloads and checks what reaches the host. The fixture
 * joins a stub host, a scratch home and a context naming both; a test writes skills or a rollout
 * to disk, calls an event and then reads back the requests the stub applied. One test covers when
 * the list of skills is reported, the other where the text of a finished turn comes from.
 */
#include "corvane/adapter_codex/hooks.hpp"

#include <gtest/gtest.h>

#include "../../mcp-tools/tests/stub_host/stub_host.hpp"
#include "corvane/mcp_tools/keep/index.hpp"
#include "rollouts.hpp"

namespace corvane::adapter_codex::hooks_test {
namespace {

namespace fs = std::filesystem;
using rollouts::Scratch;

// Codex's callbacks against the stub host, in a person's home whose Codex
// home is `.codex` (CODEX_HOME unset for the test).
class CodexHooks : public mcp_tools::testing::StubHostSuite<CodexHooks> {
 protected:
  // Passes the payload as JSON text, as a hook receives it, and returns the decisions printed in
  // answer, in order. An empty result means the hook printed nothing.
  std::vector<std::string> call(std::string_view event, const json::Value& payload) {
    std::vector<std::string> printed;
    mcp_tools::hooks::answer(hooks::runtime(), event, context, json::write(payload),
                             [&](const json::Value& decision) { printed.push_back(json::write(decision)); });
    return printed;
  }
  std::vector<mcp_tools::testing::Applied> applied(std::string_view route) const { return stub_->applied(route); }

  rollouts::CodexHomeVariable codex_home{nullptr};
  Scratch scratch;
  // Members are initialised in the order they are declared, so scratch must stay above this line:
  // the data folder and the home are built from its path.
  protocol::AdapterContext context{.data_dir = scratch / "data", .host_url = stub_->base(), .home = scratch / "person"};
};

// The session's skills are its commands: found from the payload's folder,
// reported at the start, and again only when they change.
TEST_F(CodexHooks, SkillsAreTheSessionsCommands) {
  scratch.write("project/.agents/skills/tidy/SKILL.md", "---\nname: tidy\ndescription: Tidies up.\n---\n");
  scratch.write("person/.codex/skills/mine/SKILL.md", "---\nname: mine\ndescription: The person's.\n---\n");
  const json::Object payload{{"session_id", "s-1"}, {"cwd", (scratch / "project").string()}};
  call("SessionStart", payload);
  const auto reported = applied("/v0/agent/commands");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].runtime, "codex");
  EXPECT_EQ(json::write(*reported[0].body.find("commands")),
            R"([{"name":"tidy","description":"Tidies up.","hint":null,"scope":"project"},)"
            R"({"name":"mine","description":"The person's.","hint":null,"scope":"user"}])");
  // The start of a session is also kept in the data folder, filed under the payload's cwd, so the
  // session can be looked up by its folder.
  EXPECT_EQ(mcp_tools::keep::index::load(context.data_dir, "codex").by_origin.at((scratch / "project").string()).session,
            protocol::SessionId("s-1"));

  call("UserPromptSubmit", payload);
  // The stub's list grows with each request, so a size still at one means the second event sent no
  // report.
  EXPECT_EQ(applied("/v0/agent/commands").size(), 1u);
  // A skill with only a name is enough to change the list, and the next prompt brings the count to
  // two.
  scratch.write("project/.agents/skills/new/SKILL.md", "---\nname: new\n---\n");
  call("UserPromptSubmit", payload);
  EXPECT_EQ(applied("/v0/agent/commands").size(), 2u);
}

// The turn's text: the rollout's prose when it has some, else the last
// message Codex handed over, trimmed.
TEST_F(CodexHooks, TheTextOfATurn) {
  // The rollout holds a user line and an assistant line; only the assistant's prose may appear as
  // the turn's text.
  const fs::path rollout = scratch.write("person/.codex/sessions/2025/01/01/rollout-2025-01-01T00-00-00-s-2.jsonl",
                                         rollouts::user("Fix it.") + rollouts::assistant("Fixed the parser."));
  struct Case {
    const char* name;
    json::Object payload;
    std::string event;
  };
  // Both sources are given in the first row to show that the rollout wins. In the last row
  // trimming leaves nothing, and the event then has no text key at all instead of an empty one.
  const std::vector<Case> cases = {
      {"the rollout's prose",
       {{"transcript_path", rollout.string()}, {"last_assistant_message", "the message"}},
       R"({"event":"turn_ended","text":"Fixed the parser."})"},
      {"an unreadable rollout",
       {{"transcript_path", (scratch / "gone.jsonl").string()}, {"last_assistant_message", " \n Done. \n"}},
       R"({"event":"turn_ended","text":"Done."})"},
      {"no rollout", {{"last_assistant_message", "Done."}}, R"({"event":"turn_ended","text":"Done."})"},
      {"white space only", {{"last_assistant_message", " \n"}}, R"({"event":"turn_ended"})"},
  };
  for (const Case& c : cases) {
    // Clearing the stub before each row lets the check below ask for exactly one event.
    ASSERT_TRUE(stub_->reset());
    json::Object payload = c.payload;
    payload.emplace("session_id", "s-2");
    // Stop must print no decision; its whole effect is the event sent to the host.
    EXPECT_TRUE(call("Stop", payload).empty()) << c.name;
    const auto events = applied("/v0/agent/events");
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(json::write(*events[0].body.find("event")), c.event) << c.name;
  }
}

}  // namespace
}  // namespace corvane::adapter_codex::hooks_test
