/*
 * Starts agents as subprocesses and keeps track of them by session handle, so that text can be
 * delivered to them and their state listed. A start checks the runtime, builds a Launch and waits
 * for the session thread to open the session; only then does the shared state enter `children_`.
 * That map is guarded by `children_mutex_`, which is held for short lookups and not while an agent
 * is being opened or written to. Ended sessions stay in the map until sweep drops them, at the
 * next start or listing.
 */
#include "corvane/bridge_acp/bridge.hpp"

#include <chrono>
#include <random>
#include <thread>
#include <utility>

#include "corvane/bridge_acp/child.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/json/json.hpp"

namespace corvane::bridge_acp {
namespace {

using protocol::BridgeError;

// How long dropping the bridge waits for its sessions to end.
constexpr std::chrono::seconds kStopWait{5};

}  // namespace

// The generator is thread_local so that starts on different threads do not race on its state. An
// id is the prefix plus 12 characters drawn evenly from 36; `pick` includes both ends, hence the
// size minus one.
protocol::SessionId mint() {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string id = "ses_acp_";
  for (int i = 0; i < 12; ++i) id += alphabet[pick(generator)];
  return protocol::SessionId(std::move(id));
}

AcpBridge::AcpBridge(std::string host_url, std::optional<std::string> token, std::filesystem::path executable)
    : host_url_(std::move(host_url)), token_(std::move(token)), executable_(std::move(executable)) {}

// Tells all sessions to stop before waiting for any, so they end side by side. The pointers are
// copied out so that the wait happens without the mutex.
AcpBridge::~AcpBridge() {
  std::vector<std::shared_ptr<Shared>> stopped;
  {
    std::scoped_lock lock(children_mutex_);
    for (auto& [handle, child] : children_) {
      child->stop();
      stopped.push_back(child);
    }
  }
  // No agent may outlive the program that dropped its bridge: a session ends
  // within moments of being told to, killing its agent's process group.
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  // The deadline is shared: all sessions together get five seconds, not five each. The session
  // threads are detached and cannot be joined, so is_gone is polled; a thread that is still ending
  // holds its own reference to its Shared.
  for (const auto& child : stopped) {
    while (!child->is_gone() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

AcpBridge& AcpBridge::with_toolchain(Toolchain toolchain) {
  toolchain_ = std::move(toolchain);
  return *this;
}

// The waits are copied into each launch, so a change here reaches later starts but not sessions
// already running.
AcpBridge& AcpBridge::with_limits(Limits limits, Waits waits) {
  limits_ = limits;
  waits_ = waits;
  return *this;
}

// Names the toolchain folder and the count of children, but leaves out the token and the host
// address, so this text can be logged without them.
std::string AcpBridge::debug() const {
  std::size_t children = 0;
  {
    std::scoped_lock lock(children_mutex_);
    children = children_.size();
  }
  return "AcpBridge { executable: " + json::write(json::Value(executable_.string())) +
         ", toolchain: " + (toolchain_ ? json::write(json::Value(toolchain_->root().string())) : "none") +
         ", children: " + std::to_string(children) + " }";
}

// Asks only whether there is something to launch. A start can still fail after a true, for
// instance when the process cannot be started or opens no session in time.
bool AcpBridge::can_start(const protocol::RuntimeId& runtime) const { return launchable(runtime.text()).has_value(); }

// Blocks until the agent has opened its session or the start has failed, which can take as long as
// the opening wait. The checks run from the most general to the most specific, so each refusal
// names the first thing that stands in the way.
std::expected<protocol::Started, BridgeError> AcpBridge::start(const protocol::StartRequest& request) {
  const std::string& runtime = request.runtime.text();
  const auto line = line_for(runtime);
  if (!line) return std::unexpected(BridgeError::NoKind{request.runtime});
  auto usability = usable(runtime);
  if (const auto* outdated = std::get_if<usability::Outdated>(&usability)) {
    return std::unexpected(BridgeError::Protocol{engine_sentence(runtime, outdated->reported, engine(runtime))});
  }
  // Outdated has returned above, so Found is what remains. `found` refers into `usability`, which
  // must therefore stay alive until the launch is built.
  auto& found = std::get<usability::Found>(usability).launchable;
  if (!found) {
    // A runtime that can be installed is reported as not set up yet; for the others the program's
    // absence from PATH is the useful thing to say.
    if (installable(runtime)) {
      return std::unexpected(
          BridgeError::Protocol{runtime + " is not set up on this computer yet, so it cannot be started here"});
    }
    return std::unexpected(
        BridgeError::Protocol{line->command + " is not on PATH, so " + runtime + " cannot be started here"});
  }
  sweep();

  // `tool_server` is the bridge's own executable: new_session names it to the agent as the tool
  // server to run with "mcp", and passes the minted session id to that server.
  Launch launch{
      .runtime = request.runtime,
      .program = found->program.string(),
      .args = found->args,
      .directory = request.directory,
      .tool_server = executable_.string(),
      .session = mint(),
      .project = request.project,
      .label = request.label,
      .host_url = host_url_,
      .token = token_,
      .env = request.env,
  };
  // Overrides a PATH from the request. It must be set before the launch, since this environment
  // goes to the agent's process and also to its tool server.
  if (auto path = found->path()) launch.env["PATH"] = std::move(*path);
  auto launched = bridge_acp::launch(std::move(launch), sink_, waits_);
  if (!launched) return std::unexpected(std::move(launched.error()));
  auto& [shared, started] = *launched;
  {
    // Kept by the id minted for this start, never by the agent's own: an
    // agent may give every session it opens the same id.
    std::scoped_lock lock(children_mutex_);
    children_.insert_or_assign(started.handle.text(), shared);
  }
  // `started` is a binding into `launched`, not a local of its own, so without the move it would
  // be copied.
  return std::move(started);
}

// Takes the mutex itself, so call it before locking, as start and sessions do. Erasing drops only
// the bridge's reference.
void AcpBridge::sweep() {
  std::scoped_lock lock(children_mutex_);
  std::erase_if(children_, [](const auto& entry) { return entry.second->is_gone(); });
}

std::expected<std::vector<protocol::BridgeSession>, BridgeError> AcpBridge::sessions() {
  sweep();
  std::vector<protocol::BridgeSession> listed;
  std::scoped_lock lock(children_mutex_);
  for (const auto& [key, child] : children_) {
    auto handle = child->handle();
    // A child that has no handle to give is left out of the list, since a caller could not address
    // it.
    if (!handle) continue;
    const Launch& launch = child->launch();
    listed.push_back(protocol::BridgeSession{
        .handle = protocol::SessionHandle(std::move(*handle)),
        .runtime = launch.runtime,
        .session = launch.session,
        .directory = file::unicode_text::lossy_utf8(launch.directory.native()),
        .state = child->state(),
        .title = std::nullopt,
    });
  }
  return listed;
}

// The pointer is copied under the lock and used after it is released, so a slow delivery does not
// hold up other calls and a sweep meanwhile cannot destroy the child. An ended session not yet
// swept is still found here, and its own deliver gives the answer.
std::expected<void, BridgeError> AcpBridge::deliver(const protocol::SessionHandle& handle, std::string_view text) {
  std::shared_ptr<Shared> child;
  {
    std::scoped_lock lock(children_mutex_);
    if (auto found = children_.find(handle.text()); found != children_.end()) child = found->second;
  }
  if (!child) return std::unexpected(BridgeError::Gone{"no agent of this bridge's is " + handle.text()});
  return child->deliver(std::string(text));
}

// Launched sessions share this one sink with the bridge, so the watcher is set in one place and
// not per session.
void AcpBridge::watch(Watcher watcher) { sink_->set(std::move(watcher)); }

// A runtime with an engine requirement gets up to two lines, one on the engine and one on where it
// would start from; others get only the second. It may run a program for each engine, so it can
// take up to `limits_.engine` per runtime.
std::vector<std::string> AcpBridge::report(const std::vector<protocol::RuntimeId>& runtimes) const {
  std::vector<std::string> lines{"starts an agent as a subprocess speaking ACP, with no terminal; nothing to reach until a start"};
  for (const auto& id : runtimes) {
    const std::string& runtime = id.text();
    if (const auto wanted = engine(runtime)) {
      auto usability = usable(runtime);
      if (const auto* outdated = std::get_if<usability::Outdated>(&usability)) {
        lines.push_back(engine_sentence(runtime, outdated->reported, wanted));
      } else if (const auto& found = std::get<usability::Found>(usability).launchable; !found) {
        lines.push_back(runtime + ": no line here to read an engine from");
      } else {
        const auto version = engine_of(*found, wanted->version, limits_.engine);
        // An engine that could not be read is shown as "unknown" and does not stop the report.
        lines.push_back(runtime + ": engine " + (version ? to_string(*version) : "unknown") + " (needs " +
                        wanted->minimum + ")");
      }
    }
    const auto line = line_for(runtime);
    if (!line) {
      lines.push_back(runtime + ": no ACP line for it; it cannot be started this way");
      continue;
    }
    const auto found = launchable(runtime);
    if (!found) {
      // `node_bin` separates the last two cases: without it the program itself was found on PATH,
      // with it the first argument is the installed entry, so that is the path shown.
      lines.push_back(runtime + ": `" + line->command + "` is not on PATH; install it to start " + runtime +
                      " here without a terminal");
    } else if (!found->node_bin) {
      lines.push_back(runtime + ": `" + line->command + "` on PATH at " + found->program.string());
    } else {
      lines.push_back(runtime + ": installed here at " + (found->args.empty() ? std::string() : found->args.front()));
    }
  }
  return lines;
}

}  // namespace corvane::bridge_acp
