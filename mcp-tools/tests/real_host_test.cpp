// The client, the outbox, the hook callbacks and the tools against the real
// host: `corvane serve` with an access token over a seeded data directory, on
// a free loopback port. Run when ctest names the programs (CORVANE_BIN,
// CORVANE_SEED); skipped otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/mcp_tools/hooks.hpp"
#include "corvane/mcp_tools/http_reach.hpp"
#include "corvane/mcp_tools/keep/outbox.hpp"
#include "real_host.hpp"
#include "tools_support.hpp"

namespace corvane::mcp_tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::ObjectId;
using testing::EnvVar;
using testing::RealHost;
using testing::TempDir;

// The suite's host is started with this token, and the tests that expect success hand the same one
// to their clients. Requests with another token, or with none, are answered 401.
constexpr const char* kToken = "tok-real-7";

// One host serves the whole suite, because starting it means seeding a data directory and waiting
// for the port. What a test writes therefore stays for the tests after it, so new tests should use
// identifiers of their own and not expect an empty workspace.
class RealHostTest : public ::testing::Test {
 protected:
  // Runs once, before the first fixture is made. Without the programs `host_` stays null and
  // `base_` empty. With them `base_` is a copy of the host's address, still empty when the host
  // did not answer in time.
  static void SetUpTestSuite() {
    if (!RealHost::programs_named()) return;
    host_ = new RealHost(kToken);
    base_ = host_->base();
  }
  static void TearDownTestSuite() {
    // Deleting the host stops its process and removes what it owns. When nothing was started the
    // pointer is null and the delete does nothing.
    delete host_;
    host_ = nullptr;
  }
  // The skip has to come before the assertion: `base_` is also empty when no programs are named,
  // and that case must count as skipped, not as failed. Either way the test body does not run.
  void SetUp() override {
    if (!RealHost::programs_named()) GTEST_SKIP() << "CORVANE_BIN names no host program";
    ASSERT_FALSE(base_.empty()) << "the host did not start";
  }

  static RealHost* host_;
  static std::string base_;
  // A member of the fixture, so it is set anew for each test, after the host process has already
  // been started. It concerns the clients in this process. The seed holds two projects, and the
  // tests expect to be working in prj_a.
  EnvVar project_{"CORVANE_PROJECT", "prj_a"};
};
RealHost* RealHostTest::host_ = nullptr;
std::string RealHostTest::base_;

TEST_F(RealHostTest, TheToolsWorkThroughTheHost) {
  const HttpReach reach(tools::Host{base_, kToken});
  const Speaking speaking{"ses_real", "codex"};
  // The client chooses the identifier, not the host. That lets the test find the card again
  // without reading an answer, and makes a second send of the same operations collide with the
  // first.
  const ObjectId card("obj_from_client");
  const std::vector<protocol::WorkspaceOp> ops{protocol::WorkspaceOp::CreateObject{
      .id = card, .label = "made", .content = protocol::CodeContent{"print(1)", "python"},
      .placement = protocol::PlacementRequest{.id = protocol::PlacementId("plc_from_client"),
                                              .container = ObjectId("obj_canvas")}}};
  auto applied = reach.apply_ops(speaking, ops);
  ASSERT_TRUE(applied) << applied.error().message();

  // The card is named for detail here, which is what makes the check on `content` below
  // meaningful: an object that is not named may come back as a summary alone.
  auto view = reach.read(speaking, {card});
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->project, protocol::ProjectId("prj_a"));
  const auto found = std::ranges::find(view->objects, card, &protocol::ObjectSummary::id);
  // This must stop the test when the card is missing, since the next line dereferences the
  // iterator.
  ASSERT_NE(found, view->objects.end());
  EXPECT_TRUE(found->content.has_value());

  // The same operations again are a new batch: the host refuses the id.
  auto again = reach.apply_ops(speaking, ops);
  ASSERT_FALSE(again);
  // `refusal()` points at the host's own answer, so a null here would mean the call failed some
  // other way, such as a lost connection. It is asserted before the status is read through it.
  ASSERT_NE(again.error().refusal(), nullptr);
  EXPECT_EQ(again.error().refusal()->status, 400);

  const ObjectId question = ObjectId::mint();
  const protocol::AgentAsk ask{.prompt = "which one?", .options = {}, .allow_free_text = true, .label = std::nullopt};
  auto asked = reach.ask(speaking, ask, question, std::nullopt);
  ASSERT_TRUE(asked) << asked.error().message();
  // A session that needs encoding reaches the host whole.
  const HostClient odd = HostClient::for_tools(base_, "ses odd&x=y", "codex", kToken);
  // With a wait of zero the call comes straight back with the question still open: a success whose
  // `answered` is false, not an error.
  auto answer = odd.await_answer(question, 0ms);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->object, question);
  EXPECT_FALSE(answer->answered);

  auto intents = reach.take_intents(speaking);
  ASSERT_TRUE(intents) << intents.error().message();
  // There are two layers here: the outer result says the host was reached, the inner optional says
  // whether anything was waiting. Nobody has acted on the workspace, so the inner one is empty.
  EXPECT_FALSE(intents->has_value());
  auto blob = reach.put_blob(speaking, "text/plain", protocol::BlobSource::Text{"abc"});
  ASSERT_TRUE(blob) << blob.error().message();
  // This is the well-known SHA-256 of the three bytes "abc" in lower-case hex, so it pins that the
  // text is hashed exactly as sent, with no terminator or line feed added.
  EXPECT_EQ(blob->hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(reach.client(speaking).report_commands({}));
}

TEST_F(RealHostTest, AWrongTokenIsRefusedAsTheHostSaysIt) {
  const HttpReach reach(tools::Host{base_, "not-the-token"});
  // A read with nothing named changes nothing in the shared host, and the token is the one thing
  // wrong with it, so the 401 can only be about that.
  auto read = reach.read(Speaking{"ses_real", "codex"}, {});
  ASSERT_FALSE(read);
  ASSERT_NE(read.error().refusal(), nullptr);
  EXPECT_EQ(read.error().refusal()->status, 401);
  EXPECT_EQ(read.error().message(), "invalid or missing token");
}

// A body past the host's limit is refused while it is still on its way: the
// host answers 413 and closes, the send breaks, and the answer is what the
// call gives back, at its first try, never a host taken to be away and
// tried again.
TEST_F(RealHostTest, ABodyPastTheLimitGetsTheRefusalOnce) {
  // Takes the place of the client's real waiting between tries: each pause asked for is noted in
  // `asked`, so an empty list at the end means that no second try was prepared.
  testing::Pauses pauses;
  const auto client = HostClient::for_tools(base_, "ses_real_big", "codex", kToken).with_pause(pauses.recorder());
  // Far more than the sockets between the two hold, so the send is still going when the host closes.
  const std::string text(24 * 1024 * 1024, 'x');
  // The two calls return different result types. Each is wrapped to give `HostResult<void>`, so
  // one loop can check both in the same way.
  struct Case {
    std::string name;
    std::function<HostResult<void>()> call;
  };
  // One call that retries and one that does not, because the early refusal has to be recognised on
  // both paths. The lambdas hold `client` and `text` by reference, and both outlive the list.
  const std::vector<Case> cases{
      {"apply_ops (retrying)",
       [&] {
         return client.apply_ops({protocol::WorkspaceOp::CreateObject{
             .id = ObjectId("obj_too_big"), .label = "big", .content = protocol::CodeContent{text, "text"}}});
       }},
      {"put_blob (one try)",
       [&]() -> HostResult<void> {
         auto stored = client.put_blob("text/plain", protocol::BlobSource::Text{text});
         // The reference to the stored blob is dropped and only the error is carried over, which
         // is all the loop looks at.
         if (!stored) return std::unexpected(stored.error());
         return {};
       }},
  };
  for (const Case& c : cases) {
    // The recorder is shared by the cases, so pauses left from one would otherwise be counted
    // against the next.
    pauses.asked.clear();
    auto result = c.call();
    ASSERT_FALSE(result) << c.name;
    // The central check: if the broken send hid the answer, there would be an error without a
    // refusal, and the status below could not be read.
    ASSERT_NE(result.error().refusal(), nullptr) << c.name << ": " << result.error().message();
    EXPECT_EQ(result.error().refusal()->status, 413) << c.name;
    EXPECT_EQ(result.error().message(), "the body is larger than this route takes") << c.name;
    EXPECT_TRUE(pauses.asked.empty()) << c.name;
  }
  // The host serves on.
  EXPECT_TRUE(client.read({})) << "the host after the refusals";
}

TEST_F(RealHostTest, KeptEventsReachAHostWithATokenOnceTheTokenIsThere) {
  // A directory for the outbox alone, apart from the host's own data directory.
  const TempDir data;
  protocol::AdapterContext context;
  context.data_dir = data.path();
  context.host_url = base_;
  const protocol::SessionId session("ses_hooked");
  {
    // Takes the token out of the environment for this block only. The block must end before the
    // token is set below, so that the two changes are undone in the reverse of the order they were
    // made.
    const EnvVar token("CORVANE_TOKEN", std::nullopt);
    auto refused = keep::outbox::deliver(context, "codex", "codex", session, protocol::AgentEventKind::TurnStarted{}, 2s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid or missing token");
  }
  const EnvVar token("CORVANE_TOKEN", kToken);
  // A second, different event through the same data directory and adapter name, and so through the
  // same outbox as the refused one.
  auto delivered = keep::outbox::deliver(context, "codex", "codex", session,
                                         protocol::AgentEventKind::TurnEnded{"done"}, 2s);
  ASSERT_TRUE(delivered) << delivered.error().message();
  auto outbox = keep::outbox::Outbox::open(data.path(), "codex");
  ASSERT_TRUE(outbox);
  // Nothing may be left waiting: neither the event refused for want of a token nor the one sent
  // just now.
  EXPECT_TRUE(outbox->waiting().empty());
}

// The hook callbacks' events and reports as the real host takes them: the
// session appears in its ledger with what the callbacks told it.
TEST_F(RealHostTest, HookCallbacksReachTheHost) {
  const TempDir data;
  const protocol::AdapterContext context{.data_dir = data.path(), .host_url = base_};
  const EnvVar token("CORVANE_TOKEN", kToken);
  const hooks::Runtime runtime{
      .adapter = "codex",
      .runtime = "codex",
      .commands = [](const protocol::AdapterContext&, const fs::path&) {
        return std::optional(std::vector<protocol::RuntimeCommand>{{.name = "tidy", .description = "d", .scope = "user"}});
      },
      .fingerprint = [](const std::vector<protocol::RuntimeCommand>& commands) { return commands.front().name; },
      .report_failure = "could not report",
  };
  // Gathers whatever a callback would print for the runtime. All three calls below expect an empty
  // list: a callback that only reports to the host has nothing to say.
  const auto call = [&](std::string_view event, std::string_view input) {
    std::vector<std::string> printed;
    hooks::answer(runtime, event, context, input, [&](const json::Value& d) { printed.push_back(json::write(d)); });
    return printed;
  };
  // The session's label is expected to be the last part of this path, "work", and its origin the
  // whole path.
  const std::string folder = (host_->home() / "work").string();
  EXPECT_TRUE(call("SessionStart", R"({"session_id":"ses_hook_real","cwd":")" + folder + R"("})").empty());
  EXPECT_TRUE(call("UserPromptSubmit", R"({"session_id":"ses_hook_real","cwd":")" + folder + R"("})").empty());
  EXPECT_TRUE(call("Stop", R"({"session_id":"ses_hook_real","last_assistant_message":"done"})").empty());

  // The ledger is saved as the host settles each request.
  const auto ledger = host_->ledger_when([](const json::Value& read) {
    const json::Value* session = testing::ledger_session(read, "ses_hook_real");
    const json::Value* commands = session != nullptr ? session->find("commands") : nullptr;
    return commands != nullptr && commands->is_array() && !commands->as_array().empty();
  });
  ASSERT_TRUE(ledger);
  const json::Value* session = testing::ledger_session(*ledger, "ses_hook_real");
  // Not redundant after the wait: `ledger_when` also returns the last ledger it read when time
  // runs out. The whole ledger is printed to show how far it got.
  ASSERT_NE(session, nullptr) << json::write(*ledger);
  EXPECT_EQ(session->find("runtime")->as_string(), "codex");
  EXPECT_EQ(session->find("label")->as_string(), "work");
  EXPECT_EQ(session->find("origin")->as_string(), folder);
  EXPECT_EQ(session->find("commands")->as_array().size(), 1u);
  // The ledger shows what arrived; this shows that none of the three callbacks left an event
  // behind for a later delivery.
  EXPECT_EQ(keep::outbox::Outbox::open(data.path(), "codex")->waiting().size(), 0u);
}

// A member of a tool's compact JSON result, as text.
std::string result_member(const tools::ToolOutcome<tools::ToolResult>& result, std::string_view key) {
  // For results already checked to be a success whose first content is a JSON object holding `key`
  // as a string. The lookups are not guarded, so assert on the result before calling this.
  return json::parse(result->content.at(0).text)->find(key)->as_string();
}

TEST_F(RealHostTest, TheToolsShowUpdateAndReadThroughTheHost) {
  auto authoring = std::make_shared<testing::ToldAuthoring>();
  authoring->runtime_ = "codex";
  const WorkspaceTools workspace(tools::Host{base_, kToken}, authoring);
  // `parsed` has to be a named local, since the tool takes its arguments by pointer. Malformed
  // JSON in a test throws from `value()`.
  const auto run = [&](std::string_view tool, std::string_view arguments) {
    const json::Value parsed = json::parse(arguments).value();
    return workspace.call(tool, &parsed);
  };
  const auto shown_id = [](const tools::ToolOutcome<tools::ToolResult>& result) {
    return result_member(result, "object_id");
  };

  auto code = run("workspace_show", R"({"kind":"code","label":"main","text":"1 + 1","canvas":"obj_canvas"})");
  ASSERT_TRUE(code) << code.error().message;
  // Made second because its relation names the first card's identifier. The relation runs from the
  // card being made to the one named, so `from` is expected to be this card. Each `\n` in the raw
  // string reaches the parser as a JSON escape.
  auto text = run("workspace_show", R"({"kind":"text","label":"Plan","text":"# Plan\n\nfirst\n\nsecond",
      "canvas":"obj_canvas","x":10,"relates_to":[{"object":")" + shown_id(code) + R"(","kind":"refines","end":"dot"}]})");
  ASSERT_TRUE(text) << text.error().message;
  const std::string card = shown_id(text);

  // Reads afresh at each call, so the views before and after the updates are independent. It uses
  // EXPECT because a lambda that returns a value cannot contain ASSERT, whose early exit returns
  // nothing.
  const auto read = [&] {
    auto result = run("workspace_read", R"({"object_ids":[")" + card + R"("]})");
    EXPECT_TRUE(result) << result.error().message;
    return json::from_text<protocol::AgentReadView>(result->content.at(0).text).value();
  };
  const auto view = read();
  const auto found = std::ranges::find(view.objects, ObjectId(card), &protocol::ObjectSummary::id);
  ASSERT_NE(found, view.objects.end());
  // The host is shared by the suite, so a relation that another test left in this view would raise
  // the count.
  ASSERT_EQ(view.relations.size(), 1u);
  EXPECT_EQ(view.relations[0].from, ObjectId(card));
  EXPECT_EQ(view.relations[0].kind, protocol::RelationKind("refines"));
  EXPECT_EQ(view.relations[0].end, protocol::RelationHead::dot);

  // A stale revision is the host's to refuse; the current one is taken, and
  // a restyle of the addressed card after it too.
  const std::string stale = std::to_string(found->version + 5);
  auto refused = run("workspace_update", R"({"object_id":")" + card + R"(","version":)" + stale +
                                             R"(,"text":"# Plan\n\nfirst\n\nthird"})");
  ASSERT_FALSE(refused);
  // The JSON-RPC code for invalid params: a refusal by the host comes to the caller as a fault in
  // the arguments, with the host's reason after a fixed prefix. The checks pin the start and the
  // end of the message and leave what lies between them open.
  EXPECT_EQ(refused.error().code, -32602);
  EXPECT_TRUE(refused.error().message.starts_with("the workspace refused this: ")) << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with(card + " is at revision " + std::to_string(found->version) +
                                                ", expected " + stale +
                                                "; keep your draft and read the current revision"))
      << refused.error().message;
  // The revision read earlier is still the current one, because the refused update changed
  // nothing.
  auto updated = run("workspace_update", R"({"object_id":")" + card + R"(","version":)" +
                                             std::to_string(found->version) + R"(,"text":"# Plan\n\nfirst\n\nthird"})");
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->content.at(0).text, "updated " + card);
  // No version is given, so this is taken although the card has moved on since it was read. No
  // text is given either, and the checks below expect the updated text to survive the restyle.
  auto restyled = run("workspace_update", R"({"object_id":")" + card + R"(","fit":true,"label":"Plan B"})");
  ASSERT_TRUE(restyled) << restyled.error().message;

  const auto after = read();
  const auto now = std::ranges::find(after.objects, ObjectId(card), &protocol::ObjectSummary::id);
  ASSERT_NE(now, after.objects.end());
  EXPECT_EQ(now->label, "Plan B");
  const auto content = json::from_value<protocol::ObjectContent>(*now->content).value();
  // A reference into `content`, which must therefore stay a named local for as long as `words` is
  // used.
  const auto& words = content.get<protocol::TextContent>();
  EXPECT_TRUE(words.fit);
  // Both sides go through the same conversion to Markdown, so the comparison is about the content
  // and not about how the source happened to be spelled.
  EXPECT_EQ(words.as_markdown(), protocol::TextContent::markdown("# Plan\n\nfirst\n\nthird").as_markdown());
  EXPECT_GT(authoring->before_calls, 0);
}

TEST_F(RealHostTest, TheToolsArrangeAndGroupThroughTheHost) {
  const WorkspaceTools workspace(tools::Host{base_, kToken}, std::make_shared<testing::ToldAuthoring>());
  const auto run = [&](std::string_view tool, const std::string& arguments) {
    const json::Value parsed = json::parse(arguments).value();
    return workspace.call(tool, &parsed);
  };
  std::vector<std::string> cards;
  // Both cards start at the same spot, 0,0, so the position checked after the move can only come
  // from the move. `cards[0]` is "left" and `cards[1]` is "right".
  for (const char* label : {"left", "right"}) {
    auto shown = run("workspace_show", std::string(R"({"kind":"code","text":"x","canvas":"obj_canvas","x":0,"y":0,"label":")") +
                                           label + R"("})");
    ASSERT_TRUE(shown) << shown.error().message;
    cards.push_back(result_member(shown, "object_id"));
  }
  // Placements come with the index, so nothing needs naming for detail. A card that is missing, or
  // is not placed exactly once, gives a default `PlacedAt` instead of an index into an empty list.
  // The result is a copy, since `view` ends with the call.
  const auto placement_of = [&](const std::string& card) {
    auto read = run("workspace_read", "{}");
    EXPECT_TRUE(read) << read.error().message;
    const auto view = json::from_text<protocol::AgentReadView>(read->content.at(0).text).value();
    const auto found = std::ranges::find(view.objects, ObjectId(card), &protocol::ObjectSummary::id);
    return found == view.objects.end() || found->placements.size() != 1 ? protocol::PlacedAt{} : found->placements[0];
  };

  // Only the position and the rotation are sent. The size expected below, 260 by 120, is the one
  // the card already had, so a move must leave it alone.
  auto moved = run("workspace_arrange", R"({"moves":[{"object_id":")" + cards[1] + R"(","x":400,"y":30,"rotation":90}]})");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->content.at(0).text, R"({"moved":1})");
  const protocol::PlacedAt right = placement_of(cards[1]);
  EXPECT_EQ(std::tuple(right.x, right.y, right.width, right.height, right.rotation),
            std::tuple(400.0, 30.0, 260.0, 120.0, 90.0));

  auto grouped = run("workspace_group", R"({"object_ids":[")" + cards[0] + R"(",")" + cards[1] + R"("]})");
  ASSERT_TRUE(grouped) << grouped.error().message;
  const std::string group = result_member(grouped, "group_id");
  EXPECT_EQ(placement_of(cards[0]).group, ObjectId(group));
  EXPECT_EQ(placement_of(cards[1]).group, ObjectId(group));

  // The same tool takes a group apart when it is given a `group_id` and no objects.
  auto ungrouped = run("workspace_group", R"({"group_id":")" + group + R"("})");
  ASSERT_TRUE(ungrouped) << ungrouped.error().message;
  EXPECT_EQ(ungrouped->content.at(0).text, R"({"ungrouped":")" + group + R"("})");
  EXPECT_EQ(placement_of(cards[0]).group, std::nullopt);
}

TEST_F(RealHostTest, AQuestionIsClosedOnlyByTheSessionThatAskedIt) {
  auto asking = std::make_shared<testing::ToldAuthoring>();
  asking->session_ = "ses_asking";
  auto other = std::make_shared<testing::ToldAuthoring>();
  other->session_ = "ses_other";
  // Builds the tools anew for each call around the authoring it is given, so the session that
  // speaks is the only difference between the callers.
  const auto run = [&](std::shared_ptr<testing::ToldAuthoring> authoring, const std::string& arguments) {
    const json::Value parsed = json::parse(arguments).value();
    return WorkspaceTools(tools::Host{base_, kToken}, std::move(authoring)).call("workspace_ask", &parsed);
  };
  auto asked = run(asking, R"({"prompt":"Which store?","options":["SQLite","Postgres"]})");
  ASSERT_TRUE(asked) << asked.error().message;
  const std::string question = result_member(asked, "object_id");

  // "SQLite" is one of the offered options, so the answer itself is acceptable and the refusal has
  // to come from who is giving it.
  auto refused = run(other, R"({"question":")" + question + R"(","answer":"SQLite"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, -32602);
  EXPECT_TRUE(refused.error().message.starts_with("the workspace refused this: ")) << refused.error().message;

  // Not one of the two options, so this also covers an answer in free words. That it is accepted
  // shows the refused attempt left the question open.
  auto closed = run(asking, R"({"question":")" + question + R"(","answer":"the small one"})");
  ASSERT_TRUE(closed) << closed.error().message;
  // The wait for a closed question ends at once, with the person's words.
  const HttpReach reach(tools::Host{base_, kToken});
  auto answer = reach.await_answer(Speaking{"ses_asking", "mcp"}, ObjectId(question), 0ms);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(answer->answered);
  EXPECT_EQ(answer->text, "the small one");
}

// A reach whose reads answer a view taken earlier: the tools then work from a
// workspace that has moved on since.
class StaleReach final : public Reach {
 public:
  // Keeps a reference to `live` but takes the view over as its own, so the live reach must outlive
  // this object.
  StaleReach(const HttpReach& live, protocol::AgentReadView view) : live_(live), view_(std::move(view)) {}
  // Ignores who asks and which objects are named; each read gets a copy of the same view. The
  // other calls go on to the live host, so a change worked out from old data meets the current
  // workspace.
  HostResult<protocol::AgentReadView> read(const Speaking&, const std::vector<ObjectId>&) const override { return view_; }
  HostResult<protocol::BlobRef> put_blob(const Speaking& speaking, const std::string& media_type,
                                         const protocol::BlobSource& source) const override {
    return live_.put_blob(speaking, media_type, source);
  }
  HostResult<void> apply_ops(const Speaking& speaking, const std::vector<protocol::WorkspaceOp>& ops) const override {
    return live_.apply_ops(speaking, ops);
  }
  HostResult<protocol::AgentAskAccepted> ask(const Speaking& speaking, const protocol::AgentAsk& ask, const ObjectId& object,
                                             const std::optional<protocol::PlacementRequest>& placement) const override {
    return live_.ask(speaking, ask, object, placement);
  }
  HostResult<std::optional<protocol::IntentBatch>> take_intents(const Speaking& speaking) const override {
    return live_.take_intents(speaking);
  }
  HostResult<void> ack_intents(const Speaking& speaking, const protocol::ClaimId& claim) const override {
    return live_.ack_intents(speaking, claim);
  }
  HostResult<protocol::AgentAskAnswer> await_answer(const Speaking& speaking, const ObjectId& object,
                                                    std::chrono::nanoseconds wait) const override {
    return live_.await_answer(speaking, object, wait);
  }

 private:
  const HttpReach& live_;
  protocol::AgentReadView view_;
};

TEST_F(RealHostTest, AComponentIsCreatedUpdatedAndPlacedThroughTheHost) {
  auto authoring = std::make_shared<testing::ToldAuthoring>();
  const auto live = std::make_shared<HttpReach>(tools::Host{base_, kToken});
  const WorkspaceTools workspace(live, authoring);
  const auto run = [&](std::string_view tool, const std::string& arguments) {
    const json::Value parsed = json::parse(arguments).value();
    return workspace.call(tool, &parsed);
  };
  auto created = run("workspace_create_component", R"({"name":"DeployCard","source":"export default () => null",
      "example":{"props":{"env":"prod"}}})");
  ASSERT_TRUE(created) << created.error().message;
  const std::string made = result_member(created, "object_id");
  // Has to be taken between the creation and the update, with the template named for detail, so
  // that it holds the list with version 1 alone. The stale tools at the end work from it.
  auto before = live->read(workspace.speaker(), {ObjectId(made)});
  ASSERT_TRUE(before) << before.error().message();

  // Gives a new source and no example. Version 2 is expected to carry the example of version 1, as
  // compared further down.
  auto updated = run("workspace_update_component", R"({"template_id":")" + made + R"(","source":"v2"})");
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->content.at(0).text, R"({"object_id":")" + made + R"(","version":2})");
  // No version is named, and the instance is expected to be at 2, the newest. Its props are its
  // own: "staging" here, not the "prod" of the template's example.
  auto placed = run("workspace_place_component", R"({"template_id":")" + made +
                                                     R"(","label":"deploy","props":{"env":"staging"},"canvas":"obj_canvas"})");
  ASSERT_TRUE(placed) << placed.error().message;
  const std::string instance = result_member(placed, "object_id");

  auto view = live->read(workspace.speaker(), {ObjectId(made), ObjectId(instance)});
  ASSERT_TRUE(view) << view.error().message();
  // An object that is missing or came without content gives a default `ObjectContent`, so no
  // lookup dereferences the end of the list.
  const auto content_of = [&](const std::string& id) {
    const auto found = std::ranges::find(view->objects, ObjectId(id), &protocol::ObjectSummary::id);
    return found == view->objects.end() || !found->content
               ? protocol::ObjectContent{}
               : json::from_value<protocol::ObjectContent>(*found->content).value();
  };
  // A copy, not a reference: `content_of` returns a temporary, which is gone at the end of this
  // statement.
  const auto shipped = (content_of(made)).get<protocol::ComponentTemplateContent>();
  // Asserted rather than expected because the lines below index the second version.
  ASSERT_EQ(shipped.versions.size(), 2u);
  EXPECT_EQ(shipped.versions[1].source, "v2");
  EXPECT_EQ(shipped.versions[1].example, shipped.versions[0].example);
  const auto card = (content_of(instance)).get<protocol::ComponentInstanceContent>();
  EXPECT_EQ(card.version, 2u);
  EXPECT_EQ(json::write(card.props), R"({"env":"staging"})");

  // An update made from the list as it stood before version 2 would rewrite
  // it: the host refuses it and keeps what it has.
  const WorkspaceTools stale(std::make_shared<StaleReach>(*live, *before), authoring);
  const json::Value again = json::parse(R"({"template_id":")" + made + R"(","source":"v2 elsewhere"})").value();
  auto refused = stale.call("workspace_update_component", &again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, -32602);
  EXPECT_TRUE(refused.error().message.starts_with("the workspace refused this: ")) << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with("versions are append-only")) << refused.error().message;
}

}  // namespace
}  // namespace corvane::mcp_tools
