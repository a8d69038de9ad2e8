/*
 * Holds the fixed table of agent runtimes, finds programs on PATH, and runs an agent's command for
 * side questions: which engine it has, whether it is signed in, and a sign-in done by command.
 * Those runs share one path: private_command appends the extra arguments and sets the scratch
 * folder as working directory, run_to_end runs the result under a time limit, and the exit status
 * or output becomes a plain answer or a PrepareError. The folder is checked again before each such
 * run, so a failure there means the agent's program is not run at all.
 */
#include "corvane/bridge_acp/agents.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "corvane/file/unicode_text.hpp"
#include "corvane/log/log.hpp"

namespace corvane::bridge_acp {
namespace {

spdlog::logger& agents_log() { return log::target("corvane_bridge_acp::agents"); }

// The words in an engine's `version` are appended to the launchable's own arguments by
// private_command, so a row lists only the extra ones. `minimum` is put into messages exactly as
// written here.
std::vector<KnownAgent> make_table() {
  return {
      KnownAgent{
          .runtime = "gemini",
          .program = "gemini",
          .args = {"--experimental-acp"},
          .package = std::nullopt,
          .status = status::SessionProbe{},
          .sign_in_method = std::nullopt,
          .engine = std::nullopt,
      },
      KnownAgent{
          .runtime = "claude",
          .program = "claude-agent-acp",
          .args = {},
          .package = AgentPackage{.name = "@agentclientprotocol/claude-agent-acp",
                                  .version = "0.77.0",
                                  .entry = "node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js"},
          .status = status::Command{{"--cli", "auth", "status"}},
          .sign_in_method = "claude-ai-login",
          .engine = Engine{.version = {"--cli", "--version"}, .minimum = "2.1.251"},
      },
      KnownAgent{
          .runtime = "codex",
          .program = "codex-acp",
          .args = {},
          .package = AgentPackage{.name = "@agentclientprotocol/codex-acp",
                                  .version = "1.11.0",
                                  .entry = "node_modules/@agentclientprotocol/codex-acp/dist/index.js"},
          .status = status::SessionProbe{},
          .sign_in_method = "chat-gpt",
          .engine = std::nullopt,
      },
  };
}

// Symbolic links are followed, so a link to a program counts. The error_code overload keeps a file
// that is absent or cannot be looked at from throwing; it simply gives false.
bool names_a_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Three '.'-parts of digits that fit 64 bits, at the start of `piece`.
std::optional<Version> version_of_piece(std::string_view piece) {
  std::uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    // For "2.1.251" the rounds read 2, 1 and 251. The last round also stops at a dot, so a fourth
    // part is ignored, while "2.1" fails in the second round because no dot follows the 1.
    const std::size_t dot = piece.find('.');
    const std::string_view part = piece.substr(0, dot);
    if (part.empty()) return std::nullopt;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    // from_chars reports a number too big for 64 bits as an error, and the end check refuses a
    // part with anything after its digits.
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (i < 2) {
      if (dot == std::string_view::npos) return std::nullopt;
      piece.remove_prefix(dot + 1);
    }
  }
  return Version{parts[0], parts[1], parts[2]};
}

// The launchable's command, run in this user's private scratch folder
// rather than in the shared temporary directory, where anyone could leave
// a project configuration for the agent to pick up.
std::expected<process::Command, std::string> private_command(const Launchable& launchable,
                                                             const std::vector<std::string>& more) {
  process::Command command = launchable.command();
  // The extra words go last, so arguments the launchable already needs, such as a script for its
  // interpreter, keep their place in front.
  command.args.insert(command.args.end(), more.begin(), more.end());
  auto folder = private_folder(scratch_folder());
  if (!folder) return std::unexpected(std::move(folder.error()));
  command.directory = std::move(*folder);
  return command;
}

}  // namespace

// A stop flag for runs that nobody can cancel. It is static because run_to_end takes a flag by
// reference, and only const access is given out so that no caller can set it for the others.
const std::atomic<bool>& never_stopped() {
  static const std::atomic<bool> never{false};
  return never;
}

std::string to_string(const Version& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

namespace agents {

// Built on first use and not changed afterwards, which is what lets known hand out pointers to its
// rows.
const std::vector<KnownAgent>& table() {
  static const std::vector<KnownAgent> rows = make_table();
  return rows;
}

// The pointer stays good for the life of the program; null means the runtime has no row. The match
// is exact, including case.
const KnownAgent* known(std::string_view runtime) {
  for (const KnownAgent& row : table()) {
    if (row.runtime == runtime) return &row;
  }
  return nullptr;
}

std::optional<Line> line_for(std::string_view runtime) {
  const KnownAgent* row = known(runtime);
  if (row == nullptr) return std::nullopt;
  return Line{row->program, row->args};
}

std::optional<std::filesystem::path> find_on(const std::optional<std::string>& path, std::string_view command) {
  const std::filesystem::path named(command);
  // A command of more than one path component, such as "bin/agent", is taken as a path of its own
  // and PATH is not searched, as a shell would do.
  if (std::distance(named.begin(), named.end()) > 1) {
    if (names_a_file(named)) return named;
    return std::nullopt;
  }
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty entry, as in "/usr/bin::/bin", traditionally means the current directory. Passing
    // over it keeps programs that happen to lie there from being picked.
    if (entry.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(entry) / named;
    if (names_a_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// A PATH that is not valid UTF-8 is treated like an unset one, so callers get either valid text or
// nothing.
std::optional<std::string> path_here() {
  const char* value = std::getenv("PATH");
  if (value == nullptr || !file::unicode_text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace agents

// Tries each run of digits and dots in turn and returns the first that reads as a version. In
// "v2.1.251 (x)" the "v" gives an empty run, which fails, and the run starting at index 1 gives
// 2.1.251.
std::optional<Version> version_in(std::string_view text) {
  std::size_t at = 0;
  // `at` may equal the size, where substr still gives an empty piece; the step to `end + 1` then
  // passes the size and ends the loop.
  while (at <= text.size()) {
    std::size_t end = at;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
    if (auto version = version_of_piece(text.substr(at, end - at))) return version;
    at = end + 1;
  }
  return std::nullopt;
}

// Only words the refusal: nothing is compared here, so the caller must already have found the
// engine too old or unreadable.
std::string engine_sentence(std::string_view runtime, const std::optional<Version>& reported,
                            const std::optional<Engine>& engine) {
  const std::string minimum = engine ? engine->minimum : "a newer one";
  if (!reported) return std::string(runtime) + " here did not say which engine it runs, so it is not started";
  return std::string(runtime) + " here runs engine " + to_string(*reported) + ", older than the " + minimum +
         " it needs, so it is not started";
}

// Nullopt covers every way of not learning the version: no private folder, a run that did not
// start or finish in time, a failing exit status, or output with no version in it.
std::optional<Version> engine_of(const Launchable& launchable, const std::vector<std::string>& version_args,
                                 std::chrono::milliseconds limit) {
  auto command = private_command(launchable, version_args);
  if (!command) return std::nullopt;
  auto ran = run_to_end(*command, limit, never_stopped());
  if (!ran || !ran->success) return std::nullopt;
  return version_in(ran->output);
}

// The command's exit status is the answer, so false means it ran and reported failure, while an
// error means there was no answer at all.
std::expected<bool, PrepareError> signed_in_by_command(const std::string& runtime, const Launchable& launchable,
                                                       const std::vector<std::string>& args,
                                                       std::chrono::milliseconds limit) {
  auto command = private_command(launchable, args);
  if (!command) return std::unexpected(PrepareError::sign_in_check(runtime, std::move(command.error())));
  auto ran = run_to_end(*command, limit, never_stopped());
  if (ran) return ran->success;
  if (ran.error().kind == Stopped::Kind::not_started) {
    return std::unexpected(PrepareError::sign_in_check(runtime, ran.error().error));
  }
  // never_stopped rules out a cancel, so a run that did start and still has no result ran out of
  // time.
  return std::unexpected(PrepareError::sign_in_check(runtime, "it did not answer in time"));
}

std::expected<void, PrepareError> run_terminal_method(const std::string& runtime, const Launchable& launchable,
                                                      const std::vector<std::string>& args,
                                                      const std::map<std::string, std::string>& env,
                                                      const std::atomic<bool>& stop, std::chrono::milliseconds limit) {
  auto command = private_command(launchable, args);
  if (!command) return std::unexpected(PrepareError::sign_in(runtime, std::move(command.error())));
  for (const auto& [name, value] : env) {
    // `set` is a list of pairs, not a map, so an earlier value of the same name is taken out first
    // and the sign-in's own value is the only one left.
    std::erase_if(command->set, [&](const auto& pair) { return pair.first == name; });
    command->set.emplace_back(name, value);
  }
  auto ran = run_to_end(*command, limit, stop);
  if (ran) {
    if (ran->success) return {};
    // What it wrote stays out of the log: a sign-in may print a login code.
    agents_log().warn("the provider's sign-in ended without signing in runtime={} said_bytes={}", runtime,
                      ran->output.size());
    return std::unexpected(PrepareError::sign_in(runtime, "the sign-in was closed before it finished"));
  }
  switch (ran.error().kind) {
    case Stopped::Kind::not_started: return std::unexpected(PrepareError::sign_in(runtime, ran.error().error));
    case Stopped::Kind::timed_out: return std::unexpected(PrepareError::sign_in(runtime, "it was not finished in time"));
    case Stopped::Kind::cancelled: break;
  }
  // Reached when `stop` ended the run; a cancel is told apart from a failure and carries no
  // runtime or detail.
  return std::unexpected(PrepareError::cancelled());
}

// Cancelled is answered first because it has no sentence. The same timeout reads differently by
// `signing_in`: a person did not finish, or the agent did not reply.
PrepareError unanswered(const std::string& runtime, const Unanswered& why, bool signing_in) {
  if (std::holds_alternative<unanswered_because::Cancelled>(why)) return PrepareError::cancelled();
  std::string detail;
  if (std::holds_alternative<unanswered_because::TimedOut>(why)) {
    detail = signing_in ? "it was not finished in time" : "the agent did not answer in time";
  } else {
    // With the other two kinds handled above, only Failed is left; a new alternative in Unanswered
    // would make this std::get throw.
    detail = std::get<unanswered_because::Failed>(why).sentence;
  }
  if (signing_in) return PrepareError::sign_in(runtime, std::move(detail));
  return PrepareError::sign_in_check(runtime, std::move(detail));
}

std::expected<std::filesystem::path, std::string> private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // An error here is not looked at, because the mkdir below then fails as well and reports it.
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  // The folder is made with mode 0700 from the start, so there is no moment when others can enter
  // it. One that already exists goes on to the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("could not make " + folder.string() + ": " + std::strerror(errno));
  }
  struct stat seen {};
  // lstat does not follow links, so a symbolic link left under this name shows up as a link and is
  // refused below instead of leading elsewhere.
  if (::lstat(folder.c_str(), &seen) != 0) {
    return std::unexpected("could not look at " + folder.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(seen.st_mode) || seen.st_uid != ::geteuid()) {
    return std::unexpected(folder.string() + " is not a folder of this user's own, so nothing is run there");
  }
  // Group and other bits are removed only where present: 0755 & 0077 is 0055, so the mode is
  // reset, while 0700 gives 0 and is left alone. Ownership is checked first, since chmod needs it.
  if ((seen.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected("could not make " + folder.string() + " private: " + std::strerror(errno));
  }
  return folder;
}

// Only names the folder; private_folder makes and checks it. The user id in the name, as in
// "corvane-1000", keeps users who share a temporary directory from colliding.
std::filesystem::path scratch_folder() {
  std::error_code ec;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
  if (ec) temporary = "/tmp";
  return temporary / ("corvane-" + std::to_string(::geteuid()));
}

}  // namespace corvane::bridge_acp
