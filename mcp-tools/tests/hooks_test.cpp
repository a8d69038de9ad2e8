/*
 * Runs the hook callbacks of a made-up runtime against the stub host and checks the three places
 * where their effects show: the decisions printed, the requests the host took, and what is kept on
 * disk between callbacks. A callback goes through answer(), which reads the payload, sends the
 * event, reports the runtime's commands when their fingerprint has changed, and claims waiting
 * intents where the event allows it. The tests follow that path through a whole session, then
 * through empty input, ignored events, a host that is away, and requests that fail. The payload,
 * the directory label and the decision texts are checked on their own first.
 */
#include "corvane/mcp_tools/hooks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvane/mcp_tools/keep/index.hpp"
#include "corvane/mcp_tools/keep/outbox.hpp"
#include "stub_host/stub_host.hpp"
#include "support.hpp"

namespace corvane::mcp_tools::hooks {
namespace {

namespace fs = std::filesystem;
using mcp_tools::testing::Applied;
using mcp_tools::testing::EnvVar;
using mcp_tools::testing::TempDir;

TEST(HookPayload, TheWholeTextOrNothing) {
  const HookPayload full{.session_id = "s1", .cwd = "/w", .stop_hook_active = true};
  struct Case {
    const char* name;
    std::string text;
    HookPayload payload;
  };
  // One fault empties the whole payload, even when the session id before it was readable. A
  // repeated member counts as a fault even if it is one the payload doesn't use, while an unknown
  // member given once is ignored.
  const std::vector<Case> cases = {
      {"members", R"({"session_id":"s1","cwd":"/w","stop_hook_active":true,"other":[1]})", full},
      {"null is absent", R"({"session_id":"s1","cwd":"/w","stop_hook_active":true,"reason":null})", full},
      {"a member twice", R"({"session_id":"s1","session_id":"s2"})", {}},
      {"an unknown member twice", R"({"session_id":"s1","x":1,"x":2})", {}},
      {"a member of another type", R"({"session_id":"s1","stop_hook_active":"yes"})", {}},
      {"text after the object", R"({"session_id":"s1"} {})", {}},
      {"empty", "", {}},
      {"not an object", R"(["s1"])", {}},
      {"not JSON", "session_id=s1", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_payload(c.text), c.payload) << c.name;
}

TEST(HookPayload, TheLabelOfADirectory) {
  struct Case {
    std::string_view cwd;
    std::optional<std::string> label;
  };
  // The label is the last real name in the path: a trailing slash or dot is passed over, so
  // /home/me/app/. still gives app. Paths that come down to a root, a parent step or nothing have
  // no label.
  for (const Case& c : std::vector<Case>{{"/home/me/app", "app"},
                                         {"/home/me/app/", "app"},
                                         {"/home/me/app/.", "app"},
                                         {"relative", "relative"},
                                         {"/", std::nullopt},
                                         {"/home/..", std::nullopt},
                                         {"", std::nullopt},
                                         {".", std::nullopt}}) {
    EXPECT_EQ(label_of(c.cwd), c.label) << c.cwd;
  }
}

TEST(HookDecisions, OneCompactLineInTheirOrder) {
  // The rendered text goes in unchanged, final newline included; the quotation marks and the
  // newline are escaped by the JSON writer. In the raw string a backslash and an n are two
  // characters, as they are in the printed line.
  EXPECT_EQ(json::write(user_prompt_context("- moved \"a\"\n")),
            R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"- moved \"a\"\n"}})");
  // The claim id is needed for the acknowledgement but doesn't appear in the printed decision.
  const protocol::IntentBatch batch{.claim = protocol::ClaimId("clm_abcdefgh"), .rendered = "- answered"};
  EXPECT_EQ(json::write(stop_block(batch)),
            R"({"decision":"block","reason":"The human acted on the shared workspace while you were working. )"
            R"(Take it into account before you finish.\n\n- answered"})");
}

// A runtime of the test's making: its commands and prose are what the test
// sets; the fingerprint is the names joined.
struct FakeRuntime {
  std::vector<protocol::RuntimeCommand> offered = {{.name = "review", .description = "d", .scope = "user"}};
  std::optional<std::string> prose;
  std::vector<fs::path> projects;  // where commands were looked up

  // The callbacks hold a pointer to this object, so it must outlive the Runtime and stay where it
  // is. In return, a test can change the prose or the commands after the Runtime was made and the
  // next callback sees it.
  Runtime runtime() {
    return Runtime{
        .adapter = "testrt",
        .runtime = "test-runtime",
        .last_message_fallback = true,
        .turn_prose = [this](const protocol::AdapterContext&, const fs::path&) { return prose; },
        .commands =
            [this](const protocol::AdapterContext&, const fs::path& project) {
              projects.push_back(project);
              return std::optional(offered);
            },
        .fingerprint =
            [](const std::vector<protocol::RuntimeCommand>& commands) {
              // Follows the order of the commands: review and then deploy give "review,deploy,".
              // Adding a command therefore changes the fingerprint, which is what sets off a new
              // report.
              std::string names;
              for (const auto& c : commands) names += c.name + ",";
              return names;
            },
        .report_failure = "could not report the runtime's test commands",
    };
  }
};

// Fixture that plays one terminal, pane-7, with a data directory of its own, so the index and the
// outbox of one test can't reach another.
class HookCallbacks : public mcp_tools::testing::StubHostSuite<HookCallbacks> {
 protected:
  protocol::AdapterContext context() const {
    return protocol::AdapterContext{
        .data_dir = dir_.path(), .host_url = stub_->base(), .terminal = protocol::SessionHandle("pane-7")};
  }

  // Answers one callback; the lines it printed.
  std::vector<std::string> call(std::string_view event, std::string_view input) {
    std::vector<std::string> printed;
    // Built on a fresh context each time, as if each callback were a separate run: whatever one
    // callback leaves for the next has to go through the data directory or the host.
    answer(fake_runtime, event, context(), input,
           [&](const json::Value& decision) { printed.push_back(json::write(decision)); });
    return printed;
  }

  std::vector<Applied> applied(std::string_view route) const { return stub_->applied(route); }
  std::vector<std::string> events() const {
    std::vector<std::string> found;
    // Keeps only the event member, so the tests can compare whole sequences; session, runtime and
    // token are checked separately from the full requests.
    for (const auto& a : applied("/v0/agent/events")) found.push_back(json::write(*a.body.find("event")));
    return found;
  }
  // Counts the requests seen by path, so a claim that found nothing waiting is counted too.
  std::size_t claims() const {
    std::size_t n = 0;
    for (const auto& seen : stub_->seen()) n += seen.path == "/v0/agent/intents/claim";
    return n;
  }
  // Loaded from disk at each call, so it shows what a later callback would find.
  keep::index::SessionIndex index() const { return keep::index::load(dir_.path(), "testrt"); }
  std::size_t kept() const {
    auto outbox = keep::outbox::Outbox::open(dir_.path(), "testrt");
    // An outbox that can't be opened counts as 0.
    return outbox ? outbox->waiting().size() : 0;
  }
  void pending(std::string_view rendered) const {
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(stub_->intents(json::to_text(protocol::IntentBatch{
        .claim = protocol::ClaimId("clm_abcdefgh"), .rendered = std::string(rendered)})));
  }

  TempDir dir_;
  // Must be declared before fake_runtime, which is built from it and keeps pointing to it.
  FakeRuntime fake;
  Runtime fake_runtime = fake.runtime();
};

TEST_F(HookCallbacks, ASessionFromStartToEnd) {
  // Set before the first callback, because the hooks take the token from the environment.
  const EnvVar token("CORVANE_TOKEN", "tok-9");
  EXPECT_TRUE(call("SessionStart", R"({"session_id":"s-1","cwd":"/work/app","source":"startup"})").empty());
  EXPECT_EQ(events(), std::vector<std::string>{
                          R"({"event":"session_started","runtime":"test-runtime","origin":"/work/app","label":"app"})"});
  const auto started = applied("/v0/agent/events");
  EXPECT_EQ(started[0].session, "s-1");
  EXPECT_EQ(started[0].runtime, "test-runtime");
  EXPECT_EQ(started[0].token, "tok-9") << "hooks send CORVANE_TOKEN";
  // The session is entered twice, under its terminal and under its directory, and both entries
  // must name it.
  EXPECT_EQ(index().by_terminal.at("pane-7").session.text(), "s-1");
  EXPECT_EQ(index().by_origin.at("/work/app").session.text(), "s-1");
  const auto reported = applied("/v0/agent/commands");
  ASSERT_EQ(reported.size(), 1u) << "a fresh session always reports";
  EXPECT_EQ(reported[0].token, "tok-9");
  EXPECT_EQ(fake.projects, std::vector<fs::path>{"/work/app"});

  // A prompt with the person's intents waiting: they join the prompt, then
  // the claim is acknowledged. Unchanged commands are not reported again.
  pending("- the person moved a card");
  EXPECT_EQ(call("UserPromptSubmit", R"({"session_id":"s-1","cwd":"/work/app"})"),
            std::vector<std::string>{R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit",)"
                                     R"("additionalContext":"- the person moved a card"}})"});
  EXPECT_EQ(applied("/v0/agent/intents/ack").size(), 1u);
  // Still the one report from the start of the session: the fingerprint "review," hasn't changed.
  EXPECT_EQ(applied("/v0/agent/commands").size(), 1u);
  EXPECT_EQ(events().back(), R"({"event":"turn_started"})");

  // Nothing pending: nothing printed, nothing acknowledged.
  EXPECT_TRUE(call("UserPromptSubmit", R"({"session_id":"s-1","cwd":"/work/app"})").empty());
  EXPECT_EQ(applied("/v0/agent/intents/ack").size(), 1u);

  // The turn ends with its prose; intents waiting refuse the stop.
  fake.prose = "All done.";
  // Changes the fingerprint from "review," to "review,deploy,", so the Stop below has to report
  // the commands a second time.
  fake.offered.push_back({.name = "deploy", .description = "", .scope = "project"});
  pending("- the person answered");
  EXPECT_EQ(call("Stop", R"({"session_id":"s-1","cwd":"/work/app","transcript_path":"/t.jsonl"})"),
            std::vector<std::string>{
                R"({"decision":"block","reason":"The human acted on the shared workspace while you were working. )"
                R"(Take it into account before you finish.\n\n- the person answered"})"});
  // The event was sent although the stop was refused: the turn's text reaches the host either way.
  EXPECT_EQ(events().back(), R"({"event":"turn_ended","text":"All done."})");
  EXPECT_EQ(applied("/v0/agent/commands").size(), 2u) << "changed commands are reported";
  EXPECT_EQ(index().commands.at("s-1"), "review,deploy,");

  EXPECT_TRUE(call("SessionEnd", R"({"session_id":"s-1","reason":"exit"})").empty());
  EXPECT_EQ(events().back(), R"({"event":"session_ended","reason":"exit"})");
  // Comparing with an empty index covers the terminal, the directory and the fingerprint at once.
  EXPECT_EQ(index(), keep::index::SessionIndex{}) << "the session's entries go at its end";
  EXPECT_EQ(kept(), 0u);
}

TEST_F(HookCallbacks, AStopHookAlreadyActiveHandsOutNothing) {
  pending("- waiting");
  // The fake has no prose here, so the text falls back to the last assistant message, trimmed from
  // "  ok \n" to "ok".
  EXPECT_TRUE(call("Stop", R"({"session_id":"s-2","stop_hook_active":true,"last_assistant_message":"  ok \n"})")
                  .empty());
  EXPECT_EQ(events(), std::vector<std::string>{R"({"event":"turn_ended","text":"ok"})"});
  // The intents aren't even claimed, so they stay waiting. Blocking again from a stop that a hook
  // already prolonged could keep the agent from ever finishing.
  EXPECT_EQ(claims(), 0u);
}

// An empty input: the unknown session, commands from the current directory,
// a turn without text, intents claimed for the unknown session.
TEST_F(HookCallbacks, AnEmptyPayload) {
  EXPECT_TRUE(call("Stop", "").empty());
  const auto sent = applied("/v0/agent/events");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].session, "ses_unknown");
  EXPECT_EQ(json::write(*sent[0].body.find("event")), R"({"event":"turn_ended"})");
  // Without a cwd in the payload the commands are looked up in the process's own directory.
  EXPECT_EQ(fake.projects, std::vector<fs::path>{fs::current_path()});
  ASSERT_EQ(claims(), 1u);
  // Looks at the last request seen, which is the claim: nothing was waiting, so no acknowledgement
  // follows it.
  EXPECT_EQ(stub_->seen().back().body.find("hello")->find("session")->as_string(), "ses_unknown");
  // A last message of white space only is no text.
  EXPECT_TRUE(call("Stop", R"({"last_assistant_message":" \n\t"})").empty());
  EXPECT_EQ(events().back(), R"({"event":"turn_ended"})");
}

TEST_F(HookCallbacks, OtherEventsAreIgnored) {
  pending("- waiting");
  // Event names are matched exactly, letter case included, so "stop" is not Stop. A payload with a
  // session and a directory makes sure that it is the name alone that stops the work.
  for (const char* event : {"PreToolUse", "stop", "sessionstart", ""}) {
    EXPECT_TRUE(call(event, R"({"session_id":"s-3","cwd":"/w"})").empty()) << event;
  }
  EXPECT_TRUE(stub_->seen().empty());
  EXPECT_EQ(index(), keep::index::SessionIndex{});
  EXPECT_EQ(kept(), 0u);
}

// While the host is away the events wait in the outbox (without the token),
// the rest of the event's work is skipped, and a later callback sends them
// in order once the host is back.
TEST_F(HookCallbacks, EventsWaitWhileTheHostIsAway) {
  // An unusual value, so that finding it in a file could only mean that it was written there.
  const EnvVar token("CORVANE_TOKEN", "secret-token-31");
  ASSERT_TRUE(stub_->down());
  EXPECT_TRUE(call("SessionStart", R"({"session_id":"s-4","cwd":"/w"})").empty());
  EXPECT_TRUE(call("SessionEnd", R"({"session_id":"s-4"})").empty());
  // Both events are kept, the start and the end, though no host took either of them.
  EXPECT_EQ(kept(), 2u);
  EXPECT_EQ(index().by_origin.at("/w").session.text(), "s-4") << "the entries stay when the end was not told";
  EXPECT_TRUE(index().commands.empty()) << "nothing is reported while the host is away";
  // Goes through each file in the adapter's directory, index and outbox alike, and reads it as raw
  // bytes so that the format doesn't matter.
  for (const auto& entry : fs::directory_iterator(dir_.path() / "adapters" / "testrt")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(bytes.find("secret-token-31"), std::string::npos) << entry.path();
  }

  ASSERT_TRUE(stub_->up());
  // One callback sends three events: the two that waited, oldest first, and then its own. Sending
  // its own first would tell the host of a turn before the session had started.
  EXPECT_TRUE(call("UserPromptSubmit", R"({"session_id":"s-4","cwd":"/w"})").empty());
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"event":"session_started","runtime":"test-runtime","origin":"/w","label":"w"})",
                          R"({"event":"session_ended","reason":null})",
                          R"({"event":"turn_started"})",
                      }));
  // The stored events had no token, so it is added when they are sent, from the environment of the
  // callback that sends them.
  for (const auto& a : applied("/v0/agent/events")) EXPECT_EQ(a.token, "secret-token-31");
  EXPECT_EQ(kept(), 0u);
}

// A claim whose acknowledgement fails: the decision is printed all the same.
TEST_F(HookCallbacks, TheDecisionStandsWhenTheAcknowledgementFails) {
  pending("- waiting");
  ASSERT_TRUE(stub_->rules(R"([{"path": "/v0/agent/intents/ack", "status": 503, "json": {"error": "busy"}}])"));
  // The person's intents have been claimed by then, so holding the decision back would lose them
  // for the agent.
  EXPECT_EQ(call("UserPromptSubmit", R"({"session_id":"s-5"})").size(), 1u);
}

// A report the host did not take is made again at the next callback.
TEST_F(HookCallbacks, AFailedReportIsMadeAgain) {
  // The rule applies once, so the first report fails and the second gets through.
  ASSERT_TRUE(stub_->rules(R"([{"path": "/v0/agent/commands", "times": 1, "status": 500, "json": {"error": "x"}}])"));
  call("SessionStart", R"({"session_id":"s-6","cwd":"/w"})");
  // The fingerprint is stored only after the host took the report; stored earlier, it would make
  // the commands look unchanged and the report would not be repeated.
  EXPECT_FALSE(index().commands.contains("s-6"));
  call("UserPromptSubmit", R"({"session_id":"s-6","cwd":"/w"})");
  EXPECT_EQ(applied("/v0/agent/commands").size(), 1u);
  EXPECT_EQ(index().commands.at("s-6"), "review,");
  // The third callback finds "review," stored and stays silent, which keeps the count at 1.
  call("UserPromptSubmit", R"({"session_id":"s-6","cwd":"/w"})");
  EXPECT_EQ(applied("/v0/agent/commands").size(), 1u);
}

}  // namespace
}  // namespace corvane::mcp_tools::hooks
