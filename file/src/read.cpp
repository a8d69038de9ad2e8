#include "corvane/file/read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace corvane::file {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

// Reads from `fd` to its end into `text`; false on a read error.
bool read_to_end(int fd, std::string& text) {
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// Never waits in the open, as it would for a fifo put in a file's place;
// a terminal put there never becomes the program's controlling terminal.
int open_flags(bool follow_link) {
  return O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW);
}

// Reads up to `size` bytes at `offset` of `fd` into `into`; fewer arrive
// only at the end of the file. False on a read error.
bool read_fully_at(int fd, std::uint64_t offset, char* into, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The regular file open at `fd`, of `length` bytes when it was opened, read
// from its start and held to `at_most` bytes: EFBIG past them.
std::expected<std::string, std::error_code> read_within(int fd, std::uint64_t length, std::uint64_t at_most) {
  const auto too_long = std::unexpected(std::make_error_code(std::errc::file_too_large));
  if (length > at_most) return too_long;
  std::string text(static_cast<std::size_t>(length), '\0');
  std::size_t got = 0;
  if (!read_fully_at(fd, 0, text.data(), text.size(), got)) return std::unexpected(errno_code());
  text.resize(got);
  // A file that grew since it was opened is read on, within the bound.
  char more[4096];
  while (true) {
    if (!read_fully_at(fd, text.size(), more, sizeof more, got)) return std::unexpected(errno_code());
    if (got == 0) break;
    if (text.size() + got > at_most) return too_long;
    text.append(more, got);
  }
  return text;
}

}  // namespace

std::expected<std::optional<std::string>, std::error_code> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(errno_code());
  }
  std::string text;
  const bool read = read_to_end(fd, text);
  const std::error_code code = read ? std::error_code() : errno_code();
  ::close(fd);
  if (!read) return std::unexpected(code);
  return text;
}

std::expected<std::optional<std::string>, std::error_code> read_regular_file(const fs::path& path,
                                                                             std::uint64_t at_most, bool follow_link) {
  struct stat about {};
  if ((follow_link ? ::stat(path.c_str(), &about) : ::lstat(path.c_str(), &about)) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(errno_code());
  }
  const auto invalid = std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (!S_ISREG(about.st_mode)) return invalid;
  auto opened = ReadOnlyFile::open(path, follow_link);
  if (!opened) {
    if (opened.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    // Made a link since it was looked at.
    if (opened.error() == std::errc::too_many_symbolic_link_levels && !follow_link) return invalid;
    return std::unexpected(opened.error());
  }
  return read_within(opened->descriptor(), opened->length(), at_most);
}

std::expected<std::string, std::error_code> read_regular_file(const Descriptor& opened, std::uint64_t at_most) {
  struct stat about {};
  if (::fstat(opened.get(), &about) != 0) return std::unexpected(errno_code());
  if (!S_ISREG(about.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return read_within(opened.get(), static_cast<std::uint64_t>(about.st_size), at_most);
}

std::expected<ReadOnlyFile, std::error_code> ReadOnlyFile::open(const fs::path& path, bool follow_link) {
  Descriptor opened(::open(path.c_str(), open_flags(follow_link)));
  if (!opened) return std::unexpected(errno_code());
  return of(std::move(opened));
}

std::expected<ReadOnlyFile, std::error_code> ReadOnlyFile::of(Descriptor opened) {
  struct stat about {};
  if (::fstat(opened.get(), &about) != 0) return std::unexpected(errno_code());
  if (!S_ISREG(about.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return ReadOnlyFile(opened.release(), static_cast<std::uint64_t>(about.st_size));
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), length_(other.length_) {}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool ReadOnlyFile::read_at(std::uint64_t offset, char* into, std::size_t size, std::size_t& got) const {
  return read_fully_at(fd_, offset, into, size, got);
}

}  // namespace corvane::file
