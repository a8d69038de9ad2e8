/*
 * Answers the adapter calls for a client that starts the tool surface by itself: connecting,
 * disconnecting and asking for the status change nothing and give back one fixed answer, while
 * serving the tools passes the context on to `server::serve`.
 */
#include "corvane/adapter_mcp/adapter.hpp"

#include "corvane/adapter_mcp/server.hpp"

namespace corvane::adapter_mcp {

// A value and not an error, so connect and disconnect count as successful although `connected` is
// false; the lines tell the person what to do instead.
protocol::ConnectionStatus McpAdapter::nothing_to_register() {
  return protocol::ConnectionStatus{
      .runtime = protocol::RuntimeId(runtime_id),
      .lines = {"nothing to register: a client that speaks MCP starts the tool surface itself",
                "add `corvane mcp` to the client's own MCP configuration, with no runtime named"},
      .connected = false,
  };
}

std::string_view McpAdapter::description() const {
  return "any client that speaks MCP — no hooks, nothing to register; it starts `corvane mcp` itself";
}

std::expected<protocol::ConnectionStatus, protocol::AdapterError> McpAdapter::connect(
    const protocol::AdapterContext&) const {
  return nothing_to_register();
}

std::expected<protocol::ConnectionStatus, protocol::AdapterError> McpAdapter::disconnect(
    const protocol::AdapterContext&) const {
  return nothing_to_register();
}

std::expected<protocol::ConnectionStatus, protocol::AdapterError> McpAdapter::status(
    const protocol::AdapterContext&) const {
  return nothing_to_register();
}

std::expected<void, protocol::AdapterError> McpAdapter::serve_tools(const protocol::AdapterContext& context) const {
  return server::serve(context);
}

std::unique_ptr<protocol::RuntimeAdapter> adapter() { return std::make_unique<McpAdapter>(); }

}  // namespace corvane::adapter_mcp
