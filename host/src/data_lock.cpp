#include "corvane/host/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "corvane/core/sqlite.hpp"

namespace corvane::host {

namespace {

namespace fs = std::filesystem;

Failure unwritable(const fs::path& data_dir, std::string why) {
  return Failure{"the data directory " + data_dir.string() + " cannot be written", {std::move(why)}};
}

// Whether the file system that holds `path` has no room left for this process.
bool no_room(const fs::path& path) {
  struct statvfs facts {};
  return ::statvfs(path.c_str(), &facts) == 0 && facts.f_bavail == 0;
}

// A full disk is said as such: SQLite calls what it meets there "disk I/O
// error", and a file made on it may fail in whatever way its file system
// chooses. `what` names what failed, or is empty for the directory itself.
Failure refusal(const fs::path& data_dir, const std::string& what, std::error_code reason, const std::string& text) {
  const bool unexplained = !reason || reason == std::errc::io_error;
  if (reason == std::errc::no_space_on_device || (unexplained && no_room(data_dir))) {
    return unwritable(data_dir, "the disk that holds it is full");
  }
  const std::string said = reason ? reason.message() : text;
  return unwritable(data_dir, what.empty() ? said : what + ": " + said);
}

// Makes a file in `folder`, writes a byte into it and removes it: whether
// this process may add files there and the disk has room for them. The file
// has no name where the file system allows it, so that a host killed in the
// middle leaves nothing; elsewhere the name is this process's own, and one
// an earlier process of the same number left is taken over.
std::error_code add_a_file(const fs::path& folder) {
  const fs::path probe = folder / (".writable-" + std::to_string(::getpid()));
  int descriptor = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  const bool named = descriptor < 0 && (errno == EOPNOTSUPP || errno == EISDIR);
  if (named) {
    (void)::unlink(probe.c_str());
    descriptor = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (descriptor < 0) return {errno, std::generic_category()};
  const file::Descriptor opened(descriptor);
  const char byte = 0;
  ssize_t written = -1;
  while ((written = ::write(descriptor, &byte, 1)) < 0 && errno == EINTR) {
  }
  const std::error_code failed = written == 1 ? std::error_code()
                                 : written == 0 ? std::make_error_code(std::errc::no_space_on_device)
                                                : std::error_code(errno, std::generic_category());
  if (named) (void)::unlink(probe.c_str());
  return failed;
}

// What the host writes at once when it serves: the event log in
// `workspace.db` and the files of `blobs`. Each is made when first needed,
// in the directory already known to be writable; one that stands must take
// writes too. SQLite opens a log it may only read, and the host would serve
// it, refusing every write.
std::expected<void, Failure> check_what_is_written(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path blobs = data_dir / "blobs";
  const bool has_blobs = fs::symlink_status(blobs, ec).type() != fs::file_type::not_found;
  if (auto failed = add_a_file(has_blobs ? blobs : data_dir)) {
    return std::unexpected(refusal(data_dir, has_blobs ? "blobs" : "", failed, failed.message()));
  }
  const fs::path db = data_dir / "workspace.db";
  if (fs::symlink_status(db, ec).type() == fs::file_type::not_found) return {};
  if (auto written = core::check_writable(db); !written) {
    const auto& why = written.error();
    return std::unexpected(refusal(data_dir, why.file.filename().string(), why.reason, why.text));
  }
  return {};
}

}  // namespace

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
    return std::unexpected(unwritable(data_dir, std::generic_category().message(error)));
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
  // Under the lock: no other host writes here meanwhile.
  if (auto written = check_what_is_written(data_dir); !written) return std::unexpected(std::move(written.error()));
  return lock;
}

DataLock::DataLock(DataLock&& other) noexcept = default;
DataLock& DataLock::operator=(DataLock&& other) noexcept = default;
DataLock::~DataLock() = default;

}  // namespace corvane::host
