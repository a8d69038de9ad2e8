// The blob directory: byte content named by the lowercase hexadecimal SHA-256
// of its bytes, one file per blob in a directory named by the name's first two
// characters (`blobs/3f/3f…`). Events name blobs by hash; the hourly sweep
// lists the directory and removes what no event names.
//
// `DirectoryBlobs` holds no lock and no open file between calls; any number of
// threads and processes may use one directory. A put writes a temporary file
// beside the final name and renames it into place, so a blob under its final
// name is always whole. A text that is not a blob name (exactly 64 characters
// of "0123456789abcdef") never reaches the file system.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/error.hpp"
#include "corvane/protocol/blob.hpp"

namespace corvane::core {

// The blob name of the bytes.
std::string hash_of(std::string_view bytes);

// One entry of a listing.
struct StoredBlob {
  std::string hash;
  std::filesystem::file_time_type modified;
  std::uint64_t size = 0;
  friend bool operator==(const StoredBlob&, const StoredBlob&) = default;
};

// Where blobs are stored, for code that does not care where.
class BlobStore {
 public:
  virtual ~BlobStore() = default;
  // Stores the bytes under their hash; completes before it returns.
  virtual std::expected<protocol::BlobRef, IoError> put(std::string_view bytes, std::string media_type) = 0;
};

class DirectoryBlobs final : public BlobStore {
 public:
  explicit DirectoryBlobs(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // Writes the bytes unless a file already stands under their name; then it
  // only refreshes that file's modification time, so a sweep running now
  // keeps a blob that was just uploaded again.
  std::expected<protocol::BlobRef, IoError> put(std::string_view bytes, std::string media_type) override;

  // Every stored blob, in directory order; a missing root is empty.
  std::expected<std::vector<StoredBlob>, IoError> list() const;

  // Deletes one blob; a blob that is not there, or a text that is not a
  // blob name, is success.
  std::expected<void, IoError> remove(std::string_view hash) const;

  // Deletes each of `blobs` whose file was last modified at or before
  // `cutoff`, and calls `removed` with each one it deleted. A blob written
  // again since it was listed (its time refreshed) or gone meanwhile is left
  // out. Each shard directory is opened once for a run of blobs in it, as a
  // listing gives them. The first failure ends it; what was deleted before
  // stays deleted.
  std::expected<void, IoError> remove_unchanged(std::span<const StoredBlob> blobs, std::filesystem::file_time_type cutoff,
                                                const std::function<void(const StoredBlob&)>& removed) const;

  // Deletes the temporary files that writes cut short (a killed process)
  // left in the shards, each last modified at or before `cutoff`; how many
  // it deleted. Listings never show them. The first failure ends it.
  std::expected<std::size_t, IoError> remove_leftovers(std::filesystem::file_time_type cutoff) const;

  // The path the blob has or would have; none for a text that is not a blob
  // name. Pure: no file-system access.
  std::optional<std::filesystem::path> path_for(std::string_view hash) const;

 private:
  std::filesystem::path root_;
};

}  // namespace corvane::core
