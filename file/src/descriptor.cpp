#include "corvane/file/descriptor.hpp"

#include <unistd.h>

namespace corvane::file {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

Descriptor::~Descriptor() { reset(); }

void Descriptor::reset(int fd) noexcept {
  // A close that fails (EINTR included) has still let the descriptor go on
  // Linux: trying again could close one opened meanwhile by another thread.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace corvane::file
