// The plug daemon: lends one folder of this computer, and this computer's
// agent bridges, to a project on a host elsewhere, over a WebSocket it dials
// itself and dials again whenever it drops. Around its sessions it keeps the
// host link, the settings of one run, the machine identity the host gave each
// pair of host and folder (`plugs.json`), and the snapshot of the folder's
// uncommitted changes it leaves when it stops.
//
// Every function here is safe from any thread. `run` owns the thread that
// calls it until the daemon stops; the rest are plain and short (`sleeping`
// and `keep_identity` touch files, `sleeping` runs git).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvane/folder/watcher.hpp"
#include "corvane/plug/wire.hpp"
#include "corvane/protocol/bridge.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/websocket/client.hpp"

namespace corvane::plug::daemon {

// Makes sure a runtime's integration is registered on this computer before a
// session of it starts: success, or the failure's text. Called on the
// blocking pool, possibly from several threads.
using BeforeStart = std::function<std::expected<void, std::string>(const protocol::RuntimeId&)>;

// Makes the folder watcher of one session. The system's watcher unless a
// test or a benchmark gives another.
using WatcherMaker =
    std::function<std::expected<std::unique_ptr<folder::Watcher>, std::error_code>(folder::ChangedPaths)>;

// The settings of one run, given by its caller.
struct Plug {
  std::filesystem::path folder;        // the folder to lend, as the caller has it
  std::filesystem::path identity_dir;  // where `plugs.json` lives
  // The bridges this computer offers, numbered by their position.
  std::vector<std::shared_ptr<protocol::Bridge>> bridges;
  std::optional<protocol::ProjectId> project;  // the project the folder should join
  BeforeStart before_start = [](const protocol::RuntimeId&) -> std::expected<void, std::string> { return {}; };
  WatcherMaker watcher = folder::watcher;
};

// A host link as read: the WebSocket address of the host's plug endpoint, the
// link's http or https part without trailing "/" (its base), and the token
// its fragment carries.
struct Link {
  std::string url;
  std::string base;
  std::optional<std::string> token;

  friend bool operator==(const Link&, const Link&) = default;
};

// Why a run, or one session of it, ended in failure. Only `refused` ends a
// running daemon; the others end a run before its first dial, or one session.
struct PlugError {
  enum class Kind { link, folder, refused, storage };
  Kind kind = Kind::folder;
  std::string text;

  // "{} is not a host's link — paste the line `corvane serve` printed",
  // the text alone, or "could not keep this machine's identity: {}".
  std::string message() const;
  friend bool operator==(const PlugError&, const PlugError&) = default;
};

// The link's address, port and path as the session dials them.
using Address = websocket::Address;

// Reads a host link: white space trimmed, the token after the first "#" (a
// leading "token=" dropped; nothing left is no token), trailing "/" dropped
// from the rest, which must be an http or https address. A failure carries
// the text before the first "#", so that it never repeats a token.
std::expected<Link, PlugError> read_link(std::string_view text);

// The address the link's `url` names; none when it names no host.
std::optional<Address> address_of(const Link& link);

// Whether dialling the link would send its token unencrypted to a computer
// other than this one: a token over plain ws to a host that is not loopback.
bool exposes_token(const Link& link);

// "{base}|{folder}": the key `plugs.json` keeps the folder's identity under.
std::string identity_key(const Link& link, const std::filesystem::path& folder);

// The machine id kept under `key` in `plugs.json` in `directory`; none when
// the file is missing, unreadable or malformed, or the key is not there, or
// what it holds is not a machine id.
std::optional<protocol::MachineId> read_identity(const std::filesystem::path& directory, std::string_view key);

// Keeps `machine` under `key`, with the directory made as needed. The file is
// read, changed and written whole through a temporary file and a rename,
// under a lock that daemons sharing the directory take in turn; a file that
// could not be read is set aside as `plugs.json.bad` first.
std::expected<void, PlugError> keep_identity(const std::filesystem::path& directory, std::string_view key,
                                             const protocol::MachineId& machine);

// The machine id kept for `folder` lent to the host at `address` (an http or
// https address, without fragment); none when the folder cannot be resolved
// or nothing is kept.
std::optional<protocol::MachineId> machine_identity(const std::filesystem::path& directory, std::string_view address,
                                                    const std::filesystem::path& folder);

// Adds the host's address, and the link's token, to the environment of an
// agent this machine starts, each only when the request does not set it.
void hears_its_host(const Link& link, protocol::StartRequest& request);

// A frame as compact JSON; none (logged) when it cannot be written.
std::optional<std::string> say(const FromMachine& frame);

// The refusal for a bridge number this machine did not announce.
protocol::BridgeError gone();

// When `CORVANE_SNAPSHOT` names a file: writes the folder's uncommitted git
// changes there (empty when there are none), making its folders, and prints
// "sleeping · {} bytes of changes kept". A failed write is logged, not raised.
void sleeping(const std::filesystem::path& folder);

// The pause before the next dial: 0.5 s, doubling up to 30 s; back to 0.5 s
// after a session that ended well. A plain value.
class Backoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{500};
  static constexpr std::chrono::milliseconds kLongest{30'000};

  // The pause to take now; the next one doubles.
  std::chrono::milliseconds next();
  void reset() { pause_ = kFirst; }

 private:
  std::chrono::milliseconds pause_ = kFirst;
};

// What ends a run that listens for no signal: `stop` asks it to end as the
// termination signal ends the command line's (the folder goes to sleep, the
// run ends without error). Asked before the run has begun, the run ends as
// soon as it begins. Safe on any thread; shared by the run and whoever
// stops it. Not copyable.
class Stop {
 public:
  Stop() = default;
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  void stop();
  bool stopped() const;

  // For the run: `hook` is called (under the lock) when a stop is asked
  // while it is hooked; false, and nothing hooked, when one was asked before.
  bool hook(std::function<void()> hook);
  void unhook();

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;          // guarded by mutex_
  std::function<void()> hook_;    // guarded by mutex_
};

// Runs the daemon on the calling thread until the host refuses the folder
// (`refused`), or the termination or interrupt signal arrives (success, after
// `sleeping`). Before its first dial it fails with `link` (the link is no
// host's link) or `folder` (the folder cannot be resolved, the signals cannot
// be listened for). Prints its progress on standard output.
std::expected<void, PlugError> run(Plug plug, std::string_view link);

// The same run inside a program that listens for its signals itself: it
// listens for none, and ends on `stop` instead of the signals.
std::expected<void, PlugError> run(Plug plug, std::string_view link, Stop& stop);

}  // namespace corvane::plug::daemon
