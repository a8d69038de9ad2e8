// The folder watcher: tells its owner which paths changed inside a set of
// watched directories, each watched non-recursively, in batches of paths that
// have been quiet for 200 ms. One watcher owns one thread, which calls the
// owner's callback; the owner alone calls `sync_watched` and drops the
// watcher (never from inside the callback).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

namespace corvane::folder {

// Receives each non-empty batch of changed paths, on the watcher's thread.
// It must not block: owners only queue the batch.
using ChangedPaths = std::function<void(std::vector<std::filesystem::path>)>;

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Starts watching a directory and its direct entries.
  virtual std::error_code watch(const std::filesystem::path& directory) = 0;
  virtual std::error_code unwatch(const std::filesystem::path& directory) = 0;
  // The directories whose watch ended without being asked (the directory was
  // deleted or moved away) since the last call; they are no longer watched.
  virtual std::vector<std::filesystem::path> take_dropped() = 0;
};

// The quiet time of a path before it is reported.
inline constexpr std::chrono::milliseconds kQuietTime{200};

// A watcher that watches nothing yet, or the system's error when the
// platform watcher cannot start. Dropping it stops its thread.
std::expected<std::unique_ptr<Watcher>, std::error_code> watcher(ChangedPaths callback);

// Makes `watcher` watch exactly `wanted`, keeping `watched` (the owner's
// record, empty at first) up to date: directories no longer wanted, and those
// whose watch was dropped, leave it; each wanted directory not in it is
// watched and added on success. Failures are logged, and a directory that
// could not be watched is tried again at the next call.
void sync_watched(Watcher& watcher, std::set<std::filesystem::path>& watched,
                  const std::set<std::filesystem::path>& wanted);

}  // namespace corvane::folder
