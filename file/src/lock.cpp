/*
 * Holds an exclusive flock on a file through a descriptor the object owns. Opening only gets the
 * descriptor; taking the lock is a separate step, waiting or not, and `held_` records it so that a
 * repeated take returns at once. Moving hands over both, leaving -1 and false behind.
 */
#include "corvane/file/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace corvane::file {

Lock::Lock(Lock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(std::exchange(other.held_, false)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);  // closing lets go of the lock
}

std::expected<Lock, std::error_code> Lock::open(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return Lock(fd);
}

std::expected<bool, std::error_code> Lock::try_take() {
  if (held_) return true;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // The lock is held through another open of the file: an ordinary answer, not an error. Only an
    // interrupting signal leads to another try.
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  held_ = true;
  return true;
}

std::expected<void, std::error_code> Lock::take() {
  if (held_) return {};
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  held_ = true;
  return {};
}

}  // namespace corvane::file
