// `Machine`: the contract behind which a computer shows its folders to the
// host — this computer, and computers whose plug lends one folder to one
// project. Through it the hub lists directories, finds and views files, reads
// git status, says which directories to watch and reaches the machine's agent
// bridges. `BridgeKey` names one bridge on one machine; `MachineError` says
// why a machine call failed.
//
// Machines are shared between the hub's tasks and its blocking pool:
// implementations must be safe to call from several threads at once. Only
// `name`, `lends_folder` and `workspace_dir` answer from memory; every other
// operation may block and is called on the blocking pool.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "corvane/protocol/bridge.hpp"
#include "corvane/protocol/content.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/views.hpp"

namespace corvane::host_core {

// One agent bridge on one machine: the machine and the bridge's index in
// that machine's `bridges` list.
struct BridgeKey {
  protocol::MachineId machine;
  std::size_t bridge = 0;

  // Bridge number `index` of the computer running the host.
  static BridgeKey host(std::size_t index) { return BridgeKey{protocol::host_machine(), index}; }

  friend bool operator==(const BridgeKey&, const BridgeKey&) = default;
  friend std::strong_ordering operator<=>(const BridgeKey&, const BridgeKey&) = default;
};

// Why a machine call failed: a plain sentence (a machine that is not one of
// a served project's machines, a closed plug) or a listing failure.
struct MachineError {
  std::variant<std::string, protocol::ListError> reason;

  // The sentence itself, or the listing failure's sentence.
  std::string message() const;

  friend bool operator==(const MachineError&, const MachineError&) = default;
};

class Machine {
 public:
  Machine() = default;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;
  virtual ~Machine() = default;

  // A description for diagnostics only.
  virtual std::string debug() const = 0;
  // "mch_host" for this computer; the recorded id for a plugged machine.
  virtual protocol::MachineId id() const = 0;
  // The name shown to people.
  virtual std::string name() const = 0;
  // Whether the machine offers folders to projects.
  virtual bool lends_folder() const = 0;
  // Where new workspaces are made, when the machine has such a place.
  virtual std::optional<std::string> workspace_dir() const = 0;

  // The entries of one directory; no path means the machine's home. A
  // machine that cannot answer fails with the unreadable case naming what it
  // failed to read.
  virtual std::expected<protocol::DirectoryListing, protocol::ListError> list_directory(
      const std::optional<std::string>& path) = 0;
  // At most `limit` matching paths under the folder; empty when the machine
  // cannot answer.
  virtual std::vector<std::string> find_files(const std::string& folder, const std::string& query,
                                              std::size_t limit) = 0;
  // Never fail: a file that cannot be read is a view whose status says so.
  virtual protocol::FileView view_at(const std::string& path) = 0;
  virtual protocol::FileView view(const protocol::FileContent& file) = 0;
  // One view per record, in order; none when the machine cannot give all.
  virtual std::optional<std::vector<protocol::FileView>> settled_views(
      const std::vector<protocol::FileContent>& files) = 0;
  // None outside a repository or when the machine cannot answer.
  virtual std::optional<protocol::GitWord> git_word(const std::string& folder) = 0;
  // The complete set of directories to report changes of from now on; it
  // replaces the previous set.
  virtual void watch_directories(std::set<std::string> directories) = 0;
  // The machine's agent bridges in a fixed order; an index here is the
  // bridge's number in its `BridgeKey`.
  virtual std::vector<std::shared_ptr<protocol::Bridge>> bridges() const = 0;
};

}  // namespace corvane::host_core

template <>
struct std::hash<corvane::host_core::BridgeKey> {
  std::size_t operator()(const corvane::host_core::BridgeKey& key) const noexcept {
    return std::hash<corvane::protocol::MachineId>{}(key.machine) * 31 + key.bridge;
  }
};
