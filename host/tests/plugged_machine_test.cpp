#include "corvane/host/machine/plugged.hpp"
#include "corvane/host/machine/pending_asks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "corvane/folder/views.hpp"

namespace corvane::host::machine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using plug::MachineAnswer;
using plug::MachineAsk;
using protocol::BridgeError;
using protocol::ListError;
using protocol::MachineId;
using protocol::ProjectId;
using protocol::RuntimeId;
using protocol::SessionHandle;

// The session's side of an asker: each ask is recorded, then answered at
// once with what `reply` gives (nothing: left unanswered), or refused when
// the session is `gone`.
struct FakeSession {
  std::mutex mutex;
  std::vector<MachineAsk> asked;       // guarded by mutex
  std::vector<ReplySlot> unanswered;   // guarded by mutex
  std::function<std::optional<MachineAnswer>(const MachineAsk&)> reply;
  bool gone = false;

  Asker::Post post() {
    return [this](Asked asked) {
      if (gone) return false;
      std::lock_guard lock(mutex);
      this->asked.push_back(asked.ask);
      if (auto answer = reply ? reply(asked.ask) : std::nullopt) {
        asked.reply.answer(std::move(*answer));
      } else {
        unanswered.push_back(std::move(asked.reply));
      }
      return true;
    };
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex);
    return unanswered.size();
  }
};

plug::PlugBridge announced(const std::string& name) { return {name, "/run/" + name, false}; }

PluggedFacts facts() {
  return {MachineId("mch_far"), "far-box", "/home/ada/repo", "/home/ada/repo", std::nullopt, "main",
          ProjectId("prj_one")};
}

struct Plugged {
  std::shared_ptr<async::TestClock> clock = std::make_shared<async::TestClock>();
  FakeSession session;
  std::shared_ptr<Asker> asker = std::make_shared<Asker>(session.post(), clock);
  PluggedMachine machine{facts(), asker, {announced("acp"), announced("tavix"), announced("third")}};

  protocol::Bridge& bridge(std::size_t i) { return *machine.bridges().at(i); }
};

const protocol::FileView kView{protocol::FileStatus::ok, "# A\n", "h2", protocol::FileMedia::markdown,
                               std::nullopt};
const protocol::FileView kNotFound = folder::view_at("");

TEST(PluggedMachine, AnswersFromItsHelloWithoutAsking) {
  Plugged p;
  EXPECT_EQ(p.machine.id(), MachineId("mch_far"));
  EXPECT_EQ(p.machine.name(), "far-box");
  EXPECT_TRUE(p.machine.lends_folder());
  EXPECT_EQ(p.machine.workspace_dir(), std::nullopt);
  ASSERT_EQ(p.machine.bridges().size(), 3u);
  EXPECT_EQ(p.bridge(2).name(), "third");
  EXPECT_EQ(p.bridge(2).address(), "/run/third");
  EXPECT_FALSE(p.bridge(2).owns_terminals());
  EXPECT_EQ(p.bridge(2).session_from_env(), std::nullopt);
  EXPECT_TRUE(p.session.asked.empty());
}

// Each operation: the ask it sends, and what it makes of the right answer,
// of an answer of another kind and of no answer at all.
TEST(PluggedMachine, EachOperationAsksOnceAndFallsBackWithoutItsAnswer) {
  const protocol::DirectoryListing listing{"/r", {protocol::DirectoryEntry{"a.md", false, protocol::FileMedia::markdown}}};
  const protocol::GitWord word{"main", 1, 0, {}};
  const protocol::FileContent card{"a.md", "Intro", "h1", MachineId("mch_far")};
  using Result = std::function<std::string(Plugged&)>;
  auto text = [](const auto& value) { return json::to_text(value); };
  struct Case {
    const char* name;
    Result run;
    MachineAsk ask;
    MachineAnswer answer;
    std::string answered;
    std::string fallback;  // for another kind, and for no answer
  };
  const std::string silent_unreachable =
      R"({"Err":{"refused":"unreachable","bridge":"third","address":"/run/third","detail":"its machine did not answer"}})";
  const std::vector<Case> cases = {
      {"list_directory",
       [&](Plugged& p) {
         auto listed = p.machine.list_directory("/r");
         return listed ? text(*listed) : listed.error().message();
       },
       MachineAsk::ListDirectory{"/r"}, MachineAnswer::Directory{listing}, text(listing), ""},
      {"find_files", [&](Plugged& p) { return text(p.machine.find_files("/r", "ma", 5)); },
       MachineAsk::FindFiles{"/r", "ma", 5}, MachineAnswer::Paths{{"main.cpp"}}, R"(["main.cpp"])", "[]"},
      {"view_at", [&](Plugged& p) { return text(p.machine.view_at("/r/a.md")); }, MachineAsk::ViewAt{"/r/a.md"},
       MachineAnswer::View{kView}, text(kView), text(kNotFound)},
      {"view", [&](Plugged& p) { return text(p.machine.view(card)); }, MachineAsk::View{card},
       MachineAnswer::View{kView}, text(kView), text(kNotFound)},
      {"settled_views", [&](Plugged& p) { return text(p.machine.settled_views({card, card})); },
       MachineAsk::SettledViews{{card, card}}, MachineAnswer::Views{{kView, kView}}, text(std::vector{kView, kView}),
       "null"},
      {"git_word", [&](Plugged& p) { return text(p.machine.git_word("/r")); }, MachineAsk::GitWord{"/r"},
       MachineAnswer::Git{word}, text(word), "null"},
      {"watch_directories",
       [&](Plugged& p) {
         p.machine.watch_directories({"/r/b", "/r/a"});
         return std::string("returned");
       },
       MachineAsk::Watch{{"/r/a", "/r/b"}}, MachineAnswer::Done{}, "returned", "returned"},
      {"probe of the third bridge", [&](Plugged& p) { return text(p.bridge(2).probe()); }, MachineAsk::Probe{2},
       MachineAnswer::Probed{}, R"({"Ok":null})", silent_unreachable},
      {"can_start", [&](Plugged& p) { return text(p.bridge(2).can_start(RuntimeId("codex"))); },
       MachineAsk::CanStart{2, RuntimeId("codex")}, MachineAnswer::Says{true}, "true", "false"},
      {"start", [&](Plugged& p) { return text(p.bridge(2).start(protocol::StartRequest{})); },
       MachineAsk::Start{2, protocol::StartRequest{}},
       MachineAnswer::Started{protocol::Started{SessionHandle("pane:4"), std::nullopt, std::nullopt}},
       R"({"Ok":{"handle":"pane:4","session":null,"workspace":null}})", silent_unreachable},
      {"sessions", [&](Plugged& p) { return text(p.bridge(2).sessions()); }, MachineAsk::Sessions{2},
       MachineAnswer::Sessions{std::vector<protocol::BridgeSession>{}}, R"({"Ok":[]})", silent_unreachable},
      {"deliver", [&](Plugged& p) { return text(p.bridge(2).deliver(SessionHandle("pane:3"), "go")); },
       MachineAsk::Deliver{2, SessionHandle("pane:3"), "go"}, MachineAnswer::Delivered{}, R"({"Ok":null})",
       silent_unreachable},
      {"watch_sessions",
       [&](Plugged& p) {
         p.bridge(2).watch_sessions({SessionHandle("a")});
         return std::string("returned");
       },
       MachineAsk::WatchSessions{2, {SessionHandle("a")}}, MachineAnswer::Done{}, "returned", "returned"},
      {"report", [&](Plugged& p) { return text(p.bridge(2).report({})); }, MachineAsk::Probe{2},
       MachineAnswer::Probed{}, R"(["answers on third"])",
       R"(["third is not running at /run/third: its machine did not answer"])"},
  };
  for (const Case& c : cases) {
    {
      Plugged p;
      p.session.reply = [&](const MachineAsk&) { return c.answer; };
      EXPECT_EQ(c.run(p), c.answered) << c.name << ": answered";
      EXPECT_EQ(p.session.asked, std::vector<MachineAsk>{c.ask}) << c.name << ": one ask, as the wire carries it";
    }
    if (c.fallback.empty()) continue;  // the listing's fallbacks have a test of their own
    {
      Plugged p;
      // `done` answers nothing but `watch` and `watch_sessions`; `says`, nothing but `can_start`.
      const MachineAnswer other = std::holds_alternative<MachineAnswer::Done>(c.answer)
                                      ? MachineAnswer{MachineAnswer::Says{true}}
                                      : MachineAnswer{MachineAnswer::Done{}};
      p.session.reply = [&](const MachineAsk&) { return other; };
      EXPECT_EQ(c.run(p), c.fallback) << c.name << ": another kind counts as no answer";
    }
    {
      Plugged p;
      p.session.gone = true;
      EXPECT_EQ(c.run(p), c.fallback) << c.name << ": the session is gone";
      EXPECT_TRUE(p.session.asked.empty()) << c.name;
    }
  }
}

TEST(PluggedMachine, ListingFailuresNameWhatFailed) {
  Plugged p;
  p.session.reply = [](const MachineAsk&) {
    return MachineAnswer{MachineAnswer::Directory{std::unexpected(std::string("/nope does not exist"))}};
  };
  auto refused = p.machine.list_directory(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ListError::Kind::unreadable);
  EXPECT_EQ(refused.error().message(), "/nope does not exist could not be read: the machine could not read it");
  EXPECT_EQ(p.session.asked, std::vector<MachineAsk>{MachineAsk::ListDirectory{}}) << "no path is sent as none";

  p.session.gone = true;
  refused = p.machine.list_directory("/r");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "far-box could not be read: the machine did not answer");

  Plugged q;
  q.session.reply = [](const MachineAsk&) { return MachineAnswer{MachineAnswer::Paths{}}; };
  refused = q.machine.list_directory("/r");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "far-box could not be read: the machine did not answer");
}

TEST(PluggedMachine, SettledViewsNeedOneViewPerRecord) {
  const protocol::FileContent card{"a.md", std::nullopt, "", std::nullopt};
  for (std::size_t views : {0u, 1u, 3u}) {
    Plugged p;
    p.session.reply = [&](const MachineAsk&) {
      return MachineAnswer{MachineAnswer::Views{std::vector<protocol::FileView>(views, kView)}};
    };
    EXPECT_EQ(p.machine.settled_views({card, card}).has_value(), false) << views << " views for two records";
  }
}

// An ask running on a thread of its own, as on the blocking pool.
// A test that fails while it still waits closes the asker, so that it ends.
struct Asking {
  Asker& asker;
  std::future<std::optional<MachineAnswer>> answer;

  Asking(Asker& asker, MachineAsk ask)
      : asker(asker), answer(std::async(std::launch::async, [&asker, ask] { return asker.ask(ask); })) {}
  ~Asking() {
    if (answer.valid() && !done()) asker.close();
  }
  bool done() const { return answer.wait_for(0s) == std::future_status::ready; }
};

// Runs the asker's timekeeping on `io`; closes the asker and lets the
// timekeeping end before `io` goes.
struct Timekeeper {
  std::shared_ptr<Asker> asker;
  asio::io_context io;

  explicit Timekeeper(std::shared_ptr<Asker> asker) : asker(std::move(asker)) {
    asio::co_spawn(io, this->asker->keep_time(), [](std::exception_ptr) {});
  }
  ~Timekeeper() {
    asker->close();
    io.poll();
  }
};

// Polls `io` until `done` holds, for at most two seconds.
bool poll_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 2s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    io.poll();
    std::this_thread::yield();
  }
  return true;
}

TEST(Asker, AnAskUnansweredForTwentySecondsGetsNothing) {
  Plugged p;
  Timekeeper time(p.asker);
  asio::io_context& io = time.io;
  Asking probe(*p.asker, MachineAsk::Probe{0});
  ASSERT_TRUE(poll_until(io, [&] { return p.session.waiting() == 1 && p.clock->sleepers() == 1; }));
  p.clock->advance(19s);
  io.poll();
  EXPECT_FALSE(probe.done()) << "19 s is not yet the answer time";
  p.clock->advance(1s);
  ASSERT_TRUE(poll_until(io, [&] { return probe.done(); }));
  EXPECT_EQ(probe.answer.get(), std::nullopt);

  // The late answer finds its slot settled and changes nothing.
  std::lock_guard lock(p.session.mutex);
  EXPECT_TRUE(p.session.unanswered.at(0).settled());
  p.session.unanswered.at(0).answer(MachineAnswer::Probed{});
}

TEST(Asker, AnswersComeBackByTheirSlotInAnyOrder) {
  Plugged p;
  Timekeeper time(p.asker);
  asio::io_context& io = time.io;
  Asking first(*p.asker, MachineAsk::Probe{0});
  Asking second(*p.asker, MachineAsk::Probe{1});
  ASSERT_TRUE(poll_until(io, [&] { return p.session.waiting() == 2; }));
  {
    std::lock_guard lock(p.session.mutex);
    for (std::size_t i : {1u, 0u}) {
      const auto bridge = std::get<MachineAsk::Probe>(p.session.asked.at(i)).bridge;
      p.session.unanswered.at(i).answer(MachineAnswer::Says{bridge == 1});
    }
  }
  EXPECT_EQ(first.answer.get(), MachineAnswer{MachineAnswer::Says{false}});
  EXPECT_EQ(second.answer.get(), MachineAnswer{MachineAnswer::Says{true}});
}

// A silent computer holds at most 16 waiting threads, and after one ask ran
// out of time only one, until it says something again.
TEST(Asker, ASilentMachineHoldsFewThreads) {
  Plugged p;
  Timekeeper time(p.asker);
  asio::io_context& io = time.io;
  std::vector<std::unique_ptr<Asking>> waiting;
  for (std::size_t i = 0; i < kAsksInFlight; ++i) {
    waiting.push_back(std::make_unique<Asking>(*p.asker, MachineAsk::Probe{i}));
  }
  ASSERT_TRUE(poll_until(io, [&] { return p.session.waiting() == kAsksInFlight; }));
  EXPECT_EQ(p.asker->ask(MachineAsk::Probe{99}), std::nullopt) << "the 17th ask gets nothing at once";
  EXPECT_EQ(p.session.waiting(), kAsksInFlight);

  p.clock->advance(kAnswerTime);
  ASSERT_TRUE(poll_until(io, [&] {
    for (const auto& a : waiting) {
      if (!a->done()) return false;
    }
    return true;
  }));
  waiting.clear();

  Asking lone(*p.asker, MachineAsk::Probe{0});
  ASSERT_TRUE(poll_until(io, [&] { return p.session.waiting() == kAsksInFlight + 1; }));
  EXPECT_EQ(p.asker->ask(MachineAsk::Probe{1}), std::nullopt) << "a silent machine waits on one ask at a time";

  p.asker->heard();
  Asking again(*p.asker, MachineAsk::Probe{2});
  ASSERT_TRUE(poll_until(io, [&] { return p.session.waiting() == kAsksInFlight + 2; }))
      << "once the plug spoke, asks wait again";

  p.asker->close();
  ASSERT_TRUE(poll_until(io, [&] { return lone.done() && again.done(); })) << "closing ends every wait";
  EXPECT_EQ(lone.answer.get(), std::nullopt);
  EXPECT_EQ(p.asker->ask(MachineAsk::Probe{3}), std::nullopt) << "and answers later asks at once";
}

TEST(Asker, DroppingTheSlotEndsTheWait) {
  Plugged p;
  Timekeeper time(p.asker);
  asio::io_context& io = time.io;
  Asking probe(*p.asker, MachineAsk::Probe{0});
  ASSERT_TRUE(poll_until(io, [&] { return p.session.waiting() == 1; }));
  {
    std::lock_guard lock(p.session.mutex);
    p.session.unanswered.clear();
  }
  EXPECT_EQ(probe.answer.get(), std::nullopt);
}

// The session's side: asks numbered from 1, answers routed by number, and
// asks whose askers gave up forgotten as new ones come.
TEST(PendingAsks, NumbersAsksAndForgetsThoseNobodyWaitsFor) {
  Plugged p;
  Timekeeper time(p.asker);
  asio::io_context& io = time.io;
  Asking first(*p.asker, MachineAsk::Probe{0});
  ASSERT_TRUE(poll_until(io, [&] { return p.session.waiting() == 1; }));
  p.clock->advance(10s);
  Asking second(*p.asker, MachineAsk::Probe{1});
  ASSERT_TRUE(poll_until(io, [&] { return p.session.waiting() == 2; }));
  PendingAsks pending;
  {
    std::lock_guard lock(p.session.mutex);
    EXPECT_EQ(pending.add(std::move(p.session.unanswered.at(0))), 1u);
    EXPECT_EQ(pending.add(std::move(p.session.unanswered.at(1))), 2u);
  }
  EXPECT_FALSE(pending.answer(7, MachineAnswer::Probed{})) << "an unknown number";
  EXPECT_TRUE(pending.answer(2, MachineAnswer::Probed{}));
  EXPECT_FALSE(pending.answer(2, MachineAnswer::Probed{})) << "a second answer";
  EXPECT_EQ(second.answer.get(), MachineAnswer{MachineAnswer::Probed{}});

  p.clock->advance(10s);  // the first ask's time runs out
  ASSERT_TRUE(poll_until(io, [&] { return first.done(); }));
  EXPECT_EQ(first.answer.get(), std::nullopt);
  EXPECT_EQ(pending.size(), 1u) << "kept until another ask comes";
  p.asker->heard();
  Asking third(*p.asker, MachineAsk::Probe{2});
  ASSERT_TRUE(poll_until(io, [&] { return p.session.waiting() == 3; }));
  {
    std::lock_guard lock(p.session.mutex);
    EXPECT_EQ(pending.add(std::move(p.session.unanswered.at(2))), 3u);
  }
  EXPECT_EQ(pending.size(), 1u) << "the ask nobody waits for is gone";
  EXPECT_FALSE(pending.answer(1, MachineAnswer::Probed{})) << "a late answer";
  pending.clear();
  EXPECT_EQ(third.answer.get(), std::nullopt) << "clearing ends the waits left";
}

}  // namespace
}  // namespace corvane::host::machine
