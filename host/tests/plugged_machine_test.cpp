#include "corvane/host/machine/plugged.hpp"
#include "corvane/host/machine/pending_asks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../../host-core/tests/host_support.hpp"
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

using host_core::testing::CapturedLog;

std::size_t count_of(const std::string& text, const std::string& line) {
  std::size_t count = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
  return count;
}

plug::PlugBridge announced(const std::string& name) { return {name, "/run/" + name, false}; }

PluggedFacts facts() {
  return {MachineId("mch_far"), "far-box", "/home/ada/repo", "/home/ada/repo", std::nullopt, "main",
          ProjectId("prj_one")};
}

struct Plugged {
  std::shared_ptr<async::TestClock> clock = std::make_shared<async::TestClock>();
  FakeSession session;
  std::shared_ptr<Asker> asker = std::make_shared<Asker>(session.post(), clock, MachineId("mch_far"));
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

// Answers handed to the asks' callbacks, by the bridge number of each probe.
struct Answers {
  std::mutex mutex;
  std::map<std::size_t, std::optional<MachineAnswer>> got;  // guarded by mutex

  Asker::Answered to(std::size_t bridge) {
    return [this, bridge](std::optional<MachineAnswer> answer) {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(got.emplace(bridge, std::move(answer)).second) << "ask " << bridge << " answered twice";
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return got.size();
  }
  std::optional<MachineAnswer> of(std::size_t bridge) {
    std::lock_guard lock(mutex);
    return got.at(bridge);
  }
};

// The slot of the session's `i`th ask, taken out so that it is answered
// without the session's lock (an answer sends the next ask at once).
ReplySlot slot_of(FakeSession& session, std::size_t i) {
  std::lock_guard lock(session.mutex);
  return std::move(session.unanswered.at(i));
}

std::size_t bridge_of(FakeSession& session, std::size_t i) {
  std::lock_guard lock(session.mutex);
  return std::get<MachineAsk::Probe>(session.asked.at(i)).bridge;
}

// A burst of asks: 16 go to the plug, the rest wait their turn holding no
// thread, and each answer sends the next in the order they were made.
TEST(Asker, AsksPastTheWindowWaitTheirTurn) {
  Plugged p;
  Answers answers;
  Timekeeper time(p.asker);
  constexpr std::size_t burst = 100;
  for (std::size_t i = 0; i < burst; ++i) p.asker->ask(MachineAsk::Probe{i}, answers.to(i));
  EXPECT_EQ(p.session.waiting(), kAsksInFlight) << "16 on their way";
  EXPECT_EQ(p.asker->waiting_their_turn(), burst - kAsksInFlight);
  EXPECT_EQ(answers.size(), 0u) << "nobody got the fallback at once";

  for (std::size_t i = 0; i < burst; ++i) {
    EXPECT_EQ(bridge_of(p.session, i), i) << "sent in the order asked";
    slot_of(p.session, i).answer(MachineAnswer::Says{i % 2 == 0});
    EXPECT_EQ(p.asker->on_their_way(), std::min(kAsksInFlight, burst - i - 1)) << "after answer " << i;
  }
  ASSERT_EQ(answers.size(), burst);
  for (std::size_t i = 0; i < burst; ++i) {
    EXPECT_EQ(answers.of(i), MachineAnswer{MachineAnswer::Says{i % 2 == 0}}) << "ask " << i;
  }
  EXPECT_EQ(p.asker->waiting_their_turn(), 0u);
}

// The queue of asks waiting their turn is bounded; past it an ask gets the
// fallback at once, and the full queue is told once.
TEST(Asker, AFullQueueAnswersNothingAtOnce) {
  CapturedLog log;
  Plugged p;
  Answers answers;
  Timekeeper time(p.asker);
  const std::size_t room = kAsksInFlight + kAsksWaiting;
  for (std::size_t i = 0; i < room; ++i) p.asker->ask(MachineAsk::Probe{i}, answers.to(i));
  EXPECT_EQ(answers.size(), 0u);
  p.asker->ask(MachineAsk::Probe{room}, answers.to(room));
  p.asker->ask(MachineAsk::Probe{room + 1}, answers.to(room + 1));
  ASSERT_EQ(answers.size(), 2u) << "the two past the queue";
  EXPECT_EQ(answers.of(room), std::nullopt);
  const std::string told = "too many asks wait for a plugged machine; the asks past them get no answer machine=mch_far";
  EXPECT_EQ(count_of(log.text(), told), 1u) << log.text();

  slot_of(p.session, 0).answer(MachineAnswer::Probed{});
  p.asker->ask(MachineAsk::Probe{room + 2}, answers.to(room + 2));
  EXPECT_EQ(answers.size(), 3u) << "one answer made room for one more";
  EXPECT_EQ(p.asker->waiting_their_turn(), kAsksWaiting);
}

// Asks on their way and asks waiting their turn run out of time 20 s after
// they were made; each is logged. A computer that let an ask on its way run
// out is silent: one ask at a time goes to it and nothing waits behind it,
// until the plug speaks again.
TEST(Asker, ASilentMachineHasOneAskOnItsWayAndNoneWaiting) {
  CapturedLog log;
  Plugged p;
  Answers answers;
  Answers later;
  Timekeeper time(p.asker);
  asio::io_context& io = time.io;
  for (std::size_t i = 0; i < kAsksInFlight + 4; ++i) p.asker->ask(MachineAsk::Probe{i}, answers.to(i));
  ASSERT_TRUE(poll_until(io, [&] { return p.clock->sleepers() == 1; }));
  p.clock->advance(kAnswerTime - 1s);
  io.poll();
  EXPECT_EQ(answers.size(), 0u) << "19 s is not yet the answer time";
  p.clock->advance(1s);
  ASSERT_TRUE(poll_until(io, [&] { return answers.size() == kAsksInFlight + 4; }));
  for (std::size_t i = 0; i < kAsksInFlight + 4; ++i) EXPECT_EQ(answers.of(i), std::nullopt) << "ask " << i;
  const std::string text = log.text();
  EXPECT_EQ(count_of(text, "a plugged machine did not answer in time machine=mch_far ask=probe sent=true"),
            kAsksInFlight)
      << text;
  EXPECT_EQ(count_of(text, "a plugged machine did not answer in time machine=mch_far ask=probe sent=false"), 4u)
      << text;

  // Silent: one on its way, the next gets nothing at once.
  p.asker->ask(MachineAsk::Probe{0}, later.to(0));
  p.asker->ask(MachineAsk::Probe{1}, later.to(1));
  EXPECT_EQ(p.asker->on_their_way(), 1u);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later.of(1), std::nullopt);

  // Once the plug speaks, asks wait their turn again.
  p.asker->heard();
  for (std::size_t i = 2; i < kAsksInFlight + 3; ++i) p.asker->ask(MachineAsk::Probe{i}, later.to(i));
  EXPECT_EQ(p.asker->on_their_way(), kAsksInFlight);
  EXPECT_EQ(p.asker->waiting_their_turn(), 2u);
  EXPECT_EQ(later.size(), 1u);
}

// A computer that falls silent while asks wait their turn gives them their
// fallback at once: nothing waits behind an ask that ran out of time.
TEST(Asker, FallingSilentEndsTheAsksWaitingTheirTurn) {
  CapturedLog log;
  Plugged p;
  Answers answers;
  Timekeeper time(p.asker);
  asio::io_context& io = time.io;
  p.asker->ask(MachineAsk::Probe{0}, answers.to(0));
  ASSERT_TRUE(poll_until(io, [&] { return p.clock->sleepers() == 1; }));
  p.clock->advance(5s);
  for (std::size_t i = 1; i < kAsksInFlight + 3; ++i) p.asker->ask(MachineAsk::Probe{i}, answers.to(i));
  EXPECT_EQ(p.asker->waiting_their_turn(), 3u);
  p.clock->advance(kAnswerTime - 5s);  // the first ask's time runs out, not the others'
  ASSERT_TRUE(poll_until(io, [&] { return answers.size() == 4; }));
  EXPECT_EQ(answers.of(0), std::nullopt);
  for (std::size_t i = kAsksInFlight; i < kAsksInFlight + 3; ++i) {
    EXPECT_EQ(answers.of(i), std::nullopt) << "waited its turn: ask " << i;
  }
  EXPECT_EQ(p.asker->on_their_way(), kAsksInFlight - 1) << "the others on their way wait on";
  EXPECT_NE(log.text().find("a plugged machine is silent; the asks waiting their turn get no answer machine=mch_far "
                            "asks=3"),
            std::string::npos)
      << log.text();

  // An answer that comes still goes to its ask.
  slot_of(p.session, 1).answer(MachineAnswer::Probed{});
  EXPECT_EQ(answers.of(1), MachineAnswer{MachineAnswer::Probed{}});
}

TEST(Asker, ClosingEndsEveryWaitAndAnswersLaterAsksAtOnce) {
  Plugged p;
  Answers answers;
  Timekeeper time(p.asker);
  asio::io_context& io = time.io;
  for (std::size_t i = 0; i < kAsksInFlight + 2; ++i) p.asker->ask(MachineAsk::Probe{i}, answers.to(i));
  Asking blocked(*p.asker, MachineAsk::Probe{99});
  ASSERT_TRUE(poll_until(io, [&] { return p.asker->waiting_their_turn() == 3; }));
  p.asker->close();
  EXPECT_EQ(answers.size(), kAsksInFlight + 2);
  EXPECT_EQ(blocked.answer.get(), std::nullopt);
  EXPECT_EQ(p.asker->ask(MachineAsk::Probe{3}), std::nullopt);
  slot_of(p.session, 0).answer(MachineAnswer::Probed{});  // too late: changes nothing
  EXPECT_EQ(answers.of(0), std::nullopt);
}

// The awaited form resumes the coroutine on its own executor with the
// answer; a hundred such waits hold no thread but the loop's.
TEST(Asker, AwaitedAsksHoldNoThread) {
  Plugged p;
  asio::io_context io;
  asio::co_spawn(io, p.asker->keep_time(), [](std::exception_ptr) {});
  constexpr std::size_t burst = 100;
  std::vector<std::optional<MachineAnswer>> got(burst);
  std::size_t done = 0;
  // Everything the coroutine uses comes as its arguments: a closure's
  // captures would not outlive this loop.
  const auto one = [](Asker& asker, std::size_t i, std::optional<MachineAnswer>& slot,
                      std::size_t& done) -> asio::awaitable<void> {
    MachineAsk ask = MachineAsk::Probe{i};
    slot = co_await asker.ask_awaited(std::move(ask));
    ++done;
  };
  for (std::size_t i = 0; i < burst; ++i) asio::co_spawn(io, one(*p.asker, i, got[i], done), asio::detached);
  io.poll();
  EXPECT_EQ(p.session.waiting(), kAsksInFlight);
  for (std::size_t i = 0; i < burst; ++i) {
    slot_of(p.session, i).answer(MachineAnswer::Says{true});
    io.poll();
  }
  EXPECT_EQ(done, burst);
  for (std::size_t i = 0; i < burst; ++i) EXPECT_EQ(got[i], MachineAnswer{MachineAnswer::Says{true}}) << i;
  p.asker->close();
  io.poll();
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
