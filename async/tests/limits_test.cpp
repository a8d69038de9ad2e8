/*
 * Checks how errno values and exceptions are sorted into kinds of lack, and how the messages name
 * the limit behind each. Two tests feed tables to the two forms of lack_of; the third compares the
 * message texts with what getrlimit reports. That third test changes a limit shared by the whole
 * process, so it has to put the old value back.
 */
#include "corvane/async/limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace corvane::async {
namespace {

TEST(Limits, TellsWhichLackAnErrorStandsFor) {
  struct Case {
    int error;
    // Passed as the second argument of lack_of. It decides EAGAIN: with true the row expects
    // Lack::threads, with false no lack at all.
    bool starting;
    std::optional<Lack> lack;
    const char* what;
  };
  const Case cases[] = {
      {EMFILE, false, Lack::descriptors, "this process's descriptors"},
      {ENFILE, false, Lack::system_descriptors, "the system's table of open files"},
      {ENOMEM, false, Lack::memory, "memory"},
      {EAGAIN, true, Lack::threads, "a start refused"},
      {EAGAIN, false, std::nullopt, "a read that would wait is no lack"},
      {EACCES, false, std::nullopt, "a permission is no lack"},
      {0, false, std::nullopt, "no error"},
  };
  for (const auto& c : cases) EXPECT_EQ(lack_of(c.error, c.starting), c.lack) << c.what;
}

TEST(Limits, TellsWhichLackAnExceptionStandsFor) {
  const auto standard = [](int error) { return std::system_error(error, std::generic_category()); };
  // The category matters as much as the number: EAGAIN built here is expected to be no lack, while
  // the standard exception above with the same number means threads.
  const auto boost = [](int error) {
    return boost::system::system_error(error, boost::system::system_category(), "epoll");
  };
  struct Case {
    // An exception_ptr keeps the thrown type, so unrelated exception classes fit in one table.
    std::exception_ptr thrown;
    std::optional<Lack> lack;
    const char* what;
  };
  const Case cases[] = {
      {std::make_exception_ptr(std::bad_alloc()), Lack::memory, "an allocation refused"},
      {std::make_exception_ptr(standard(EAGAIN)), Lack::threads, "std::thread's refusal"},
      {std::make_exception_ptr(standard(EMFILE)), Lack::descriptors, "a descriptor, in the standard library"},
      {std::make_exception_ptr(boost(EMFILE)), Lack::descriptors, "a loop's reactor that could not be made"},
      {std::make_exception_ptr(boost(ENFILE)), Lack::system_descriptors, "the system's table, from Boost"},
      {std::make_exception_ptr(boost(EAGAIN)), std::nullopt, "Boost's EAGAIN is a wait, not a lack"},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::future_errc::broken_promise))),
       std::nullopt, "another category's number is not the system's"},
      {std::make_exception_ptr(std::runtime_error("the file ended")), std::nullopt, "any other failure"},
  };
  for (const auto& c : cases) {
    // Rethrowing gives lack_of a reference to the original object, whose dynamic type is still
    // there to tell cases apart.
    try {
      std::rethrow_exception(c.thrown);
    } catch (const std::exception& e) {
      EXPECT_EQ(lack_of(e), c.lack) << c.what;
    }
  }
}

// The sentences carry the limit as it is now, not as it was at the start.
TEST(Limits, NameTheLimitWithItsValueNow) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit lowered = was;
  // Lowers only the soft limit and never raises it, which needs no privilege: 1024 becomes 321,
  // while 256 stays 256.
  lowered.rlim_cur = std::min<rlim_t>(was.rlim_cur, 321);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto now = std::to_string(lowered.rlim_cur);
  // Both texts must be built while the lowered limit is in force; the checks can wait until it is
  // restored.
  const auto limit = limit_of(Lack::descriptors);
  const auto refused = refused_for_now(Lack::descriptors);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_EQ(limit, "the descriptor limit (ulimit -n, now " + now + ")");
  EXPECT_EQ(refused, "no descriptor was free (the descriptor limit, ulimit -n, is " + now + ")");

  const auto threads = limit_of(Lack::threads);
  EXPECT_TRUE(threads.starts_with("the process limit (ulimit -u, now ")) << threads;
  EXPECT_NE(threads.find(") or the memory limit (ulimit -v, now "), std::string::npos) << threads;
  rlimit memory{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &memory), 0);
  // getrlimit counts bytes but the text counts KiB, so 1048576 is shown as "1024 KiB".
  const auto shown = memory.rlim_cur == RLIM_INFINITY ? std::string("unlimited")
                                                      : std::to_string(memory.rlim_cur / 1024) + " KiB";
  EXPECT_EQ(limit_of(Lack::memory), "the memory limit (ulimit -v, now " + shown + ")");
  EXPECT_EQ(refused_for_now(Lack::memory), "no memory was free (the memory limit, ulimit -v, is " + shown + ")");
}

}  // namespace
}  // namespace corvane::async
