#include "corvane/host/blob_sweep.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <system_error>

#include "corvane/core/blobs.hpp"
#include "corvane/core/store.hpp"

namespace corvane::host {

namespace fs = std::filesystem;

std::uint64_t Swept::bytes() const {
  return std::accumulate(removed.begin(), removed.end(), std::uint64_t{0},
                         [](std::uint64_t sum, const auto& entry) { return sum + entry.second; });
}

core::StoreResult<Swept> sweep_blobs(const fs::path& data_dir, std::chrono::seconds grace, bool remove) {
  return sweep_blobs_at(data_dir, grace, remove, fs::file_time_type::clock::now());
}

core::StoreResult<Swept> sweep_blobs_at(const fs::path& data_dir, std::chrono::seconds grace, bool remove,
                                        fs::file_time_type now) {
  const fs::path root = data_dir / "blobs";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(core::StoreError::Io{core::IoError::of(ec, root)});

  // A grace reaching back before the epoch keeps every blob younger than it.
  const auto epoch = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{});
  const fs::file_time_type cutoff = now - epoch < grace ? epoch : now - grace;

  const core::DirectoryBlobs blobs(root);
  Swept swept;
  // What writes cut short left behind is no blob and never named.
  if (remove) {
    auto leftovers = blobs.remove_leftovers(cutoff);
    if (!leftovers) return std::unexpected(core::StoreError::Io{std::move(leftovers.error())});
    swept.leftovers = *leftovers;
  }
  auto listed = blobs.list();
  if (!listed) return std::unexpected(core::StoreError::Io{std::move(listed.error())});
  std::erase_if(*listed, [&](const core::StoredBlob& blob) { return blob.modified > cutoff; });
  if (listed->empty()) return swept;

  auto named = core::Store::named_blobs_of(data_dir);
  if (!named) return std::unexpected(std::move(named.error()));

  std::erase_if(*listed, [&](const core::StoredBlob& blob) { return named->contains(blob.hash); });
  const auto take = [&](const core::StoredBlob& blob) { swept.removed.emplace_back(blob.hash, blob.size); };
  // Removing leaves a blob written again since the listing (an upload of the
  // same bytes refreshes its time): it is about to be named.
  if (!remove) {
    std::ranges::for_each(*listed, take);
  } else if (auto removed = blobs.remove_unchanged(*listed, cutoff, take); !removed) {
    return std::unexpected(core::StoreError::Io{std::move(removed.error())});
  }
  std::ranges::sort(swept.removed);
  return swept;
}

}  // namespace corvane::host
