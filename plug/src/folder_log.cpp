/*
 * Looks the logger up by name before making one, since spdlog refuses to register the same name
 * twice.
 */
#include "folder_log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace corvane::plug::folder {

spdlog::logger& log() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto made = spdlog::get("corvane_plug::folder");
    return made ? made : spdlog::stderr_color_mt("corvane_plug::folder");
  }();
  return *logger;
}

}  // namespace corvane::plug::folder
