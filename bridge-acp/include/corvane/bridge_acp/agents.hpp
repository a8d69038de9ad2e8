// The ACP agents the bridge knows (gemini, claude, codex) and how far each
// is ready on this computer: the built-in table of how each is started,
// which npm package provides it, how its sign-in is checked and which engine
// it needs; finding its program; reading the engine version it reports; and
// the short ACP exchange (`converse`) that probes a session or signs in.
//
// Nothing here keeps state: every call reads the table, the environment and
// the file system afresh and runs the agent programs it needs. Every call
// blocks on the caller's thread; all are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/bridge_acp/acp.hpp"
#include "corvane/bridge_acp/toolchain.hpp"

namespace corvane::bridge_acp {

// The start line of a runtime: its program, searched on the PATH, and its
// arguments.
struct Line {
  std::string command;
  std::vector<std::string> args;
  friend bool operator==(const Line&, const Line&) = default;
};

// What makes the agent print the version of the engine it drives, and the
// lowest version the bridge accepts.
struct Engine {
  std::vector<std::string> version;
  std::string minimum;
  friend bool operator==(const Engine&, const Engine&) = default;
};

// How sign-in is checked: by running the agent with these arguments (exit
// status 0 means signed in), or by trying to open an ACP session.
namespace status {
struct Command {
  std::vector<std::string> args;
  friend bool operator==(const Command&, const Command&) = default;
};
struct SessionProbe {
  friend bool operator==(const SessionProbe&, const SessionProbe&) = default;
};
}  // namespace status
using Status = std::variant<status::Command, status::SessionProbe>;

// One row of the table.
struct KnownAgent {
  std::string runtime;
  std::string program;
  std::vector<std::string> args;
  std::optional<AgentPackage> package;
  Status status;
  // The ACP sign-in method id preferred when signing in.
  std::optional<std::string> sign_in_method;
  std::optional<Engine> engine;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// The stop flag of the runs nobody can cancel: never raised.
const std::atomic<bool>& never_stopped();

// "{}.{}.{}".
std::string to_string(const Version& version);

// The result of `usable`: the candidate to use (none when there is no
// candidate at all), or the first candidate tried when none meets the
// engine's minimum, with the version it reported.
namespace usability {
struct Found {
  std::optional<Launchable> launchable;
};
struct Outdated {
  Launchable launchable;
  std::optional<Version> reported;
};
}  // namespace usability
using Usability = std::variant<usability::Found, usability::Outdated>;

// Whether a runtime is ready, in the order the desktop setup receives.
enum class Readiness { Ready, NeedsInstall, NeedsSignIn, Unsupported };

// What `converse` asks: the sign-in methods, a session in a directory, or
// to authenticate with a method.
namespace ask {
struct Methods {};
struct Session {
  std::filesystem::path directory;
};
struct Authenticate {
  std::string method;
};
}  // namespace ask
using Ask = std::variant<ask::Methods, ask::Session, ask::Authenticate>;

// What the agent answered.
namespace told {
struct Methods {
  std::vector<acp::AuthMethod> methods;
  friend bool operator==(const Methods&, const Methods&) = default;
};
struct Session {
  bool opened = false;
  friend bool operator==(const Session&, const Session&) = default;
};
struct Authenticated {
  friend bool operator==(const Authenticated&, const Authenticated&) = default;
};
}  // namespace told
using Told = std::variant<told::Methods, told::Session, told::Authenticated>;

// Why `converse` got no answer.
namespace unanswered_because {
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct TimedOut {
  friend bool operator==(const TimedOut&, const TimedOut&) = default;
};
struct Failed {
  std::string sentence;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace unanswered_because
using Unanswered =
    std::variant<unanswered_because::Cancelled, unanswered_because::TimedOut, unanswered_because::Failed>;

// The time limits of the agent runs; fixed in the programs, shortened by
// tests.
struct Limits {
  std::chrono::milliseconds engine{60'000};        // an engine version
  std::chrono::milliseconds status{60'000};        // a sign-in status command
  std::chrono::milliseconds probe{90'000};         // a session probe
  std::chrono::milliseconds methods{90'000};       // listing the sign-in methods
  std::chrono::milliseconds authenticate{900'000};  // `authenticate`
  std::chrono::milliseconds terminal{900'000};     // a terminal sign-in method
};

namespace agents {

// The table, in its order: gemini, claude, codex.
const std::vector<KnownAgent>& table();
// The row of `runtime`, compared exactly; null for any other runtime.
const KnownAgent* known(std::string_view runtime);
std::optional<Line> line_for(std::string_view runtime);

// Where `command` is: the command itself when it has more than one path
// component and names a regular file; else the first entry of `path`
// (split at ':', empty entries skipped) under which it is a regular file.
// The execute permission is not checked.
std::optional<std::filesystem::path> find_on(const std::optional<std::string>& path, std::string_view command);

// The process's PATH as text; none when unset or not valid UTF-8.
std::optional<std::string> path_here();

}  // namespace agents

// The first version in `text`: pieces cut at every character that is
// neither an ASCII digit nor '.', the first whose first three '.'-parts are
// runs of digits that fit 64 bits. "2.1.251" and "v24.21.0" read; "1.2" and
// "1..3" do not.
std::optional<Version> version_in(std::string_view text);

// "{} here did not say which engine it runs, so it is not started", or
// "{} here runs engine {}, older than the {} it needs, so it is not started"
// (with the minimum, or "a newer one" without an engine).
std::string engine_sentence(std::string_view runtime, const std::optional<Version>& reported,
                            const std::optional<Engine>& engine);

// The engine version the launchable reports when run with `version_args`;
// none when it fails, times out or cannot start.
std::optional<Version> engine_of(const Launchable& launchable, const std::vector<std::string>& version_args,
                                 std::chrono::milliseconds limit);

// Whether the launchable run with `args` says it is signed in (exit status
// 0); `SignInCheck` when it cannot start or outlives `limit`.
std::expected<bool, PrepareError> signed_in_by_command(const std::string& runtime, const Launchable& launchable,
                                                       const std::vector<std::string>& args,
                                                       std::chrono::milliseconds limit);

// Runs a terminal sign-in method: the launchable with `args` appended and
// `env` set, standard input empty. What it writes is never logged: it may
// hold a login code.
std::expected<void, PrepareError> run_terminal_method(const std::string& runtime, const Launchable& launchable,
                                                      const std::vector<std::string>& args,
                                                      const std::map<std::string, std::string>& env,
                                                      const std::atomic<bool>& stop, std::chrono::milliseconds limit);

// The short ACP exchange: the launchable started with pipes for its standard
// input and output, `initialize` (offering terminal sign-in), then the ask.
// The stop flag and the limit are looked at every 100 ms; the agent's whole
// process group is killed when the exchange ends, however it ends. A
// session is asked in its directory (created first); the other asks run in
// this user's private scratch folder.
std::expected<Told, Unanswered> converse(const Launchable& launchable, const Ask& ask, std::chrono::milliseconds limit,
                                         const std::atomic<bool>& stop);

// An unanswered exchange as the error of reading the sign-in state, or of
// signing in.
PrepareError unanswered(const std::string& runtime, const Unanswered& why, bool signing_in);

// A folder only this user may use: created with mode 0700 when missing
// (with its missing parents); an existing one must be a directory (not a
// symbolic link) owned by this user, and is narrowed to 0700. The refusal
// is a sentence.
std::expected<std::filesystem::path, std::string> private_folder(const std::filesystem::path& folder);

// This user's private scratch folder in the system's temporary directory,
// "corvane-" and the user id: where sign-in runs work.
std::filesystem::path scratch_folder();

}  // namespace corvane::bridge_acp
