#include "corvane/file/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "link_target.hpp"

namespace corvane::file {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel's own resolution follows.
constexpr int kMaxLinks = 40;
// The kernel gives up a resolution that a rename elsewhere raced with; past
// these tries the walk, which keeps the folders it came through, goes on.
constexpr int kKernelTries = 8;
// Never waits in the open, as it would for a FIFO; a terminal is never made
// the program's controlling terminal.
constexpr int kForReading = O_RDONLY | O_NONBLOCK | O_NOCTTY;

std::unexpected<std::error_code> failed(int code = errno) {
  return std::unexpected(std::error_code(code, std::generic_category()));
}

// The kernel's resolution beneath `folder`: -1 with errno as it says.
int kernel_open(int folder, const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int tries = 1;; ++tries) {
    const long fd = ::syscall(SYS_openat2, folder, path, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN || tries == kKernelTries) return static_cast<int>(fd);
  }
}

// Follows `relative` from `folder` one part at a time, each opened without
// following it (O_PATH | O_NOFOLLOW), so that each lies where the part before
// it was found. A link's own words take its place, read from the folder that
// holds it; the folders come through are kept, so a ".." goes back to the
// one it came from, never past `folder`. The last part, once known to be no
// link, is opened with `flags` from the folder that holds it.
std::expected<Descriptor, std::error_code> walk(int folder, const fs::path& relative, int flags) {
  std::vector<Descriptor> through;
  through.emplace_back(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!through.back()) return failed();
  std::deque<std::string> rest;
  for (const auto& part : relative) rest.push_back(part.string());
  int links = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == "/") return failed(EXDEV);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (through.size() == 1) return failed(EXDEV);
      through.pop_back();
      continue;
    }
    const int holder = through.back().get();
    Descriptor found(::openat(holder, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!found) return failed();
    struct stat about {};
    if (::fstat(found.get(), &about) != 0) return failed();
    if (S_ISLNK(about.st_mode)) {
      if (++links > kMaxLinks) return failed(ELOOP);
      auto target = detail::link_target(found.get(), "");
      if (!target) return failed(target.error());
      if (target->empty()) return failed(ENOENT);
      if (target->front() == '/') return failed(EXDEV);
      const fs::path words(*target);
      rest.insert(rest.begin(), words.begin(), words.end());
      continue;
    }
    if (rest.empty()) {
      if (flags == O_PATH) return found;
      Descriptor opened(::openat(holder, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
      if (!opened) return failed();
      return opened;
    }
    if (!S_ISDIR(about.st_mode)) return failed(ENOTDIR);
    through.push_back(std::move(found));
  }
  // The path ends on a folder come through: the folder itself, a ".", a "..".
  Descriptor opened(::openat(through.back().get(), ".", flags | O_CLOEXEC));
  if (!opened) return failed();
  return opened;
}

std::expected<Descriptor, std::error_code> resolve(int folder, const fs::path& relative, int flags,
                                                   const BeneathWays& ways) {
  if (ways.resolve_in_kernel) {
    const int opened = kernel_open(folder, relative.empty() ? "." : relative.c_str(), flags);
    if (opened >= 0) return Descriptor(opened);
    // What a kernel without it, or a sandbox that refuses it, answers.
    if (errno != ENOSYS && errno != EPERM && errno != EAGAIN) return failed();
  }
  return walk(folder, relative, flags);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::expected<ReadOnlyFile, std::error_code> open_regular_beneath(const Descriptor& folder, const fs::path& relative,
                                                                  BeneathWays ways) {
  auto found = resolve(folder.get(), relative, O_PATH, ways);
  if (!found) return std::unexpected(found.error());
  struct stat about {};
  if (::fstat(found->get(), &about) != 0) return failed();
  if (S_ISDIR(about.st_mode)) return failed(EISDIR);
  if (!S_ISREG(about.st_mode)) return failed(EINVAL);
  Descriptor opened;
  if (ways.reopen_through_proc) {
    opened.reset(::open(("/proc/self/fd/" + std::to_string(found->get())).c_str(), kForReading | O_CLOEXEC));
  }
  if (!opened) {
    auto again = resolve(folder.get(), relative, kForReading, ways);
    if (!again) return std::unexpected(again.error());
    opened = std::move(*again);
  }
  struct stat now {};
  if (::fstat(opened.get(), &now) != 0) return failed();
  if (!same_file(about, now) || !S_ISREG(now.st_mode)) return failed(EAGAIN);
  return ReadOnlyFile::of(std::move(opened));
}

}  // namespace corvane::file
