// The log target of the store's own warnings.
#pragma once

#include "corvane/log/log.hpp"

namespace corvane::core {

inline spdlog::logger& store_log() { return ::corvane::log::target("corvane_core::store"); }

}  // namespace corvane::core
