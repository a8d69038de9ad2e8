// The bridge's private Node.js toolchain: the pinned Node.js release, the
// directory that holds it and the agent packages installed with its npm, and
// the small pieces shared around it (a process run to its end keeping the
// tail of its output, the resolved way to start an agent, the progress steps
// and the error of preparing and signing in).
//
// Everything here is blocking and runs on the caller's thread. A `Toolchain`
// is a plain value; installs into one root are serialised across threads and
// processes by a lock file under that root, and an install stands only once
// it was renamed into place whole, so a reader never takes half of one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvane/process/process.hpp"

namespace corvane::bridge_acp {

// The archive of one platform and the SHA-256 digest published for it.
struct Archive {
  // The distribution site's platform word, "linux-x64" for example.
  std::string platform;
  // 64 lowercase hexadecimal characters. Anything else (empty, or a
  // placeholder of zeros) makes the archive unusable: nothing is fetched.
  std::string sha256;

  friend bool operator==(const Archive&, const Archive&) = default;
};

struct NodeRelease {
  // The release name as the distribution site writes it, "v24.21.0".
  std::string version;
  // The base address of the release tree, an https address whose path is
  // "/dist"; a trailing "/" is ignored.
  std::string dist;
  std::vector<Archive> archives;

  // The release the programs install: the distribution site and one archive
  // per platform with its published digest.
  static NodeRelease pinned();

  friend bool operator==(const NodeRelease&, const NodeRelease&) = default;
};

// The platform word of the operating system and processor this program was
// built for ("linux-x64", "darwin-arm64", ...).
std::string_view platform_word();

// An npm package that provides an agent: its name, exact version and the
// path of its entry script relative to the install prefix.
struct AgentPackage {
  std::string name;
  std::string version;
  std::string entry;

  friend bool operator==(const AgentPackage&, const AgentPackage&) = default;
};

// The text of an install marker: "{name}@{version}", no line end.
std::string marker_text(const AgentPackage& package);

// A resolved way to start an agent.
struct Launchable {
  // The program to run.
  std::filesystem::path program;
  // The arguments that come first: for an installed agent, its entry script
  // and then the agent line's arguments.
  std::vector<std::string> args;
  // The directory to put in front of PATH; only for agents installed here.
  std::optional<std::filesystem::path> node_bin;

  // The PATH the agent needs: none without `node_bin`, else "{node_bin}:{}"
  // with this process's PATH, or "/usr/bin:/bin" when it has none.
  std::optional<std::string> path() const;
  // As `path`, with `own` standing for this process's PATH.
  std::optional<std::string> path_over(std::optional<std::string_view> own) const;
  // The program with `args`, in the temporary directory, PATH set to
  // `path()` when that gives one, the rest of the environment inherited.
  // Standard streams as `process::Command`'s defaults; callers set them.
  process::Command command() const;

  friend bool operator==(const Launchable&, const Launchable&) = default;
};

// The progress steps of preparing and signing in, in this order. The
// toolchain reports the first three.
enum class Activity { fetching_support, verifying_support, installing, checking_sign_in, waiting_for_sign_in };

using Progress = std::function<void(Activity)>;

// Why preparing or signing in failed. `subject` holds the runtime, the
// platform word or the subject ("Node" for steps of Node.js itself, else the
// runtime), as the kind has it; `detail` the explanation of the four kinds
// that carry one.
struct PrepareError {
  enum class Kind {
    unpreparable,   // runtime
    not_installed,  // runtime
    no_node,        // platform
    download,       // subject, detail
    digest,         // subject
    install,        // subject, detail
    sign_in_check,  // runtime, detail
    sign_in,        // runtime, detail
    cancelled,      // nothing
  };
  Kind kind = Kind::cancelled;
  std::string subject;
  std::string detail;

  static PrepareError unpreparable(std::string runtime) { return {Kind::unpreparable, std::move(runtime), {}}; }
  static PrepareError not_installed(std::string runtime) { return {Kind::not_installed, std::move(runtime), {}}; }
  static PrepareError no_node(std::string platform) { return {Kind::no_node, std::move(platform), {}}; }
  static PrepareError download(std::string subject, std::string detail) {
    return {Kind::download, std::move(subject), std::move(detail)};
  }
  static PrepareError digest(std::string subject) { return {Kind::digest, std::move(subject), {}}; }
  static PrepareError install(std::string subject, std::string detail) {
    return {Kind::install, std::move(subject), std::move(detail)};
  }
  static PrepareError sign_in_check(std::string runtime, std::string detail) {
    return {Kind::sign_in_check, std::move(runtime), std::move(detail)};
  }
  static PrepareError sign_in(std::string runtime, std::string detail) {
    return {Kind::sign_in, std::move(runtime), std::move(detail)};
  }
  static PrepareError cancelled() { return {Kind::cancelled, {}, {}}; }

  // The display sentence, "the download of Node did not finish: ..." and
  // the like.
  std::string message() const;
  friend bool operator==(const PrepareError&, const PrepareError&) = default;
};

// `Install` with the subject and the I/O error's text.
PrepareError io_install(std::string_view subject, const std::error_code& error);

// What `run_to_end` gives when the process ended by itself: the last 4096
// bytes of its standard output and error together, decoded as UTF-8 with
// invalid sequences replaced and trimmed, and whether it exited with 0.
struct Ran {
  std::string output;
  bool success = false;

  friend bool operator==(const Ran&, const Ran&) = default;
};

// Why `run_to_end` gave no `Ran`.
struct Stopped {
  enum class Kind { not_started, timed_out, cancelled };
  Kind kind = Kind::not_started;
  // For `not_started`: the text of the error that kept it from starting.
  std::string error;

  // `not_started` gives `Install` with the subject and the error's text,
  // `timed_out` gives `Install` with "it took too long", `cancelled` gives
  // `Cancelled`.
  PrepareError for_install(std::string_view subject) const;
  friend bool operator==(const Stopped&, const Stopped&) = default;
};

// How much of a process's output `run_to_end` keeps: its last bytes.
inline constexpr std::size_t kept_output = 4096;

// Runs `command` with standard input empty and standard output and error
// read by two threads into one buffer cut to its last `kept_output` bytes.
// Every 100 ms it looks whether the process ended, whether `stop` is raised
// (kill, `cancelled`) and whether `limit` has passed since the start (kill,
// `timed_out`). The reader threads are joined before it returns; a run the
// system gives no reader thread is killed and `not_started`.
std::expected<Ran, Stopped> run_to_end(const process::Command& command, std::chrono::milliseconds limit,
                                       const std::atomic<bool>& stop);

// How the archive is fetched. The programs use the defaults; tests pass
// their own to fetch from a loopback server over plain http and to find a
// stalled one sooner.
struct Fetching {
  // Allows http besides https, and only to a loopback host (127.0.0.0/8,
  // [::1], localhost). Redirects are followed to https addresses only,
  // whatever this says.
  bool plain_http_on_loopback = false;
  // A download slower than `stall_bytes` a second for `stall_time` ends as
  // a failed download.
  std::chrono::seconds stall_time{60};
  long stall_bytes = 1024;
};

// The toolchain directory under `root`:
//   downloads/node-{version}-{platform}.tar.gz (.tar.part while it downloads)
//   node/{version}            the node home; node/.staging-{version} while unpacking
//   lines/{runtime}           an agent package's prefix, with its ".installed" marker;
//                             lines/.staging-{runtime} while npm installs
//   npm-cache, npmrc, npmrc-global, probe
class Toolchain {
 public:
  Toolchain(std::filesystem::path root, NodeRelease release, Fetching fetching = {});

  const std::filesystem::path& root() const { return root_; }
  const NodeRelease& release() const { return release_; }

  // node/{version}, and its "bin" directory.
  std::filesystem::path node_home() const;
  std::filesystem::path node_bin() const;
  // "node" in the node bin directory when it is a regular file.
  std::optional<std::filesystem::path> node() const;
  // lines/{runtime}.
  std::filesystem::path prefix(std::string_view runtime) const;
  // The working directory of session probes: "probe" under the root.
  std::filesystem::path probe() const;

  // The install of `package` for `runtime` that already stands: Node.js
  // present, the marker reading "{name}@{version}" (white space around it
  // ignored) and the entry script a regular file. Node.js as the program,
  // the entry script as its only argument, the node bin directory.
  std::optional<Launchable> installed(std::string_view runtime, const AgentPackage& package) const;

  // Installs Node.js when it is not there (download checked against the
  // pinned digest as it streams, unpack into a staging directory, rename into
  // place), then the package when it is not installed (npm install into a
  // staging prefix without running the package's scripts, marker, rename).
  // Reports `fetching_support`, `verifying_support` and `installing` as it
  // gets there; ends soon after `stop` is raised with `cancelled`. Waits for
  // any other install into the same root first.
  std::expected<Launchable, PrepareError> install(std::string_view runtime, const AgentPackage& package,
                                                  const Progress& progress, const std::atomic<bool>& stop) const;

 private:
  // The steps of `install`, under its lock: Node.js, then the package.
  std::expected<void, PrepareError> install_node(const Progress& progress, const std::atomic<bool>& stop) const;
  std::expected<Launchable, PrepareError> install_package(std::string_view runtime, const AgentPackage& package,
                                                          const Progress& progress,
                                                          const std::atomic<bool>& stop) const;

  std::filesystem::path root_;
  NodeRelease release_;
  Fetching fetching_;
};

}  // namespace corvane::bridge_acp
