#include "corvane/core/blobs.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "corvane/file/content_hash.hpp"
#include "corvane/protocol/ids.hpp"

namespace corvane::core {

namespace fs = std::filesystem;

std::string hash_of(std::string_view bytes) { return file::hash(bytes); }

std::optional<fs::path> DirectoryBlobs::path_for(std::string_view hash) const {
  if (!is_blob_name(hash)) return std::nullopt;
  return root_ / std::string(hash.substr(0, 2)) / std::string(hash);
}

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Writes the bytes to a new file at `path` and flushes them to the disk.
std::expected<void, IoError> write_new(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::of(last_error(), path));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code code = last_error();
      ::close(fd);
      return std::unexpected(IoError::of(code, path));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const std::error_code code = last_error();
    ::close(fd);
    return std::unexpected(IoError::of(code, path));
  }
  if (::close(fd) != 0) return std::unexpected(IoError::of(last_error(), path));
  return {};
}

}  // namespace

std::expected<protocol::BlobRef, IoError> DirectoryBlobs::put(std::string_view bytes, std::string media_type) {
  const std::string name = hash_of(bytes);
  const fs::path path = *path_for(name);
  protocol::BlobRef ref{.hash = name, .media_type = std::move(media_type), .size = bytes.size()};

  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (!ec) {
    // Already stored: the file counts as new again, so a sweep in progress
    // does not take a blob that an operation is about to name.
    fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
    if (ec) return std::unexpected(IoError::of(ec, path));
    return ref;
  }

  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(IoError::of(ec, path.parent_path()));
  // A temporary name that is not a blob name, so no listing ever sees a
  // half-written file; the rename makes the whole blob appear at once.
  const fs::path temporary = path.parent_path() / ("." + name + "." + protocol::random_suffix() + ".part");
  if (auto written = write_new(temporary, bytes); !written) {
    fs::remove(temporary, ec);
    return std::unexpected(std::move(written.error()));
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(IoError::of(ec, path));
  }
  return ref;
}

std::expected<std::vector<StoredBlob>, IoError> DirectoryBlobs::list() const {
  std::vector<StoredBlob> blobs;
  std::error_code ec;
  fs::directory_iterator top(root_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return blobs;
    return std::unexpected(IoError::of(ec, root_));
  }
  for (; top != fs::directory_iterator(); top.increment(ec)) {
    if (ec) return std::unexpected(IoError::of(ec, root_));
    const bool directory = top->is_directory(ec);
    if (ec) return std::unexpected(IoError::of(ec, top->path()));
    if (!directory) continue;
    fs::directory_iterator inner(top->path(), ec);
    if (ec) return std::unexpected(IoError::of(ec, top->path()));
    for (; inner != fs::directory_iterator(); inner.increment(ec)) {
      if (ec) return std::unexpected(IoError::of(ec, top->path()));
      const std::string name = inner->path().filename().string();
      if (!is_blob_name(name)) continue;
      const fs::file_status status = inner->symlink_status(ec);
      if (ec) return std::unexpected(IoError::of(ec, inner->path()));
      if (!fs::is_regular_file(status)) continue;
      const std::uintmax_t size = inner->file_size(ec);
      if (ec) return std::unexpected(IoError::of(ec, inner->path()));
      fs::file_time_type modified = inner->last_write_time(ec);
      if (ec) {
        // No time to be had: the blob counts as new.
        modified = fs::file_time_type::clock::now();
        ec.clear();
      }
      blobs.push_back(StoredBlob{.hash = name, .modified = modified, .size = size});
    }
    if (ec) return std::unexpected(IoError::of(ec, top->path()));
  }
  if (ec) return std::unexpected(IoError::of(ec, root_));
  return blobs;
}

std::expected<void, IoError> DirectoryBlobs::remove(std::string_view hash) const {
  const std::optional<fs::path> path = path_for(hash);
  if (!path) return {};
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(IoError::of(ec, *path));
  return {};
}

}  // namespace corvane::core
