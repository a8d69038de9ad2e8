// The permission relay against the stub host: the question it asks, the
// answer mapped to an option, the answer's own intent taken while the
// person's other intents go back to pending, failures that cancel, and no
// address or token in what is logged. Then a whole permission request of the
// fake agent relayed while the session reads blocked.
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "../../mcp-tools/tests/stub_host/stub_host.hpp"
#include "acp_support.hpp"
#include "corvane/bridge_acp/door.hpp"
#include "corvane/log/log.hpp"

namespace corvane::bridge_acp {
namespace relay_test {

using namespace testing;
using mcp_tools::testing::StubHost;
using Outcome = acp::PermissionOutcome;

// Checks the permission path at three levels: `choose` on plain values, `Door` against the stub
// over HTTP, and a launched agent whose request passes through the relay while its session is
// blocked. A relay posts the question, polls for the answer, then claims the waiting intents and
// acknowledges its own. The fixture collects the log of a whole test in one stream, which its
// teardown searches for the token and the address. Stub rules, recorded requests and log text
// carry over within a test, so cases reset what they go on to check.
const std::vector<Choice> kChoices{{"allow", "Allow"}, {"reject", "Reject"}, {"allow-again", "Allow"}};

// The answer carries a label, but the agent needs an option id. Labels are compared exactly and
// against names only: the text "allow" is the id of the first choice, yet it matches neither
// "Allow" nor "Reject" and so cancels.
TEST(Choose, TheFirstOptionNamedByTheAnswer) {
  struct Case {
    std::string name;
    std::optional<std::string> option, text;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"the option", "Reject", std::nullopt, Outcome::Selected{"reject"}},
      {"two options of one name: the first", "Allow", std::nullopt, Outcome::Selected{"allow"}},
      {"the option before the free text", "Reject", "Allow", Outcome::Selected{"reject"}},
      {"free text equal to a name", std::nullopt, "Allow", Outcome::Selected{"allow"}},
      {"free text naming nothing", std::nullopt, "allow", Outcome::Cancelled{}},
      {"no label", std::nullopt, std::nullopt, Outcome::Cancelled{}},
  };
  for (const auto& c : cases) {
    const protocol::AgentAskAnswer answer{protocol::ObjectId("obj_q"), true, c.option, std::nullopt, c.text};
    EXPECT_EQ(choose(answer, kChoices), c.expected) << c.name;
  }
}

// An intent batch of the stub's: an answer to `question`, then an ask.
std::string batch_with_answer(const std::string& question) {
  // The question id is spliced into the JSON unescaped, so it must hold no quote or backslash. It
  // has to be the id the relay itself sent, because that is what marks this intent as the relay's.
  const std::string answer = R"({"id":"int_answer","project":"prj_a+b","canvas":"obj_c","binding":"bnd_1","kind":"answer","references":[],"edits":[],)"
                             R"("payload":{"type":"answer","question":")" + question + R"(","option":"Allow"},)"
                             R"("created_at":"2026-01-01T00:00:00.000Z","status":"claimed"})";
  // This second intent falls under the same claim but answers nothing. It is the one that must be
  // left out of the acknowledgement.
  const std::string ask = R"({"id":"int_ask","project":"prj_a+b","canvas":"obj_c","binding":"bnd_1","kind":"ask","references":[],"edits":[],)"
                          R"("payload":{"type":"ask","text":"and look at this"},)"
                          R"("created_at":"2026-01-01T00:00:01.000Z","status":"claimed"})";
  return R"({"claim":"clm_1","intents":[)" + answer + "," + ask + R"(],"rendered":"…"})";
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stub_.ok());
    logged_ = std::make_shared<std::ostringstream>();
    // The sink keeps a reference to the stream, not a copy, so it must be removed before `logged_`
    // is destroyed; the teardown does that first.
    log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(*logged_));
    log::configure("corvane_bridge_acp=debug");
    // The trailing slash is deliberate: request paths must still come out as "/v0/agent/ask",
    // without a doubled slash.
    launch_ = fake_launch("permission", scratch_.path(), stub_.base() + "/");
    // The plus sign tests encoding. It must read "prj_a%2Bb" in the query string, where a bare
    // plus can mean a space, and stay "prj_a+b" in JSON bodies.
    launch_.project = protocol::ProjectId("prj_a+b");
  }
  void TearDown() override {
    log::set_sink(nullptr);
    log::configure("info");
    // Nothing logged names the host's address or its token.
    EXPECT_EQ(logged_->str().find("tok-secret-7"), std::string::npos) << logged_->str();
    EXPECT_EQ(logged_->str().find("http://"), std::string::npos) << logged_->str();
  }
  // The poll length is what the host sees as `timeout_ms`, so the default of 2000ms appears as
  // "timeout_ms=2000" in the query checked below. A short poll makes the relay look sooner at
  // whether the session has ended.
  Door door(std::chrono::milliseconds poll = 2000ms) const {
    return Door(launch_, Waits{.answer_poll = poll, .host_request = 2000ms});
  }

  StubHost stub_;
  Scratch scratch_;
  Launch launch_;
  std::shared_ptr<std::ostringstream> logged_;
};

TEST_F(Relay, AsksWaitsChoosesAndTakesOnlyTheAnswersIntent) {
  // `relay` blocks its caller until there is an answer, so the person needs a thread of their own.
  // The loop gives up after 200 looks 20 ms apart, about four seconds.
  std::thread person([&] {
    // The person answers once the question is there.
    for (int i = 0; i < 200; ++i) {
      const auto seen = stub_.seen();
      if (!seen.empty() && seen.front().path == "/v0/agent/ask") {
        // The relay picks the question's id itself, so neither canned reply can be written before
        // the ask has been seen.
        const std::string object = seen.front().body.find("object")->as_string();
        // The intents are put in place before the answer. The relay claims as soon as it has the
        // answer, and in the other order it could find no batch waiting.
        stub_.intents(batch_with_answer(object));
        stub_.answer(R"({"object":")" + object + R"(","option":"Allow","chose":null,"text":null})");
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  const Outcome outcome = door().relay("Run ls", kChoices, [] { return false; });
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  person.join();
  EXPECT_EQ(outcome, Outcome(Outcome::Selected{"allow"}));

  const auto seen = stub_.seen();
  std::vector<std::string> routes;
  for (const auto& request : seen) routes.push_back(request.method + " " + request.path);
  // The least possible is one ask, one poll, one claim and one ack. Polls may repeat, so the later
  // checks count from the front or the back, and this assertion keeps their indexes in range.
  ASSERT_GE(routes.size(), 4u) << ::testing::PrintToString(routes) << logged_->str();
  EXPECT_EQ(routes.front(), "POST /v0/agent/ask");
  EXPECT_EQ(routes[routes.size() - 2], "POST /v0/agent/intents/claim");
  EXPECT_EQ(routes.back(), "POST /v0/agent/intents/ack");
  const std::string object = seen.front().body.find("object")->as_string();
  EXPECT_TRUE(object.starts_with("obj_")) << object;
  // Both options named "Allow" are offered, in their original order. The duplicate is not merged;
  // it is settled only when the answer is mapped back, in favour of the first.
  EXPECT_EQ(json::write(*seen.front().body.find("ask")),
            R"({"prompt":"Run ls","options":["Allow","Reject","Allow"],"allow_free_text":false,"label":null})");
  EXPECT_EQ(json::write(*seen.front().body.find("hello")),
            R"({"protocol_version":"0","token":"tok-secret-7","session":"ses_acp_0123456789ab","runtime":"fake",)"
            R"("project":"prj_a+b"})");
  // The long poll: every query value percent-encoded.
  EXPECT_EQ(seen[1].raw_query,
            "timeout_ms=2000&session=ses_acp_0123456789ab&project=prj_a%2Bb&token=tok-secret-7");
  // Only the answer's own intent is taken: the person's other one stays.
  EXPECT_EQ(json::write(*seen.back().body.find("claim")), R"("clm_1")");
  // Two intents were claimed and one id goes back, which is what the log line counts as
  // acknowledged=1 kept=1.
  EXPECT_EQ(json::write(*seen.back().body.find("intents")), R"(["int_answer"])");
  EXPECT_NE(logged_->str().find("the answer's intent was the relay's acknowledged=1 kept=1"), std::string::npos)
      << logged_->str();
}

// `relay` returns an outcome and no error, so a failure shows only as Cancelled plus a log line.
// `consume_answer` does return its error, and is therefore called directly at the end.
TEST_F(Relay, CancelsWhenTheHostFailsOrTheSessionEnds) {
  struct Case {
    std::string name;
    std::string rules;
    std::string log;
  };
  // Each log text is matched as a substring. The last one stops at the colon, leaving the parser's
  // own wording free to change. Failures of the poll speak of "the answer route" and not of its
  // path, which contains the question's id.
  const std::vector<Case> cases = {
      {"the question is refused", R"([{"path":"/v0/agent/ask","status":500,"json":{"error":"the store is away"}}])",
       "could not ask the permission question; cancelling err=/v0/agent/ask: the store is away"},
      {"the answer route fails", R"([{"path":"/v0/agent/ask/*","status":404,"json":{"error":"gone away"}}])",
       "could not wait for the permission answer; cancelling err=the answer route: gone away"},
      {"the answer route answers unreadably", R"([{"path":"/v0/agent/ask/*","status":200,"body":"{not json"}])",
       "could not wait for the permission answer; cancelling err=the answer route answered unreadably: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(stub_.reset());
    ASSERT_TRUE(stub_.rules(c.rules));
    // Empties the stream, so a line logged by an earlier case cannot satisfy this one's search.
    logged_->str("");
    EXPECT_EQ(door().relay("Run ls", kChoices, [] { return false; }), Outcome(Outcome::Cancelled{})) << c.name;
    EXPECT_NE(logged_->str().find(c.log), std::string::npos) << c.name << ": " << logged_->str();
  }

  // Nobody listens: the transport's failure, with no address in it.
  ASSERT_TRUE(stub_.reset());
  // The relay's log of this failure is not matched here, but it stays in the stream until the next
  // clearing.
  ASSERT_TRUE(stub_.down());
  EXPECT_EQ(door().relay("Run ls", kChoices, [] { return false; }), Outcome(Outcome::Cancelled{}));
  ASSERT_TRUE(stub_.up());

  // The session ends while the person thinks: cancelled at the next look,
  // without a log and without taking any intent.
  ASSERT_TRUE(stub_.reset());
  logged_->str("");
  std::atomic<int> looks = 0;
  const auto began = std::chrono::steady_clock::now();
  // The callback says whether the session has ended. It returns false on the first two looks and
  // true from the third, so the relay has to ask again between polls instead of once at the start.
  EXPECT_EQ(door(200ms).relay("Run ls", kChoices, [&] { return ++looks > 2; }), Outcome(Outcome::Cancelled{}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  // Both the claim and the ack path contain "/intents/", so this rules out either having been
  // sent.
  for (const auto& request : stub_.seen()) EXPECT_EQ(request.path.find("/intents/"), std::string::npos);
  EXPECT_EQ(logged_->str().find("cancelling"), std::string::npos) << logged_->str();

  // A claim that fails leaves the outcome standing.
  ASSERT_TRUE(stub_.reset());
  ASSERT_TRUE(stub_.rules(R"([{"path":"/v0/agent/intents/claim","status":503,"json":{"error":"busy"}}])"));
  ASSERT_TRUE(stub_.answer(R"({"object":"obj_fixed","option":"Reject","chose":null,"text":null})"));
  auto consumed = door().consume_answer(protocol::ObjectId("obj_fixed"));
  ASSERT_FALSE(consumed);
  EXPECT_EQ(consumed.error(), "/v0/agent/intents/claim: busy");
}

// A whole permission request of the fake agent: the session reads blocked
// and refuses prompts until the person answers; the agent gets the option.
TEST_F(Relay, APermissionRequestBlocksTheSessionUntilTheAnswer) {
  ASSERT_TRUE(peer_installed());
  // The two scenes run the same course and differ in the question: "untitled" must fall back to a
  // general prompt, since the person still needs something to read.
  for (const std::string scene : {"permission", "untitled"}) {
    ASSERT_TRUE(stub_.reset());
    // A new folder for each scene keeps the agent's log to one run, which the count of exactly one
    // outcome relies on.
    Scratch folder;
    Recorder recorder;
    Launch launch = fake_launch(scene, folder.path(), stub_.base());
    auto opened = bridge_acp::launch(launch, recorder.sink());
    ASSERT_TRUE(opened) << opened.error().message();
    auto& shared = opened->first;
    ASSERT_TRUE(shared->deliver("permission please"));
    ASSERT_TRUE(recorder.wait_for("blocked")) << scene;
    EXPECT_EQ(shared->state(), protocol::AgentState::blocked);
    EXPECT_EQ(shared->deliver("more"),
              std::unexpected(protocol::BridgeError(
                  protocol::BridgeError::Blocked{"a permission request stands in its conversation"})));

    std::string object;
    // The blocked state and the ask reaching the stub are separate events, so seeing the first
    // does not prove the second. The wait is bounded at about four seconds.
    for (int i = 0; i < 200 && object.empty(); ++i) {
      for (const auto& request : stub_.seen()) {
        if (request.path == "/v0/agent/ask") object = request.body.find("object")->as_string();
      }
      if (object.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(object.empty()) << scene;
    const auto asked = stub_.seen().front().body;
    EXPECT_EQ(asked.find("ask")->find("prompt")->as_string(),
              scene == "permission" ? "Run ls" : "The agent asks permission");
    // This time the answer comes as free text with no option. "Reject" equals an option's name, so
    // the agent must receive the id "reject".
    ASSERT_TRUE(stub_.answer(R"({"object":")" + object + R"(","option":null,"chose":null,"text":"Reject"})"));
    // Waits for the second idle: the first was reported when the session opened, before the
    // prompt.
    ASSERT_TRUE(recorder.wait_for("idle", 20s, 2)) << ::testing::PrintToString(recorder.words());
    const auto outcomes = logged(folder.path(), "outcome");
    ASSERT_EQ(outcomes.size(), 1u) << scene;
    EXPECT_EQ(json::write(outcomes[0]), R"({"outcome":"selected","optionId":"reject"})") << scene;
    const auto words = recorder.words();
    // Skips "session_started" and "idle" from the opening. The second "working" shows that the
    // answer returns the session to its unfinished turn, not straight to idle.
    EXPECT_EQ(std::vector<std::string>(words.begin() + 2, words.begin() + 6),
              (std::vector<std::string>{"turn_started", "working", "blocked", "working"}))
        << scene;
    for (const auto& invalid : logged(folder.path(), "invalid")) ADD_FAILURE() << json::write(invalid);
    shared->stop();
    ASSERT_TRUE(recorder.wait_for("gone"));
  }
}

}  // namespace relay_test
}  // namespace corvane::bridge_acp
