/*
 * Answers the runtime-adapter calls for Codex by passing each one to the module that does the
 * work: registration, transcript, tools or hooks. Nothing is kept between calls; the Codex home is
 * worked out anew from the context whenever it is needed. Connecting and disconnecting change the
 * person's files first and then read them back through `status`, so the answer describes what is
 * on disk.
 */
#include "corvane/adapter_codex/adapter.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "corvane/adapter_codex/hooks.hpp"
#include "corvane/adapter_codex/transcript.hpp"
#include "corvane/adapter_codex/registration.hpp"
#include "corvane/adapter_codex/settings.hpp"
#include "corvane/adapter_codex/tools.hpp"

namespace corvane::adapter_codex {

namespace {

using protocol::AdapterContext;
using protocol::AdapterError;
using protocol::ConnectionStatus;

}  // namespace

std::string_view CodexAdapter::description() const {
  return "Codex — hooks for session lifecycle and intent delivery, MCP for authorship";
}

std::optional<protocol::TranscriptLink> CodexAdapter::transcript_of(const AdapterContext& context,
                                                               const protocol::SessionId& session) const {
  return transcript::link(settings::codex_home(context), session);
}

// Only the link's path is used. It is checked against the Codex home of this moment, so a link
// stored before `CODEX_HOME` moved elsewhere is refused.
std::expected<protocol::TranscriptPage, AdapterError> CodexAdapter::transcript(const AdapterContext& context,
                                                                     const protocol::TranscriptLink& link,
                                                                     const std::optional<std::string>& cursor,
                                                                     std::size_t page_size) const {
  return transcript::page(settings::codex_home(context), link.path, cursor, page_size);
}

// The error code keeps a missing or unreadable home from throwing; either one gives false.
bool CodexAdapter::has_home(const AdapterContext& context) const {
  std::error_code ec;
  return std::filesystem::is_directory(settings::codex_home(context), ec);
}

// A hook that is missing or not trusted is no error: it gives a status with `connected` false, and
// the lines say why. Errors come only from files that cannot be read or parsed.
std::expected<ConnectionStatus, AdapterError> CodexAdapter::status(const AdapterContext& context) const {
  // Connected is asked first, so the files are read twice; both answers come
  // from one reading of the person's files as they are now.
  auto connected = registration::is_connected(context);
  if (!connected) return std::unexpected(std::move(connected.error()));
  auto lines = registration::inspect(context);
  if (!lines) return std::unexpected(std::move(lines.error()));
  return ConnectionStatus{.runtime = id(), .lines = std::move(*lines), .connected = *connected};
}

std::expected<ConnectionStatus, AdapterError> CodexAdapter::connect(const AdapterContext& context) const {
  if (auto installed = registration::install(context); !installed) return std::unexpected(std::move(installed.error()));
  return status(context);
}

// The removal is done before the status is asked, so an error from `status` does not mean the
// registration is still there. What was taken out goes in front of the status lines, joined as in
// "hook Stop, MCP server `corvane`".
std::expected<ConnectionStatus, AdapterError> CodexAdapter::disconnect(const AdapterContext& context) const {
  auto removed = registration::uninstall(context);
  if (!removed) return std::unexpected(std::move(removed.error()));
  auto now = status(context);
  if (!now) return now;
  std::string first = "nothing of ours was registered";
  if (!removed->empty()) {
    first = "\tremoved: ";
    for (std::size_t i = 0; i < removed->size(); ++i) first += (i == 0 ? "" : ", ") + (*removed)[i];
  }
  now->lines.insert(now->lines.begin(), std::move(first));
  return now;
}

std::expected<void, AdapterError> CodexAdapter::serve_tools(const AdapterContext& context) const {
  return mcp_tools::tool_server::serve(tools::runtime(), context);
}

// The shared handler returns nothing, so this reports success whatever the callback led to.
std::expected<void, AdapterError> CodexAdapter::handle_callback(std::string_view event,
                                                                const AdapterContext& context) const {
  hooks::handle(event, context);
  return {};
}

std::unique_ptr<protocol::RuntimeAdapter> adapter() { return std::make_unique<CodexAdapter>(); }

}  // namespace corvane::adapter_codex
