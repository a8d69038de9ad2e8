// Reading a file whole or at offsets without surprises: a missing file told
// apart from one that cannot be read, and a fifo or device standing in a
// file's place never waited on. The functions are safe from any thread; a
// `ReadOnlyFile` belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "corvane/file/descriptor.hpp"

namespace corvane::file {

// The whole file; none when it does not exist; the system's error when it
// cannot be opened or read.
std::expected<std::optional<std::string>, std::error_code> read_file(const std::filesystem::path& path);

// The whole file when it is a regular file of at most `at_most` bytes (a
// link to one is followed unless `follow_link` is false), for a file whose
// size is known to be small: none when nothing is there (nor a folder that
// could hold it); EINVAL when the path names anything else (a fifo, a
// device, a folder, or a link not to be followed), which is never opened, so
// never waited on; EFBIG when the file is longer, or grows longer while it
// is read; the system's error otherwise. This is the one reader of small
// files: what does not fit its bound is refused before it is held.
std::expected<std::optional<std::string>, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                                             std::uint64_t at_most,
                                                                             bool follow_link = true);

// The same of a file the caller opened its own way (without blocking, for
// a path that may name a fifo), read from its start: EINVAL when it is no
// regular file, EFBIG when it is longer than `at_most`, the system's error
// otherwise. The descriptor stays the caller's.
std::expected<std::string, std::error_code> read_regular_file(const Descriptor& opened, std::uint64_t at_most);

// A regular file open for reading at offsets; closed when it goes.
// Move-only.
class ReadOnlyFile {
 public:
  // Opens `path` when it is a regular file (links followed unless
  // `follow_link` is false); ENOENT when it is not there, EINVAL when it is
  // no regular file, the system's error otherwise.
  static std::expected<ReadOnlyFile, std::error_code> open(const std::filesystem::path& path, bool follow_link = true);
  // Takes over `opened`, a descriptor open for reading, when it is a regular
  // file; EINVAL when it is not (and `opened` is closed).
  static std::expected<ReadOnlyFile, std::error_code> of(Descriptor opened);

  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // The file's length when it was opened.
  std::uint64_t length() const { return length_; }
  // The open descriptor, still owned here.
  int descriptor() const { return fd_; }

  // Reads up to `size` bytes at `offset` into `into`; fewer arrive only at
  // the end of the file. False on a read error.
  bool read_at(std::uint64_t offset, char* into, std::size_t size, std::size_t& got) const;

 private:
  ReadOnlyFile(int fd, std::uint64_t length) : fd_(fd), length_(length) {}

  int fd_;
  std::uint64_t length_;
};

}  // namespace corvane::file
