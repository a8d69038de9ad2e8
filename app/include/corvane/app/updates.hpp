// Update checks: the desktop program keeps itself current without asking
// the person anything. `Updater` is the update facility: it reads the update
// manifest, weighs the version offered against the running one, fetches the
// archive, checks its minisign signature against the built-in public key,
// unpacks it beside the bundle, looks it over and swaps it with the running
// bundle in one step (the platform's install step). `check_once` is one
// check as the program runs it, every outcome logged (target
// "corvane_app::updates") and nothing shown; `Checks` runs checks on threads
// of their own, at once and daily on a clock.
//
// An `Updater` is a plain value, built anew for every check; its calls block
// (HTTP, the disk) and belong off asynchronous workers. Installs into
// one bundle never overlap: each holds a lock file beside the bundle, and an
// install that finds it held gives up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/app/update_manifest.hpp"
#include "corvane/app/update_signature.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/async/threads.hpp"

namespace corvane::app::updates {

// The platform's install step: exchanges the folder `staged` with the
// running `bundle` in one step, so that `staged` then holds the old bundle.
// An error sentence when it could not.
using Swap = std::function<std::expected<void, std::string>(const std::filesystem::path& staged,
                                                            const std::filesystem::path& bundle)>;

struct Limits {
  // Until a connection is made, for the manifest and the archive.
  std::chrono::milliseconds connect{10'000};
  // An exchange that moves less than `slowest_bytes` a second for this long.
  std::chrono::milliseconds stall{60'000};
  long slowest_bytes = 1024;
  // The manifest's whole exchange, and its longest body.
  std::chrono::milliseconds manifest{60'000};
  std::size_t manifest_bytes = 1 << 20;
  // The longest archive fetched (a download has no limit on its time, only
  // on its stalls).
  std::uint64_t archive_bytes = std::uint64_t{1} << 30;
  // Unpacking it.
  std::chrono::milliseconds unpack{600'000};
  // What it may unpack to, counted as it is unpacked: the bytes of its files
  // (each at its whole length), and its files, folders and links.
  std::uint64_t unpacked_bytes = std::uint64_t{2} << 30;
  std::uint64_t unpacked_entries = 100'000;
};

// What an updater is built from. The program's own come from the build
// (`built_in`); tests hand theirs.
struct Settings {
  // The manifest's address: https, or plain http to this computer. Empty
  // when the build has none.
  std::string endpoint;
  // The public key archives are signed with (`PublicKey::read`). Empty when
  // the build has none: then nothing is ever installed.
  std::string pubkey;
  // The running build's version: numbers parted by dots ("1.4.0"), an
  // optional "v" before them.
  std::string version;
  // The manifest's key for this computer ("linux-x86_64").
  std::string target;
  // The folder of the running program, which an update replaces whole.
  std::filesystem::path bundle;
  // The file every new bundle must hold, relative to it.
  std::filesystem::path program = "corvane-app";
  Swap swap;
  Limits limits;
};

// The build's version and update settings (CORVANE_VERSION,
// CORVANE_UPDATE_ENDPOINT, CORVANE_UPDATE_PUBKEY) and this computer's target,
// for the bundle `bundle`.
Settings built_in(std::filesystem::path bundle, Swap swap);

// This computer's target key: "linux-x86_64" or "linux-aarch64"; empty on
// another processor.
std::string_view this_target();

struct BuildError {
  enum class Kind { no_endpoint, other };
  Kind kind = Kind::other;
  std::string text;
};

class Updater {
 public:
  // An updater, or why none can be built: no endpoint, or an endpoint that
  // is neither https nor plain http to this computer, no public key or one
  // that does not read, a version that does not read, no target, no bundle.
  static std::expected<Updater, BuildError> build(Settings settings);

  // Reads the manifest: an update when it offers a version newer than the
  // running one, none when not, or an error sentence (unreachable, a
  // status, a manifest that does not read, no archive for this target).
  std::expected<std::optional<Update>, std::string> check(const std::atomic<bool>& stop) const;

  // Fetches the archive into a staging folder of this install's own beside
  // the bundle, checks its signature, unpacks it, looks it over and swaps it
  // with the bundle, then removes the old one. What earlier installs staged
  // there is removed first, as far as it can be; a staging folder that cannot
  // be removed whole is logged and left for the next install, and stands in
  // no install's way. Any error leaves the bundle as it was.
  std::expected<void, std::string> install(const Update& update, const std::atomic<bool>& stop) const;

 private:
  Updater(Settings settings, PublicKey key);

  Settings settings_;
  PublicKey key_;
};

// One update check: builds the updater, checks and installs, logging every
// outcome. The version installed, when one was.
std::optional<std::string> check_once(const Settings& settings, const std::atomic<bool>& stop);

// How long the daily task waits between checks.
inline constexpr std::chrono::seconds kDaily{86'400};

// The update checks of the running program. Each check runs `check_once` on
// a thread of its own (`async::Threads`); a version this program installed
// counts as the running one for the checks after it, so it is not installed
// again. `stop` (also at the end) raises the checks' stop flag, which ends a
// download within a moment, and waits for the checks at most a bound: an
// install past its download (unpacking, the swap) is left to finish alone.
// Shared between the threads that start checks; not copyable.
class Checks {
 public:
  Checks(Settings settings, std::shared_ptr<async::Clock> clock);
  Checks(const Checks&) = delete;
  Checks& operator=(const Checks&) = delete;
  ~Checks();

  // Starts one check and returns at once; a check that gets no thread is
  // logged as failed.
  void start();
  // The daily task: for ever, waits `kDaily` on the clock, then starts one
  // check as `start` does, without waiting for it.
  static boost::asio::awaitable<void> daily(std::shared_ptr<Checks> checks);
  // Stops the checks, waiting at most `bound` on the clock; true when every
  // check has ended.
  bool stop(std::chrono::milliseconds bound);

  // Checks started so far.
  std::size_t started() const;
  // Waits until every check started so far has ended.
  void wait();

 private:
  // The newest version this program installed, shared with the checks.
  struct Installed {
    std::mutex lock;
    std::optional<std::string> version;  // guarded by lock
  };

  const Settings settings_;
  const std::shared_ptr<async::Clock> clock_;
  const std::shared_ptr<Installed> installed_ = std::make_shared<Installed>();
  async::Threads threads_;
};

}  // namespace corvane::app::updates
