/*
 * Checks that a lock on a file has one holder at a time, between two openings in one process and
 * between processes. The first test is a single sequence: `first` takes the lock, others are
 * refused, the lock moves with its value, and `second` gets it only once that value is
 * overwritten. The other test checks the error of a failed opening.
 */
#include "corvane/file/lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace corvane::file {
namespace {

namespace fs = std::filesystem;

// Named after the process, so test processes running side by side do not meet in one folder.
struct LockFolder {
  fs::path dir = fs::temp_directory_path() / ("corvane-lock-" + std::to_string(::getpid()));
  LockFolder() { fs::create_directories(dir); }
  ~LockFolder() { fs::remove_all(dir); }
};

TEST(Lock, TwoOpeningsExcludeEachOtherUntilTheHolderIsDropped) {
  LockFolder scratch;
  const fs::path file = scratch.dir / "a.lock";
  auto first = Lock::open(file);
  ASSERT_TRUE(first);
  struct stat made {};
  ASSERT_EQ(::stat(file.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0600u);
  EXPECT_EQ(first->try_take(), true);
  EXPECT_TRUE(first->held());
  EXPECT_EQ(first->try_take(), true);  // taken again by its holder

  auto second = Lock::open(file);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->try_take(), false);
  EXPECT_FALSE(second->held());

  // Another process is kept out as well.
  const pid_t child = ::fork();
  // The child leaves through `_exit`, so it never runs the destructor of `scratch`, which would
  // remove the folder under the parent. It exits with 0 only if the file opened and the lock was
  // refused.
  if (child == 0) {
    auto other = Lock::open(file);
    ::_exit(other && other->try_take() == false ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  Lock moved = std::move(*first);
  EXPECT_TRUE(moved.held());
  // Still refused: the move handed the lock on without letting it go in between.
  EXPECT_EQ(second->try_take(), false);
  moved = Lock();  // dropping the holder lets go
  EXPECT_EQ(second->try_take(), true);
  EXPECT_TRUE(second->take());
}

TEST(Lock, AFileThatCannotBeOpenedSaysWhy) {
  LockFolder scratch;
  const auto missing = Lock::open(scratch.dir / "no such folder" / "a.lock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace corvane::file
