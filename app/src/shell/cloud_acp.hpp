// The ACP bridge a folder lent to the cloud offers: its agents reach the
// cloud, not this program's host. Internal to the shell.
#pragma once

#include <memory>
#include <string_view>

#include "corvane/app/bearer.hpp"
#include "corvane/bridge_acp/bridge.hpp"
#include "corvane/host/config.hpp"

namespace corvane::app::shell {

// `AcpBridge` with the cloud's address (trailing "/" removed) and the bearer
// as its host and token, `tool_server` as the agents' tool server, and the
// toolchain in `agents` under the data directory.
std::shared_ptr<bridge_acp::AcpBridge> cloud_acp(const corvane::host::HostConfig& config, std::string_view cloud,
                                                 const bearer::Bearer& bearer);

}  // namespace corvane::app::shell
