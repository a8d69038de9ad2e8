/*
 * Checks how the bridge turns tavix event lines into bridge events and how it keeps its
 * subscription alive. Two tests call the line reader and the request writer directly; the rest run
 * a real bridge against the fake on a scratch socket. There an event travels from `publish` over
 * the socket to the bridge's watch thread and into `heard_`, while failed attempts end up in the
 * pacer, which the test releases. A test waits for `subscribed` before it publishes, because the
 * fake keeps no event for a subscription that opens later.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "corvane/bridge_tavix/bridge.hpp"
#include "corvane/bridge_tavix/watch.hpp"
#include "corvane/json/json.hpp"
#include "fake_tavix.hpp"
#include "tavix_support.hpp"

namespace corvane::bridge_tavix {
namespace watch_test {

using namespace testing;
using json::Object;
using json::Value;
using protocol::AgentState;
using protocol::BridgeEvent;
using protocol::SessionHandle;
using std::chrono::milliseconds;

// The fake keeps a connection open when its reply contains "subscription_started"; with another
// text it would close after answering, and the bridge would see its subscription end.
const std::string started_line = R"({"id":"corvane-watch","result":{"type":"subscription_started"}})";

std::vector<SessionHandle> panes(std::initializer_list<const char*> ids) {
  std::vector<SessionHandle> handles;
  for (const char* id : ids) handles.emplace_back(id);
  return handles;
}

// The panes whose status a subscription request asks for.
std::vector<std::string> watched_in(const Value& request) {
  // Entries without a `pane_id`, such as the two general ones for detected and closed panes, are
  // skipped, so a request that watches no pane gives an empty list.
  std::vector<std::string> watched;
  for (const auto& entry : request.find("params")->find("subscriptions")->as_array()) {
    if (const auto* pane = entry.find("pane_id")) watched.push_back(pane->as_string());
  }
  return watched;
}

// The watched set matters for closed and exited panes alone: w2:p1 is dropped there, yet a status
// change for the unwatched w9:p1 is still reported. A status that is missing or not known becomes
// `unknown`, while a missing pane id drops the status event.
TEST(TavixEvents, WhatEachLineMeans) {
  const std::set<std::string> watched{"w1:p1"};
  struct Case {
    const char* line;
    std::optional<BridgeEvent> event;
  };
  const std::vector<Case> cases = {
      {R"({"event":"pane.agent_status_changed","data":{"pane_id":"w1:p1","agent_status":"working"}})",
       BridgeEvent::StateChanged{SessionHandle("w1:p1"), AgentState::working}},
      {R"({"event":"pane.agent_status_changed","data":{"pane_id":"w9:p1","agent_status":"blocked"}})",
       BridgeEvent::StateChanged{SessionHandle("w9:p1"), AgentState::blocked}},
      {R"({"event":"pane.agent_status_changed","data":{"pane_id":"w1:p1","agent_status":"done"}})",
       BridgeEvent::StateChanged{SessionHandle("w1:p1"), AgentState::idle}},
      {R"({"event":"pane.agent_status_changed","data":{"pane_id":"w1:p1","agent_status":"idle"}})",
       BridgeEvent::StateChanged{SessionHandle("w1:p1"), AgentState::idle}},
      {R"({"event":"pane.agent_status_changed","data":{"pane_id":"w1:p1","agent_status":"pondering"}})",
       BridgeEvent::StateChanged{SessionHandle("w1:p1"), AgentState::unknown}},
      {R"({"event":"pane.agent_status_changed","data":{"pane_id":"w1:p1"}})",
       BridgeEvent::StateChanged{SessionHandle("w1:p1"), AgentState::unknown}},
      {R"({"event":"pane.agent_status_changed","data":{"agent_status":"idle"}})", std::nullopt},
      {R"({"event":"pane.closed","data":{"pane_id":"w1:p1"}})", BridgeEvent::Gone{SessionHandle("w1:p1")}},
      {R"({"event":"pane.exited","data":{"pane_id":"w1:p1"}})", BridgeEvent::Gone{SessionHandle("w1:p1")}},
      {R"({"event":"pane.closed","data":{"pane_id":"w2:p1"}})", std::nullopt},
      {R"({"event":"pane.closed","data":{}})", std::nullopt},
      {R"({"event":"pane.agent_detected","data":{"pane_id":"w3:p1","agent":"claude"}})",
       BridgeEvent::Detected{SessionHandle("w3:p1")}},
      {R"({"event":"pane.agent_detected","data":{"pane_id":3}})", BridgeEvent::Detected{}},
      {R"({"event":"pane.agent_detected"})", BridgeEvent::Detected{}},
      {R"({"event":"pane.focused","data":{"pane_id":"w1:p1"}})", std::nullopt},
      {R"({"event":7,"data":{"pane_id":"w1:p1"}})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  // The parse result is dereferenced unchecked, so each case must be valid JSON; a line that is
  // not JSON is covered by the first `TavixWatch` test.
  for (const auto& c : cases) EXPECT_EQ(event_of(*json::parse(c.line), watched), c.event) << c.line;
}

// The comparison is byte for byte. The panes go in as w2:p1, w1:p3 and come out sorted, and the
// final line feed counts too, since the fake reads a request up to it.
TEST(TavixEvents, TheSubscriptionAsksForTheWatchedPanesInOrder) {
  EXPECT_EQ(subscription_request({}),
            R"({"id":"corvane-watch","method":"events.subscribe","params":{"subscriptions":[)"
            R"({"type":"pane.agent_detected"},{"type":"pane.closed"}]}})"
            "\n");
  EXPECT_EQ(subscription_request({"w2:p1", "w1:p3"}),
            R"({"id":"corvane-watch","method":"events.subscribe","params":{"subscriptions":[)"
            R"({"type":"pane.agent_detected"},{"type":"pane.closed"},)"
            R"({"type":"pane.agent_status_changed","pane_id":"w1:p3"},)"
            R"({"type":"pane.agent_status_changed","pane_id":"w2:p1"}]}})"
            "\n");
}

// A bridge over a fake tavix whose subscriptions start unless `refuse_next`
// says otherwise, with a pacer the test drives.
class TavixWatch : public ::testing::Test {
 protected:
  TavixWatch()
      : fake_(std::make_unique<FakeTavix>(scratch_ / "tavix.sock", [this](const Value&) { return subscription(); })) {}

  // Runs on a connection thread of the fake, not on the test's thread, hence the atomics and the
  // mutex. A held request is answered after `patience` even if the test never lets it go.
  Answer subscription() {
    if (hold_next_) {
      std::unique_lock lock(mutex_);
      held_ = true;
      moved_.notify_all();
      moved_.wait_for(lock, patience, [this] { return !hold_next_; });
    }
    // The exchange reads and clears the flag in one step, so a single request is refused and the
    // one after it succeeds.
    if (refuse_next_.exchange(false)) return refusal("unknown_method", "events.subscribe is not a method");
    return Answer::reply(started_line);
  }
  std::shared_ptr<TavixBridge> bridge() {
    return std::make_shared<TavixBridge>(TavixParts{.client = Client(scratch_ / "tavix.sock"), .pacer = pacer_});
  }
  // Waits until the fake has taken `count` subscriptions in all and only the
  // latest is open: the one before may linger in the fake a moment after the
  // bridge cut it, and an event published then would reach nobody.
  bool subscribed(std::size_t count) {
    return fake_->await([count](const FakeTavix& fake) {
      const auto open = fake.open_subscriptions();
      // Both sides are places in `requests()`. After a second subscription the open places may
      // briefly be 0 and 1, which fails here; once the old one is gone, 1 equals the last place
      // taken.
      if (open.size() != 1) return false;
      const auto taken = fake.places_of("events.subscribe");
      return taken.size() >= count && open.front() == taken.back();
    });
  }
  // Counts from zero, unlike `subscribed`: after `subscribed(2)` the newest request is number 1.
  // Refused requests count as well.
  std::vector<std::string> watched_by(std::size_t subscription) {
    return watched_in(fake_->requests_of("events.subscribe").at(subscription));
  }
  std::size_t publish(const char* event, Object data) { return fake_->publish(event_line(event, std::move(data))); }
  // Waits until every watch thread has ended: the pacer is then held by the
  // test alone.
  bool threads_ended() {
    // Polls because a shared pointer offers no way to wait on its count. The test must have
    // dropped its own bridge first.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (pacer_.use_count() > 1) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  Scratch scratch_;
  std::shared_ptr<DrivenPacer> pacer_ = std::make_shared<DrivenPacer>();
  std::atomic<bool> refuse_next_{false};
  std::atomic<bool> hold_next_{false};
  std::mutex mutex_;
  std::condition_variable moved_;
  bool held_ = false;  // guarded by mutex_
  // Declared after the mutex, the condition and the flags, so it is destroyed before them: its
  // destructor waits for connection threads that may still be inside `subscription`.
  std::unique_ptr<FakeTavix> fake_;
  Heard heard_;
};

TEST_F(TavixWatch, FollowsTheWatchedPanesAndSubscribesAgainWhenTheSetChanges) {
  auto tavix = bridge();
  tavix->watch(heard_.watcher());
  ASSERT_TRUE(subscribed(1));
  EXPECT_EQ(watched_by(0), std::vector<std::string>{});

  // Unsorted and with a duplicate on purpose: the request must name each pane once, in order.
  tavix->watch_sessions(panes({"w1:p2", "w1:p1", "w1:p2"}));
  ASSERT_TRUE(subscribed(2));
  EXPECT_EQ(watched_by(1), (std::vector<std::string>{"w1:p1", "w1:p2"}));
  EXPECT_EQ(pacer_->pauses(), 0u) << "a change subscribes again at once";

  // The same set, in any order, changes nothing.
  tavix->watch_sessions(panes({"w1:p1", "w1:p2"}));
  tavix->watch_sessions(panes({"w1:p2", "w1:p1"}));

  ASSERT_EQ(publish("pane.agent_status_changed", {{"pane_id", "w1:p1"}, {"agent_status", "working"}}), 1u);
  ASSERT_EQ(publish("pane.closed", {{"pane_id", "w9:p9"}}), 1u);  // not watched: nothing
  fake_->publish("not json at all");
  ASSERT_EQ(publish("pane.closed", {{"pane_id", "w1:p2"}}), 1u);
  ASSERT_EQ(publish("pane.agent_detected", {{"pane_id", "w4:p1"}}), 1u);
  // The three events arrive back to back, which shows that the unwatched close and the broken line
  // produced nothing and did not end the subscription.
  EXPECT_EQ(heard_.next(), BridgeEvent(BridgeEvent::StateChanged{SessionHandle("w1:p1"), AgentState::working}));
  EXPECT_EQ(heard_.next(), BridgeEvent(BridgeEvent::Gone{SessionHandle("w1:p2")}));
  EXPECT_EQ(heard_.next(), BridgeEvent(BridgeEvent::Detected{SessionHandle("w4:p1")}));
  EXPECT_EQ(fake_->requests_of("events.subscribe").size(), 2u);
}

TEST_F(TavixWatch, AnAbsentTavixIsTriedAgainAfterGrowingPausesAndARestartedOneAfterAShortOne) {
  fake_.reset();  // no tavix yet
  auto tavix = bridge();
  tavix->watch_sessions(panes({"w1:p1"}));
  tavix->watch(heard_.watcher());
  // The pause doubles from 250 ms and is capped: after 4000 comes 5000, not 8000.
  const std::vector<long> expected{250, 500, 1000, 2000, 4000, 5000, 5000};
  for (std::size_t n = 1; n <= expected.size(); ++n) {
    EXPECT_EQ(pacer_->pause_number(n), milliseconds(expected[n - 1])) << "pause " << n;
    pacer_->release();
  }
  // This eighth pause is left unreleased, so that the new fake is listening before the bridge
  // tries again.
  ASSERT_EQ(pacer_->pause_number(expected.size() + 1), milliseconds(5000));

  fake_ = std::make_unique<FakeTavix>(scratch_ / "tavix.sock", [this](const Value&) { return subscription(); });
  pacer_->release();
  ASSERT_TRUE(subscribed(1));
  EXPECT_EQ(watched_by(0), std::vector<std::string>{"w1:p1"});
  publish("pane.agent_status_changed", {{"pane_id", "w1:p1"}, {"agent_status", "idle"}});
  EXPECT_EQ(heard_.next(), BridgeEvent(BridgeEvent::StateChanged{SessionHandle("w1:p1"), AgentState::idle}));

  // tavix restarts: the ended subscription is followed by the shortest pause.
  fake_->stop();
  // The ninth pause is back at 250 ms, so a subscription that started resets the growth.
  EXPECT_EQ(pacer_->pause_number(expected.size() + 2), milliseconds(250));
  fake_->start();
  pacer_->release();
  // Two, because `stop` and `start` keep the request list of the same fake.
  ASSERT_TRUE(subscribed(2));
  publish("pane.agent_status_changed", {{"pane_id", "w1:p1"}, {"agent_status", "blocked"}});
  EXPECT_EQ(heard_.next(), BridgeEvent(BridgeEvent::StateChanged{SessionHandle("w1:p1"), AgentState::blocked}));
}

TEST_F(TavixWatch, ARefusedSubscriptionIsTriedAgainAfterThePause) {
  // Set before `watch`, since the first request may arrive as soon as watching begins.
  refuse_next_ = true;
  auto tavix = bridge();
  tavix->watch(heard_.watcher());
  EXPECT_EQ(pacer_->pause_number(1), milliseconds(250));
  EXPECT_EQ(fake_->subscribers(), 0u);
  pacer_->release();
  ASSERT_TRUE(subscribed(2));
}

TEST_F(TavixWatch, AChangeWhileSubscribingIsNotMissed) {
  hold_next_ = true;
  auto tavix = bridge();
  tavix->watch(heard_.watcher());
  {
    // tavix has the first request and has not answered it yet.
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(moved_.wait_for(lock, patience, [this] { return held_; }));
  }
  tavix->watch_sessions(panes({"w1:p1"}));  // nothing to cut yet
  {
    std::lock_guard lock(mutex_);
    // Changed under the mutex so that the wake-up cannot fall between the fake's check of the flag
    // and its sleep, which would leave it waiting out the full `patience`.
    hold_next_ = false;
  }
  moved_.notify_all();
  ASSERT_TRUE(subscribed(2));
  EXPECT_EQ(watched_by(0), std::vector<std::string>{});
  EXPECT_EQ(watched_by(1), std::vector<std::string>{"w1:p1"});
  // No pause was asked for, so the second request came from the changed set and not from a failed
  // attempt.
  EXPECT_EQ(pacer_->pauses(), 0u);
}

TEST_F(TavixWatch, ADroppedBridgeEndsItsThreadAndReportsNothingMore) {
  auto tavix = bridge();
  tavix->watch(heard_.watcher());
  ASSERT_TRUE(subscribed(1));
  tavix.reset();
  ASSERT_TRUE(fake_->await([](const FakeTavix& fake) { return fake.subscribers() == 0; }))
      << "the subscription is cut";
  ASSERT_TRUE(threads_ended());
  EXPECT_EQ(pacer_->pauses(), 0u) << "the thread ended instead of pausing";
  EXPECT_EQ(fake_->requests_of("events.subscribe").size(), 1u);
}

TEST_F(TavixWatch, APausingThreadEndsWhenTheBridgeIsDropped) {
  fake_->stop();
  {
    auto tavix = bridge();
    tavix->watch(heard_.watcher());
    ASSERT_EQ(pacer_->pause_number(1), milliseconds(250));
    // With the fake listening again, a further attempt would show up in `requests()`, which gives
    // the last check its meaning. The bridge is then dropped with its pause still unreleased.
    fake_->start();
  }
  // The pause ends at once, and the thread with it: it does not try again.
  ASSERT_TRUE(threads_ended());
  EXPECT_EQ(pacer_->pauses(), 1u);
  EXPECT_TRUE(fake_->requests().empty());
}

}  // namespace watch_test
}  // namespace corvane::bridge_tavix
