/*
 * Pins the JSON forms of what passes between a bridge and its callers: start requests and their
 * results, listed sessions, reported events and refusals. Accepted values go through expect_form,
 * which writes and reads back, and bad input goes through expect_refused, which compares the exact
 * sentence. Refusals are also checked for the sentence they show to people, and start requests for
 * a debug text that hides environment values. At the end a minimal Bridge implementation is called
 * through its base class to exercise the members it does not override.
 */
#include "corvane/protocol/bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::protocol {
namespace bridge_test {

using json::from_text;
using json::to_text;

// The value must produce exactly this text and the text must read back equal. A failed ASSERT
// leaves only this helper, so the calling loop carries on with its next case.
template <class T>
void expect_form(const T& value, const std::string& text, const std::string& name) {
  EXPECT_EQ(to_text(value), text) << name;
  auto back = from_text<T>(text);
  ASSERT_TRUE(back.has_value()) << name << ": " << back.error().message;
  EXPECT_EQ(*back, value) << name;
}

// T appears in no parameter, so callers must name the type to read. The ASSERT comes first because
// error() may be used only when the read failed.
template <class T>
void expect_refused(const std::string& text, const std::string& sentence,
                    const std::string& name) {
  auto read = from_text<T>(text);
  ASSERT_FALSE(read.has_value()) << name;
  EXPECT_EQ(read.error().message, sentence) << name;
}

// Shared by the written-form, debug and bridge tests, so a changed value here must also be changed
// in their expected strings. CORVANE_TOKEN is listed before A_FIRST on purpose: the written form
// has them the other way round, which shows that env is ordered by key and not by insertion.
StartRequest full_request() {
  return StartRequest{RuntimeId("claude"),
                      ProjectId("prj_abc"),
                      "/work/repo",
                      {{"CORVANE_TOKEN", "s3cret-token"}, {"A_FIRST", "1"}},
                      "ws-1",
                      "repo",
                      "claude 1",
                      "agent-1",
                      SessionHandle("pane:7")};
}

TEST(StartRequest, WrittenForms) {
  expect_form(full_request(),
              R"({"runtime":"claude","project":"prj_abc","directory":"/work/repo",)"
              R"("env":{"A_FIRST":"1","CORVANE_TOKEN":"s3cret-token"},"workspace":"ws-1",)"
              R"("workspace_label":"repo","label":"claude 1","name":"agent-1","handle":"pane:7"})",
              "everything given, env in key order");
  // An emptied env is still written, as {}, and the reset workspace and handle are written as
  // null, so the request's keys stay the same whatever is set.
  StartRequest bare = full_request();
  bare.env.clear();
  bare.workspace.reset();
  bare.handle.reset();
  expect_form(bare,
              R"({"runtime":"claude","project":"prj_abc","directory":"/work/repo","env":{},)"
              R"("workspace":null,"workspace_label":"repo","label":"claude 1","name":"agent-1",)"
              R"("handle":null})",
              "no workspace, no handle");
  // Reading accepts less than writing produces: workspace and handle may be missing altogether.
  // Writing this value again would add them as null, so expect_form would not fit.
  auto missing = from_text<StartRequest>(
      R"({"runtime":"codex","project":"p","directory":"d","env":{},"workspace_label":"w",)"
      R"("label":"l","name":"n"})");
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_FALSE(missing->workspace.has_value());
  EXPECT_FALSE(missing->handle.has_value());
  // Unlike those two, env is required even when there is nothing to pass; an empty object has to
  // be given.
  expect_refused<StartRequest>(
      R"({"runtime":"codex","project":"p","directory":"d","workspace_label":"w","label":"l","name":"n"})",
      "missing field `env`", "env missing");
}

TEST(StartRequest, DebugFormRedactsEnvironmentValues) {
  // The JSON form does carry the values, since the request must read back equal, so hiding them is
  // a property of debug alone.
  const std::string text = debug(full_request());
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("s3cret-token")));
  // Variable names stay visible and just their values are replaced. A_FIRST has the harmless value
  // "1" and is redacted too, so the choice does not depend on what a variable is called.
  EXPECT_THAT(text, ::testing::HasSubstr(R"("CORVANE_TOKEN": <redacted>)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("A_FIRST": <redacted>)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"(RuntimeId("claude"))"));
}

TEST(Started, WrittenForms) {
  expect_form(Started{SessionHandle("h1"), SessionId("s1"), "ws"},
              R"({"handle":"h1","session":"s1","workspace":"ws"})", "everything known");
  // Both unknown members are written as null, not left out.
  expect_form(Started{SessionHandle("h1"), std::nullopt, std::nullopt},
              R"({"handle":"h1","session":null,"workspace":null})", "only the handle");
}

TEST(BridgeSession, WrittenForms) {
  expect_form(BridgeSession{SessionHandle("h"), RuntimeId("codex"), SessionId("s"), "/d",
                            AgentState::working, "fixing tests"},
              R"({"handle":"h","runtime":"codex","session":"s","directory":"/d",)"
              R"("state":"working","title":"fixing tests"})",
              "everything known");
  expect_form(BridgeSession{SessionHandle("h"), RuntimeId("codex"), std::nullopt, std::nullopt,
                            AgentState::idle, std::nullopt},
              R"({"handle":"h","runtime":"codex","session":null,"directory":null,)"
              R"("state":"idle","title":null})",
              "no session, directory or title");
  // The text also lacks session, directory and title, yet the sentence names state, the one
  // missing member that cannot be absent.
  expect_refused<BridgeSession>(R"({"handle":"h","runtime":"codex"})", "missing field `state`",
                                "state missing");
}

TEST(BridgeEvent, WrittenForms) {
  // Built without a time, so the event nested in the agent row has no at member, just as when it
  // is written on its own.
  const AgentEvent turn{"0", SessionId("s1"), AgentEventKind::TurnStarted{}, std::nullopt};
  struct Case {
    std::string name;
    BridgeEvent event;
    std::string text;
  };
  // The temporary vector is bound by the range-for itself and lives until the loop ends, so the
  // reference c stays valid in the body. The detected rows show that an absent handle is written
  // as null.
  for (const Case& c : std::vector<Case>{
           {"state changed", BridgeEvent::StateChanged{SessionHandle("h"), AgentState::blocked},
            R"({"reported":"state_changed","handle":"h","state":"blocked"})"},
           {"gone", BridgeEvent::Gone{SessionHandle("h")}, R"({"reported":"gone","handle":"h"})"},
           {"detected with handle", BridgeEvent::Detected{SessionHandle("h")},
            R"({"reported":"detected","handle":"h"})"},
           {"detected without handle", BridgeEvent::Detected{},
            R"({"reported":"detected","handle":null})"},
           {"commands",
            BridgeEvent::Commands{SessionHandle("h"),
                                  {RuntimeCommand{"review", "reviews a change", std::nullopt,
                                                  "project"}}},
            R"({"reported":"commands","handle":"h","commands":[{"name":"review",)"
            R"("description":"reviews a change","hint":null,"scope":"project"}]})"},
           {"agent",
            BridgeEvent::Agent{ProjectId("prj_1"), RuntimeId("claude"), turn, BatchId("bch_1")},
            R"({"reported":"agent","project":"prj_1","runtime":"claude","event":)"
            R"({"protocol_version":"0","session":"s1","kind":{"event":"turn_started"}},)"
            R"("batch":"bch_1"})"},
       }) {
    expect_form(c.event, c.text, c.name);
  }
}

TEST(BridgeEvent, Reading) {
  // A missing handle reads the same as the null one that writing produces, so this input is
  // accepted but would not be written back unchanged.
  auto detected = from_text<BridgeEvent>(R"({"reported":"detected"})");
  ASSERT_TRUE(detected.has_value()) << detected.error().message;
  EXPECT_EQ(*detected, BridgeEvent(BridgeEvent::Detected{}));

  // The tag comes last, after a member it governs and an unknown key, so neither member order nor
  // extra keys may affect which variant is chosen.
  auto tag_last = from_text<BridgeEvent>(R"({"handle":"h","extra":1,"reported":"gone"})");
  ASSERT_TRUE(tag_last.has_value()) << tag_last.error().message;
  EXPECT_EQ(*tag_last, BridgeEvent(BridgeEvent::Gone{SessionHandle("h")}));

  expect_refused<BridgeEvent>(R"({"reported":"vanished","handle":"h"})",
                              "unknown variant `vanished`, expected one of `state_changed`, "
                              "`gone`, `detected`, `commands`, `agent`",
                              "unknown tag");
  expect_refused<BridgeEvent>(R"({"handle":"h"})", "missing field `reported`", "no tag");
  // Whether handle may be missing depends on the variant: detected accepts that, gone refuses it.
  expect_refused<BridgeEvent>(R"({"reported":"gone"})", "missing field `handle`",
                              "gone without handle");
  expect_refused<BridgeEvent>(R"({"reported":"state_changed","handle":"h","state":"asleep"})",
                              "unknown variant `asleep`, expected one of `idle`, `working`, "
                              "`blocked`, `unknown`",
                              "unknown state");
}

// Every refusal: its written form, that it reads back equal, and its sentence.
TEST(BridgeError, EveryKindRoundTripsWithItsSentence) {
  // text is the JSON form and sentence is what message() returns. They are kept apart because the
  // sentence is composed from the members and is not part of the JSON.
  struct Case {
    std::string name;
    BridgeError error;
    std::string text;
    std::string sentence;
  };
  // For unreachable, bridge, address and detail are joined into "tavix is not running at
  // /tmp/tavix.sock: connection refused". The last row fixes the empty case: the sentence keeps
  // its colon and trailing space, and the JSON keeps detail as "" instead of leaving it out.
  for (const Case& c : std::vector<Case>{
           {"unreachable", BridgeError::Unreachable{"tavix", "/tmp/tavix.sock", "connection refused"},
            R"({"refused":"unreachable","bridge":"tavix","address":"/tmp/tavix.sock","detail":"connection refused"})",
            "tavix is not running at /tmp/tavix.sock: connection refused"},
           {"blocked", BridgeError::Blocked{"allow edits?"},
            R"({"refused":"blocked","detail":"allow edits?"})",
            "the agent is waiting at a dialog: allow edits?"},
           {"busy", BridgeError::Busy{"in a turn"}, R"({"refused":"busy","detail":"in a turn"})",
            "the agent is busy: in a turn"},
           {"gone", BridgeError::Gone{"pane:3"}, R"({"refused":"gone","detail":"pane:3"})",
            "the session is gone: pane:3"},
           {"no_kind", BridgeError::NoKind{RuntimeId("gemini")},
            R"({"refused":"no_kind","runtime":"gemini"})",
            "gemini is not a runtime this bridge can start"},
           {"sign_in", BridgeError::SignIn{RuntimeId("codex"), "run codex login"},
            R"({"refused":"sign_in","runtime":"codex","how":"run codex login"})",
            "sign in to codex first: run codex login"},
           {"protocol", BridgeError::Protocol{"no result"},
            R"({"refused":"protocol","detail":"no result"})",
            "the bridge answered unexpectedly: no result"},
           {"empty detail", BridgeError::Busy{""}, R"({"refused":"busy","detail":""})",
            "the agent is busy: "},
       }) {
    expect_form(c.error, c.text, c.name);
    EXPECT_EQ(c.error.message(), c.sentence) << c.name;
  }
}

// Refusals get no leniency about missing members: detail and runtime are required by the kinds
// that use them, even though an empty detail is accepted. A bare kind name is not a short form of
// the object.
TEST(BridgeError, Reading) {
  expect_refused<BridgeError>(R"({"refused":"busy"})", "missing field `detail`",
                              "one-value kind without its value");
  expect_refused<BridgeError>(R"({"refused":"unreachable","bridge":"acp","address":"a"})",
                              "missing field `detail`", "unreachable without detail");
  expect_refused<BridgeError>(R"({"refused":"sign_in","how":"h"})", "missing field `runtime`",
                              "sign in without runtime");
  expect_refused<BridgeError>(R"({"refused":"lost","detail":"x"})",
                              "unknown variant `lost`, expected one of `unreachable`, `blocked`, "
                              "`busy`, `gone`, `no_kind`, `sign_in`, `protocol`",
                              "unknown kind");
  expect_refused<BridgeError>(R"("busy")",
                              "invalid type: string \"busy\", expected internally tagged enum "
                              "BridgeError",
                              "a bare string");
}

// A bridge that implements only what it must keeps the defaults.
class Quiet final : public Bridge {
 public:
  std::string debug() const override { return "Quiet"; }
  std::string_view name() const override { return "quiet"; }
  std::string address() const override { return "nowhere"; }
  bool owns_terminals() const override { return false; }
  // For an expected, {} means success, here with no value to carry.
  std::expected<void, BridgeError> probe() override { return {}; }
  bool can_start(const RuntimeId&) const override { return false; }
  // Agrees with can_start, which turns down every runtime, and hands back the requested one so
  // that the caller's sentence can name it.
  std::expected<Started, BridgeError> start(const StartRequest& r) override {
    return std::unexpected(BridgeError::NoKind{r.runtime});
  }
  // Succeeds with an empty list, which is different from an error: the bridge answered and has no
  // sessions.
  std::expected<std::vector<BridgeSession>, BridgeError> sessions() override { return {}; }
  std::expected<void, BridgeError> deliver(const SessionHandle& h, std::string_view) override {
    return std::unexpected(BridgeError::Gone{h.text()});
  }
  // Drops the watcher without keeping it, so it is never called.
  void watch(Watcher) override {}
  std::vector<std::string> report(const std::vector<RuntimeId>&) const override { return {}; }
};

TEST(Bridge, DefaultsAskNothingOfTheImplementation) {
  Quiet quiet;
  // watch_sessions and session_from_env are not overridden in Quiet, so calling them through the
  // base reaches the defaults. Making either one pure virtual would stop Quiet from compiling,
  // which is the other half of what this test guards.
  Bridge& bridge = quiet;
  // There is no result to check; the default just has to accept the handles and return.
  bridge.watch_sessions({SessionHandle("h")});
  EXPECT_FALSE(bridge.session_from_env().has_value());
  // Calling error() without checking first is valid because Quiet's start has no successful path.
  // The runtime travels from full_request through NoKind into the sentence.
  EXPECT_EQ(bridge.start(full_request()).error().message(),
            "claude is not a runtime this bridge can start");
}

}  // namespace bridge_test
}  // namespace corvane::protocol
