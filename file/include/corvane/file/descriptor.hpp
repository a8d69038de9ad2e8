// An open file descriptor and the duty to close it, held by one value: the
// descriptor is closed when the value is dropped or given another, never
// twice, and a move hands the duty on. A plain value for one owner; not to
// be shared across threads without a lock of the owner's.
#pragma once

#include <utility>

namespace corvane::file {

class Descriptor {
 public:
  Descriptor() = default;
  // Takes over `fd`, which may be -1 (none).
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  // The descriptor, still owned here; -1 when there is none.
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Closes the one held, if any, and takes over `fd`.
  void reset(int fd = -1) noexcept;
  // Gives the descriptor up without closing it: the caller owns it now.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace corvane::file
