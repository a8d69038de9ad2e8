// The spawn ledger: the host's memory of the agent sessions it started from a
// canvas. For each working directory it cut, which canvas, binding and project
// the directory was made for and which bridge, handle and session were started
// in it; per project, the bridge workspace, runtime and bridge last used.
// It lives in `spawns.json` in the data directory and has no life in memory:
// every operation starts from the file.
//
// Loads and changes are serialised within the process, and every change is
// written to a temporary file that is renamed over the ledger, so overlapping
// start flows never lose each other's entries and a crash leaves the old
// ledger or the new one. A file that cannot be read is kept aside as
// `spawns.json.bad`, with a warning, before the ledger starts empty.
//
// Also here: the helpers that turn a canvas into a working directory (`slug`,
// `cut_directory`), the ledger's path keys (`key`) and `SpawnError`, the
// refusals of starting a session from a canvas.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/core/error.hpp"
#include "corvane/protocol/bridge.hpp"
#include "corvane/protocol/ids.hpp"

namespace corvane::host {

using protocol::BindingId;
using protocol::ObjectId;
using protocol::ProjectId;
using protocol::RuntimeId;
using protocol::SessionHandle;
using protocol::SessionId;

// The ledger's file name in the data directory.
inline constexpr std::string_view kSpawnsFile = "spawns.json";

// One working directory cut for a session start.
struct Spawned {
  ObjectId canvas;
  BindingId binding;
  std::optional<ProjectId> project;
  // The bridge's handle of the session last started in the directory.
  std::optional<SessionHandle> handle;
  // The bridge that started that session.
  std::optional<std::string> bridge;
  std::optional<SessionId> session;

  friend bool operator==(const Spawned&, const Spawned&) = default;
};

struct SpawnLedger {
  // Directory key (see `key`) to its record.
  std::map<std::string, Spawned> directories;
  // The bridge workspace a project's sessions were last started in.
  std::map<ProjectId, std::string> workspaces;
  // The runtime last started for a project.
  std::map<ProjectId, RuntimeId> runtimes;
  // The bridge last used for a project.
  std::map<ProjectId, std::string> bridges;

  // The ledger of `spawns.json` in `data_dir`; never fails. A missing file
  // reads as an empty ledger; one that cannot be read or is not a ledger is
  // renamed to `spawns.json.bad` with a warning and reads as empty.
  static SpawnLedger load(const std::filesystem::path& data_dir);
  // Writes the whole file in one step, creating `data_dir` with its parents.
  std::expected<void, core::IoError> save(const std::filesystem::path& data_dir) const;

  // The file's exact text: two-space pretty JSON without a final newline.
  std::string to_text() const;
  // Reads the file's text; the kit's sentence on failure.
  static std::expected<SpawnLedger, std::string> from_text(std::string_view text);

  // Changes of one entry, each a whole-file update: load, change, save.
  // Stores the record under the directory's key, replacing an older one.
  static std::expected<void, core::IoError> record(const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& directory, Spawned spawned);
  // Notes the session started in a recorded directory; an absent session
  // clears the record's. Without a record the file is saved unchanged.
  static std::expected<void, core::IoError> record_started(const std::filesystem::path& data_dir,
                                                           const std::filesystem::path& directory,
                                                           const std::string& bridge, const SessionHandle& handle,
                                                           const std::optional<SessionId>& session);
  // What a start through a bridge leaves, as one change: the project's bridge
  // workspace (when the bridge named one), runtime and bridge, and the started
  // session in the directory's record (when there is one). A failed write
  // leaves none of it.
  static std::expected<void, core::IoError> record_start(const std::filesystem::path& data_dir,
                                                         const ProjectId& project,
                                                         const std::filesystem::path& directory,
                                                         const RuntimeId& runtime, const std::string& bridge,
                                                         const protocol::Started& started);
  // Removes the directory's record; without one the file is saved unchanged.
  static std::expected<void, core::IoError> forget(const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& directory);
  static std::expected<void, core::IoError> remember_workspace(const std::filesystem::path& data_dir,
                                                               const ProjectId& project, std::string workspace);
  static std::expected<void, core::IoError> remember_runtime(const std::filesystem::path& data_dir,
                                                             const ProjectId& project, RuntimeId runtime);
  static std::expected<void, core::IoError> remember_bridge(const std::filesystem::path& data_dir,
                                                            const ProjectId& project, std::string bridge);

  std::optional<std::string> workspace_of(const ProjectId& project) const;
  std::optional<RuntimeId> runtime_of(const ProjectId& project) const;
  std::optional<std::string> bridge_of(const ProjectId& project) const;
  // The record stored under the directory's key.
  std::optional<Spawned> spawned_at(const std::filesystem::path& directory) const;
  // The record of the path's own directory or of the nearest recorded
  // directory that contains it.
  std::optional<Spawned> owner_of(const std::filesystem::path& path) const;

  friend bool operator==(const SpawnLedger&, const SpawnLedger&) = default;
};

// The ledger key of a path: its canonical form (the path as given when it
// cannot be resolved), as UTF-8 with ill-formed bytes replaced by U+FFFD,
// without trailing slashes (so the root is the empty text).
std::string key(const std::filesystem::path& path);

// A directory name made from a canvas label: lower-case ASCII letters and
// digits with single hyphens between runs, at most 48 characters, "canvas"
// when nothing is left.
std::string slug(std::string_view label);

// Creates and returns a new directory `name` under `root` (created when
// missing), or the first free of `name-2`, `name-3`, ...
std::expected<std::filesystem::path, core::IoError> cut_directory(const std::filesystem::path& root,
                                                                  std::string_view name);

// Why a session could not be started from a canvas.
namespace spawn_error {
struct NoBridge {
  friend bool operator==(const NoBridge&, const NoBridge&) = default;
};
struct Unreachable {
  std::string bridge;
  std::string address;
  std::string detail;
  friend bool operator==(const Unreachable&, const Unreachable&) = default;
};
struct ChooseRuntime {
  std::vector<RuntimeId> runtimes;
  friend bool operator==(const ChooseRuntime&, const ChooseRuntime&) = default;
};
struct CannotStart {
  std::string bridge;
  RuntimeId runtime;
  // The bridges that can start the runtime.
  std::vector<std::string> able;
  friend bool operator==(const CannotStart&, const CannotStart&) = default;
};
struct NoBridgeFor {
  RuntimeId runtime;
  friend bool operator==(const NoBridgeFor&, const NoBridgeFor&) = default;
};
struct NoBinding {
  ObjectId canvas;
  friend bool operator==(const NoBinding&, const NoBinding&) = default;
};
struct ManyBindings {
  ObjectId canvas;
  std::size_t count = 0;
  friend bool operator==(const ManyBindings&, const ManyBindings&) = default;
};
struct NotLive {
  BindingId binding;
  ObjectId canvas;
  friend bool operator==(const NotLive&, const NotLive&) = default;
};
struct HasSession {
  ObjectId canvas;
  friend bool operator==(const HasSession&, const HasSession&) = default;
};
struct NotRegistered {
  RuntimeId runtime;
  std::string detail;
  friend bool operator==(const NotRegistered&, const NotRegistered&) = default;
};
struct BridgeFailed {
  std::string text;
  friend bool operator==(const BridgeFailed&, const BridgeFailed&) = default;
};
struct Io {
  core::IoError error;
  friend bool operator==(const Io&, const Io&) = default;
};
}  // namespace spawn_error

struct SpawnError
    : std::variant<spawn_error::NoBridge, spawn_error::Unreachable, spawn_error::ChooseRuntime,
                   spawn_error::CannotStart, spawn_error::NoBridgeFor, spawn_error::NoBinding,
                   spawn_error::ManyBindings, spawn_error::NotLive, spawn_error::HasSession,
                   spawn_error::NotRegistered, spawn_error::BridgeFailed, spawn_error::Io> {
  using variant::variant;
  using NoBridge = spawn_error::NoBridge;
  using Unreachable = spawn_error::Unreachable;
  using ChooseRuntime = spawn_error::ChooseRuntime;
  using CannotStart = spawn_error::CannotStart;
  using NoBridgeFor = spawn_error::NoBridgeFor;
  using NoBinding = spawn_error::NoBinding;
  using ManyBindings = spawn_error::ManyBindings;
  using NotLive = spawn_error::NotLive;
  using HasSession = spawn_error::HasSession;
  using NotRegistered = spawn_error::NotRegistered;
  using BridgeFailed = spawn_error::BridgeFailed;
  using Io = spawn_error::Io;

  // An unreachable bridge keeps its three fields; any other bridge error
  // becomes `BridgeFailed` with the bridge error's sentence.
  static SpawnError of(const protocol::BridgeError& error);

  // The sentence shown to the person.
  std::string message() const;

  friend bool operator==(const SpawnError&, const SpawnError&) = default;
};

}  // namespace corvane::host
