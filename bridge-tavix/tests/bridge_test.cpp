/*
 * Runs the tavix bridge against a fake tavix on a Unix socket and checks both what the bridge
 * returns and what it put on the wire. Most tests hand a table of method handlers to the fixture,
 * which starts the fake and builds a bridge on its socket; the test then calls the bridge and
 * reads the fake's recorded requests. The record belongs to the current fake, so requests must be
 * read before the fixture is set up again. Tests of the integration status put a shell script
 * named `tavix` on the PATH instead, and need no socket.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "corvane/bridge_tavix/bridge.hpp"
#include "corvane/bridge_tavix/kinds.hpp"
#include "corvane/json/json.hpp"
#include "fake_tavix.hpp"
#include "tavix_support.hpp"

namespace corvane::bridge_tavix {
namespace bridge_test {

using namespace testing;
using json::Object;
using json::Value;
using protocol::BridgeError;
using protocol::RuntimeId;
using protocol::SessionHandle;
using protocol::SessionId;
using protocol::Started;
using protocol::StartRequest;
using std::chrono::milliseconds;

// The answer of each method; a method without one is refused as tavix
// refuses what it does not know.
using Methods = std::map<std::string, std::function<Answer(const Value& params)>>;

// Looks the request's method up in the table. A method that is missing or is not a string ends at
// `methods.end()` just like an unknown name, so a malformed request is refused and does not crash
// the fake.
Answer answer_of(const Methods& methods, const Value& request) {
  const auto* method = request.find("method");
  const auto found = method && method->is_string() ? methods.find(method->as_string()) : methods.end();
  if (found == methods.end()) return refusal("unknown_method", "no such method");
  // A request without params reaches its handler as a null value. Both arms of the conditional
  // below are const lvalues, so params that do exist are passed by reference, not copied.
  static const Value none;
  const auto* params = request.find("params");
  return found->second(params ? *params : none);
}

// The kind must be "id" for the bridge to take the value as a session id; a case further down
// sends "pid" in the same shape and expects none.
Answer agent_started(const std::string& session) {
  return result(Object{{"agent", Object{{"agent_session", Object{{"kind", "id"}, {"value", session}}}}}});
}

// A null argument leaves its member out of the reply altogether, which is how the tests get a
// workspace.create answer that lacks a workspace, a pane or a tab.
Answer workspace_made(const char* workspace, const char* pane, const char* tab) {
  Object answer;
  if (workspace) answer.emplace("workspace", Object{{"workspace_id", workspace}});
  if (pane) answer.emplace("root_pane", Object{{"pane_id", pane}});
  if (tab) answer.emplace("tab", Object{{"tab_id", tab}});
  return result(std::move(answer));
}

// Each workspace gets the same label, so a lookup that expects to find one of them can only go by
// its id. The ids are taken by value because they are moved into the reply.
Answer workspaces_listed(std::vector<std::string> ids) {
  json::Array listed;
  for (auto& id : ids) listed.emplace_back(Object{{"workspace_id", std::move(id)}, {"label", "x"}});
  return result(Object{{"workspaces", std::move(listed)}});
}

// Leaves workspace and handle unset, so an unchanged request leads to a new workspace; tests that
// want another route set one of them afterwards. The env pairs are given in the reverse of the
// order that the wire checks expect.
StartRequest request_for(std::string runtime) {
  return StartRequest{.runtime = RuntimeId(std::move(runtime)),
                      .project = protocol::ProjectId("prj_a"),
                      .directory = "/work/launch-plan",
                      .env = {{"CORVANE_PROJECT", "prj_a"}, {"CORVANE_HOST_URL", "http://127.0.0.1:4517"}},
                      .workspace_label = "Launches",
                      .label = "Launch plan",
                      .name = "launch-plan"};
}

// Holds one fake and one bridge at a time. Members are destroyed in reverse order, so the bridge
// goes before the fake it talks to, and the fake before the scratch directory that its socket lies
// in.
class TavixBridgeTest : public ::testing::Test {
 protected:
  // A bridge over a fake that answers as `methods` say; busy retries do not
  // pause.
  TavixBridge& over(Methods methods, milliseconds busy_patience = milliseconds(60'000)) {
    // Emplacing destroys the former fake first, so a second call in one test can use the same
    // socket path and starts with an empty record. The handler owns the table, since it is called
    // long after this function has returned.
    fake_.emplace(scratch_ / "tavix.sock", [methods = std::move(methods)](const Value& request) {
      return answer_of(methods, request);
    });
    // The status is read through `this` when the bridge asks for it, so a test may set `status_`
    // after this call. With a step of zero, a patience of 60,000 ms costs the test no real minute.
    bridge_.emplace(TavixParts{.client = Client(fake_->socket()),
                               .busy_patience = busy_patience,
                               .busy_step = milliseconds(0),
                               .pacer = std::make_shared<DrivenPacer>(),
                               .status = [this] { return status_; }});
    // The reference points into the optional. After another call, a reference kept from an earlier
    // one names the new bridge, so each bridge must be used up before the next is made.
    return *bridge_;
  }
  // The methods asked, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> methods;
    for (const auto& line : fake_->requests()) {
      auto request = json::parse(line);
      // A line that does not parse is returned as it came, so it shows up in the failed
      // comparison. A line that does parse must carry a string method, because the lookup is
      // dereferenced unchecked.
      methods.push_back(request ? request->find("method")->as_string() : line);
    }
    return methods;
  }
  // `index` counts among the requests of that method alone, and `at` throws when there were fewer.
  // The request must have params. The result is a copy, so it stays valid when the fixture is set
  // up again.
  Value params_of(std::string_view method, std::size_t index = 0) const {
    return *fake_->requests_of(method).at(index).find("params");
  }

  Scratch scratch_;
  std::optional<FakeTavix> fake_;
  std::optional<TavixBridge> bridge_;
  std::optional<std::string> status_;
};

// The kind is the runtime's own name, matched whole: a capital, a trailing space, a longer name
// that starts with a known one, and the empty string each give no kind.
TEST(TavixKinds, FifteenRuntimesSpelledExactly) {
  // The names are spelled out here and not read from the bridge's table, so adding or dropping a
  // kind means changing this list as well.
  for (const char* runtime : {"claude", "codex", "opencode", "gemini", "cursor", "copilot", "amp", "droid", "kimi",
                              "qwen", "grok", "hermes", "kilo", "pi", "omp"}) {
    EXPECT_EQ(kinds::kind_for(RuntimeId(runtime)), std::optional<std::string_view>(runtime)) << runtime;
  }
  for (const char* runtime : {"Claude", "claude-code", "claude ", "", "mcp", "acp"}) {
    EXPECT_EQ(kinds::kind_for(RuntimeId(runtime)), std::nullopt) << runtime;
  }
}

// The longest route: each step needs an id from the answer to workspace.create. Tab t3 is renamed
// and the agent goes into pane w7:p1, which also becomes the session's handle.
TEST_F(TavixBridgeTest, ANewWorkspaceItsTabNamedAndTheAgentInItsRootPane) {
  auto& bridge = over({
      {"workspace.create", [](const Value&) { return workspace_made("w7", "w7:p1", "t3"); }},
      {"tab.rename", [](const Value&) { return result(Object{}); }},
      {"agent.start", [](const Value&) { return agent_started("ses-claude-1"); }},
  });
  const auto started = bridge.start(request_for("claude"));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(*started, (Started{SessionHandle("w7:p1"), SessionId("ses-claude-1"), "w7"}));
  // Whole lines are compared, so the order of members counts too: the env is written sorted by
  // name, CORVANE_HOST_URL before CORVANE_PROJECT. The workspace takes "Launches", while the tab
  // takes the request's own label.
  EXPECT_EQ(fake_->requests(), (std::vector<std::string>{
      R"({"id":"corvane","method":"workspace.create","params":{"label":"Launches","cwd":"/work/launch-plan",)"
      R"("env":{"CORVANE_HOST_URL":"http://127.0.0.1:4517","CORVANE_PROJECT":"prj_a"},"focus":false}})",
      R"({"id":"corvane","method":"tab.rename","params":{"tab_id":"t3","label":"Launch plan"}})",
      R"({"id":"corvane","method":"agent.start","params":{"name":"launch-plan","kind":"claude","pane_id":"w7:p1",)"
      R"("timeout_ms":60000}})",
  }));
}

// w2 is in the list, so the bridge opens a tab there and creates no workspace. No rename follows,
// because tab.create already carries the label.
TEST_F(TavixBridgeTest, AListedWorkspaceGetsANewTab) {
  auto& bridge = over({
      {"workspace.list", [](const Value&) { return workspaces_listed({"w1", "w2"}); }},
      {"tab.create", [](const Value&) { return result(Object{{"root_pane", Object{{"pane_id", "w2:p9"}}}}); }},
      {"agent.start", [](const Value&) { return agent_started("ses-2"); }},
  });
  auto request = request_for("codex");
  request.workspace = "w2";
  const auto started = bridge.start(request);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(*started, (Started{SessionHandle("w2:p9"), SessionId("ses-2"), "w2"}));
  EXPECT_EQ(asked(), (std::vector<std::string>{"workspace.list", "tab.create", "agent.start"}));
  EXPECT_EQ(json::write(params_of("tab.create")),
            R"({"workspace_id":"w2","cwd":"/work/launch-plan","label":"Launch plan",)"
            R"("env":{"CORVANE_HOST_URL":"http://127.0.0.1:4517","CORVANE_PROJECT":"prj_a"},"focus":false})");
}

// The cases pin the order of choice. A handle is tried first, without asking for the list;
// otherwise a named workspace is looked up; and where neither leads anywhere, a workspace is
// created.
TEST_F(TavixBridgeTest, WhereTheStartGoes) {
  struct Case {
    const char* name;
    std::optional<std::string> workspace, handle;
    Methods methods;
    // Holds either what start returns or the error it ends with; the loop below picks its checks
    // by which of the two is present.
    std::expected<Started, BridgeError> outcome;
    std::vector<std::string> asked;
  };
  // Wraps one answer as a handler that ignores its params. The handler keeps its own copy, so it
  // can give the same answer to any number of requests.
  auto ok = [](Answer answer) { return [answer](const Value&) { return answer; }; };
  const auto started = ok(agent_started("ses-9"));
  const auto made = ok(workspace_made("w5", "w5:p1", "t1"));
  // For a pane that was named, the workspace reported is the request's own if it has one, else the
  // handle up to its colon: "w3:p4" gives "w3", and "p4", which has no colon, gives "p4".
  const std::vector<Case> cases = {
      {"a workspace tavix does not list", "w-old", std::nullopt,
       {{"workspace.list", ok(workspaces_listed({"w1"}))}, {"workspace.create", made},
        {"tab.rename", ok(result(Object{}))}, {"agent.start", started}},
       Started{SessionHandle("w5:p1"), SessionId("ses-9"), "w5"},
       {"workspace.list", "workspace.create", "tab.rename", "agent.start"}},
      {"a pane named, with the request's workspace", "w2", "w3:p4", {{"agent.start", started}},
       Started{SessionHandle("w3:p4"), SessionId("ses-9"), "w2"}, {"agent.start"}},
      {"a pane named, its workspace from the handle", std::nullopt, "w3:p4", {{"agent.start", started}},
       Started{SessionHandle("w3:p4"), SessionId("ses-9"), "w3"}, {"agent.start"}},
      {"a pane named without a colon", std::nullopt, "p4", {{"agent.start", started}},
       Started{SessionHandle("p4"), SessionId("ses-9"), "p4"}, {"agent.start"}},
      {"a pane tavix refuses: a workspace of our own",
       std::nullopt,
       "w3:p4",
       {{"agent.start",
         [](const Value& params) {
           // Refuses just the pane that was asked for, so the second agent.start, in w5:p1 of the
           // new workspace, succeeds. The rename is refused in this case as well, which must not
           // stop the start.
           if (params.find("pane_id")->as_string() == "w3:p4") return refusal("pane_not_found", "no pane w3:p4");
           return agent_started("ses-9");
         }},
        {"workspace.create", made},
        {"tab.rename", ok(refusal("tab_not_found", "renaming failed"))}},
       Started{SessionHandle("w5:p1"), SessionId("ses-9"), "w5"},
       {"agent.start", "workspace.create", "tab.rename", "agent.start"}},
      {"workspace.create without a workspace", std::nullopt, std::nullopt,
       {{"workspace.create", ok(workspace_made(nullptr, "w5:p1", "t1"))}},
       std::unexpected(BridgeError::Protocol{"workspace.create answered with no workspace"}), {"workspace.create"}},
      {"workspace.create without a pane", std::nullopt, std::nullopt,
       {{"workspace.create", ok(workspace_made("w5", nullptr, "t1"))}},
       std::unexpected(BridgeError::Protocol{"workspace.create answered with no pane"}), {"workspace.create"}},
      {"workspace.create without a tab: nothing renamed", std::nullopt, std::nullopt,
       {{"workspace.create", ok(workspace_made("w5", "w5:p1", nullptr))}, {"agent.start", started}},
       Started{SessionHandle("w5:p1"), SessionId("ses-9"), "w5"}, {"workspace.create", "agent.start"}},
      {"tab.create without a pane", "w1", std::nullopt,
       {{"workspace.list", ok(workspaces_listed({"w1"}))}, {"tab.create", ok(result(Object{{"root_pane", 3}}))}},
       std::unexpected(BridgeError::Protocol{"tab.create answered with no pane"}), {"workspace.list", "tab.create"}},
      {"workspace.list refused", "w1", std::nullopt,
       {{"workspace.list", ok(refusal("internal", "the list broke"))}},
       std::unexpected(BridgeError::Protocol{"internal: the list broke"}), {"workspace.list"}},
      {"the agent is not ready yet: no session id", std::nullopt, std::nullopt,
       {{"workspace.create", made}, {"tab.rename", ok(result(Object{}))},
        {"agent.start", ok(refusal("agent_not_ready", "still starting"))}},
       Started{SessionHandle("w5:p1"), std::nullopt, "w5"}, {"workspace.create", "tab.rename", "agent.start"}},
      {"an agent without a session id", std::nullopt, "w3:p4",
       {{"agent.start", ok(result(Object{{"agent", Object{{"agent_session", Object{{"kind", "pid"}, {"value", "7"}}}}}}))}},
       Started{SessionHandle("w3:p4"), std::nullopt, "w3"}, {"agent.start"}},
      {"a blocked agent", std::nullopt, std::nullopt,
       {{"workspace.create", made}, {"tab.rename", ok(result(Object{}))},
        {"agent.start", ok(refusal("agent_blocked", "a trust dialog"))}},
       std::unexpected(BridgeError::Blocked{"a trust dialog"}), {"workspace.create", "tab.rename", "agent.start"}},
  };
  // Each case gets a new fake and bridge. A failed ASSERT leaves the whole test, so later cases do
  // not run; the trace tells which case it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& bridge = over(c.methods);
    auto request = request_for("claude");
    request.workspace = c.workspace;
    if (c.handle) request.handle = SessionHandle(*c.handle);
    const auto outcome = bridge.start(request);
    if (c.outcome) {
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_EQ(*outcome, *c.outcome);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), c.outcome.error()) << outcome.error().message();
    }
    // Checked after failures too, since a start that fails must stop where it failed: an answer
    // without a pane is not followed by agent.start, and a refused list does not lead to
    // workspace.create.
    EXPECT_EQ(asked(), c.asked);
  }
}

// The kind is checked before the socket is used. The method table is empty, but even a refused
// request would be recorded, so the empty record at the end proves that nothing was sent.
TEST_F(TavixBridgeTest, ARuntimeWithoutAKindIsNotStartedAtAll) {
  auto& bridge = over({});
  EXPECT_EQ(bridge.start(request_for("Claude")).error(), BridgeError(BridgeError::NoKind{RuntimeId("Claude")}));
  EXPECT_FALSE(bridge.can_start(RuntimeId("claude-code")));
  EXPECT_TRUE(bridge.can_start(RuntimeId("omp")));
  EXPECT_TRUE(fake_->requests().empty());
}

// A name is cut to 32 characters, and the number must fit inside that limit, so the stem gets
// shorter as the suffix gets longer. After twenty attempts the last refusal is returned.
TEST_F(TavixBridgeTest, ATakenNameIsTriedAgainWithANumberWithinThirtyTwoCharacters) {
  struct Case {
    const char* name;
    std::string agent;
    int clashes;  // how many attempts tavix finds taken
    std::vector<std::string> tried;
    std::optional<BridgeError> refusal;
  };
  const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  const std::string wide = "ééééééééééééééééééééééééééééééééé";  // 33 characters, 66 bytes
  // The first attempt has no number and the second is "-2", so the numbers 2 to 20 make nineteen
  // more attempts and twenty in all.
  std::vector<std::string> all_twenty{forty.substr(0, 32)};
  for (int n = 2; n <= 20; ++n) {
    const std::string suffix = "-" + std::to_string(n);
    // "-2" leaves 30 characters of the stem, while "-10" leaves 29; both names come to exactly 32.
    all_twenty.push_back(forty.substr(0, 32 - suffix.size()) + suffix);
  }
  // Nine clashes mean ten attempts, and the tenth ends in "-10". For the wide name, 64 bytes are
  // 32 characters of two bytes each, and 60 bytes are the 30 characters left in front of "-2";
  // cutting at 32 bytes would give half of that.
  const std::vector<Case> cases = {
      {"forty characters, free", forty, 0, {forty.substr(0, 32)}, std::nullopt},
      {"taken once", forty, 1, {forty.substr(0, 32), forty.substr(0, 30) + "-2"}, std::nullopt},
      {"taken nine times", forty, 9, std::vector(all_twenty.begin(), all_twenty.begin() + 10), std::nullopt},
      {"taken every time", forty, 100, all_twenty, BridgeError::Protocol{"agent_name_exists: that name is taken"}},
      {"characters, not bytes", wide, 1,
       {wide.substr(0, 64), wide.substr(0, 60) + "-2"}, std::nullopt},
      {"a short name stays whole", "plan", 1, {"plan", "plan-2"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is shared because the handler is copied along with the method table, and each
    // copy has to count down the same number.
    auto clashes = std::make_shared<std::atomic<int>>(c.clashes);
    auto& bridge = over({{"agent.start", [clashes](const Value&) {
                            // `fetch_sub` returns the value before the subtraction. With one clash
                            // the first attempt sees 1 and is refused, and the second sees 0 and
                            // starts; later values are negative and start too.
                            if (clashes->fetch_sub(1) > 0) return refusal("agent_name_exists", "that name is taken");
                            return agent_started("ses-1");
                          }}});
    // The last argument allows waiting for a busy pane. It plays no part here, because the only
    // refusal in this test is about the name.
    const auto started = bridge.start_agent("w1:p1", "claude", c.agent, true);
    std::vector<std::string> tried;
    for (const auto& request : fake_->requests_of("agent.start")) {
      tried.push_back(request.find("params")->find("name")->as_string());
    }
    EXPECT_EQ(tried, c.tried);
    if (c.refusal) {
      EXPECT_EQ(started.error(), *c.refusal);
    } else {
      ASSERT_TRUE(started) << started.error().message();
      EXPECT_EQ(*started, std::optional(SessionId("ses-1")));
    }
  }
}

// Unlike a taken name, a busy pane is tried again with the same name, and only while the caller
// allows waiting and the patience lasts. When either runs out, the caller gets Busy with tavix's
// own message.
TEST_F(TavixBridgeTest, ABusyPaneIsWaitedForWithinThePatience) {
  struct Case {
    const char* name;
    int busy;            // how many attempts find the pane busy
    milliseconds patience;
    bool wait;
    std::size_t attempts;
    bool started;
  };
  // Three busy answers and one success make four attempts. With no patience the pane is still
  // tried once, and without waiting the long patience changes nothing.
  const std::vector<Case> cases = {
      {"busy three times, then free", 3, milliseconds(60'000), true, 4, true},
      {"busy past the patience", 3, milliseconds(0), true, 1, false},
      {"not waiting", 3, milliseconds(60'000), false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto busy = std::make_shared<std::atomic<int>>(c.busy);
    auto& bridge = over({{"agent.start", [busy](const Value&) {
                            if (busy->fetch_sub(1) > 0) return refusal("agent_pane_busy", "the pane runs vim");
                            return agent_started("ses-1");
                          }}},
                        c.patience);
    const auto started = bridge.start_agent("w1:p1", "codex", "plan", c.wait);
    EXPECT_EQ(fake_->requests_of("agent.start").size(), c.attempts);
    if (c.started) {
      ASSERT_TRUE(started) << started.error().message();
      EXPECT_EQ(*started, std::optional(SessionId("ses-1")));
    } else {
      EXPECT_EQ(started.error(), BridgeError(BridgeError::Busy{"the pane runs vim"}));
    }
  }
}

// Six entries go in and five sessions come out: the codex entry has no pane, so nothing could
// address it. Other missing or odd members do not drop an entry, they just leave its field empty.
TEST_F(TavixBridgeTest, TheListHoldsEveryEntryWithAPane) {
  auto& bridge = over({{"agent.list", [](const Value&) {
                          return Answer::reply(R"({"result":{"agents":[)"
                                               R"({"pane_id":"w1:p1","agent":"claude","agent_session":{"kind":"id","value":"ses-1"},)"
                                               R"("cwd":"/work/a","agent_status":"done","terminal_title_stripped":"  Plan  "},)"
                                               R"({"agent":"codex","agent_status":"working"},)"
                                               R"({"pane_id":"w1:p2","agent":7,"agent_session":{"kind":"id","value":""},)"
                                               R"("cwd":null,"agent_status":"thinking","terminal_title_stripped":" \t "},)"
                                               R"({"pane_id":"w2:p1","agent":"gemini","agent_status":"blocked"},)"
                                               R"({"pane_id":"w2:p2","agent_status":"working"},)"
                                               R"({"pane_id":"w2:p3","agent_status":"idle"}]}})");
                        }}});
  using protocol::AgentState;
  using protocol::BridgeSession;
  const auto listed = bridge.sessions();
  ASSERT_TRUE(listed) << listed.error().message();
  // "done" and "idle" both become idle, and the unfamiliar "thinking" becomes unknown. The title
  // is trimmed, and one of blanks alone counts as none. An agent that is not a string gives an
  // empty runtime, and an empty session value gives no session id.
  EXPECT_EQ(*listed, (std::vector<BridgeSession>{
                         {SessionHandle("w1:p1"), RuntimeId("claude"), SessionId("ses-1"), "/work/a", AgentState::idle, "Plan"},
                         {SessionHandle("w1:p2"), RuntimeId(""), std::nullopt, std::nullopt, AgentState::unknown, std::nullopt},
                         {SessionHandle("w2:p1"), RuntimeId("gemini"), std::nullopt, std::nullopt, AgentState::blocked, std::nullopt},
                         {SessionHandle("w2:p2"), RuntimeId(""), std::nullopt, std::nullopt, AgentState::working, std::nullopt},
                         {SessionHandle("w2:p3"), RuntimeId(""), std::nullopt, std::nullopt, AgentState::idle, std::nullopt},
                     }));

  // A reply of the wrong shape is an empty list, whereas the closed connection below is an error,
  // so a caller can tell "no sessions" from "could not ask".
  auto& odd = over({{"agent.list", [](const Value&) { return result(Object{{"agents", "none"}}); }}});
  EXPECT_EQ(odd.sessions(), std::vector<BridgeSession>{}) << "agents that are not a list list nothing";
  auto& refusing = over({{"agent.list", [](const Value&) { return Answer::close(); }}});
  EXPECT_EQ(refusing.sessions().error(),
            BridgeError(BridgeError::Protocol{"agent.list: the socket closed without answering"}));
}

// The session's handle is the pane id and is sent as the target. The line break in the text is
// escaped in the JSON, which keeps the request on one line.
TEST_F(TavixBridgeTest, ADeliveryIsAPromptToThePane) {
  auto& bridge = over({{"agent.prompt", [](const Value& params) {
                          if (params.find("target")->as_string() == "w1:p2") return refusal("agent_blocked", "a dialog");
                          return result(Object{});
                        }}});
  EXPECT_TRUE(bridge.deliver(SessionHandle("w1:p1"), "the person asks:\n- why?"));
  EXPECT_EQ(json::write(params_of("agent.prompt")), R"({"target":"w1:p1","text":"the person asks:\n- why?"})");
  EXPECT_EQ(bridge.deliver(SessionHandle("w1:p2"), "x").error(), BridgeError(BridgeError::Blocked{"a dialog"}));
}

// The probe succeeds only when ping does, so it also fails for a tavix that answers but speaks a
// protocol below 20.
TEST_F(TavixBridgeTest, TheProbeIsAPing) {
  auto& fine = over({{"ping", [](const Value&) { return result(Object{{"type", "pong"}, {"protocol", 20}}); }}});
  EXPECT_TRUE(fine.probe());
  EXPECT_EQ(fine.name(), "tavix");
  EXPECT_TRUE(fine.owns_terminals());
  EXPECT_EQ(fine.address(), fake_->socket().string());

  auto& old = over({{"ping", [](const Value&) { return result(Object{{"type", "pong"}, {"protocol", 19}}); }}});
  // The first words come from the bridge error, and the part after the colon is the client's
  // sentence, passed on unchanged.
  EXPECT_EQ(old.probe().error().message(),
            "the bridge answered unexpectedly: tavix speaks socket protocol 19; this build needs 20 or newer");
}

// The first line is about tavix itself, then comes one line for each runtime in the order asked. A
// runtime without a kind is reported as such, whatever the status says.
TEST_F(TavixBridgeTest, TheReportTellsTavixAndEachRuntimesIntegration) {
  const std::vector<RuntimeId> runtimes{RuntimeId("claude"), RuntimeId("cobol"), RuntimeId("codex"),
                                        RuntimeId("gemini")};
  // The status is read line by line, with or without a carriage return. "claude-code" must not be
  // taken for claude, and "installed (hooks)" still counts as installed. Gemini has no line, which
  // is reported like a status that could not be read.
  const std::string status = "tavix integrations\r\nclaude-code: whatever\nclaude: installed (hooks)\r\n"
                             "codex: not installed\n";
  auto& bridge =
      over({{"ping", [](const Value&) { return result(Object{{"type", "pong"}, {"protocol", 21}, {"version", "0.9.1"}}); }}});
  status_ = status;
  const std::string at = fake_->socket().string();
  EXPECT_EQ(bridge.report(runtimes),
            (std::vector<std::string>{
                "tavix 0.9.1 answering at " + at + " (socket protocol 21)",
                "claude: tavix's claude integration is installed",
                "cobol: tavix has no kind for it; it cannot be spawned",
                "codex: tavix's codex integration is not installed — run `tavix integration install codex` so tavix "
                "reports the session id",
                "gemini: could not read `tavix integration status`",
            }));

  // A ping without a version is shown as "?", and with no runtimes the report is the tavix line
  // alone.
  auto& unversioned = over({{"ping", [](const Value&) { return result(Object{{"type", "pong"}, {"protocol", 20}}); }}});
  EXPECT_EQ(unversioned.report({}), std::vector<std::string>{"tavix ? answering at " + at + " (socket protocol 20)"});
}

// A `tavix` first on the PATH that runs `script` (a shell script's body).
class FakeTavixCommand {
 public:
  // The old PATH stays behind the new directory, so scripts still find commands such as `sleep`.
  // PATH must be set in the test's own environment, because the result of `getenv` is appended
  // unchecked.
  explicit FakeTavixCommand(const std::string& script)
      : path_("PATH", (scratch_.path() / "bin").string() + ":" + std::getenv("PATH")) {
    std::filesystem::create_directories(scratch_ / "bin");
    const auto program = scratch_ / "bin" / "tavix";
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before anything can run it.
    std::ofstream(program) << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }

 private:
  // Must stay declared before `path_`: members are initialised in this order, and the value given
  // to `path_` is built from the scratch directory's path.
  Scratch scratch_;
  Variable path_;
};

TEST_F(TavixBridgeTest, WithoutTavixTheReportSaysSoAndWhatStillWorks) {
  // The status comes from the `tavix` command even while its socket is silent.
  FakeTavixCommand command("printf 'codex: not installed\\n'");
  // No status is given here, so the bridge falls back to running the `tavix` command. Nothing ever
  // listens on this path, and the error text is the system's for a missing file.
  TavixBridge bridge(TavixParts{.client = Client(scratch_ / "absent.sock"), .pacer = std::make_shared<DrivenPacer>()});
  EXPECT_EQ(bridge.report({RuntimeId("claude"), RuntimeId("cobol"), RuntimeId("codex")}),
            (std::vector<std::string>{
                "tavix is not running at " + (scratch_ / "absent.sock").string() + ": No such file or directory",
                "spawn is unavailable until tavix runs; attach and the queue still work",
                "claude: could not read `tavix integration status`",
                "cobol: tavix has no kind for it; it cannot be spawned",
                "codex: tavix's codex integration is not installed — run `tavix integration install codex` so tavix "
                "reports the session id",
            }));
}

// Output counts only if the command exits with zero in time. The failing script prints a plausible
// line before it exits with 3, and that line must be dropped.
TEST(TavixIntegrationStatus, TheCommandsOutputOnlyWhenItSucceeds) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> status;
  };
  // The first script fails unless it is called with `integration status`, so the arguments are
  // checked too; its byte \377 is not UTF-8 and comes back as U+FFFD. In the last one, `exec`
  // makes the sleep replace the shell, so ending the command leaves no child behind.
  const std::vector<Case> cases = {
      {"its output", R"(test "$1 $2" = "integration status" && printf 'claude: installed\n\377\n')",
       "claude: installed\n\xef\xbf\xbd\n"},
      {"a failure", "echo 'claude: installed'; exit 3", std::nullopt},
      {"killed at its limit", "exec sleep 30", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeTavixCommand command(c.script);
    // The limit of 300 ms holds for each case, so the quick scripts have to finish within it as
    // well.
    EXPECT_EQ(integration_status(milliseconds(300)), c.status) << c.name;
  }
  Variable nowhere("PATH", "/nonexistent");
  EXPECT_EQ(integration_status(), std::nullopt) << "no tavix installed";
}

}  // namespace bridge_test
}  // namespace corvane::bridge_tavix
