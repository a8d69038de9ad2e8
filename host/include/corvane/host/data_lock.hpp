// The lock a host holds on its data directory for its whole life: two hosts
// on one directory would each keep their own state and never see the
// other's changes, so the second refuses to start. The kernel lets go of the
// lock when its holder ends, however it ends. Not copyable.
#pragma once

#include <expected>
#include <filesystem>

#include "corvane/file/descriptor.hpp"
#include "corvane/host/failure.hpp"

namespace corvane::host {

class DataLock {
 public:
  // Takes the lock on `data_dir`, making the directory when it is missing,
  // and checks that the event log and the blob folder in it, where they
  // stand, take writes. Fails with "another host is serving {dir}; ..." when
  // another process holds it, "the data directory {dir} cannot be written"
  // with the reason (permission, a read-only file system, a full disk, and
  // which of the log's files or the blob folder, where one of them is what
  // refuses) when this process may not write there, or "could not open
  // {dir}" when the directory cannot be had. Blocking.
  static std::expected<DataLock, Failure> take(const std::filesystem::path& data_dir);

  DataLock(DataLock&& other) noexcept;
  DataLock& operator=(DataLock&& other) noexcept;
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;
  ~DataLock();

 private:
  explicit DataLock(int descriptor) : descriptor_(descriptor) {}
  file::Descriptor descriptor_;  // closing it lets go of the lock
};

}  // namespace corvane::host
