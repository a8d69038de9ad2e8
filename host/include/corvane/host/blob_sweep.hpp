// The blob sweep: removes the blobs of a data directory that no logged event
// names any more and that have not been touched for a while. The hub runs it
// once at start and then hourly; `corvane sweep` runs it on demand.
//
// A free function over a data directory: it opens the event log on a
// connection of its own and holds nothing between calls, so it may run beside
// a serving host and beside another sweep. Blocking (file system and SQLite):
// run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "corvane/core/error.hpp"

namespace corvane::host {

// How long an unnamed blob is kept after its last write: an upload or kept
// view is named by an event shortly after, and the sweep must not beat it.
inline constexpr std::chrono::seconds kSweepGrace{3600};
// The pause between the end of one hourly sweep and the start of the next.
inline constexpr std::chrono::seconds kSweepPause{3600};

// What one sweep removed (or, without removal, would remove).
struct Swept {
  // (blob name, size in bytes), ascending by name, then by size.
  std::vector<std::pair<std::string, std::uint64_t>> removed;
  // Temporary files of writes cut short that were removed (none without removal).
  std::size_t leftovers = 0;

  // The sizes added up; 0 when nothing was removed.
  std::uint64_t bytes() const;
  friend bool operator==(const Swept&, const Swept&) = default;
};

// Creates `data_dir`/blobs when missing, then takes every blob whose file was
// last modified at or before now minus `grace` and that no logged event of
// any project names; deletes each when `remove` is set. The event log is read
// only when some blob is old enough. A blob written again after the listing
// (its time refreshed) is kept. With removal, the temporary files of writes
// cut short that are as old go too. The first failure ends the sweep; what was
// deleted before it stays deleted.
core::StoreResult<Swept> sweep_blobs(const std::filesystem::path& data_dir, std::chrono::seconds grace, bool remove);
// The same, with "now" given as a file time.
core::StoreResult<Swept> sweep_blobs_at(const std::filesystem::path& data_dir, std::chrono::seconds grace,
                                        bool remove, std::filesystem::file_time_type now);

}  // namespace corvane::host
