// The log target of the plug daemon. Internal to the plug.
#pragma once

#include "corvane/log/log.hpp"

namespace corvane::plug::daemon {

inline spdlog::logger& daemon_log() { return corvane::log::target("corvane_plug::daemon"); }

}  // namespace corvane::plug::daemon
