/*
 * Checks a channel whose senders may sit on plain threads while one coroutine receives: delivery
 * and per-thread order, closing, a receiver that is gone and a receive that is cancelled. The
 * reading coroutines borrow the receiver and the result by reference, so each test keeps both
 * alive while they run. On a single io_context, settle between steps lets the reader react before
 * the next check.
 */
#include "corvane/async/channel.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace corvane::async {
namespace {

using testing::settle;
using testing::spawn;
namespace asio = boost::asio;

// An empty result from receive is how a closed channel shows, and it ends the loop normally.
asio::awaitable<void> read_all(Receiver<std::pair<int, int>>& receiver,
                               std::vector<std::pair<int, int>>& got) {
  while (auto value = co_await receiver.receive()) got.push_back(*value);
}

// Threads that are not the runtime's feed the channel; the receiver ends once every sender
// is gone and sees each thread's values in the order that thread sent them.
TEST(Channel, ForeignThreadsFeedOneReceiver) {
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  auto [sender, receiver] = make_channel<std::pair<int, int>>();
  std::vector<std::pair<int, int>> got;
  std::atomic<bool> done = false;
  {
    testing::Workers workers(2);
    asio::co_spawn(workers.io, read_all(receiver, got), [&](std::exception_ptr) { done = true; });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread holds a sender of its own, which goes away with the thread's lambda.
      threads.emplace_back([t, own = sender] {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(own.send({t, i}));
      });
    }
    { auto last = std::move(sender); }
    // The original sender was destroyed just above, so once these joins return no sender is left
    // and read_all can end.
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(testing::wait_until([&] { return done.load(); }));
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  // With the total of 4000 already checked, counting each thread up from 0 rules out loss, repeats
  // and reordering.
  for (const auto& [thread, n] : got) {
    EXPECT_EQ(n, next[thread]) << "thread " << thread;
    next[thread] = n + 1;
  }
}

TEST(Channel, ClosesOnceTheQueueIsReadAndEverySenderIsGone) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<std::pair<int, int>>();
  std::vector<std::pair<int, int>> got;
  auto copy = sender;
  sender.send({1, 1});
  auto reading = spawn(io, read_all(receiver, got));
  settle(io);
  { auto gone = std::move(sender); }
  copy.send({1, 2});
  settle(io);
  EXPECT_FALSE(reading->done) << "a sender is still there";
  { auto gone = std::move(copy); }
  settle(io);
  EXPECT_TRUE(reading->succeeded());
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{1, 1}, {1, 2}}));
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<std::string>();
  EXPECT_TRUE(sender.send("kept"));
  // Held the way a task takes the receiving end out of a shared slot.
  std::optional<Receiver<std::string>> slot(std::move(receiver));
  // Destroys the receiver with "kept" still unread; from here on send reports false.
  slot.reset();
  EXPECT_FALSE(sender.send("dropped"));
}

asio::awaitable<void> read_one(Receiver<std::string>& receiver, std::string& got) {
  auto value = co_await receiver.receive();
  got = value.value_or("closed");
}

TEST(Channel, CancelledReceiveLosesNothing) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<std::string>();
  asio::cancellation_signal cancel;
  std::string got;
  auto first = spawn(io, read_one(receiver, got), &cancel);
  settle(io);
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(first->aborted());
  // Sent only after the cancelled wait has ended, so the second reader must find it on the same
  // receiver.
  sender.send("after");
  spawn(io, read_one(receiver, got));
  settle(io);
  EXPECT_EQ(got, "after");
}

}  // namespace
}  // namespace corvane::async
