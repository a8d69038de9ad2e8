/*
 * Checks that coroutines suspended in `wait()` stay suspended until `request()` is called, that
 * one request wakes all three, and that a later wait finishes without a new request.
 */
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvane/host/server/routes.hpp"

namespace corvane::host::server {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> wait_then_count(std::shared_ptr<Stopping> stopping, int& woken) {
  co_await stopping->wait();
  ++woken;
}

TEST(Stopping, WakesEveryWaiterOnceRequested) {
  asio::io_context context;
  auto stopping = std::make_shared<Stopping>();
  int woken = 0;
  for (int i = 0; i < 3; ++i) asio::co_spawn(context, wait_then_count(stopping, woken), asio::detached);
  context.run_for(std::chrono::milliseconds(20));
  // A context that has run out of work counts as stopped, and without `restart()` the next
  // `run_for` would return at once.
  context.restart();
  EXPECT_EQ(woken, 0);
  EXPECT_FALSE(stopping->requested());

  stopping->request();
  EXPECT_TRUE(stopping->requested());
  // Five seconds is an upper bound: `run_for` returns once no work is left.
  context.run_for(std::chrono::seconds(5));
  context.restart();
  EXPECT_EQ(woken, 3);

  // A wait that starts after the request completes at once.
  asio::co_spawn(context, wait_then_count(stopping, woken), asio::detached);
  context.run_for(std::chrono::seconds(5));
  EXPECT_EQ(woken, 4);
}

}  // namespace
}  // namespace corvane::host::server
