/*
 * Holds changed paths until they fall quiet, and reports a path that keeps changing along the way;
 * `order_` and `seen_` hold the same paths, so a batch comes out in first-recorded order.
 */
#include "corvane/folder/debounce.hpp"

#include <utility>

namespace corvane::folder {

void Debouncer::record(const std::filesystem::path& path, Time now) {
  auto [it, fresh] = seen_.try_emplace(path, Seen{now, now});
  if (fresh) {
    order_.push_back(path);
  } else {
    it->second.latest = now;
    it->second.changed_since_check = true;
  }
}

std::vector<std::filesystem::path> Debouncer::due(Time now) {
  std::vector<std::filesystem::path> out;
  std::vector<std::filesystem::path> kept;
  for (std::filesystem::path& path : order_) {
    Seen& seen = seen_.at(path);
    if (now - seen.latest >= quiet_) {
      out.push_back(path);
      seen_.erase(path);
      continue;
    }
    // A path still changing goes out too: recorded at 0 and 150 ms with 200 ms of quiet, it is
    // reported at 210 and kept.
    if (now - seen.first >= quiet_ && seen.changed_since_check) out.push_back(path);
    seen.changed_since_check = false;
    kept.push_back(std::move(path));
  }
  order_ = std::move(kept);
  return out;
}

std::optional<Debouncer::Time> Debouncer::next_quiet() const {
  std::optional<Time> out;
  for (const auto& [path, seen] : seen_) {
    if (!out || seen.latest + quiet_ < *out) out = seen.latest + quiet_;
  }
  return out;
}

}  // namespace corvane::folder
