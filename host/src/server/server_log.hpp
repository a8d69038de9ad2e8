// The log target of the HTTP server and its canvas sessions.
#pragma once

#include "corvane/log/log.hpp"

namespace corvane::host::server {

inline spdlog::logger& logger() { return log::target("corvane_host::server"); }

}  // namespace corvane::host::server
