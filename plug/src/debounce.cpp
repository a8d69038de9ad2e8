/*
 * Gathers repeated changes per path and reports each path once it has been quiet for quiet_, or
 * while still changing, in the order first seen.
 */
#include "corvane/plug/debounce.hpp"

#include <utility>

namespace corvane::plug::folder {

void Debouncer::record(const std::filesystem::path& path, Time now) {
  auto [it, fresh] = seen_.try_emplace(path, Seen{now, now});
  if (fresh) {
    order_.push_back(path);
  } else {
    it->second.latest = now;
  }
}

std::vector<std::filesystem::path> Debouncer::due(Time now) {
  std::vector<std::filesystem::path> out;
  std::vector<std::filesystem::path> kept;
  for (std::filesystem::path& path : order_) {
    const Seen& seen = seen_.at(path);
    if (now - seen.latest >= quiet_) {
      out.push_back(path);
      seen_.erase(path);
    } else if (now - seen.first >= quiet_) {
      // With quiet_ 100, first 0 and latest 90, time 100 reports the path but keeps it; 190
      // reports it again and forgets it.
      out.push_back(path);
      kept.push_back(std::move(path));
    } else {
      kept.push_back(std::move(path));
    }
  }
  order_ = std::move(kept);
  return out;
}

}  // namespace corvane::plug::folder
