// The shell's log target.
#pragma once

#include "corvane/log/log.hpp"

namespace corvane::app::shell {

inline spdlog::logger& logger() { return log::target("corvane_app::shell"); }

}  // namespace corvane::app::shell
