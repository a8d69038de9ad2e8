// What the command line needs to drive agent runtimes: its registry of
// runtime adapters, the adapter context it fills from the host
// configuration and the environment, and this computer's bridges. Every call
// builds what it returns afresh and keeps nothing; all of it runs on the
// calling thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/host/adapter_registry.hpp"
#include "corvane/host/config.hpp"
#include "corvane/host/failure.hpp"
#include "corvane/protocol/bridge.hpp"
#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::host::cli {

// The runtime adapters this program is built with, in their order: Claude
// Code, Codex, and "mcp" for any client that speaks MCP.
adapters::Registry registry();

// This computer's bridges, in order: tavix, then ACP (with the host's address
// and token, the running program as its agents' tool server, no toolchain).
std::vector<std::shared_ptr<protocol::Bridge>> bridges(const HostConfig& config);

// The bridges a plug lends: tavix alone. An ACP session's permission relay
// speaks to the host the bridge was built for, and only the plug's link
// knows the host it lends to.
std::vector<std::shared_ptr<protocol::Bridge>> plug_bridges();

// The adapter context of a resolved configuration: the running program, the
// configuration's directories and host URL, the first session a bridge finds
// in this process's environment, and CORVANE_SESSION (none when unset, empty
// or not UTF-8). Holds no token. Fails only when the running program's own
// path cannot be found.
std::expected<protocol::AdapterContext, Failure> adapter_context_of(const HostConfig& config);

// The same from the command line's data directory and host URL alone; the
// rest of the configuration comes from the environment and the defaults.
std::expected<protocol::AdapterContext, Failure> adapter_context(const std::optional<std::filesystem::path>& data_dir,
                                                                 const std::optional<std::string>& host_url);

}  // namespace corvane::host::cli
