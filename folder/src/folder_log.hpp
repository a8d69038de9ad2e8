// The log target of the folder watcher. It keeps the name the plug's and the
// host's CORVANE_LOG directives already use for it. Internal.
#pragma once

#include "corvane/log/log.hpp"

namespace corvane::folder {

inline spdlog::logger& watch_log() { return corvane::log::target("corvane_plug::folder"); }

}  // namespace corvane::folder
