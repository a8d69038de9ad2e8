// Logging for every component: one named logger per target (the component's module
// path, e.g. "corvane_core::store"), all writing to standard error, each filtered by
// the directives of `CORVANE_LOG`. Messages are lower-case sentences; named details
// follow as ` key=value`. Loggers live for the whole program and may be used from
// any thread; secrets never go into a message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace corvane::log {

// One directive: `level` alone sets the default; `target=level` sets the level of a
// target and of every target below it ("corvane_core" covers "corvane_core::store");
// a bare `target` turns everything on for it.
struct Directive {
  std::string target;  // empty for the default level
  spdlog::level::level_enum level = spdlog::level::info;
  bool operator==(const Directive&) const = default;
};

struct Directives {
  std::vector<Directive> entries;
  std::vector<std::string> unreadable;  // parts that were ignored, as written
};

// Reads a comma-separated directive list. Unreadable parts are set aside, never fatal.
Directives parse_directives(std::string_view text);

// The level a target gets under `directives`: the longest matching target wins, then
// the default, then info.
spdlog::level::level_enum level_for(const Directives& directives, std::string_view target);

// Replaces the directives in force and re-levels every existing logger. A text with
// any unreadable part is ignored whole: the filter becomes "info", and the unreadable
// parts are reported once, as a warning of the "corvane::log" target.
void configure(std::string_view directives);

// `configure` with `CORVANE_LOG`, or "info" when it is not set.
void configure_from_env();

// The logger of `target`, made on first use. The reference stays valid for the life
// of the program.
spdlog::logger& target(std::string_view name);

// Sends every logger's output to `sink` (tests capture output this way); nullptr
// restores standard error.
void set_sink(std::shared_ptr<spdlog::sinks::sink> sink);

}  // namespace corvane::log
