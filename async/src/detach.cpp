#include "corvane/async/detach.hpp"

#include <cstdio>
#include <exception>

#include <boost/asio/co_spawn.hpp>

namespace corvane::async {

void detach(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr escaped) {
    if (!escaped) return;
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "a detached task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "a detached task failed\n");
    }
  });
}

}  // namespace corvane::async
