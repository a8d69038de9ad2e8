#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "corvane/host/background.hpp"
#include "hub_sessions_support.hpp"

namespace corvane::host {
namespace {

using namespace testing;

// Four tasks on a hub with one bridge, on a driven clock.
class Background {
 public:
  Background() : bridge_(std::make_shared<ScriptedBridge>("tavix")), over_({"a"}, {bridge_}) {}

  void start() {
    references_before_ = over_.shared().use_count();
    tasks_ = BackgroundTasks::start(over_.io().get_executor(), over_.shared());
  }
  // Starts the stop; whether it completed is `stopped()`.
  void stop() {
    stop_ = async::testing::spawn(over_.io(), tasks_->stop());
  }
  bool stopped() const { return stop_ && stop_->succeeded(); }

  ScriptedBridge& bridge() { return *bridge_; }
  SessionHub& over() { return over_; }
  BackgroundTasks& tasks() { return *tasks_; }
  long references_before() const { return references_before_; }

 private:
  std::shared_ptr<ScriptedBridge> bridge_;
  SessionHub over_;
  std::shared_ptr<BackgroundTasks> tasks_;
  std::shared_ptr<async::testing::Outcome> stop_;
  long references_before_ = 0;
};

TEST(BackgroundTasks, RunUntilStoppedThenLetGoOfTheHub) {
  Background b;
  b.start();
  auto& io = b.over().io();
  // The bridge watch subscribed and refreshed; the sweep ran and waits for its pause.
  ASSERT_TRUE(async::testing::run_until(io, [&] {
    return b.bridge().with([](auto& script) { return script.watches == 1 && script.listings == 1; }) &&
           b.over().clock().sleepers() >= 1;
  }));
  EXPECT_EQ(b.tasks().running(), 4u);
  EXPECT_GT(b.over().shared().use_count(), b.references_before()) << "the tasks hold the hub";

  b.stop();
  ASSERT_TRUE(async::testing::run_until(io, [&] { return b.stopped(); }));
  EXPECT_EQ(b.tasks().running(), 0u);
  EXPECT_EQ(b.over().shared().use_count(), b.references_before()) << "no task holds the hub any more";
  EXPECT_EQ(b.over().clock().sleepers(), 0u);

  // A second stop has nothing left to wait for.
  b.stop();
  ASSERT_TRUE(async::testing::run_until(io, [&] { return b.stopped(); }));
}

TEST(BackgroundTasks, AStopWaitsForABlockingJobInProgress) {
  Background b;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  b.bridge().with([&](auto& script) {
    script.while_listing = [released, &entered] {
      entered.set_value();
      released.wait();
    };
  });
  b.start();
  auto& io = b.over().io();
  auto listing = entered.get_future();
  ASSERT_TRUE(async::testing::run_until(
      io, [&] { return listing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));

  b.stop();
  // The other three end; the bridge watch waits for its listing to answer.
  ASSERT_TRUE(async::testing::run_until(io, [&] { return b.tasks().running() == 1; }));
  async::testing::settle(io);
  EXPECT_FALSE(b.stopped());

  b.bridge().with([](auto& script) { script.while_listing = nullptr; });
  release.set_value();
  ASSERT_TRUE(async::testing::run_until(io, [&] { return b.stopped(); }));
  EXPECT_EQ(b.over().shared().use_count(), b.references_before());
}

}  // namespace
}  // namespace corvane::host
