/*
 * Checks how requests in flight at a hub's door turn into a session state, against a real hub
 * driven on the test's own io context. Most tests seed a session into the ledger, subscribe to the
 * hub's messages, then let guards arrive and leave through Door. After each step they compare the
 * door's own reading with the state the ledger records. Broadcast messages and the written ledger
 * then show whether a change was announced and saved, or rightly left alone. Subscribing comes
 * after the seeding, so that only messages caused by the door are counted.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "hub_support.hpp"

#include "corvane/host/hub/bridges.hpp"
#include "corvane/host/hub/sessions.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Strips the quotes from the JSON string form: "idle" with its quotes has 6 characters, so
// substr(1, 4) leaves the bare word. An absent state reads as "none", which no test confuses with
// "unknown session".
std::string word(std::optional<AgentState> state) {
  if (!state) return "none";
  const auto text = json::to_text(*state);
  return text.substr(1, text.size() - 2);
}

// Requests of one session arriving at and leaving the door, with what the door
// reads and what the ledger records after each step.
class Door {
 public:
  explicit Door(HubOver& over, std::string session = "s-door") : over_(over), session_(std::move(session)) {}

  // Arrives as request `name`; asking when the request waits for an answer.
  void arrive(const std::string& name, bool asking = false) {
    // The guard is kept under the request's name, since its lifetime is the request's stay at the
    // door. Names must be unique among requests in flight: emplace would refuse a duplicate and
    // the new guard would be dropped at once.
    guards_.emplace(name, run(over_.io(), AtTheDoor::arrive(over_.shared(), SessionId(session_), asking)));
  }
  void leave(const std::string& name) {
    // Destroying the guard is what makes the request leave. That only starts asynchronous work, so
    // without the settle below the ledger could be read too early.
    guards_.erase(name);
    async::testing::settle(over_.io());  // the settle the drop started
  }
  std::string reading() const { return word(over_.hub().sessions().door_reading(SessionId(session_))); }
  // Reads the ledger under the host lock, unlike reading(), which asks the door itself. The two
  // can differ on purpose, for sessions whose state the door doesn't keep.
  std::string recorded() {
    return run(over_.io(), [&]() -> asio::awaitable<std::string> {
      auto host = co_await over_.hub().lock_host();
      const auto* info = host->sessions().get(SessionId(session_));
      co_return info ? word(info->state) : "unknown session";
    }());
  }
  // Looks into the door's map directly, to tell whether an entry survives once its requests are
  // gone.
  bool has_entry() const {
    return over_.hub().sessions().door.with([&](const auto& map) { return map.contains(SessionId(session_)); });
  }

 private:
  HubOver& over_;
  std::string session_;
  std::map<std::string, AtTheDoor> guards_;
};

void seed(HubOver& over, SessionInfo info) {
  // The coroutine refers to this function's parameters by reference. That holds because run drives
  // it to its end before seed returns.
  run(over.io(), [&]() -> asio::awaitable<void> {
    auto host = co_await over.hub().lock_host();
    host->sessions().seed(std::move(info));
  }());
}

// A session whose state the door keeps: connected, with no capabilities of its own and no state
// recorded yet. Tests change one of these to get the other cases.
SessionInfo driven(std::string id = "s-door") {
  return SessionInfo{.id = SessionId(std::move(id)),
                     .runtime = RuntimeId("mcp"),
                     .connected = true,
                     .capabilities = Capabilities::none()};
}

TEST(HubDoor, ReadingsFollowTheRequestsInFlight) {
  struct Step {
    std::string action;  // "+name", "+?name" (asking) or "-name"
    std::string reading;
    std::string recorded;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // A waiting answer outranks running calls. In the third case "+a" gives working, "+?ask" turns
  // it to blocked, "-ask" falls back to working because a is still in flight, and "-a" leaves
  // nothing, so idle.
  const std::vector<Case> cases{
      {"one call", {{"+a", "working", "working"}, {"-a", "idle", "idle"}}},
      {"two overlapping calls",
       {{"+a", "working", "working"}, {"+b", "working", "working"}, {"-a", "working", "working"},
        {"-b", "idle", "idle"}}},
      {"an answer wait while a call is in flight",
       {{"+a", "working", "working"}, {"+?ask", "blocked", "blocked"}, {"-ask", "working", "working"},
        {"-a", "idle", "idle"}}},
      {"an answer wait alone", {{"+?ask", "blocked", "blocked"}, {"-ask", "idle", "idle"}}},
      {"a call ending during an answer wait",
       {{"+?ask", "blocked", "blocked"}, {"+a", "blocked", "blocked"}, {"-a", "blocked", "blocked"},
        {"-ask", "idle", "idle"}}},
  };
  for (const auto& c : cases) {
    // A fresh hub for each case, so that neither counts nor recorded states carry over.
    HubOver over;
    seed(over, driven());
    Door door(over);
    EXPECT_EQ(door.reading(), "none") << c.name;
    for (const auto& step : c.steps) {
      // "+?" has to be tested before "+", which it also matches. Cutting two characters turns
      // "+?ask" into "ask", the name that "-ask" later looks up.
      if (step.action.starts_with("+?")) {
        door.arrive(step.action.substr(2), true);
      } else if (step.action.starts_with("+")) {
        door.arrive(step.action.substr(1));
      } else {
        door.leave(step.action.substr(1));
      }
      EXPECT_EQ(door.reading(), step.reading) << c.name << ", after " << step.action;
      EXPECT_EQ(door.recorded(), step.recorded) << c.name << ", after " << step.action;
    }
  }
}

TEST(HubDoor, EachChangeOfTheRecordedStateIsBroadcastAndSavedOnce) {
  HubOver over;
  seed(over, driven());
  auto subscription = over.hub().messages.subscribe();
  Door door(over);
  door.arrive("a");
  door.arrive("b");  // still working: nothing new
  door.leave("a");
  door.leave("b");
  // Four steps but two messages: only the first arrival and the last departure change the state,
  // while b arriving and a leaving both keep it at working.
  EXPECT_EQ(drain(subscription),
            (std::vector<std::string>{"session_updated s-door working", "session_updated s-door idle"}));
  const auto saved = written_ledger(over.hub());
  ASSERT_TRUE(saved.get(SessionId("s-door")));
  EXPECT_EQ(saved.get(SessionId("s-door"))->state, AgentState::idle);
}

TEST(HubDoor, SessionsWhoseStateOthersKeepAreCountedButNeverTouched) {
  struct Case {
    std::string name;
    std::function<void(HubOver&)> arrange;
  };
  // Each arrangement alone is enough to keep the door from recording a state: full capabilities, a
  // discovery by a bridge, or a bridge handle for the session.
  const std::vector<Case> cases{
      {"the runtime reports its own turns",
       [](HubOver& over) {
         auto info = driven();
         info.capabilities = Capabilities::full();
         seed(over, info);
       }},
      {"a bridge lists it",
       [](HubOver& over) {
         seed(over, driven());
         run(over.io(), [&]() -> asio::awaitable<void> {
           auto host = co_await over.hub().lock_host();
           host->sessions().discover(SessionId("s-door"), RuntimeId("mcp"), std::nullopt, std::nullopt,
                                     std::nullopt);
         }());
       }},
      {"a bridge drives it",
       [](HubOver& over) {
         seed(over, driven());
         over.hub().bridges().handles.with([](auto& map) {
           map.emplace(SessionId("s-door"), std::pair(BridgeKey::host(0), SessionHandle("h-1")));
         });
       }},
  };
  for (const auto& c : cases) {
    HubOver over;
    c.arrange(over);
    // Subscribed after the arrangement, so that messages from seeding or discovering don't count
    // against the door.
    auto subscription = over.hub().messages.subscribe();
    Door door(over);
    door.arrive("a");
    EXPECT_EQ(door.reading(), "working") << c.name;
    door.leave("a");
    EXPECT_EQ(door.reading(), "idle") << c.name;
    // The entry stays with nothing in flight, which is why the reading above is idle rather than
    // none.
    EXPECT_TRUE(door.has_entry()) << c.name;
    EXPECT_EQ(door.recorded(), "none") << c.name;
    EXPECT_TRUE(drain(subscription).empty()) << c.name;
  }
}

TEST(HubDoor, ASessionNoLongerConnectedLosesItsEntryAndItsState) {
  // With a recorded state the arrival clears it and sends one message, whose text ends after the
  // id because no state is left. Without one there is nothing to clear, so nothing is sent.
  for (const bool had_state : {true, false}) {
    HubOver over;
    auto info = driven();
    info.connected = false;
    if (had_state) info.state = AgentState::working;
    seed(over, info);
    auto subscription = over.hub().messages.subscribe();
    Door door(over);
    door.arrive("a");
    EXPECT_FALSE(door.has_entry()) << had_state;
    EXPECT_EQ(door.recorded(), "none") << had_state;
    door.leave("a");  // finds no entry: nothing changes, nothing goes below zero
    EXPECT_FALSE(door.has_entry()) << had_state;
    EXPECT_EQ(drain(subscription),
              had_state ? std::vector<std::string>{"session_updated s-door"} : std::vector<std::string>{})
        << had_state;
  }
}

TEST(HubDoor, SessionsTheLedgerDoesNotKnowLeaveNoEntryBehind) {
  HubOver over;
  auto subscription = over.hub().messages.subscribe();
  // With the file removed first, its absence at the end proves that no step saved the ledger.
  remove_ledger_file(over.hub());
  // A new id each round, so an entry left behind by any of them would show in the size checked
  // below.
  for (int i = 0; i < 50; ++i) {
    Door door(over, "s-invented-" + std::to_string(i));
    door.arrive("a");
    EXPECT_EQ(door.reading(), "working");
    door.leave("a");
  }
  EXPECT_EQ(over.hub().sessions().door.with([](const auto& map) { return map.size(); }), 0u);
  EXPECT_TRUE(drain(subscription).empty());
  EXPECT_FALSE(ledger_file_exists(over.hub()));
}

// The entry of an unknown session goes with its last request, not its first: after a leaves, b
// still holds it.
TEST(HubDoor, AnUnknownSessionKeepsItsEntryWhileARequestIsInFlight) {
  HubOver over;
  Door door(over, "s-invented");
  door.arrive("a");
  door.arrive("b");
  door.leave("a");
  EXPECT_TRUE(door.has_entry());
  EXPECT_EQ(door.reading(), "working");
  door.leave("b");
  EXPECT_FALSE(door.has_entry());
}

TEST(HubDoor, ARequestServedInOneTurnOfTheLockArrivesAndLeavesInIt) {
  HubOver over;
  seed(over, driven());
  auto subscription = over.hub().messages.subscribe();
  std::vector<std::string> readings;
  run(over.io(), [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto host = co_await over.hub().lock_host();
    host_core::Effects effects;
    // The holding variants work on the host already locked here and gather their changes in
    // effects, instead of taking the lock themselves.
    auto guard = AtTheDoor::arrive_holding(over.shared(), *host, effects, SessionId("s-door"), false, executor);
    readings.push_back(word(over.hub().sessions().door_reading(SessionId("s-door"))));
    guard.leave_holding(*host, effects);
    readings.push_back(word(over.hub().sessions().door_reading(SessionId("s-door"))));
    // Both changes are settled in one go, yet each is still broadcast: working and idle aren't
    // merged into the final state.
    over.hub().settle(*host, effects);
    // The guard is dropped here, with the lock still held: it has nothing left to settle.
  }());
  // Runs anything the dropped guard may have started, so that a second settling would show as an
  // extra message below.
  async::testing::settle(over.io());
  EXPECT_EQ(readings, (std::vector<std::string>{"working", "idle"}));
  EXPECT_EQ(drain(subscription),
            (std::vector<std::string>{"session_updated s-door working", "session_updated s-door idle"}));
  // This Door has no arrivals and serves only to read the ledger.
  EXPECT_EQ(Door(over).recorded(), "idle");
}

TEST(HubState, SettingAStateTellsWhetherItChanged) {
  HubOver over;
  seed(over, driven());
  auto subscription = over.hub().messages.subscribe();
  remove_ledger_file(over.hub());
  EXPECT_TRUE(run(over.io(), over.hub().sessions().set_state(SessionId("s-door"), AgentState::blocked)));
  EXPECT_TRUE(ledger_file_exists(over.hub()));
  // Removed again so that the file shows only later writes. The one check below then covers both
  // the repeated state and the unknown session.
  remove_ledger_file(over.hub());
  EXPECT_FALSE(run(over.io(), over.hub().sessions().set_state(SessionId("s-door"), AgentState::blocked)));
  EXPECT_FALSE(run(over.io(), over.hub().sessions().set_state(SessionId("s-unknown"), AgentState::idle)));
  EXPECT_FALSE(ledger_file_exists(over.hub()));
  // Clearing a recorded state counts as a change too, and is broadcast without a state word.
  EXPECT_TRUE(run(over.io(), over.hub().sessions().set_state(SessionId("s-door"), std::nullopt)));
  EXPECT_EQ(drain(subscription),
            (std::vector<std::string>{"session_updated s-door blocked", "session_updated s-door"}));
}

}  // namespace
}  // namespace corvane::host
