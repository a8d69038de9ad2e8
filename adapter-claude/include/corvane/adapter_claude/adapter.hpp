// The Claude Code runtime adapter: names the runtime and routes each
// operation of the adapter contract to the module that does the work
// (registration in Claude Code's files, its hook callbacks, its tool
// server). A value without state; one instance may serve the whole process
// from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::adapter_claude {

inline constexpr std::string_view runtime_id = "claude";

class ClaudeAdapter final : public protocol::RuntimeAdapter {
 public:
  protocol::RuntimeId id() const override { return protocol::RuntimeId(runtime_id); }
  std::string label() const override { return "Claude Code"; }
  // The runtime word its sessions' events and requests carry.
  std::string runtime_label() const override { return "claude-code"; }
  std::string_view description() const override;
  // The session's transcript file, when there is one.
  std::optional<protocol::TranscriptLink> transcript_of(const protocol::AdapterContext& context,
                                                        const protocol::SessionId& session) const override;
  // A page of a linked transcript, ending before `cursor`.
  std::expected<protocol::TranscriptPage, protocol::AdapterError> transcript(
      const protocol::AdapterContext& context, const protocol::TranscriptLink& link,
      const std::optional<std::string>& cursor, std::size_t page_size) const override;
  // Whether Claude Code's configuration folder (settings.hpp) is a directory.
  bool has_home(const protocol::AdapterContext& context) const override;
  // Registers the integration, then reports the status behind the notes of
  // the registration.
  std::expected<protocol::ConnectionStatus, protocol::AdapterError> connect(
      const protocol::AdapterContext& context) const override;
  // Removes the registration, then reports the status behind a line that
  // says what was removed and the notes of the removal.
  std::expected<protocol::ConnectionStatus, protocol::AdapterError> disconnect(
      const protocol::AdapterContext& context) const override;
  std::expected<protocol::ConnectionStatus, protocol::AdapterError> status(
      const protocol::AdapterContext& context) const override;
  // Serves the workspace tools on standard input and output for the
  // session Claude Code's callbacks recorded, until Claude Code closes them.
  std::expected<void, protocol::AdapterError> serve_tools(const protocol::AdapterContext& context) const override;
  // One Claude Code hook callback; never fails as Claude Code sees it.
  std::expected<void, protocol::AdapterError> handle_callback(std::string_view event,
                                                              const protocol::AdapterContext& context) const override;
};

// The adapter, owned by the caller.
std::unique_ptr<protocol::RuntimeAdapter> adapter();

}  // namespace corvane::adapter_claude
