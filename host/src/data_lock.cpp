#include "corvane/host/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace corvane::host {

std::expected<DataLock, Failure> DataLock::take(const std::filesystem::path& data_dir) {
  const auto unopened = [&](int error) {
    return Failure{"could not open " + data_dir.string(), {std::generic_category().message(error)}};
  };
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(Failure{"could not open " + data_dir.string(), {ec.message()}});
  // The directory itself is locked: nothing is added to it for the lock's sake.
  const int descriptor = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return std::unexpected(unopened(errno));
  DataLock lock(descriptor);
  // SQLite says only "unable to open database file" of a directory it cannot
  // write in: the person is told which one, and why.
  if (::faccessat(AT_FDCWD, data_dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const int error = errno;  // before the text below allocates
    return std::unexpected(Failure{"the data directory " + data_dir.string() + " cannot be written",
                                   {std::generic_category().message(error)}});
  }
  int taken = -1;
  while ((taken = ::flock(descriptor, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (taken != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(Failure{"another host is serving " + data_dir.string() +
                                         "; stop it first, or give this one another data directory",
                                     {}});
    }
    return std::unexpected(unopened(errno));
  }
  return lock;
}

DataLock::DataLock(DataLock&& other) noexcept = default;
DataLock& DataLock::operator=(DataLock&& other) noexcept = default;
DataLock::~DataLock() = default;

}  // namespace corvane::host
