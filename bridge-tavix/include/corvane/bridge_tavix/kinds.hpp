// The runtimes tavix can start, each under the agent kind of the same name.
// Pure; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "corvane/protocol/ids.hpp"

namespace corvane::bridge_tavix::kinds {

// tavix's agent kind for the runtime (compared exactly, letter case
// included), or none when tavix cannot start it.
std::optional<std::string_view> kind_for(const protocol::RuntimeId& runtime);

}  // namespace corvane::bridge_tavix::kinds
