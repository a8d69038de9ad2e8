// The log target of the folder watcher. Internal to the plug.
#pragma once

#include "corvane/log/log.hpp"

namespace corvane::plug::folder {

inline spdlog::logger& watch_log() { return corvane::log::target("corvane_plug::folder"); }

}  // namespace corvane::plug::folder
