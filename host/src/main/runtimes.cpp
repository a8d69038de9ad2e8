/*
 * Puts together what the subcommands hand to runtime adapters: the registry, the bridges and the
 * adapter context. `adapter_context` resolves a configuration and passes it to
 * `adapter_context_of`, which asks the bridges for a session, finds the running program's path and
 * reads the named session. `bridges` extends the list from `plug_bridges`, so a change to the
 * plug's list changes both.
 */
#include "runtimes.hpp"

#include <cstdlib>
#include <utility>

#include "corvane/adapter_claude/adapter.hpp"
#include "corvane/adapter_codex/adapter.hpp"
#include "corvane/adapter_mcp/adapter.hpp"
#include "corvane/bridge_acp/bridge.hpp"
#include "corvane/bridge_tavix/bridge.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/process/own_path.hpp"

namespace corvane::host::cli {

namespace {

std::optional<std::string> named_session() {
  // Null has to be tested first, as the other two tests read the text. The value is copied out
  // because the environment's storage is not ours to keep.
  const char* value = std::getenv("CORVANE_SESSION");
  if (value == nullptr || *value == '\0' || !file::unicode_text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

adapters::Registry registry() {
  return adapters::Registry({adapter_claude::adapter, adapter_codex::adapter, adapter_mcp::adapter});
}

std::vector<std::shared_ptr<protocol::Bridge>> bridges(const HostConfig& config) {
  auto here = plug_bridges();
  // Its sessions start this program as their agents' tool server.
  auto executable = process::own_path();
  // When the program's own path cannot be found the bare name stands in, whereas
  // `adapter_context_of` treats the same case as a failure.
  here.push_back(std::make_shared<bridge_acp::AcpBridge>(
      config.host_url, config.token, executable ? std::move(*executable) : std::filesystem::path("corvane")));
  return here;
}

std::vector<std::shared_ptr<protocol::Bridge>> plug_bridges() { return {bridge_tavix::TavixBridge::from_env()}; }

std::expected<protocol::AdapterContext, Failure> adapter_context_of(const HostConfig& config) {
  std::optional<protocol::SessionHandle> terminal;
  for (const auto& bridge : bridges(config)) {
    // The single `=` assigns and tests at once: the first bridge with a session wins, so tavix
    // goes before ACP.
    if ((terminal = bridge->session_from_env())) break;
  }
  auto executable = process::own_path();
  if (!executable) return std::unexpected(Failure{"could not find our own executable", {executable.error().message()}});
  return protocol::AdapterContext{
      .executable = std::move(*executable),
      .data_dir = config.data_dir,
      .host_url = config.host_url,
      .home = config.home,
      .spawn_root = config.spawn_root,
      .terminal = std::move(terminal),
      .session = named_session(),
  };
}

std::expected<protocol::AdapterContext, Failure> adapter_context(const std::optional<std::filesystem::path>& data_dir,
                                                                 const std::optional<std::string>& host_url) {
  auto config = HostConfig::resolve(std::nullopt, data_dir, std::nullopt, host_url);
  if (!config) return std::unexpected(Failure{config.error().message, {}});
  return adapter_context_of(*config);
}

}  // namespace corvane::host::cli
