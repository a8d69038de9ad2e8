// `FileWatch`: file cards that follow their files, and the held directories
// and read git states told to clients when they change. This computer's
// folders are watched by a folder watcher of the hub's own; each plugged
// machine is told which directories to watch and reports what changed there.
// Holds the hub's file bookkeeping (`files`): served hashes, held
// directories, known git states and the watch's wake-up.
//
// One per hub, made with it and living as long as it (`Hub::file_watch`); not
// copyable. Safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/host/files.hpp"
#include "corvane/host/locked.hpp"
#include "corvane/host_core/machine.hpp"
#include "corvane/protocol/content.hpp"
#include "corvane/protocol/ids.hpp"

namespace corvane::host {

class Hub;

// Directory-watch requests to plugged machines, by machine: whether one is in
// flight, and the latest set waiting for it to end.
struct WatchRequest {
  bool in_flight = false;
  std::optional<std::pair<std::shared_ptr<host_core::Machine>, std::set<std::string>>> next;
};
using WatchRequests = Locked<std::map<protocol::MachineId, WatchRequest>>;

class FileWatch {
 public:
  // Every file card of every project, in host order.
  using FileRecords = std::vector<std::pair<protocol::ObjectId, protocol::FileContent>>;

  // `hub` owns the service and outlives it.
  explicit FileWatch(Hub& hub) : hub_(hub) {}
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // The watch, for the life of the host: watches the folders of this
  // computer's cards and held directories, tells plugged machines theirs,
  // seeds new cards' hashes, and turns each batch of changed paths into
  // `directory_changed`, `file_changed` and `git_changed`. Ends at once, with
  // a warning, when the folder watcher cannot start. Holds no handle of the
  // hub: its starter keeps the hub alive while the task may run.
  boost::asio::awaitable<void> run();
  // What a batch of changed paths on the machine means to clients.
  boost::asio::awaitable<void> changes_seen(protocol::MachineId machine, std::vector<std::filesystem::path> paths);
  // The directories the connection wants to hear about on the machine (this
  // computer when none); an empty list drops its holds.
  void watch_directories(std::uint64_t connection, const std::optional<protocol::MachineId>& machine,
                         const std::vector<std::string>& paths);

  // The file cards, copied under the host lock.
  boost::asio::awaitable<FileRecords> file_records();
  // Sends each plugged machine the directories it should watch, without
  // waiting: one request in flight per machine, the latest set sent next.
  void tell_machines_what_to_watch(const FileRecords& records);
  // Notes the current hash of each card whose hash was never served.
  boost::asio::awaitable<void> seed_served(FileRecords records);

  // File bookkeeping, with the watch's wake-up.
  Files files;
  // The directory-watch requests to plugged machines: one in flight per
  // machine, with the set to send once it ends. Shared with the pool jobs
  // that send them, which never hold the hub itself.
  const std::shared_ptr<WatchRequests> watch_requests = std::make_shared<WatchRequests>();

 private:
  boost::asio::awaitable<void> push_directory_changes(protocol::MachineId machine,
                                                      std::vector<std::filesystem::path> paths);
  // The folders, in order, that `touches` tells one of the paths touches;
  // asked on the blocking pool, since it resolves links. None when the asking
  // did not finish.
  boost::asio::awaitable<std::vector<std::filesystem::path>> touched_by(
      std::vector<std::filesystem::path> paths, std::vector<std::filesystem::path> folders,
      bool (*touches)(const std::filesystem::path&, const std::filesystem::path&));
  boost::asio::awaitable<void> push_file_changes(protocol::MachineId machine, FileRecords records);
  boost::asio::awaitable<void> push_git_changes(protocol::MachineId machine, std::vector<std::filesystem::path> paths);

  Hub& hub_;
};

}  // namespace corvane::host
