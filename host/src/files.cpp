/*
 * Remembers what was last served, watched, held by connections and seen of git, so that callers
 * can tell whether something changed. Each of these tables has its own mutex, and the code takes
 * no two of them at once. The directories to watch are worked out anew from the cards and the held
 * directories, then compared with or applied to the watched set. A change in what is held wakes
 * whoever waits on the records.
 */
#include "corvane/host/files.hpp"

namespace corvane::host {

namespace fs = std::filesystem;
using protocol::GitWord;
using protocol::MachineId;
using protocol::ObjectId;

bool Files::has_served(const ObjectId& object) const {
  std::lock_guard lock(served_mutex_);
  return served_.contains(object);
}

void Files::note_served(const ObjectId& object, std::string hash) {
  std::lock_guard lock(served_mutex_);
  served_.insert_or_assign(object, std::move(hash));
}

// Tests and records in one step under the lock, so a change is reported once: hashes "a", "a", "b"
// for a new object give true, false, true.
bool Files::differs_from_served(const ObjectId& object, const std::string& hash) {
  std::lock_guard lock(served_mutex_);
  auto [entry, inserted] = served_.try_emplace(object, hash);
  if (inserted) return true;
  if (entry->second == hash) return false;
  entry->second = hash;
  return true;
}

// A forgotten object counts as new again, so its next `differs_from_served` returns true even for
// the same hash.
void Files::retain(const std::set<ObjectId>& objects) {
  std::lock_guard lock(served_mutex_);
  std::erase_if(served_, [&](const auto& entry) { return !objects.contains(entry.first); });
}

void Files::records_changed() { records_.notify(); }

boost::asio::awaitable<void> Files::records_notified() { co_await records_.wait(); }

bool Files::take_records_wake() { return records_.try_take(); }

std::set<fs::path> Files::own_wanted(const std::vector<protocol::FileContent>& own_cards) const {
  std::set<fs::path> wanted;
  for (const protocol::FileContent& card : own_cards) {
    fs::path parent = fs::path(card.path).parent_path();
    // A bare file name has an empty parent, which names no directory to watch.
    if (!parent.empty()) wanted.insert(std::move(parent));
  }
  wanted.merge(held_on(protocol::host_machine()));
  return wanted;
}

void Files::sync(folder::Watcher& watcher, const std::vector<protocol::FileContent>& own_cards) {
  // Computed before the lock below, because it takes `held_mutex_` through `held_on`.
  const auto wanted = own_wanted(own_cards);
  std::lock_guard lock(watched_mutex_);
  folder::sync_watched(watcher, watched_, wanted);
}

bool Files::sync_due(folder::Watcher& watcher, const std::vector<protocol::FileContent>& own_cards) {
  const auto wanted = own_wanted(own_cards);
  std::lock_guard lock(watched_mutex_);
  // A directory the watcher dropped is forgotten first, so if it is still wanted the sets differ
  // and a sync falls due. This only reports; `sync` does the watching.
  for (const fs::path& gone : watcher.take_dropped()) watched_.erase(gone);
  return wanted != watched_;
}

// Replaces the connection's whole set instead of adding to it, and an empty set removes the
// connection. The wake is sent after the lock is released, even if nothing changed.
void Files::hold(std::uint64_t connection, std::set<MachinePath> directories) {
  {
    std::lock_guard lock(held_mutex_);
    if (directories.empty()) {
      held_.erase(connection);
    } else {
      held_.insert_or_assign(connection, std::move(directories));
    }
  }
  records_changed();
}

void Files::release(std::uint64_t connection) {
  bool removed = false;
  {
    std::lock_guard lock(held_mutex_);
    removed = held_.erase(connection) > 0;
  }
  if (removed) records_changed();
}

std::set<fs::path> Files::held_on(const MachineId& machine) const {
  std::set<fs::path> paths;
  std::lock_guard lock(held_mutex_);
  for (const auto& [connection, directories] : held_) {
    // The empty path sorts before any other, so the search lands on the machine's first entry and
    // the loop stops at the next machine.
    for (auto it = directories.lower_bound(MachinePath(machine, fs::path()));
         it != directories.end() && it->first == machine; ++it) {
      paths.insert(it->second);
    }
  }
  return paths;
}

void Files::note_git(const MachineId& machine, const fs::path& folder, const std::optional<GitWord>& word) {
  std::lock_guard lock(git_mutex_);
  git_.insert_or_assign(MachinePath(machine, folder), word);
}

// A missing word is stored as a value too: the first call for a folder returns true even without a
// word, and a second such call returns false.
bool Files::git_differs(const MachineId& machine, const fs::path& folder, const std::optional<GitWord>& word) {
  std::lock_guard lock(git_mutex_);
  auto [entry, inserted] = git_.try_emplace(MachinePath(machine, folder), word);
  if (inserted) return true;
  if (entry->second == word) return false;
  entry->second = word;
  return true;
}

std::vector<fs::path> Files::git_folders(const MachineId& machine) const {
  std::vector<fs::path> folders;
  std::lock_guard lock(git_mutex_);
  for (auto it = git_.lower_bound(MachinePath(machine, fs::path()));
       it != git_.end() && it->first.first == machine; ++it) {
    folders.push_back(it->first.second);
  }
  return folders;
}

}  // namespace corvane::host
