// Installing Node.js and agent packages into the toolchain directory.
#include "corvane/bridge_acp/toolchain.hpp"

namespace corvane::bridge_acp {

std::expected<Launchable, PrepareError> Toolchain::install(std::string_view runtime, const AgentPackage& package,
                                                           const Progress&, const std::atomic<bool>&) const {
  if (auto standing = installed(runtime, package)) return *standing;
  return std::unexpected(PrepareError::unpreparable(std::string(runtime)));
}

}  // namespace corvane::bridge_acp
