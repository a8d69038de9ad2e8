// The runtime adapter "mcp": it stands, in the host's list of runtimes, for
// any client that speaks MCP and starts `corvane mcp` itself. There is
// nothing to register, no transcript and no callbacks; its tool server is
// the stdio server. A value without state.
#pragma once

#include <memory>
#include <string_view>

#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::adapter_mcp {

inline constexpr std::string_view runtime_id = "mcp";

class McpAdapter final : public protocol::RuntimeAdapter {
 public:
  // Not connected, and these two lines: nothing to register, and where to
  // add `corvane mcp` instead.
  static protocol::ConnectionStatus nothing_to_register();

  protocol::RuntimeId id() const override { return protocol::RuntimeId(runtime_id); }
  std::string label() const override { return "MCP client"; }
  std::string_view description() const override;
  bool serves_unnamed() const override { return true; }
  std::expected<protocol::ConnectionStatus, protocol::AdapterError> connect(
      const protocol::AdapterContext& context) const override;
  std::expected<protocol::ConnectionStatus, protocol::AdapterError> disconnect(
      const protocol::AdapterContext& context) const override;
  std::expected<protocol::ConnectionStatus, protocol::AdapterError> status(
      const protocol::AdapterContext& context) const override;
  std::expected<void, protocol::AdapterError> serve_tools(const protocol::AdapterContext& context) const override;
};

// The adapter, owned by the caller.
std::unique_ptr<protocol::RuntimeAdapter> adapter();

}  // namespace corvane::adapter_mcp
