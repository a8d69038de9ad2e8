// The host's file bookkeeping: what it last told canvas clients about each
// file card (the served hashes) and about each folder's git state, which
// directories each canvas connection wants to hear about, which directories
// the host's own folder watcher watches, and the file watch's wake-up.
//
// The hub owns one `Files`, created empty; nothing in it is persisted. Safe to
// share across threads and tasks: each map has its own lock, held for one
// access and never together with another, and `records_notified` is the only
// call that waits. Not copyable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/async/notify.hpp"
#include "corvane/folder/watcher.hpp"
#include "corvane/protocol/content.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/views.hpp"

namespace corvane::host {

// A directory or folder on one machine. Ordered by machine id, then by path
// component by component.
using MachinePath = std::pair<protocol::MachineId, std::filesystem::path>;

class Files {
 public:
  Files() = default;
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // Served hashes of file cards.
  bool has_served(const protocol::ObjectId& object) const;
  void note_served(const protocol::ObjectId& object, std::string hash);
  // One check-and-set: false when `hash` is what was last served for the
  // card (nothing is written), otherwise stores it and returns true. Of
  // callers presenting the same new hash at once, exactly one sees true.
  bool differs_from_served(const protocol::ObjectId& object, const std::string& hash);
  // Forgets every card that is not in `objects`.
  void retain(const std::set<protocol::ObjectId>& objects);

  // The file watch's wake-up. Wake-ups made while the watch is busy collapse
  // into one, taken by its next `records_notified`.
  void records_changed();
  boost::asio::awaitable<void> records_notified();
  // Takes the stored wake-up, if there is one, without waiting: a pass about
  // to read the records answers it.
  bool take_records_wake();

  // Makes `watcher` watch the parent directory of each of the host's own
  // file cards and every directory held on the host's own machine. Only the
  // file watch, which owns the watcher, calls it.
  void sync(folder::Watcher& watcher, const std::vector<protocol::FileContent>& own_cards);
  // Whether `sync` with the same cards would watch or unwatch anything: the
  // directories it would watch are not those watched now, or a watch was
  // dropped (forgotten here as `sync` forgets it). It touches no file and
  // waits for nothing, so a pass asks it before it sends `sync` to the
  // blocking pool, and most passes need not.
  bool sync_due(folder::Watcher& watcher, const std::vector<protocol::FileContent>& own_cards);

  // The directories a canvas connection wants to hear about: a non-empty set
  // replaces its earlier one, an empty set drops it; the file watch is woken
  // either way.
  void hold(std::uint64_t connection, std::set<MachinePath> directories);
  // Drops a connection's holds, waking the file watch only when it held any.
  void release(std::uint64_t connection);
  // Every directory some connection holds on `machine`.
  std::set<std::filesystem::path> held_on(const protocol::MachineId& machine) const;

  // Known git states of folders; an absent word is a folder without one.
  void note_git(const protocol::MachineId& machine, const std::filesystem::path& folder,
                const std::optional<protocol::GitWord>& word);
  // One check-and-set, as `differs_from_served`; a folder seen for the first
  // time differs, even without a word.
  bool git_differs(const protocol::MachineId& machine, const std::filesystem::path& folder,
                   const std::optional<protocol::GitWord>& word);
  // The folders with a known git state on `machine`, in path order.
  std::vector<std::filesystem::path> git_folders(const protocol::MachineId& machine) const;

 private:
  // The directories the own watcher is to watch for these cards.
  std::set<std::filesystem::path> own_wanted(const std::vector<protocol::FileContent>& own_cards) const;

  mutable std::mutex served_mutex_;
  std::map<protocol::ObjectId, std::string> served_;  // guarded by served_mutex_

  async::Notify records_;

  std::mutex watched_mutex_;
  std::set<std::filesystem::path> watched_;  // guarded by watched_mutex_

  mutable std::mutex held_mutex_;
  std::map<std::uint64_t, std::set<MachinePath>> held_;  // guarded by held_mutex_

  mutable std::mutex git_mutex_;
  std::map<MachinePath, std::optional<protocol::GitWord>> git_;  // guarded by git_mutex_
};

}  // namespace corvane::host
