/*
 * Starts a coroutine that nobody awaits and logs the exception that ends it, so the failure stops
 * at the log.
 */
#include "corvane/async/detach.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "corvane/log/log.hpp"

namespace corvane::async {

void detach(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr escaped) {
    // A null pointer means the task returned normally, so nothing is logged.
    if (!escaped) return;
    auto& log = log::target("corvane::async");
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
      log.error("a detached task failed err={}", e.what());
    } catch (...) {
      log.error("a detached task failed");
    }
  });
}

}  // namespace corvane::async
