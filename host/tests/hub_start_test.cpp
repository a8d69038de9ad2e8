#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "hub_sessions_support.hpp"

#include "corvane/host/hub/bridges.hpp"
#include "corvane/host/hub/greeting.hpp"
#include "corvane/host/hub/sessions.hpp"
#include "corvane/host/hub/starts.hpp"
#include "corvane/host/hub/transcripts.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Op = WorkspaceOp;

constexpr std::string_view kToken = "tok-very-secret-1234";

adapters::Registry with_unregistrable() {
  std::vector<adapters::Maker> makers;
  const auto claude = adapter_script("claude", "claude-code");
  makers.push_back([claude] { return std::make_unique<FakeAdapter>(claude); });
  makers.push_back([] { return std::make_unique<UnregistrableAdapter>("stuck"); });
  return adapters::Registry(std::move(makers));
}

// A host with a token and one bridge "tavix" that can start claude, over a
// project whose default canvas "obj_root_a" (labelled "Workspace") holds the
// binding "b1".
class Start {
 public:
  explicit Start(std::set<std::string> runtimes = {"claude"}, adapters::Registry registry = three_adapters())
      : bridge_(std::make_shared<ScriptedBridge>("tavix", std::move(runtimes))),
        over_({"a"}, {bridge_}, std::move(registry), {}, std::string(kToken)) {
    over_.apply("prj_a", Actor::system(),
                {Op::BindAgent{.id = BindingId("b1"), .canvas = ObjectId("obj_root_a")}});
    bridge_->with([](auto& script) {
      script.start_answer = Started{.handle = SessionHandle("h-new"), .session = SessionId("s-new"),
                                    .workspace = "ws-1"};
    });
  }

  std::expected<void, SpawnError> spawn(std::optional<std::string> runtime = std::nullopt,
                                        std::optional<std::string> binding = std::nullopt,
                                        std::optional<std::string> bridge = std::nullopt) {
    return run(over_.io(), over_.hub().starts().spawn_session(
                               ProjectId("prj_a"), ObjectId("obj_root_a"),
                               binding.transform([](const auto& id) { return BindingId(id); }), bridge,
                               runtime.transform([](const auto& id) { return RuntimeId(id); })));
  }
  std::string refusal(std::optional<std::string> runtime = std::nullopt,
                      std::optional<std::string> binding = std::nullopt) {
    const auto spawned = spawn(std::move(runtime), std::move(binding));
    return spawned ? "started" : spawned.error().message();
  }
  SpawnLedger ledger() { return SpawnLedger::load(over_.data_dir()); }
  // The directories under the spawn root.
  std::vector<std::string> cut() {
    std::vector<std::string> names;
    const auto root = over_.hub().config.spawn_root;
    if (!fs::exists(root)) return names;
    for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
  int starts() { return bridge_->with([](auto& script) { return static_cast<int>(script.starts.size()); }); }
  StartRequest last_request() { return bridge_->with([](auto& script) { return script.starts.back(); }); }

  ScriptedBridge& bridge() { return *bridge_; }
  SessionHub& over() { return over_; }

 private:
  std::shared_ptr<ScriptedBridge> bridge_;
  SessionHub over_;
};

TEST(HubStart, WithoutABridgeNothingCanBeStartedOrProbed) {
  SessionHub over;
  const auto looked = run(over.io(), over.hub().bridges().look());
  EXPECT_TRUE(looked.bridges.empty()) << "no bridge, so no session can start";
  const auto spawned = run(over.io(), over.hub().starts().spawn_session(ProjectId("prj_a"), ObjectId("obj_root_a"),
                                                               std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().message(), "this host cannot start runtime sessions; it was built with no bridge");
}

TEST(HubStart, ProbesAnswerForTheGreeting) {
  const auto first = std::make_shared<ScriptedBridge>("tavix");
  const auto second = std::make_shared<ScriptedBridge>("acp");
  second->with([](auto& script) { script.probe_dies = true; });
  SessionHub over({"a"}, {first, second});
  const auto looked = run(over.io(), over.hub().bridges().look());
  EXPECT_EQ(looked.bridges, (std::vector<BridgeInfo>{{.name = "tavix", .available = true, .terminal = true},
                                                     {.name = "acp", .available = false, .terminal = true}}));
  // Each look probes afresh.
  first->with([](auto& script) { script.probe_refusal = BridgeError::Unreachable{"tavix", "sock", "down"}; });
  EXPECT_FALSE(run(over.io(), over.hub().bridges().look()).bridges.front().available);
}

TEST(HubStart, AGreetingProbesEachBridgeOnce) {
  // The first bridge's answer is both its own and whether sessions can be
  // started; one that dies, or refuses, is not available, and the others
  // are told as they answered.
  struct Case {
    const char* name;
    bool first_refuses;
    bool second_dies;
  };
  for (const Case& c : {Case{"both answer", false, false}, Case{"the second dies", false, true},
                        Case{"the first refuses", true, false}}) {
    SCOPED_TRACE(c.name);
    const auto first = std::make_shared<ScriptedBridge>("tavix");
    const auto second = std::make_shared<ScriptedBridge>("acp", std::set<std::string>{"codex"});
    if (c.first_refuses) {
      first->with([](auto& script) { script.probe_refusal = BridgeError::Unreachable{"tavix", "sock", "down"}; });
    }
    second->with([&](auto& script) { script.probe_dies = c.second_dies; });
    SessionHub over({"a"}, {first, second});
    const auto greeted = run(over.io(), over.hub().greeting().welcome(std::nullopt, std::nullopt));
    EXPECT_EQ(greeted.welcome.spawn_available, !c.first_refuses);
    EXPECT_EQ(greeted.welcome.bridge, std::optional<std::string>("tavix"));
    EXPECT_EQ(greeted.welcome.bridges,
              (std::vector<BridgeInfo>{{.name = "tavix", .available = !c.first_refuses, .terminal = true},
                                       {.name = "acp", .available = !c.second_dies, .terminal = true}}));
    std::vector<std::string> runtimes;
    for (const auto& runtime : greeted.welcome.runtimes) runtimes.push_back(runtime.id.text());
    EXPECT_EQ(runtimes, (std::vector<std::string>{"claude", "codex"}));
    EXPECT_EQ(first->with([](auto& script) { return script.probes; }), 1);
    EXPECT_EQ(second->with([](auto& script) { return script.probes; }), 1);
  }
}

TEST(HubStart, TheBridgesAreAskedWhatTheyCanStartWithTheEventLoopFree) {
  // Asking may read files (an agent on PATH, an installed toolchain): each
  // answer waits for the event loop to run a job posted meanwhile, which it
  // can only do when the asking does not hold it.
  Start s;
  auto& io = s.over().io();
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto loop_was_free = std::make_shared<std::atomic<bool>>(true);
  s.bridge().with([&](auto& script) {
    script.runtimes = {"claude", "codex"};  // learnt since the hub was made
    script.while_asked = [&io, asked, loop_was_free] {
      ++*asked;
      auto ran = std::make_shared<std::promise<void>>();
      asio::post(io, [ran] { ran->set_value(); });
      if (ran->get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) *loop_was_free = false;
    };
  });
  const auto ids = [&] {
    std::vector<std::string> told;
    for (const auto& info : s.over().hub().bridges().startable_runtimes()) told.push_back(info.id.text());
    return told;
  };
  EXPECT_EQ(ids(), std::vector<std::string>{"claude"}) << "told as the bridges answered when the hub was made";

  // A greeting asks again; the new answer is told and kept.
  const auto asked_now = run(io, s.over().hub().bridges().ask_startable_runtimes());
  ASSERT_EQ(asked_now.size(), 2u);
  EXPECT_EQ(asked_now[1].id, RuntimeId("codex"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude", "codex"}));

  // A start asks which runtimes can start and which bridge starts this one.
  const int before_start = asked->load();
  EXPECT_TRUE(s.spawn("codex"));
  EXPECT_GT(asked->load(), before_start);
  EXPECT_GT(asked->load(), 0);
  EXPECT_TRUE(loop_was_free->load()) << "a bridge was asked on the event loop";
}

TEST(HubStart, AStartLeavesItsRecordTheTieAndTheLog) {
  CapturedLog log;
  Start s;
  ASSERT_TRUE(s.spawn());
  const auto request = s.last_request();
  EXPECT_EQ(request.runtime, RuntimeId("claude"));
  EXPECT_EQ(request.label, "Workspace");
  EXPECT_EQ(request.name, "workspace");
  EXPECT_EQ(request.workspace_label, "Workspace");
  EXPECT_EQ(request.workspace, std::nullopt);
  EXPECT_EQ(request.handle, std::nullopt);
  EXPECT_EQ(request.env, (std::map<std::string, std::string>{{"CORVANE_HOST_URL", "http://127.0.0.1:4517"},
                                                             {"CORVANE_PROJECT", "prj_a"},
                                                             {"CORVANE_TOKEN", std::string(kToken)}}));
  EXPECT_EQ(s.cut(), std::vector<std::string>{"workspace"});

  const auto ledger = s.ledger();
  EXPECT_EQ(ledger.runtime_of(ProjectId("prj_a")), RuntimeId("claude"));
  EXPECT_EQ(ledger.bridge_of(ProjectId("prj_a")), "tavix");
  EXPECT_EQ(ledger.workspace_of(ProjectId("prj_a")), "ws-1");
  const auto record = ledger.spawned_at(request.directory);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (Spawned{.canvas = ObjectId("obj_root_a"), .binding = BindingId("b1"),
                              .project = ProjectId("prj_a"), .handle = SessionHandle("h-new"), .bridge = "tavix",
                              .session = SessionId("s-new")}));

  EXPECT_NE(log.text().find("info started a runtime session through a bridge canvas=obj_root_a runtime=claude "
                            "bridge=tavix directory=" + request.directory + " handle=h-new"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find(kToken), std::string::npos) << "the token reaches no log line";
  // The bridge does not list the session yet, so the refresh after the start
  // drops the tie again; a later refresh that lists it ties it anew.
  EXPECT_EQ(s.bridge().with([](auto& script) { return script.listings; }), 1);
}

TEST(HubStart, TheStartedSessionIsTiedWhenItsBridgeListsIt) {
  Start s;
  s.bridge().with([](auto& script) {
    script.listing = std::vector{BridgeSession{.handle = SessionHandle("h-new"), .runtime = RuntimeId("claude"),
                                               .session = SessionId("s-new"), .state = AgentState::working}};
  });
  ASSERT_TRUE(s.spawn());
  EXPECT_EQ(s.over().entry("s-new"), std::pair(BridgeKey::host(0), SessionHandle("h-new")));
  EXPECT_TRUE(s.over().record("s-new")->connected);
}

TEST(HubStart, ASecondStartInTheSameDirectoryResumesTheHandle) {
  Start s;
  ASSERT_TRUE(s.spawn());
  const auto directory = s.last_request().directory;
  // The session announced itself: the binding now works in the directory.
  s.over().apply("prj_a", Actor::system(),
                 {Op::AttachSession{.binding = BindingId("b1"), .session = SessionId("s-new"), .directory = directory}});
  ASSERT_TRUE(s.spawn());  // "s-new" is not connected: it may start again
  const auto again = s.last_request();
  EXPECT_EQ(again.directory, directory);
  EXPECT_EQ(again.handle, SessionHandle("h-new"));
  EXPECT_EQ(again.workspace, "ws-1");
  EXPECT_EQ(s.cut(), std::vector<std::string>{"workspace"});

  // Its directory deleted, the binding gets a new one, recorded first.
  fs::remove_all(directory);
  s.bridge().with([&](auto& script) {
    script.while_starting = [data_dir = s.over().data_dir()](const StartRequest& request) {
      EXPECT_TRUE(SpawnLedger::load(data_dir).spawned_at(request.directory)) << "recorded before the bridge is asked";
    };
  });
  ASSERT_TRUE(s.spawn());
  EXPECT_EQ(s.last_request().handle, std::nullopt);
  EXPECT_EQ(s.cut(), std::vector<std::string>{"workspace"});
}

TEST(HubStart, AStartThatFailsAtAnyStepLeavesNoHalfMadeRecord) {
  struct Case {
    std::string name;
    std::function<void(Start&)> arrange;
    std::string refusal;
    int starts;  // how often the bridge was asked to start
    std::optional<std::string> runtime = std::nullopt;
    std::optional<std::string> binding = std::nullopt;
  };
  const std::vector<Case> cases{
      {"no runtime can be settled",
       [](Start&) {},
       "choose which runtime to start: claude, stuck",
       0},
      {"a runtime this host cannot start", [](Start&) {}, "choose which runtime to start: claude, stuck", 0, "mcp"},
      {"the probe finds the bridge unreachable",
       [](Start& s) {
         s.bridge().with(
             [](auto& script) { script.probe_refusal = BridgeError::Unreachable{"tavix", "/run/tavix.sock", "refused"}; });
       },
       "tavix is not running at /run/tavix.sock, so nothing can be started: refused", 0, "claude"},
      {"the probe dies",
       [](Start& s) { s.bridge().with([](auto& script) { script.probe_dies = true; }); },
       "the bridge probe did not finish", 0, "claude"},
      {"the binding is not live", [](Start&) {}, "binding b9 is not a live binding of obj_root_a", 0, "claude", "b9"},
      {"two bindings and none named",
       [](Start& s) {
         s.over().apply("prj_a", Actor::system(),
                        {Op::BindAgent{.id = BindingId("b2"), .canvas = ObjectId("obj_root_a")}});
       },
       "obj_root_a carries 2 agent bindings; name which one to start", 0, "claude"},
      {"no binding",
       [](Start& s) { s.over().apply("prj_a", Actor::system(), {Op::EndBinding{.id = BindingId("b1")}}); },
       "obj_root_a has no agent binding; bind it before spawning", 0, "claude"},
      {"the binding's session is connected",
       [](Start& s) {
         s.over().apply("prj_a", Actor::system(),
                        {Op::AttachSession{.binding = BindingId("b1"), .session = SessionId("s-live")}});
         s.over().seed(session_in("s-live", AgentState::idle));
       },
       "obj_root_a already has a session; detach it before spawning another", 0, "claude"},
      {"the spawn root cannot be made",
       [](Start& s) {
         fs::create_directories(s.over().hub().config.spawn_root.parent_path());
         std::ofstream(s.over().hub().config.spawn_root) << "a file";
       },
       "", 0, "claude"},
      {"the runtime cannot be registered", [](Start&) {},
       "stuck could not be registered on this machine, so nothing was started: the configuration is read-only", 0,
       "stuck"},
      {"the bridge refuses the start",
       [](Start& s) {
         s.bridge().with([](auto& script) {
           script.start_answer = std::unexpected(BridgeError::SignIn{RuntimeId("claude"), "run claude login"});
         });
       },
       "sign in to claude first: run claude login", 1, "claude"},
      {"the bridge start dies",
       [](Start& s) { s.bridge().with([](auto& script) { script.start_dies = true; }); },
       "the bridge start did not finish", 1, "claude"},
  };
  for (const auto& c : cases) {
    Start s({"claude", "codex", "stuck"}, with_unregistrable());
    // A second startable runtime, so that none is settled without asking.
    c.arrange(s);
    const auto refusal = s.refusal(c.runtime, c.binding);
    if (c.refusal.empty()) {
      EXPECT_NE(refusal, "started") << c.name;
    } else {
      EXPECT_EQ(refusal, c.refusal) << c.name;
    }
    EXPECT_EQ(s.starts(), c.starts) << c.name;
    EXPECT_TRUE(s.ledger().directories.empty()) << c.name;
    EXPECT_FALSE(s.ledger().runtime_of(ProjectId("prj_a"))) << c.name;
    if (fs::is_directory(s.over().hub().config.spawn_root)) {
      EXPECT_TRUE(s.cut().empty()) << c.name;
    }
    EXPECT_FALSE(s.over().entry("s-new")) << c.name;
  }
}

TEST(HubStart, TheTokenNeverReachesAnErrorText) {
  Start s;
  s.bridge().with([](auto& script) {
    script.start_answer =
        std::unexpected(BridgeError::Protocol{"agent exited; env CORVANE_TOKEN=" + std::string(kToken)});
  });
  EXPECT_EQ(s.refusal(), "the bridge answered unexpectedly: agent exited; env CORVANE_TOKEN=<redacted>");
}

TEST(HubStart, TwoStartsForOneCanvasTakeTurns) {
  // Whichever start goes first, its session announces itself from its
  // directory while the bridge starts it, as agents do; the other start,
  // waiting its turn, then finds the binding's session connected.
  Start s;
  auto& io = s.over().io();
  const auto hub = s.over().shared();
  auto announced = std::make_shared<std::promise<void>>();
  auto done = announced->get_future().share();
  s.bridge().with([&](auto& script) {
    script.while_starting = [&io, hub, announced, done](const StartRequest& request) {
      const AgentEventKind started = AgentEventKind::SessionStarted{
          .runtime = RuntimeId("claude-code"), .origin = request.directory, .capabilities = Capabilities::full()};
      asio::co_spawn(io,
                     hub->sessions().record_agent_event(SessionId("s-new"), RuntimeId("claude-code"), ProjectId("prj_a"), started,
                                             BatchId("bch_started"), std::nullopt),
                     [announced](std::exception_ptr, auto&&...) { announced->set_value(); });
      done.wait_for(std::chrono::seconds(10));
    };
  });
  std::vector<std::optional<std::expected<void, SpawnError>>> answers(2);
  std::vector<std::shared_ptr<async::testing::Outcome>> runs;
  for (auto& answer : answers) {
    runs.push_back(async::testing::spawn(
        io, keep(hub->starts().spawn_session(ProjectId("prj_a"), ObjectId("obj_root_a"), std::nullopt, std::nullopt,
                                    std::nullopt),
                 answer)));
  }
  ASSERT_TRUE(async::testing::run_until(io, [&] { return runs[0]->done && runs[1]->done; }));
  ASSERT_TRUE(answers[0] && answers[1]);
  const int succeeded = (*answers[0] ? 1 : 0) + (*answers[1] ? 1 : 0);
  EXPECT_EQ(succeeded, 1);
  const auto& refused = *answers[0] ? *answers[1] : *answers[0];
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "obj_root_a already has a session; detach it before spawning another");
  EXPECT_EQ(s.starts(), 1);
}

// An adapter whose transcript pages the test scripts.
class PagingAdapter final : public RuntimeAdapter {
 public:
  explicit PagingAdapter(std::expected<TranscriptPage, AdapterError> page) : page_(std::move(page)) {}
  RuntimeId id() const override { return RuntimeId("claude"); }
  std::string label() const override { return "Paging"; }
  std::string runtime_label() const override { return "claude-code"; }
  std::string_view description() const override { return "pages from a script"; }
  std::expected<TranscriptPage, AdapterError> transcript(const AdapterContext&, const TranscriptLink&,
                                                         const std::optional<std::string>& before,
                                                         std::size_t limit) const override {
    EXPECT_EQ(before, "c-5");
    EXPECT_EQ(limit, 40u);
    return page_;
  }
  std::expected<ConnectionStatus, AdapterError> connect(const AdapterContext&) const override { return {}; }
  std::expected<ConnectionStatus, AdapterError> disconnect(const AdapterContext&) const override { return {}; }
  std::expected<ConnectionStatus, AdapterError> status(const AdapterContext&) const override { return {}; }
  std::expected<void, AdapterError> serve_tools(const AdapterContext&) const override { return {}; }

 private:
  std::expected<TranscriptPage, AdapterError> page_;
};

TEST(HubStart, ATranscriptPageTellsEveryFailureByItsStatus) {
  const TranscriptEntry entry = TranscriptEntry::Turn{};
  struct Case {
    std::string name;
    bool linked;
    std::expected<TranscriptPage, AdapterError> page;
    TranscriptStatus status;
    std::size_t entries;
    std::optional<std::string> earlier;
  };
  const std::vector<Case> cases{
      {"no link", false, TranscriptPage{}, TranscriptStatus::no_link, 0, std::nullopt},
      {"a page", true, TranscriptPage{.entries = {entry, entry}, .earlier = "c-3"}, TranscriptStatus::ok, 2, "c-3"},
      {"the file is gone", true, std::unexpected(AdapterError::NotThere{"/t.jsonl"}), TranscriptStatus::not_found, 0,
       std::nullopt},
      {"the file cannot be read", true, std::unexpected(AdapterError::Unreadable{"/t.jsonl"}),
       TranscriptStatus::unreadable, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<adapters::Maker> makers;
    makers.push_back([page = c.page] { return std::make_unique<PagingAdapter>(page); });
    SessionHub over({"a"}, {}, adapters::Registry(std::move(makers)));
    if (c.linked) {
      run(over.io(), [&]() -> asio::awaitable<void> {
        auto host = co_await over.hub().lock_host();
        host_core::Effects effects;
        host->link_transcript(ProjectId("prj_a"),
                              TranscriptLink{.session = SessionId("s-1"), .runtime = RuntimeId("claude"),
                                             .path = "/t.jsonl", .hash = "abc"},
                              effects);
      }());
    }
    const auto answer = run(over.io(), over.hub().transcripts().page(ProjectId("prj_a"), SessionId("s-1"), "c-5"));
    const auto& transcript = std::get<server::Transcript>(static_cast<const ServerMessage::variant&>(answer));
    EXPECT_EQ(transcript.status, c.status) << c.name;
    EXPECT_EQ(transcript.before, "c-5") << c.name;
    EXPECT_EQ(transcript.path, c.linked ? std::optional<std::string>("/t.jsonl") : std::nullopt) << c.name;
    EXPECT_EQ(transcript.entries.size(), c.entries) << c.name;
    EXPECT_EQ(transcript.earlier, c.earlier) << c.name;
  }
}

}  // namespace
}  // namespace corvane::host
