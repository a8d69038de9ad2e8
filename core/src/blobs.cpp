#include "corvane/core/blobs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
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

namespace {

struct CloseDirectory {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using OpenDirectory = std::unique_ptr<DIR, CloseDirectory>;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// The next entry of the directory, or none at its end; errno tells a failure
// apart from the end.
std::expected<const dirent*, std::error_code> next_entry(DIR* directory) {
  errno = 0;
  const dirent* entry = ::readdir(directory);
  if (!entry && errno != 0) return std::unexpected(last_error());
  return entry;
}

bool dot_or_dot_dot(std::string_view name) { return name == "." || name == ".."; }

fs::file_time_type modified_of(const struct stat& info) {
  const auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(since_epoch));
}

// The name a write in progress gives its temporary file (see
// `file::replace_whole`): a dot, the final name, a tag, ".part".
bool is_leftover_name(std::string_view name) { return name.starts_with('.') && name.ends_with(".part"); }

// Calls `visit(shard descriptor, shard name, entry)` for every entry of every
// shard directory; the first failure (of the walk or of `visit`) ends it.
template <class Visit>
std::expected<void, IoError> each_shard_entry(const fs::path& root, Visit visit) {
  OpenDirectory top(::opendir(root.c_str()));
  if (!top) {
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::of(last_error(), root));
  }
  for (;;) {
    auto shard = next_entry(top.get());
    if (!shard) return std::unexpected(IoError::of(shard.error(), root));
    if (!*shard) return {};
    const std::string_view shard_name = (*shard)->d_name;
    if (dot_or_dot_dot(shard_name)) continue;
    // Shards are directories, or links to them; anything else is not ours.
    const unsigned char type = (*shard)->d_type;
    if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) continue;
    const int fd = ::openat(::dirfd(top.get()), (*shard)->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      // Gone since it was read, or a link to something that is no directory.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return std::unexpected(IoError::of(last_error(), root / shard_name));
    }
    OpenDirectory inner(::fdopendir(fd));
    if (!inner) {
      const std::error_code error = last_error();
      ::close(fd);
      return std::unexpected(IoError::of(error, root / shard_name));
    }
    for (;;) {
      auto entry = next_entry(inner.get());
      if (!entry) return std::unexpected(IoError::of(entry.error(), root / shard_name));
      if (!*entry) break;
      if (auto visited = visit(fd, shard_name, **entry); !visited) return visited;
    }
  }
}

}  // namespace

// One directory read per shard and one stat per blob file, relative to the
// open shard: a sweep lists every blob of the host.
std::expected<std::vector<StoredBlob>, IoError> DirectoryBlobs::list() const {
  std::vector<StoredBlob> blobs;
  auto walked = each_shard_entry(root_, [&](int fd, std::string_view shard, const dirent& entry)
                                            -> std::expected<void, IoError> {
    const std::string_view name = entry.d_name;
    if (!is_blob_name(name) || entry.d_type == DT_DIR) return {};
    struct stat info {};
    if (::fstatat(fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};  // removed since it was read
      return std::unexpected(IoError::of(last_error(), root_ / shard / name));
    }
    if (!S_ISREG(info.st_mode)) return {};
    blobs.push_back(StoredBlob{.hash = std::string(name),
                               .modified = modified_of(info),
                               .size = static_cast<std::uint64_t>(info.st_size)});
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return blobs;
}

std::expected<std::size_t, IoError> DirectoryBlobs::remove_leftovers(fs::file_time_type cutoff) const {
  std::size_t removed = 0;
  auto walked = each_shard_entry(root_, [&](int fd, std::string_view shard, const dirent& entry)
                                            -> std::expected<void, IoError> {
    const std::string_view name = entry.d_name;
    if (!is_leftover_name(name)) return {};
    struct stat info {};
    if (::fstatat(fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(IoError::of(last_error(), root_ / shard / name));
    }
    // A write still under way touches its file; only what stopped is taken.
    if (!S_ISREG(info.st_mode) || modified_of(info) > cutoff) return {};
    if (::unlinkat(fd, entry.d_name, 0) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(IoError::of(last_error(), root_ / shard / name));
    }
    ++removed;
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return removed;
}

std::expected<void, IoError> DirectoryBlobs::remove(std::string_view hash) const {
  const std::optional<fs::path> path = path_for(hash);
  if (!path) return {};
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(IoError::of(ec, *path));
  return {};
}

std::expected<void, IoError> DirectoryBlobs::remove_unchanged(std::span<const StoredBlob> blobs, fs::file_time_type cutoff,
                                                              const std::function<void(const StoredBlob&)>& removed) const {
  std::optional<std::string> shard_name;  // the shard open in `shard`
  OpenDirectory shard;                    // null when that shard is gone, and so are its blobs
  for (const StoredBlob& blob : blobs) {
    if (!is_blob_name(blob.hash)) continue;
    const std::string_view prefix = std::string_view(blob.hash).substr(0, 2);
    if (shard_name != prefix) {
      shard_name = prefix;
      shard.reset(::opendir((root_ / *shard_name).c_str()));
      if (!shard && errno != ENOENT) return std::unexpected(IoError::of(last_error(), root_ / *shard_name));
    }
    DIR* directory = shard.get();
    if (!directory) continue;
    struct stat info {};
    if (::fstatat(::dirfd(directory), blob.hash.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(IoError::of(last_error(), root_ / *shard_name / blob.hash));
    }
    if (modified_of(info) > cutoff) continue;  // written again: about to be named
    if (::unlinkat(::dirfd(directory), blob.hash.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(IoError::of(last_error(), root_ / *shard_name / blob.hash));
    }
    removed(blob);
  }
  return {};
}

}  // namespace corvane::core
