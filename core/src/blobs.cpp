#include "corvane/core/blobs.hpp"

#include <system_error>
#include <utility>


#include "corvane/file/content_hash.hpp"
#include "corvane/file/replace.hpp"

namespace corvane::core {

namespace fs = std::filesystem;

std::string hash_of(std::string_view bytes) { return file::hash(bytes); }

std::optional<fs::path> DirectoryBlobs::path_for(std::string_view hash) const {
  if (!is_blob_name(hash)) return std::nullopt;
  return root_ / std::string(hash.substr(0, 2)) / std::string(hash);
}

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

  // Written beside its final name and renamed into place, so no listing ever
  // sees a half-written blob.
  if (auto written = file::replace_whole(path, bytes); !written) {
    return std::unexpected(IoError::of(written.error().code, written.error().failed));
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
