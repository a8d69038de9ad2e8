// Exclusive locks on a lock file (flock), for what one program at a time may
// do: an install, a drain, a rewrite of a shared file. A lock is held by the
// object that took it and let go when that object is dropped, or when the
// process ends, however it ends. Locks taken through two openings exclude
// each other, within one process as across processes.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace corvane::file {

class Lock {
 public:
  Lock() = default;
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  // Opens `file` for locking, made 0600 when it does not exist yet. The lock
  // is not taken.
  static std::expected<Lock, std::error_code> open(const std::filesystem::path& file);

  // Takes the lock without waiting: true when taken, false when another
  // opening holds it.
  std::expected<bool, std::error_code> try_take();
  // Waits until the lock is taken.
  std::expected<void, std::error_code> take();

  bool held() const { return held_; }

 private:
  explicit Lock(int fd) : fd_(fd) {}

  int fd_ = -1;
  bool held_ = false;
};

}  // namespace corvane::file
