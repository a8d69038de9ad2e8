// The log target of the folder views and watcher. Internal to the plug.
#pragma once

#include <spdlog/logger.h>

namespace corvane::plug::folder {

// "corvane_plug::folder"
spdlog::logger& log();

}  // namespace corvane::plug::folder
