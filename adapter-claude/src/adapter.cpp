/*
 * Each contract operation is forwarded to the settings, transcript, tools or hooks module, and the
 * results are shaped into what the caller expects. Connecting and disconnecting share one path:
 * change the registration, read the status afresh, then put the lines about the change in front of
 * the status lines. An error from a settings step ends the operation and is handed on unchanged.
 * The object holds no data, so all input comes through the context and the arguments.
 */
#include "corvane/adapter_claude/adapter.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "corvane/adapter_claude/hooks.hpp"
#include "corvane/adapter_claude/transcript.hpp"
#include "corvane/adapter_claude/settings.hpp"
#include "corvane/adapter_claude/tools.hpp"

namespace corvane::adapter_claude {

namespace {

using protocol::AdapterContext;
using protocol::AdapterError;
using protocol::ConnectionStatus;

// `status` with `first` placed before its own lines.
ConnectionStatus preceded(ConnectionStatus status, std::vector<std::string> first) {
  // Both arguments are taken by value, so the strings can be moved; the emptied originals are
  // dropped when the joined list replaces them. The runtime and the connected flag pass through
  // untouched.
  first.insert(first.end(), std::make_move_iterator(status.lines.begin()),
               std::make_move_iterator(status.lines.end()));
  status.lines = std::move(first);
  return status;
}

}  // namespace

std::string_view ClaudeAdapter::description() const {
  return "Claude Code — hooks for session lifecycle and intent delivery, MCP for authorship";
}

std::optional<protocol::TranscriptLink> ClaudeAdapter::transcript_of(const AdapterContext& context,
                                                               const protocol::SessionId& session) const {
  return transcript::link(context.home, session);
}

std::expected<protocol::TranscriptPage, AdapterError> ClaudeAdapter::transcript(const AdapterContext& context,
                                                                     const protocol::TranscriptLink& link,
                                                                     const std::optional<std::string>& cursor,
                                                                     std::size_t page_size) const {
  return transcript::page(context.home, link, cursor, page_size);
}

bool ClaudeAdapter::has_home(const AdapterContext& context) const {
  // With an error code the check does not throw: a missing folder or one that cannot be examined
  // counts as no home.
  std::error_code ec;
  return std::filesystem::is_directory(settings::configuration_dir(context), ec);
}

std::expected<ConnectionStatus, AdapterError> ClaudeAdapter::status(const AdapterContext& context) const {
  auto connected = settings::is_connected(context);
  if (!connected) return std::unexpected(std::move(connected.error()));
  auto lines = settings::inspect(context);
  if (!lines) return std::unexpected(std::move(lines.error()));
  return ConnectionStatus{.runtime = id(), .lines = std::move(*lines), .connected = *connected};
}

std::expected<ConnectionStatus, AdapterError> ClaudeAdapter::connect(const AdapterContext& context) const {
  auto notes = settings::install(context);
  if (!notes) return std::unexpected(std::move(notes.error()));
  // The connected flag comes from this fresh reading, before the notes are added, so a note never
  // affects it. If the reading fails, the caller gets that error although the registration is
  // already written.
  auto now = status(context);
  if (!now) return now;
  return preceded(std::move(*now), std::move(*notes));
}

std::expected<ConnectionStatus, AdapterError> ClaudeAdapter::disconnect(const AdapterContext& context) const {
  auto removal = settings::uninstall(context);
  if (!removal) return std::unexpected(std::move(removal.error()));
  auto now = status(context);
  if (!now) return now;
  // This line stands when nothing was taken out. Otherwise it is overwritten: "hook Stop" and
  // "hook SessionEnd" give "removed: hook Stop, hook SessionEnd". Either way exactly one summary
  // line precedes the notes.
  std::vector<std::string> first{"nothing of ours was registered"};
  if (!removal->removed.empty()) {
    first.front() = "removed: ";
    for (std::size_t i = 0; i < removal->removed.size(); ++i) {
      first.front() += (i == 0 ? "" : ", ") + removal->removed[i];
    }
  }
  first.insert(first.end(), removal->notes.begin(), removal->notes.end());
  return preceded(std::move(*now), std::move(first));
}

std::expected<void, AdapterError> ClaudeAdapter::serve_tools(const AdapterContext& context) const {
  return mcp_tools::tool_server::serve(tools::runtime(), context);
}

std::expected<void, AdapterError> ClaudeAdapter::handle_callback(std::string_view event,
                                                                 const AdapterContext& context) const {
  // The handler returns nothing, so there is no failure to pass on and the result is success for
  // any event.
  hooks::handle(event, context);
  return {};
}

std::unique_ptr<protocol::RuntimeAdapter> adapter() { return std::make_unique<ClaudeAdapter>(); }

}  // namespace corvane::adapter_claude
