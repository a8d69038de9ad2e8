// How far a runtime is ready on this computer, and making it ready: the
// bridge's view of the agent table, its toolchain and the agents' own
// answers.
#include "corvane/bridge_acp/bridge.hpp"

namespace corvane::bridge_acp {
namespace {

// Found alone is not enough: usable returns Found with nothing inside when there is no candidate
// at all. Outdated does not count as usable.
bool usable_now(const Usability& usability) {
  const auto* found = std::get_if<usability::Found>(&usability);
  return found != nullptr && found->launchable.has_value();
}

}  // namespace

std::optional<Line> AcpBridge::line_for(std::string_view runtime) const { return agents::line_for(runtime); }

// Looks the line's command up on the current PATH. There is no node_bin, as a program found this
// way was not placed by the toolchain.
std::optional<Launchable> AcpBridge::on_path(const Line& line) const {
  auto program = agents::find_on(agents::path_here(), line.command);
  if (!program) return std::nullopt;
  return Launchable{.program = std::move(*program), .args = line.args, .node_bin = std::nullopt};
}

// Needs a known agent with a package, and a toolchain to look in; lacking any of these is the same
// as not installed.
std::optional<Launchable> AcpBridge::installed(std::string_view runtime) const {
  const KnownAgent* row = agents::known(runtime);
  if (row == nullptr || !row->package || !toolchain_) return std::nullopt;
  auto found = toolchain_->installed(row->runtime, *row->package);
  if (!found) return std::nullopt;
  // The agent's own arguments go after those the toolchain supplied, so the order of the two must
  // be kept.
  found->args.insert(found->args.end(), row->args.begin(), row->args.end());
  return found;
}

// The person's own program on PATH wins over the installed package. A runtime without a line gives
// nothing, and the package is not looked for. No version is checked here; usable does that.
std::optional<Launchable> AcpBridge::launchable(std::string_view runtime) const {
  const auto line = line_for(runtime);
  if (!line) return std::nullopt;
  if (auto found = on_path(*line)) return found;
  return installed(runtime);
}

// Also the guard for prepare, which dereferences toolchain_, the row and its package on the
// strength of this answer.
bool AcpBridge::installable(std::string_view runtime) const {
  const KnownAgent* row = agents::known(runtime);
  return toolchain_.has_value() && row != nullptr && row->package.has_value();
}

std::optional<Engine> AcpBridge::engine(std::string_view runtime) const {
  const KnownAgent* row = agents::known(runtime);
  return row != nullptr ? row->engine : std::nullopt;
}

// How to check the sign-in, and which method to prefer when signing in. An unknown runtime is
// probed by opening a session and has no preferred method.
std::pair<Status, std::optional<std::string>> AcpBridge::strategy(std::string_view runtime) const {
  const KnownAgent* row = agents::known(runtime);
  if (row == nullptr) return {status::SessionProbe{}, std::nullopt};
  return {row->status, row->sign_in_method};
}

// Finds a program that is new enough. Without an engine requirement the first launchable is taken
// unchecked. Otherwise the one on PATH is tried before the installed one: with a minimum of 2.0, a
// 1.5 on PATH and an installed 2.1, the installed one is Found; were it 1.9, the result would be
// Outdated with the 1.5 from PATH.
Usability AcpBridge::usable(std::string_view runtime) const {
  const auto wanted = engine(runtime);
  if (!wanted) return usability::Found{launchable(runtime)};
  const auto minimum = version_in(wanted->minimum);
  std::vector<Launchable> candidates;
  if (const auto line = line_for(runtime)) {
    if (auto found = on_path(*line)) candidates.push_back(std::move(*found));
  }
  if (auto found = installed(runtime)) candidates.push_back(std::move(*found));

  // Remembers only the first candidate that failed, so the PATH program is the one reported when
  // both are too old.
  std::optional<usability::Outdated> first_failing;
  for (Launchable& candidate : candidates) {
    const auto reported = engine_of(candidate, wanted->version, limits_.engine);
    // A candidate that reports no version fails even if the minimum could not be read. With an
    // unreadable minimum, any reported version passes.
    if (reported && (!minimum || *reported >= *minimum)) return usability::Found{std::move(candidate)};
    if (!first_failing) first_failing = usability::Outdated{std::move(candidate), reported};
  }
  if (first_failing) return std::move(*first_failing);
  return usability::Found{std::nullopt};
}

std::filesystem::path AcpBridge::probe_folder() const {
  if (toolchain_) return toolchain_->probe();
  return scratch_folder() / "probe";
}

// Without a toolchain the probe folder lies inside the scratch folder, so the parent is made
// private first.
std::expected<std::filesystem::path, std::string> AcpBridge::private_probe_folder() const {
  if (!toolchain_) {
    if (auto scratch = private_folder(scratch_folder()); !scratch) return std::unexpected(std::move(scratch.error()));
  }
  return private_folder(probe_folder());
}

// Settles two questions in order: is there a usable program, and is the person signed in. An
// outdated program counts as not usable, so it gives NeedsInstall where a package exists and
// Unsupported where none does.
std::expected<Readiness, PrepareError> AcpBridge::readiness(std::string_view runtime) const {
  const std::string name(runtime);
  auto usability = usable(runtime);
  if (!usable_now(usability)) return installable(runtime) ? Readiness::NeedsInstall : Readiness::Unsupported;
  // Refers into usability, which therefore has to stay alive and unmoved until the end of the
  // method. sign_in relies on the same.
  const Launchable& found = *std::get<usability::Found>(usability).launchable;

  const auto [status, method] = strategy(runtime);
  // An agent with a status command is asked through that command, and no session is opened.
  if (const auto* command = std::get_if<status::Command>(&status)) {
    auto signed_in = signed_in_by_command(name, found, command->args, limits_.status);
    if (!signed_in) return std::unexpected(std::move(signed_in.error()));
    return *signed_in ? Readiness::Ready : Readiness::NeedsSignIn;
  }

  // The probe works in a folder of this user's own, never in one that
  // someone else could have made or could look into.
  auto folder = private_probe_folder();
  if (!folder) return std::unexpected(PrepareError::sign_in_check(name, std::move(folder.error())));
  // No caller can cancel this probe; limits_.probe is what bounds it.
  auto told = converse(found, ask::Session{*folder}, limits_.probe, never_stopped());
  if (!told) return std::unexpected(unanswered(name, told.error(), false));
  const auto* session = std::get_if<told::Session>(&*told);
  return session != nullptr && session->opened ? Readiness::Ready : Readiness::NeedsSignIn;
}

// Does nothing when a usable program is already there, so it can be called again without
// reinstalling. Otherwise it installs the package and then checks the outcome instead of relying
// on the installer's word.
std::expected<void, PrepareError> AcpBridge::prepare(std::string_view runtime, const Progress& progress,
                                                     const std::atomic<bool>& stop) const {
  const std::string name(runtime);
  if (usable_now(usable(runtime))) return {};
  if (!installable(runtime)) return std::unexpected(PrepareError::unpreparable(name));
  const KnownAgent* row = agents::known(runtime);
  auto installed = toolchain_->install(name, *row->package, progress, stop);
  if (!installed) return std::unexpected(std::move(installed.error()));

  // Looked up afresh, because a finished install may still hold an engine below the minimum or a
  // line that cannot be found. Each has its own error, so that the person learns which it was.
  auto usability = usable(runtime);
  if (const auto* outdated = std::get_if<usability::Outdated>(&usability)) {
    return std::unexpected(PrepareError::install(name, engine_sentence(name, outdated->reported, engine(runtime))));
  }
  if (!usable_now(usability)) {
    return std::unexpected(PrepareError::install(name, "the installed line could not be found again"));
  }
  return {};
}

// Signs in with two separate agent runs: the first only lists the methods, the second carries out
// the chosen one. Progress is reported before each, and may be empty.
std::expected<void, PrepareError> AcpBridge::sign_in(std::string_view runtime, const Progress& progress,
                                                     const std::atomic<bool>& stop) const {
  const std::string name(runtime);
  auto usability = usable(runtime);
  if (!usable_now(usability)) return std::unexpected(PrepareError::not_installed(name));
  const Launchable& found = *std::get<usability::Found>(usability).launchable;

  if (progress) progress(Activity::checking_sign_in);
  auto told = converse(found, ask::Methods{}, limits_.methods, stop);
  if (!told) return std::unexpected(unanswered(name, told.error(), true));
  std::vector<acp::AuthMethod> methods;
  if (auto* listed = std::get_if<told::Methods>(&*told)) methods = std::move(listed->methods);
  if (methods.empty()) return std::unexpected(PrepareError::sign_in(name, "it offers no way to sign in here"));

  const auto preferred = strategy(runtime).second;
  // Falls back to the first method listed. With methods a and b, a preference for b picks b, while
  // a preference for c, which is not offered, leaves a. The pointer refers into methods, so that
  // list must not change from here on.
  const acp::AuthMethod* chosen = &methods.front();
  if (preferred) {
    for (const acp::AuthMethod& method : methods) {
      if (method.id == *preferred) {
        chosen = &method;
        break;
      }
    }
  }

  if (progress) progress(Activity::waiting_for_sign_in);
  // A terminal method is run as a program of its own and not through an ACP request. Arguments or
  // environment the agent left out are passed as empty.
  if (chosen->terminal()) {
    return run_terminal_method(name, found, chosen->args.value_or(std::vector<std::string>{}),
                               chosen->env.value_or(std::map<std::string, std::string>{}), stop, limits_.terminal);
  }
  // This is a new process that is initialized again before it gets the authenticate request, so
  // only the method's id is carried over.
  auto authenticated = converse(found, ask::Authenticate{chosen->id}, limits_.authenticate, stop);
  if (!authenticated) return std::unexpected(unanswered(name, authenticated.error(), true));
  return {};
}

}  // namespace corvane::bridge_acp
