// What the tests of whole trees arrange: a small release to look over,
// chains of folders far deeper than a walk holding a descriptor a level can
// get through, a descriptor limit of the usual 1,024 while a test lasts, and
// a file nothing can remove while it is pinned. For the file kit's tests and
// those of the kits that unpack, remove or look over trees through it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "corvane/file/tree.hpp"

namespace corvane::file::testing {

// A temporary folder holding a small release, `top()`: "bin/tool" and
// "lib/deep/data"; removed with whatever is in it, however deep.
class Release {
 public:
  Release() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-release-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = std::filesystem::canonical(pattern);
    std::filesystem::create_directories(top() / "bin");
    std::filesystem::create_directories(top() / "lib/deep");
    std::ofstream(top() / "bin/tool") << "#!/bin/sh\n";
    std::ofstream(top() / "lib/deep/data") << "data";
  }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() {
    if (auto removed = remove_tree(root_); !removed) ADD_FAILURE() << removed.error();
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path top() const { return root_ / "release"; }

 private:
  std::filesystem::path root_;
};

// The soft limit of descriptors this process may hold, lowered to `most`
// while the value lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t most = 1024) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &kept_), 0);
    struct rlimit lowered = kept_;
    lowered.rlim_cur = std::min(most, kept_.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &kept_); }

 private:
  struct rlimit kept_ {};
};

// `depth` folders named `name`, one inside another, made below the existing
// folder `top` by descriptors (their path is longer than any one call may
// name); `at_bottom` is handed the deepest, open.
inline void dig(const std::filesystem::path& top, int depth, const std::string& name = "d",
                const std::function<void(int folder)>& at_bottom = {}) {
  int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0) << top;
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0) << "level " << i;
    const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    ASSERT_GE(next, 0) << "level " << i;
    at = next;
  }
  if (at_bottom) at_bottom(at);
  ::close(at);
}

// A file written in `folder` (open) under `name`.
inline void write_at(int folder, const std::string& name, const std::string& text) {
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << name;
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// A file at `file`, written afresh, that nothing can remove while the value
// lives, wherever it is moved meanwhile: marked immutable, which stops root
// too; where the file system or the process's rights do not allow that, its
// folder made unwritable, which stops anyone but root. `pinned()` tells
// whether either could be had.
class Pinned {
 public:
  explicit Pinned(const std::filesystem::path& file) {
    std::ofstream(file) << "pinned";
    file_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    folder_ = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    immutable_ = immutable(true);
    struct stat seen {};
    if (!immutable_ && ::geteuid() != 0 && ::fstat(folder_, &seen) == 0) {
      unwritable_ = ::fchmod(folder_, seen.st_mode & 07577) == 0;
    }
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  ~Pinned() {
    let_go();
    ::close(file_);
    ::close(folder_);
  }

  bool pinned() const { return immutable_ || unwritable_; }
  // Lets it be removed again.
  void let_go() {
    if (immutable_) immutable_ = !immutable(false);
    struct stat seen {};
    if (unwritable_ && ::fstat(folder_, &seen) == 0) unwritable_ = ::fchmod(folder_, seen.st_mode | S_IWUSR) != 0;
  }

 private:
  bool immutable(bool on) const {
    int flags = 0;
    if (::ioctl(file_, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(file_, FS_IOC_SETFLAGS, &flags) == 0;
  }

  int file_ = -1;
  int folder_ = -1;
  bool immutable_ = false;
  bool unwritable_ = false;
};

}  // namespace corvane::file::testing
