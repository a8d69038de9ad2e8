#include "corvane/async/broadcast.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support.hpp"

namespace corvane::async {
namespace {

using testing::settle;
using testing::spawn;
namespace asio = boost::asio;

// Everything a subscription holds right now: numbers read, and a lag as -missed.
std::vector<long> drain(Subscription<int>& subscription) {
  std::vector<long> seen;
  while (auto next = subscription.try_receive()) {
    const Received<int>& received = *next;
    if (received) {
      seen.push_back(*received.value());
    } else {
      seen.push_back(-static_cast<long>(received.error().missed));
    }
  }
  return seen;
}

std::vector<long> numbers(long from, long to) {
  std::vector<long> out;
  for (long n = from; n <= to; ++n) out.push_back(n);
  return out;
}

TEST(Broadcast, LaggingSubscriberLearnsHowManyItMissed) {
  struct Case {
    long behind;            // messages sent, numbered from 1, before the subscriber reads
    std::uint64_t missed;   // what its first receive reports (0: no lag)
  };
  for (const Case c : {Case{1, 0}, Case{255, 0}, Case{256, 0}, Case{257, 1}, Case{300, 44},
                       Case{600, 344}}) {
    Broadcast<int> channel;
    auto subscription = channel.subscribe();
    for (long n = 1; n <= c.behind; ++n) channel.send(static_cast<int>(n));
    std::vector<long> expected;
    if (c.missed != 0) expected.push_back(-static_cast<long>(c.missed));
    auto kept = numbers(static_cast<long>(c.missed) + 1, c.behind);
    expected.insert(expected.end(), kept.begin(), kept.end());
    EXPECT_EQ(drain(subscription), expected) << c.behind << " messages behind";

    channel.send(static_cast<int>(c.behind + 1));
    EXPECT_EQ(drain(subscription), (std::vector<long>{c.behind + 1}))
        << "after the lag the subscriber reads on as usual";
  }
}

// Messages are numbered in send order: `sent` is the next number, and a subscriber's
// position is the number of the next message it reads, after a lag too.
TEST(Broadcast, MessagesAreNumberedInSendOrder) {
  Broadcast<int> channel;
  EXPECT_FALSE(channel.send(0));
  EXPECT_EQ(channel.sent(), 0u) << "a message nobody took is not numbered";
  auto subscription = channel.subscribe();
  EXPECT_EQ(subscription.position(), 0u);
  for (int n = 0; n < 3; ++n) channel.send(n);
  EXPECT_EQ(channel.sent(), 3u);
  ASSERT_TRUE(subscription.try_receive());
  EXPECT_EQ(subscription.position(), 1u);
  auto later = channel.subscribe();
  EXPECT_EQ(later.position(), 3u) << "a new subscriber reads from the next message sent";

  for (int n = 3; n < 300; ++n) channel.send(n);
  auto lag = subscription.try_receive();
  ASSERT_TRUE(lag);
  EXPECT_FALSE(*lag);
  EXPECT_EQ(subscription.position(), 300u - 256u) << "after a lag, the oldest message kept";
  auto next = subscription.try_receive();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(*next->value(), 44);
  EXPECT_EQ(subscription.position(), 45u);
}

TEST(Broadcast, SendWithoutSubscriberIsDropped) {
  Broadcast<int> channel;
  EXPECT_FALSE(channel.send(1));
  auto first = channel.subscribe();
  EXPECT_TRUE(channel.send(2));
  auto second = channel.subscribe();
  EXPECT_TRUE(channel.send(3));
  EXPECT_EQ(drain(first), (std::vector<long>{2, 3}));
  EXPECT_EQ(drain(second), (std::vector<long>{3})) << "a subscriber sees only later messages";
  EXPECT_EQ(channel.subscribers(), 2u);
  {
    auto gone = std::move(first);
  }
  {
    auto gone = std::move(second);
  }
  EXPECT_EQ(channel.subscribers(), 0u);
  EXPECT_FALSE(channel.send(4));
  auto third = channel.subscribe();
  EXPECT_EQ(drain(third), (std::vector<long>{}));
}

TEST(Broadcast, AllSubscribersShareOneBuffer) {
  Broadcast<std::string> channel;
  std::vector<Subscription<std::string>> subscriptions;
  for (int i = 0; i < 3; ++i) subscriptions.push_back(channel.subscribe());
  auto text = std::make_shared<const std::string>(R"({"type":"live_mode_changed","enabled":true})");
  channel.send(text);
  for (auto& subscription : subscriptions) {
    auto received = subscription.try_receive();
    ASSERT_TRUE(received && *received);
    EXPECT_EQ(received->value().get(), text.get()) << "a subscriber got a copy";
  }
}

asio::awaitable<void> collect(Subscription<int> subscription, std::vector<long>& seen, int last) {
  for (;;) {
    auto received = co_await subscription.receive();
    if (!received) {
      seen.push_back(-static_cast<long>(received.error().missed));
      continue;
    }
    seen.push_back(**received);
    if (**received == last) co_return;
  }
}

TEST(Broadcast, WaitingSubscribersWakeOnSend) {
  asio::io_context io;
  Broadcast<int> channel;
  std::vector<long> first, second;
  spawn(io, collect(channel.subscribe(), first, 3));
  spawn(io, collect(channel.subscribe(), second, 3));
  settle(io);
  channel.send(1);
  settle(io);
  channel.send(2);
  channel.send(3);
  settle(io);
  EXPECT_EQ(first, (std::vector<long>{1, 2, 3}));
  EXPECT_EQ(second, (std::vector<long>{1, 2, 3}));
  EXPECT_EQ(channel.subscribers(), 0u) << "finished subscribers left";
}

TEST(Broadcast, ClosingEndsReceivesAfterWhatIsLeft) {
  asio::io_context io;
  auto channel = std::make_unique<Broadcast<int>>();
  std::vector<long> seen;
  auto receiving = spawn(io, collect(channel->subscribe(), seen, -1));
  channel->send(7);
  channel.reset();
  settle(io);
  EXPECT_EQ(seen, (std::vector<long>{7}));
  EXPECT_TRUE(receiving->aborted());
}

// Subscribers on the runtime's threads, each counting what it saw or was told it
// missed, and any message out of its sender's order (senders differ by value % 2).
struct Tallies {
  explicit Tallies(int subscribers) : order_faults(subscribers, 0), accounted(subscribers, 0) {}

  static asio::awaitable<void> tally(Subscription<int> subscription, int total, Tallies& tallies, int me) {
    int last[2] = {-1, -1};
    long seen = 0;
    while (seen < total) {
      auto received = co_await subscription.receive();
      if (!received) {
        seen += static_cast<long>(received.error().missed);
        last[0] = last[1] = -1;  // order resumes after a gap
        continue;
      }
      const int value = **received;
      const int sender = value % 2;
      if (value <= last[sender]) ++tallies.order_faults[me];
      last[sender] = value;
      ++seen;
    }
    tallies.accounted[me] = seen;
    ++tallies.done;
  }

  void start(testing::Workers& workers, Broadcast<int>& channel, int total) {
    for (int s = 0; s < static_cast<int>(accounted.size()); ++s) {
      asio::co_spawn(asio::make_strand(workers.io), tally(channel.subscribe(), total, *this, s), asio::detached);
    }
  }

  bool all_done() const { return done == static_cast<int>(accounted.size()); }

  void expect_each_saw(long total) const {
    for (std::size_t s = 0; s < accounted.size(); ++s) {
      EXPECT_EQ(order_faults[s], 0) << "subscriber " << s;
      EXPECT_EQ(accounted[s], total) << "subscriber " << s;
    }
  }

  std::vector<int> order_faults;
  std::vector<long> accounted;
  std::atomic<int> done = 0;
};

// Two threads outside the runtime send `each` messages apiece: 2i + t from
// thread t, and both have sent them all when this returns.
void send_from_two_threads(Broadcast<int>& channel, int each) {
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&channel, each, t] {
      for (int i = 0; i < each; ++i) channel.send(2 * i + t);
    });
  }
  for (auto& sender : senders) sender.join();
}

// Two threads outside the runtime send while subscribers on four threads read: each
// subscriber sees every message or counts it missed, and each sender's messages in order.
TEST(Broadcast, SendersAndSubscribersOnManyThreads) {
  constexpr int kEach = 400;
  Broadcast<int> channel(64);
  Tallies tallies(8);
  {
    testing::Workers workers(4);
    tallies.start(workers, channel, 2 * kEach);
    send_from_two_threads(channel, kEach);
    ASSERT_TRUE(testing::wait_until([&] { return tallies.all_done(); }));
  }
  tallies.expect_each_saw(2 * kEach);
}

// A sender running on the runtime itself: the subscribers it wakes start once
// its handler returns, on whichever threads take them, and each sees every message.
asio::awaitable<void> send_from_the_runtime(Broadcast<int>& channel, int count) {
  for (int i = 0; i < count; ++i) {
    channel.send(2 * i);
    if (i % 16 == 15) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

TEST(Broadcast, ASenderOnTheRuntimeWakesSubscribersOnEveryThread) {
  constexpr int kCount = 400;
  Broadcast<int> channel(64);
  Tallies tallies(16);
  {
    testing::Workers workers(4);
    tallies.start(workers, channel, kCount);
    asio::co_spawn(asio::make_strand(workers.io), send_from_the_runtime(channel, kCount), asio::detached);
    ASSERT_TRUE(testing::wait_until([&] { return tallies.all_done(); }));
  }
  tallies.expect_each_saw(kCount);
}

// What a tap holds right now: numbers, each run of them after its first
// number as {first, values...}, and a loss as -missed before it.
std::vector<long> drain(Tap<int>& tap) {
  std::vector<long> seen;
  while (auto tapped = tap.try_take()) {
    if (tapped->missed != 0) seen.push_back(-static_cast<long>(tapped->missed));
    for (std::size_t i = 0; i < tapped->messages.size(); ++i) {
      EXPECT_EQ(*tapped->messages[i], static_cast<int>(tapped->first + i)) << "numbered as sent";
      seen.push_back(*tapped->messages[i]);
    }
  }
  return seen;
}

// A tap keeps what it is handed up to its limit, and however far a
// subscriber beside it lags; one more drops what it kept, counted as missed.
TEST(Broadcast, TapKeepsUpToItsLimitWhateverTheRingHolds) {
  struct Case {
    long sent;              // messages sent, numbered from 0, before the tap is read
    std::uint64_t missed;   // what it reports lost (0: none)
  };
  for (const Case c : {Case{1, 0}, Case{10, 0}, Case{11, 10}, Case{20, 10}, Case{21, 20}, Case{25, 20}}) {
    Broadcast<int> channel(4);
    auto subscription = channel.subscribe();
    auto tap = channel.tap(10);
    for (long n = 0; n < c.sent; ++n) channel.send(static_cast<int>(n));
    std::vector<long> expected;
    if (c.missed != 0) expected.push_back(-static_cast<long>(c.missed));
    auto kept = numbers(static_cast<long>(c.missed), c.sent - 1);
    expected.insert(expected.end(), kept.begin(), kept.end());
    EXPECT_EQ(drain(tap), expected) << c.sent << " sent";
    if (c.sent > 4) {
      auto lag = subscription.try_receive();
      ASSERT_TRUE(lag);
      EXPECT_FALSE(*lag) << "the subscriber beside it lags past the ring";
    }
    channel.send(static_cast<int>(c.sent));
    EXPECT_EQ(drain(tap), (std::vector<long>{c.sent})) << "after a loss the tap reads on as usual";
  }
}

TEST(Broadcast, TapAloneTakesMessagesAndClosingEndsItAfterWhatIsLeft) {
  asio::io_context io;
  auto channel = std::make_unique<Broadcast<int>>();
  auto tap = std::make_unique<Tap<int>>(channel->tap(8));
  EXPECT_EQ(channel->subscribers(), 1u);
  EXPECT_TRUE(channel->send(0)) << "a tap takes messages with no subscriber";
  EXPECT_EQ(channel->sent(), 1u);
  std::vector<long> seen;
  auto taking = spawn(io, [](Tap<int>& tap, std::vector<long>& seen) -> asio::awaitable<void> {
    for (;;) {
      auto tapped = co_await tap.take();
      for (const auto& message : tapped.messages) seen.push_back(*message);
    }
  }(*tap, seen));
  settle(io);
  EXPECT_EQ(seen, (std::vector<long>{0}));
  channel->send(1);
  channel->send(2);
  channel.reset();
  settle(io);
  EXPECT_EQ(seen, (std::vector<long>{0, 1, 2}));
  EXPECT_TRUE(taking->aborted());
  tap.reset();
}

// Two threads outside the runtime send while a tap on the runtime takes: it
// gets every message, each numbered as the channel numbered it and each
// sender's in order, while an ordinary subscriber beside it with a small ring
// lags.
TEST(Broadcast, TapGetsEveryMessageInOrderFromSendersOnTwoThreads) {
  constexpr int kEach = 2000;
  Broadcast<int> channel(16);
  auto subscription = channel.subscribe();
  auto tap = channel.tap(4 * kEach);
  std::vector<int> got;
  std::uint64_t next = 0;
  bool numbered = true;
  std::atomic<bool> done = false;
  {
    testing::Workers workers(2);
    auto take = [&]() -> asio::awaitable<void> {
      while (got.size() < 2u * kEach) {
        auto tapped = co_await tap.take();
        numbered = numbered && tapped.missed == 0 && tapped.first == next;
        next = tapped.first + tapped.messages.size();
        for (const auto& message : tapped.messages) got.push_back(*message);
      }
      done = true;
    };
    asio::co_spawn(asio::make_strand(workers.io), take(), asio::detached);
    send_from_two_threads(channel, kEach);
    ASSERT_TRUE(testing::wait_until([&] { return done.load(); }));
  }
  EXPECT_TRUE(numbered) << "each take follows the last, nothing lost";
  ASSERT_EQ(got.size(), 2u * kEach);
  int last[2] = {-1, -1};
  for (const int value : got) {
    EXPECT_GT(value, last[value % 2]) << "a sender's messages out of order";
    last[value % 2] = value;
  }
  EXPECT_EQ(last[0], 2 * (kEach - 1));
  EXPECT_EQ(last[1], 2 * (kEach - 1) + 1);
  auto lag = subscription.try_receive();
  ASSERT_TRUE(lag);
  ASSERT_FALSE(*lag);
  EXPECT_EQ(lag->error().missed, 2u * kEach - 16) << "the subscriber beside it kept only its ring";
}

}  // namespace
}  // namespace corvane::async
