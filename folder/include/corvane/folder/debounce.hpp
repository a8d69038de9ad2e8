// Coalescing raw file-system events per path: a path is reported once it
// has been quiet for the quiet time, and, while it keeps changing past that
// time, at every check that saw new events for it. Plain value driven by the
// times it is given; one owner at a time (the watcher's thread).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <vector>

namespace corvane::folder {

class Debouncer {
 public:
  using Time = std::chrono::steady_clock::time_point;

  explicit Debouncer(std::chrono::milliseconds quiet) : quiet_(quiet) {}

  // A raw event for `path` at `now`.
  void record(const std::filesystem::path& path, Time now);

  // The paths that fall due at `now`, in the order of their first raw event:
  // those quiet for the quiet time (then forgotten), and those whose first
  // event is older than the quiet time and that changed since the last check
  // (kept while they keep changing).
  std::vector<std::filesystem::path> due(Time now);

  // When the next path goes quiet, unless something changes before; absent
  // when nothing is pending.
  std::optional<Time> next_quiet() const;

  bool empty() const { return order_.empty(); }

 private:
  struct Seen {
    Time first;
    Time latest;
    bool changed_since_check = true;
  };
  std::chrono::milliseconds quiet_;
  std::unordered_map<std::filesystem::path, Seen> seen_;
  std::vector<std::filesystem::path> order_;  // paths in `seen_`, by first raw event
};

}  // namespace corvane::folder
