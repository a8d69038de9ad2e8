/*
 * Runs HostClient against a stub host process and checks both ends of each call: the request as
 * the stub recorded it, and the value or HostError the caller gets. The tests steer the stub with
 * rules that refuse, delay or drop requests, and the fixture records the client's retry pauses
 * instead of sleeping through them. One stub serves the whole fixture, so its state is reset
 * before each test and, where a test loops over cases that count requests, before each case. The
 * TLS test starts a stub of its own, with its own certificates.
 */
#include "corvane/mcp_tools/client.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/log/log.hpp"
#include "stub_host/stub_host.hpp"
#include "support.hpp"

namespace corvane::mcp_tools {
namespace {

using namespace std::chrono_literals;
using protocol::AgentEventKind;
using testing::EnvVar;
using testing::Pauses;
using testing::Seen;
using testing::StubHost;

class ClientTest : public ::testing::Test {
 protected:
  // The stub is started once and shared by the tests of this class; the class owns it and deletes
  // it when the last has run.
  static void SetUpTestSuite() { stub_ = new StubHost(); }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(stub_->ok()) << "the stub host did not start";
    // Clears what an earlier test left in the stub, such as recorded requests, and brings it up
    // again if that test took it down.
    ASSERT_TRUE(stub_->reset());
  }

  // A tools' client of the stub whose pauses are only recorded.
  HostClient tools_client(std::optional<std::string> token = std::nullopt) {
    return HostClient::for_tools(stub_->base(), "ses_one", "claude-code", std::move(token)).with_pause(pauses_.recorder());
  }
  // Reports a wrong count without stopping the test, and gives an empty Seen when there was no
  // request, so that front() is never called on an empty list.
  static Seen only(const std::vector<Seen>& seen) {
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? Seen{} : seen.front();
  }
  // Gives the member as JSON text, so a string keeps its quotes, and a null member ("null") can be
  // told from one that is not there ("<absent>").
  static std::string member(const json::Value& body, std::string_view key) {
    const json::Value* found = body.find(key);
    return found == nullptr ? "<absent>" : json::write(*found);
  }

  static StubHost* stub_;
  Pauses pauses_;
  // Unset for each test, because a project in the environment of whoever runs the tests would add
  // a member to the envelope and break the exact comparisons.
  EnvVar no_project_{"CORVANE_PROJECT", std::nullopt};
};
StubHost* ClientTest::stub_ = nullptr;

// ---------------------------------------------------------------------------
// What goes on the wire.

TEST_F(ClientTest, TrailingSlashesLeaveNoDoubleSlashInThePath) {
  // An untrimmed slash would ask for "//v0/agent/events"; base() itself must already be without
  // it.
  for (const std::string tail : {"", "/", "///"}) {
    ASSERT_TRUE(stub_->reset());
    const HostClient client(stub_->base() + tail, "ses_one", "codex", std::nullopt, 2s);
    EXPECT_EQ(client.base(), stub_->base()) << "tail " << tail;
    ASSERT_TRUE(client.send_event(AgentEventKind::TurnStarted{}, std::nullopt, std::nullopt)) << "tail " << tail;
    EXPECT_EQ(only(stub_->seen()).path, "/v0/agent/events") << "tail " << tail;
  }
}

// The body is compared as text, not as parsed JSON, so the order of members, the two-space indent
// and the null token are all part of what is checked.
TEST_F(ClientTest, AnEventIsSentPrettyWithTheEnvelopeFirst) {
  const HostClient client(stub_->base(), "ses_one", "claude-code", std::nullopt, 2s);
  ASSERT_TRUE(client.send_event(AgentEventKind::TurnEnded{"done"}, protocol::BatchId("bch_kept"),
                                protocol::Timestamp("2026-01-02T03:04:05.000Z")));
  const Seen seen = only(stub_->seen());
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.headers.at("content-type"), "application/json; charset=utf-8");
  // An Expect header would have the client hold back the body until the host sends an interim
  // answer.
  EXPECT_EQ(seen.headers.at("expect"), std::nullopt);
  EXPECT_EQ(seen.headers.at("authorization"), std::nullopt) << "the token travels in the envelope only";
  EXPECT_EQ(seen.text,
            "{\n  \"hello\": {\n    \"protocol_version\": \"0\",\n    \"token\": null,\n    \"session\": \"ses_one\",\n"
            "    \"runtime\": \"claude-code\"\n  },\n  \"event\": {\n    \"event\": \"turn_ended\",\n    \"text\": \"done\"\n"
            "  },\n  \"batch\": \"bch_kept\",\n  \"at\": \"2026-01-02T03:04:05.000Z\"\n}");
}

TEST_F(ClientTest, TheEnvelopeCarriesTheTokenAndTheProjectOfTheEnvironment) {
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> project_env;
    std::string token_member;
    std::string project_member;
  };
  // An empty variable counts as unset. The byte 0xff occurs nowhere in valid UTF-8, so that
  // project is left out of the envelope and the call still goes through. A missing token, in
  // contrast, is written as null.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, "null", "<absent>"},
      {"tok-1", "", "\"tok-1\"", "<absent>"},
      {std::nullopt, "prj_here", "null", "\"prj_here\""},
      {std::nullopt, std::string("prj_\xff"), "null", "<absent>"},  // not valid text
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(stub_->reset());
    // Takes the place of the fixture's unset variable for this case; it is set before the client
    // is built.
    const EnvVar project("CORVANE_PROJECT", c.project_env);
    const HostClient client(stub_->base(), "ses_one", "codex", c.token, 2s);
    ASSERT_TRUE(client.take_intents());
    const Seen seen = only(stub_->seen());
    const json::Value* hello = seen.body.find("hello");
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(member(*hello, "token"), c.token_member) << c.project_env.value_or("<unset>");
    EXPECT_EQ(member(*hello, "project"), c.project_member) << c.project_env.value_or("<unset>");
  }
}

// The lists given are mostly empty on purpose: the route and the members must be there even when
// there is nothing to send.
TEST_F(ClientTest, EachCallTakesItsRouteAndBody) {
  const auto client = tools_client();
  const protocol::AgentAsk question{.prompt = "which?", .options = {}, .allow_free_text = true, .label = std::nullopt};
  struct Case {
    std::string name;
    // The calls return different result types, so each lambda reduces its own to whether it
    // succeeded.
    std::function<bool()> call;
    std::string path;
    std::vector<std::string> members;  // after "hello", in order
  };
  const std::vector<Case> cases{
      {"ack", [&] { return client.ack_intents(protocol::ClaimId("clm_1")).has_value(); }, "/v0/agent/intents/ack",
       {"claim"}},
      {"read", [&] { return client.read({protocol::ObjectId("obj_a")}).has_value(); }, "/v0/agent/read", {"detail"}},
      {"ops", [&] { return client.apply_ops({}).has_value(); }, "/v0/agent/ops", {"ops", "batch"}},
      {"commands", [&] { return client.report_commands({}).has_value(); }, "/v0/agent/commands", {"commands"}},
      {"ask", [&] { return client.ask(question, protocol::ObjectId("obj_q"), std::nullopt).has_value(); },
       "/v0/agent/ask", {"ask", "object", "placement"}},
      {"blob", [&] { return client.put_blob("text/plain", protocol::BlobSource::Text{"hi"}).has_value(); },
       "/v0/agent/blobs", {"media_type", "source"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(stub_->reset());
    EXPECT_TRUE(c.call()) << c.name;
    const Seen seen = only(stub_->seen());
    EXPECT_EQ(seen.path, c.path) << c.name;
    ASSERT_TRUE(seen.body.is_object()) << c.name;
    std::vector<std::string> keys;
    // The keys are collected in the order they were sent and compared as a list, so a member that
    // is added, missing or moved fails the case.
    for (const auto& [key, value] : seen.body.as_object()) keys.push_back(key);
    std::vector<std::string> expected{"hello"};
    expected.insert(expected.end(), c.members.begin(), c.members.end());
    EXPECT_EQ(keys, expected) << c.name;
  }
}

TEST_F(ClientTest, AnswersAreDecoded) {
  ASSERT_TRUE(stub_->intents(R"({"claim":"clm_7","intents":[],"rendered":"the human said hi"})"));
  const auto client = tools_client();
  auto first = client.take_intents();
  ASSERT_TRUE(first) << first.error().message();
  // Two layers: the result says whether the call worked, the optional inside it whether anything
  // was pending.
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->claim.text(), "clm_7");
  EXPECT_EQ((*first)->rendered, "the human said hi");
  // The one batch of intents set above has been claimed by the first call, so the stub now answers
  // null.
  auto second = client.take_intents();
  ASSERT_TRUE(second) << "null is nothing pending, not an error";
  EXPECT_FALSE(second->has_value());

  auto blob = client.put_blob("text/plain", protocol::BlobSource::Text{"abc"});
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The size counts the three bytes of "abc", not the JSON that carried them.
  EXPECT_EQ(blob->size, 3u);
}

// ---------------------------------------------------------------------------
// Refusals and failures.

TEST_F(ClientTest, ARefusalCarriesTheHostsSentenceAndIsNeverRetried) {
  struct Case {
    int status;
    std::string rule_body;  // a JSON member of the rule: "json" or "body"
    std::string message;
  };
  // How the message is chosen: a string under "error" is kept exactly, with its outer spaces or
  // even empty. Otherwise the body's text is used, trimmed of blanks including the no-break and em
  // spaces; `{"error": 5}` is such a body, since 5 is no string. If nothing remains, the status
  // stands in, as in "http status: 404".
  const std::vector<Case> cases{
      {403, R"("json": {"error": "only a person may do that"})", "only a person may do that"},
      {409, R"("json": {"error": "  kept as sent  "})", "  kept as sent  "},
      {422, R"("json": {"error": ""})", ""},
      {500, R"("body": "")", "http status: 500"},
      {502, R"("body": "  bad gateway\n ")", "bad gateway"},
      {503, R"("body": "\u00a0 host busy\u2003\n")", "host busy"},
      {400, R"("json": {"error": 5})", R"({"error": 5})"},
      {404, R"("body": "   \n")", "http status: 404"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(stub_->reset());
    ASSERT_TRUE(stub_->rules("[{\"path\": \"/v0/agent/*\", \"status\": " + std::to_string(c.status) + ", " +
                             c.rule_body + "}]"));
    // The recorder belongs to the fixture and is not touched by the stub's reset, so it is emptied
    // by hand for each case.
    pauses_.asked.clear();
    // apply_ops is a call that does try again when the host cannot be reached, so a single request
    // and no pause show that a refusal ends it at once.
    auto result = tools_client().apply_ops({});
    ASSERT_FALSE(result) << c.status;
    ASSERT_NE(result.error().refusal(), nullptr) << c.status;
    EXPECT_EQ(result.error().message(), c.message) << c.status;
    EXPECT_EQ(result.error().refusal()->status, c.status);
    EXPECT_EQ(stub_->seen().size(), 1u) << c.status;
    EXPECT_TRUE(pauses_.asked.empty()) << c.status;
  }
}

// A status of 200 with an empty body cannot be decoded and counts as a failed try, not as success.
// Three tries leave two gaps, 500 ms and then 1500 ms, and the error of the last try is returned.
TEST_F(ClientTest, AnUnreadableSuccessIsTriedThreeTimesWithTheTwoPauses) {
  ASSERT_TRUE(stub_->rules(R"([{"path": "/v0/agent/events", "status": 200, "body": ""}])"));
  auto result = tools_client().send_event(AgentEventKind::TurnStarted{}, std::nullopt, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<HostError::Undecodable>(result.error()));
  EXPECT_TRUE(result.error().message().starts_with("undecodable answer: ")) << result.error().message();
  EXPECT_EQ(stub_->seen().size(), 3u);
  EXPECT_EQ(pauses_.asked, (std::vector<std::chrono::milliseconds>{500ms, 1500ms}));
}

// The caller names no batch here, so the client makes one up. It must do so once per call and not
// once per try: the batch is how the host recognises a repeat of work it has already applied.
TEST_F(ClientTest, EveryTryOfABatchCarriesTheSameBatch) {
  // "before" drops the connection before the request is applied. The rule has no "times", so it
  // holds for all three tries.
  ASSERT_TRUE(stub_->rules(R"([{"path": "/v0/agent/ops", "drop": "before"}])"));
  auto result = tools_client().apply_ops({});
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<HostError::Unreachable>(result.error())) << result.error().message();
  const auto seen = stub_->seen();
  ASSERT_EQ(seen.size(), 3u);
  const std::string batch = member(seen[0].body, "batch");
  EXPECT_TRUE(batch.starts_with("\"bch_")) << batch;
  EXPECT_EQ(member(seen[1].body, "batch"), batch);
  EXPECT_EQ(member(seen[2].body, "batch"), batch);
}

// A try the host applied but whose answer was lost: the repeat is refused as
// already recorded, which means the work is done. The repeat is the client's
// next try, or on a kept connection the HTTP layer's own second sending.
TEST_F(ClientTest, ARepeatRefusedAsRecordedAfterALostAnswerIsSuccess) {
  // Makes the stub refuse a batch it has already recorded, rather than accept it quietly.
  ASSERT_TRUE(stub_->config(R"({"duplicates": "refuse"})"));
  // "after" applies the request and then drops the connection without an answer, once. The client
  // cannot tell this from a request that never arrived.
  ASSERT_TRUE(stub_->rules(R"([{"path": "/v0/agent/*", "drop": "after", "times": 1}])"));
  const auto client = tools_client();
  ASSERT_TRUE(client.apply_ops({}));
  // Two requests arrived but one was applied: the second was refused as recorded, and the client
  // turned that refusal into success.
  EXPECT_EQ(stub_->seen().size(), 2u);
  EXPECT_EQ(stub_->applied().size(), 1u);
  EXPECT_EQ(pauses_.asked.size(), 1u) << "the client's own second try";

  // The connection of that second try is kept, and dies unanswered.
  ASSERT_TRUE(stub_->rules(R"([{"path": "/v0/agent/*", "drop": "after", "times": 1}])"));
  auto repeated = client.send_event(AgentEventKind::TurnStarted{}, protocol::BatchId("bch_lost"), std::nullopt);
  ASSERT_TRUE(repeated) << repeated.error().message();
  // One more than before: the event was applied once, although its answer was lost.
  EXPECT_EQ(stub_->applied().size(), 2u);

  // At the first try the same refusal is the host's word.
  auto first = client.send_event(AgentEventKind::TurnStarted{}, protocol::BatchId("bch_lost"), std::nullopt);
  // Nothing was lost in this call, so the refusal cannot be an echo of its own earlier try and is
  // passed on as an error.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "batch bch_lost is already recorded");
}

TEST_F(ClientTest, AClosedPortIsUnreachableAfterTheCallsTries) {
  ASSERT_TRUE(stub_->down());
  const auto client = tools_client();
  struct Case {
    std::string name;
    std::function<HostResult<void>()> call;
    // One less than the number of tries: apply_ops is tried three times and so pauses twice, while
    // put_blob and report_commands are tried once and never pause.
    std::size_t pauses;
  };
  const std::vector<Case> cases{
      {"apply_ops", [&] { return client.apply_ops({}); }, 2},
      {"put_blob",
       [&]() -> HostResult<void> {
         // put_blob returns a value on success; the lambda drops it so that all cases share one
         // result type.
         auto r = client.put_blob("text/plain", protocol::BlobSource::Text{"x"});
         if (!r) return std::unexpected(r.error());
         return {};
       },
       0},
      {"report_commands", [&] { return client.report_commands({}); }, 0},
  };
  for (const Case& c : cases) {
    pauses_.asked.clear();
    auto result = c.call();
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(std::holds_alternative<HostError::Unreachable>(result.error())) << c.name;
    EXPECT_FALSE(result.error().message().empty()) << c.name;
    EXPECT_EQ(pauses_.asked.size(), c.pauses) << c.name;
  }
}

// The client built here tries once, and with_timeout keeps that, so the time measured is that of a
// single try.
TEST_F(ClientTest, ASlowHostRunsIntoTheLimit) {
  ASSERT_TRUE(stub_->rules(R"([{"path": "/v0/agent/events", "delay_ms": 3000}])"));
  const HostClient client(stub_->base(), "ses_one", "codex", std::nullopt, 2s);
  const auto started = std::chrono::steady_clock::now();
  auto result = client.with_timeout(300ms).send_event(AgentEventKind::TurnStarted{}, std::nullopt, std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<HostError::Unreachable>(result.error()));
  // The limit is 300 ms and the host answers after 3000 ms. The bound lies loosely between them:
  // it leaves room for a slow machine, yet a client that sat out the delay would fail it.
  EXPECT_LT(took, 2500ms);
}

TEST_F(ClientTest, BodiesPastTenMebibytesAreNotRead) {
  // Ten bytes over the cap of 10485760 (10 x 1024 x 1024), and the JSON around the text adds a few
  // more.
  const std::string huge(answer_cap + 10, 'x');
  struct Case {
    int status;
    bool refused;
    std::string message;
  };
  // The status decides what an overlong body means. With 200 the answer is lost and the call is
  // undecodable; with 500 the refusal still stands and only its sentence is missing, so the
  // message falls back to the status.
  for (const Case& c : std::vector<Case>{{200, false, "undecodable answer: the answer is longer than 10485760 bytes"},
                                         {500, true, "http status: 500"}}) {
    ASSERT_TRUE(stub_->reset());
    ASSERT_TRUE(stub_->rules("[{\"path\": \"/v0/agent/read\", \"status\": " + std::to_string(c.status) +
                             ", \"json\": {\"error\": \"" + huge + "\"}}]"));
    // A longer limit than in the other tests, since running out of time while the large body comes
    // in would give a different error.
    const HostClient client(stub_->base(), "ses_one", "codex", std::nullopt, 10s);
    auto result = client.read({});
    ASSERT_FALSE(result) << c.status;
    EXPECT_EQ(result.error().refusal() != nullptr, c.refused) << c.status;
    EXPECT_EQ(result.error().message(), c.message) << c.status;
  }
}

// ---------------------------------------------------------------------------
// Connections.

// Calls of one client go over one kept connection; one the host closed while
// it was kept is left for a new one, the request sent once.
TEST_F(ClientTest, CallsKeepTheirConnectionUntilTheHostClosesIt) {
  // One client object for the whole test, since the kept connection belongs to it.
  const auto client = tools_client();
  ASSERT_TRUE(client.take_intents());
  ASSERT_TRUE(client.read({}));
  ASSERT_TRUE(client.report_commands({}));
  const auto kept = stub_->seen();
  ASSERT_EQ(kept.size(), 3u);
  // The same peer on the stub's side means the request came over the same connection.
  EXPECT_EQ(kept[1].peer, kept[0].peer);
  EXPECT_EQ(kept[2].peer, kept[0].peer);

  ASSERT_TRUE(stub_->down());  // closes every connection
  // Starts the stub again and clears its record, so the request below is the only one in it. The
  // client is not told that its kept connection is gone.
  ASSERT_TRUE(stub_->reset());
  ASSERT_TRUE(client.send_event(AgentEventKind::TurnStarted{}, protocol::BatchId("bch_once"), std::nullopt));
  const Seen after = only(stub_->seen());
  EXPECT_NE(after.peer, kept[0].peer);
  // Opening a new connection in place of the dead one is not a retry: it costs no pause and sends
  // nothing twice.
  EXPECT_TRUE(pauses_.asked.empty());
}

// ---------------------------------------------------------------------------
// The long poll.

TEST_F(ClientTest, TheLongPollAsksWithEveryValueEncoded) {
  struct Case {
    std::string session;
    std::optional<std::string> token;
    std::string raw_query;
    std::optional<std::string> project;
  };
  // Reserved characters are written as percent codes of their UTF-8 bytes: a space becomes %20,
  // "é" becomes %C3%A9, and "+" becomes %2B, since a bare plus can be read back as a space. Cases
  // that name no project leave that member unset.
  const std::vector<Case> cases{
      {"ses_plain", std::nullopt, "timeout_ms=30000&session=ses_plain"},
      {"ses_plain", "tok-1", "timeout_ms=30000&session=ses_plain&token=tok-1"},
      {"ses a&b=c/d+e%f", "t&o=k+n", "timeout_ms=30000&session=ses%20a%26b%3Dc%2Fd%2Be%25f&token=t%26o%3Dk%2Bn"},
      {"ses_\xc3\xa9t\xc3\xa9#x?y", std::nullopt, "timeout_ms=30000&session=ses_%C3%A9t%C3%A9%23x%3Fy"},
      {"ses_p", "tok", "timeout_ms=30000&session=ses_p&project=prj_a%2Bb&token=tok", "prj_a+b"},
  };
  ASSERT_TRUE(stub_->answer(R"({"object": "obj_q", "option": "yes", "chose": "obj_a", "text": null})"));
  for (const Case& c : cases) {
    const HostClient client = HostClient(stub_->base(), c.session, "codex", c.token, 2s)
                                  .with_project(c.project ? std::optional(protocol::ProjectId(*c.project)) : std::nullopt);
    auto answer = client.await_answer(protocol::ObjectId("obj_q"), 30s);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(answer->answered);
    EXPECT_EQ(answer->option, "yes");
    EXPECT_EQ(answer->chose, protocol::ObjectId("obj_a"));
    // The stub is not reset between the cases, so the latest request is the one to look at.
    const Seen seen = stub_->seen().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.path, "/v0/agent/ask/obj_q/answer");
    EXPECT_EQ(seen.raw_query, c.raw_query);
    // The stub's decoded value has to equal the original, which shows that the encoding loses
    // nothing.
    EXPECT_EQ(seen.query.at("session"), c.session);
    if (c.token) {
      EXPECT_EQ(seen.query.at("token"), *c.token);
    }
  }
}

// The client's limit is the wait plus five seconds, 30 s giving 35 s, so that the host's "not
// answered" arrives before the client gives up on the connection.
TEST_F(ClientTest, TheLongPollAllowsTheWaitAndFiveSeconds) {
  EXPECT_EQ(HostClient::answer_agent(30s).timeout(), 35s);
  EXPECT_EQ(HostClient::answer_agent(30s).connect(), std::nullopt);
  const HostClient client(stub_->base(), "ses_one", "codex", std::nullopt, 2s);
  // Fractions of a millisecond are dropped.
  EXPECT_EQ(client.answer_address(protocol::ObjectId("obj_q"), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   std::chrono::microseconds(1999))),
            stub_->base() + "/v0/agent/ask/obj_q/answer?timeout_ms=1&session=ses_one");

  // An object the host knows no question of.
  auto missing = client.await_answer(protocol::ObjectId("obj_none"), 0ms);
  // A question the host does not know is a refusal, unlike a wait that merely runs out, which
  // succeeds with `answered` false.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "obj_none is not a question object");
  // The wait runs out unanswered.
  ASSERT_TRUE(stub_->rules(R"([{"path": "/v0/agent/ask/obj_q/answer", "status": 200,
      "json": {"object": "obj_q", "answered": false, "option": null, "chose": null, "text": null}}])"));
  auto waited = client.await_answer(protocol::ObjectId("obj_q"), 100ms);
  ASSERT_TRUE(waited);
  EXPECT_FALSE(waited->answered);
}

// ---------------------------------------------------------------------------
// Limits and the environment.

TEST_F(ClientTest, TheKindsOfClientHaveTheirLimits) {
  const auto tools = HostClient::for_tools(stub_->base(), "s", "r", std::nullopt);
  EXPECT_EQ(tools.http_agent().timeout(), 15s);
  EXPECT_EQ(tools.http_agent().connect(), 2s);
  EXPECT_EQ(tools.attempts(), 3u);
  const auto longer = tools.with_timeout(1s);
  EXPECT_EQ(longer.http_agent().timeout(), 1s);
  // with_timeout sets the one limit and drops the separate one for connecting, which at 2 s would
  // be longer than the whole call; the number of tries stays.
  EXPECT_EQ(longer.http_agent().connect(), std::nullopt);
  EXPECT_EQ(longer.attempts(), 3u);
  const HostClient hook(stub_->base(), "s", "r", std::nullopt, 2s);
  EXPECT_EQ(hook.http_agent().timeout(), 2s);
  EXPECT_EQ(hook.http_agent().connect(), std::nullopt);
  EXPECT_EQ(hook.attempts(), 1u);
}

// The variable is read at each call and not remembered, so every change made here shows at once.
// An empty value counts as no token.
TEST_F(ClientTest, TheTokenOfTheEnvironmentIsReadWhenAsked) {
  {
    const EnvVar token("CORVANE_TOKEN", "tok-env");
    EXPECT_EQ(client::token_from_env(), "tok-env");
  }
  {
    const EnvVar token("CORVANE_TOKEN", "");
    EXPECT_EQ(client::token_from_env(), std::nullopt);
  }
  const EnvVar token("CORVANE_TOKEN", std::nullopt);
  EXPECT_EQ(client::token_from_env(), std::nullopt);
}

// Addresses, queries and bodies carry the token: none of them reaches a log
// line, even while the client tells why it tries again.
TEST_F(ClientTest, NoAddressOrBodyIsLogged) {
  std::ostringstream captured;
  // The sink writes into `captured`, which lives only as long as this test; it is taken out of the
  // logger again before the test ends.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  // At debug level the lines about trying again are written as well, which are the ones most
  // likely to quote a request.
  log::configure("debug");
  log::set_sink(sink);
  // The rules apply in turn: apply_ops is dropped twice, then its third try gets a body that holds
  // the token and cannot be decoded. That covers both kinds of failure in one call.
  ASSERT_TRUE(stub_->rules(R"([{"path": "/v0/agent/*", "drop": "before", "times": 2},
                               {"path": "/v0/agent/*", "status": 200, "body": "not json tok-secret-1"}])"));
  const auto client = tools_client("tok-secret-1");
  EXPECT_FALSE(client.apply_ops({}));
  // With the host down, read and the long poll fail as well; the long poll matters most here,
  // because its address contains the token.
  ASSERT_TRUE(stub_->down());
  EXPECT_FALSE(client.read({}));
  EXPECT_FALSE(client.await_answer(protocol::ObjectId("obj_q"), 0ms));
  // The sink goes before `captured` does, and the level goes back to info, since the logger is
  // shared with the tests that follow.
  log::set_sink(nullptr);
  log::configure("info");
  const std::string text = captured.str();
  // Shows that log lines were captured at all; without this an empty log would pass the checks
  // below.
  EXPECT_NE(text.find("the host is not reachable; trying again"), std::string::npos) << text;
  // One piece of each thing to keep out: the token, an address's scheme, a path, the session and
  // the envelope's first member.
  for (const std::string leak : {"tok-secret-1", "http://", "/v0/", "ses_one", "hello"}) {
    EXPECT_EQ(text.find(leak), std::string::npos) << leak << " in " << text;
  }
}

// https: the certificate is checked against the system's store (here
// SSL_CERT_FILE naming the stub's own authority) and for the address's host,
// whose name goes out as the server name.
TEST(ClientOverTls, TheHostsCertificateMustBeTrustedAndForItsName) {
  // Declared before the stub, so the directory with the certificates is still there until the stub
  // has been destroyed.
  const testing::TempDir certificates;
  // The stub puts its authority's certificate in the directory passed with --tls; the path is only
  // formed here and is read later, when a client connects.
  const std::string authority = (certificates.path() / "tls" / "ca.pem").string();
  const StubHost stub({"--tls", (certificates.path() / "tls").string()});
  ASSERT_TRUE(stub.ok()) << "the stub host did not start";
  const std::string where = " port " + stub.api_port();
  struct Case {
    std::string name;
    std::optional<std::string> trusted;  // SSL_CERT_FILE
    std::string base;
    std::string failure;                 // none: the call succeeds
  };
  const std::vector<Case> cases{
      {"trusted, for its name", authority, stub.https_base(), ""},
      {"trusted, another name", authority, "https://127.0.0.1:" + stub.api_port(),
       "the certificate of 127.0.0.1" + where + " is not trusted: IP address mismatch"},
      {"the system's store alone", std::nullopt, stub.https_base(),
       "the certificate of localhost" + where + " is not trusted: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    // Set before the client is built and connects, so that its check of the certificate uses this
    // case's store.
    const EnvVar trusted("SSL_CERT_FILE", c.trusted);
    const HostClient client(c.base, "ses_one", "codex", std::nullopt, 5s);
    auto result = client.take_intents();
    if (c.failure.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      const Seen seen = stub.seen().back();
      EXPECT_EQ(seen.path, "/v0/agent/intents/claim") << c.name;
      // The server name in the TLS handshake is the host part of the address, without the port.
      EXPECT_EQ(seen.sni, "localhost") << c.name;
      ASSERT_TRUE(client.take_intents()) << c.name;
      // The same peer again: the second call needs no new handshake.
      EXPECT_EQ(stub.seen().back().peer, seen.peer) << c.name << ": the connection is kept";
    } else {
      ASSERT_FALSE(result) << c.name;
      // A certificate that fails the check counts as a host that cannot be reached, and the
      // message names the host, the port and the reason.
      EXPECT_TRUE(std::holds_alternative<HostError::Unreachable>(result.error())) << c.name;
      EXPECT_EQ(result.error().message(), c.failure) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane::mcp_tools
