// The target of a symbolic link, read whole however long it is: the file
// kit's walks read links by descriptor, never by a path from the top.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>

namespace corvane::file::detail {

// The target of the link `name` in the folder open at `folder` (with "" the
// link `folder` is itself, opened with O_PATH | O_NOFOLLOW); the system's
// error number when it cannot be read.
inline std::expected<std::string, int> link_target(int folder, const char* name) {
  for (std::size_t size = 256;; size *= 2) {
    std::string target(size, '\0');
    const ssize_t length = ::readlinkat(folder, name, target.data(), target.size());
    if (length < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
  }
}

}  // namespace corvane::file::detail
