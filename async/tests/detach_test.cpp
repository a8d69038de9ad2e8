/*
 * Checks that a detached coroutine lives independently of whoever started it, and that an
 * exception escaping it is logged without stopping other tasks on the same io_context.
 */
#include "corvane/async/detach.hpp"

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "corvane/log/log.hpp"

#include "corvane/async/notify.hpp"
#include "support.hpp"

namespace corvane::async {
namespace {

using testing::settle;
namespace asio = boost::asio;

struct Shared {
  Notify go;
  bool settled = false;
};

// Taking the shared_ptr by value keeps Shared alive in the coroutine's frame after the Visit is
// gone.
asio::awaitable<void> settle_later(std::shared_ptr<Shared> shared) {
  co_await shared->go.wait();
  shared->settled = true;
}

// Like a request's guard: dropping it starts a task that finishes the bookkeeping.
class Visit {
 public:
  Visit(asio::any_io_executor executor, std::shared_ptr<Shared> shared)
      : executor_(std::move(executor)), shared_(std::move(shared)) {}
  ~Visit() { detach(executor_, settle_later(shared_)); }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
};

TEST(Detach, TaskStartedFromADestructorOutlivesItsStarter) {
  asio::io_context io;
  auto shared = std::make_shared<Shared>();
  std::weak_ptr<Shared> watch = shared;
  { Visit visit(io.get_executor(), std::move(shared)); }
  // The only strong reference was moved into the Visit, now destroyed, so the lock below succeeds
  // only through the waiting task.
  settle(io);
  auto alive = watch.lock();
  ASSERT_TRUE(alive) << "the task keeps what it uses";
  EXPECT_FALSE(alive->settled);
  alive->go.notify();
  settle(io);
  EXPECT_TRUE(alive->settled);
  // Drops the test's own reference, so the check that follows depends on the task alone.
  alive.reset();
  EXPECT_TRUE(watch.expired()) << "the finished task let go";
}

// The unreachable co_return makes this a coroutine; without it the throw would happen at the call,
// before detach was reached.
asio::awaitable<void> fail() {
  throw std::runtime_error("the ledger could not be read");
  co_return;
}

asio::awaitable<void> mark(bool& ran) {
  ran = true;
  co_return;
}

TEST(Detach, EscapedExceptionEndsOnlyThatTask) {
  asio::io_context io;
  bool ran = false;
  auto captured = std::make_shared<std::ostringstream>();
  log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(*captured));
  detach(io.get_executor(), fail());
  detach(io.get_executor(), mark(ran));
  settle(io);
  // The sink writes to the stream by reference, so it is taken off before the stream goes.
  log::set_sink(nullptr);
  EXPECT_TRUE(ran);
  EXPECT_NE(captured->str().find("a detached task failed err=the ledger could not be read"),
            std::string::npos)
      << captured->str();
}

}  // namespace
}  // namespace corvane::async
