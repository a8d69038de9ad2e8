// The log target of the hub and of the host's background tasks.
#pragma once

#include "corvane/log/log.hpp"

namespace corvane::host {

inline spdlog::logger& hub_log() { return log::target("corvane_host::hub"); }

}  // namespace corvane::host
