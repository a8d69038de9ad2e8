#include "corvane/adapter_mcp/server.hpp"

#include <filesystem>
#include <system_error>

#include "corvane/file/unicode_text.hpp"
#include "corvane/mcp_tools/stdio.hpp"

namespace corvane::adapter_mcp::server {
namespace {

// Requests before "initialize" are answered as they come: a client may probe
// first ("server/discover", which the surface serves) and initialize after;
// tools called before it speak with the runtime word "mcp".
constexpr auto opening = mcp_tools::stdio::Opening::probes_answered;

}  // namespace

void Process::introduce(const ClientInfo& client) {
  identity_->announce(client, cwd_);
  identity_->tell();
}

void Process::attend(const RequestContext&) { identity_->tell(); }

std::optional<std::string> working_directory() {
  std::error_code ec;
  const auto here = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return file::unicode_text::lossy_utf8(here.native());
}

std::expected<void, protocol::AdapterError> serve_stdio(McpServer& server, int in, int out, int stop) {
  return mcp_tools::stdio::serve(server, in, out, stop, opening);
}

std::expected<void, protocol::AdapterError> serve(const protocol::AdapterContext& context) {
  const mcp_tools::tools::Host host{context.host_url, mcp_tools::client::token_from_env()};
  const bool borrowed = context.session.has_value();
  auto identity = std::make_shared<Identity>(
      borrowed ? *context.session : std::string(Identity::mcp_prefix) + identity::mint(), host, borrowed);
  auto process = std::make_shared<Process>(identity, working_directory());
  McpServer server(mcp_tools::WorkspaceTools(host, process), process);
  auto served = mcp_tools::stdio::serve_standard(server, opening);
  identity->end(std::string(closed_reason));
  return served;
}

}  // namespace corvane::adapter_mcp::server
