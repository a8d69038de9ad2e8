/*
 * Keeps one registry for the whole process: the directives in force, the sink and the named
 * loggers. configure parses a directive list and re-levels the loggers that exist, while target
 * makes a missing logger with the level the current directives give it, so either may come first.
 * set_sink likewise changes the existing loggers and the sink that later ones receive. All three
 * hold the registry's mutex while they touch it.
 */
#include "corvane/log/log.hpp"
#include "corvane/log/line.hpp"

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>

namespace corvane::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Ignores case, so "OFF" reads as "off". An empty result means the word is no level;
// parse_directives then tries a bare word as a target.
std::optional<spdlog::level::level_enum> level_named(std::string_view word) {
  std::string lower;
  for (char c : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  // "warning" is the word on the log's own lines; "warn" its short name.
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

// Every target of this program is "corvane" or begins with "corvane_" or
// "corvane::": any other word ("verbose", "nonsense") is no target but a
// misspelt directive.
bool valid_target(std::string_view t) {
  if (!t.starts_with("corvane")) return false;
  // Index 7 is the first character after "corvane": "corvane_core" passes here and "corvanex" does
  // not.
  if (t.size() > 7 && t[7] != '_' && t[7] != ':') return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  }
  return true;
}

// `target` lies at or below `prefix` when it equals it or continues with "::".
bool covers(std::string_view prefix, std::string_view target) {
  // A shared beginning is not enough: "corvane_core" covers "corvane_core::store" but not
  // "corvane_core_extra".
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

std::shared_ptr<spdlog::sinks::sink> standard_error_sink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(line_formatter());
  return sink;
}

struct Registry {
  std::mutex mutex;  // guards everything below
  // Gives loggers made before the first configure a filter to take their level from.
  Directives directives = parse_directives("info");
  std::shared_ptr<spdlog::sinks::sink> sink = standard_error_sink();
  // Entries are never removed, which keeps the references handed out by target valid. std::less<>
  // lets find take a string_view without building a string.
  std::map<std::string, std::unique_ptr<spdlog::logger>, std::less<>> loggers;
};

// Never destroyed: loggers stay usable during static destruction.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

Directives parse_directives(std::string_view text) {
  Directives out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    // Without a comma this was the last part. Adding 1 to npos would wrap to 0 and read the same
    // text again without end.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty parts, as in "info,,debug" or after a trailing comma, are skipped and do not count as
    // unreadable.
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = level_named(part)) {
        out.entries.push_back({"", *level});
      } else if (valid_target(part)) {
        out.entries.push_back({std::string(part), spdlog::level::trace});
      } else {
        out.unreadable.emplace_back(part);
      }
      continue;
    }
    std::string_view name = trim(part.substr(0, eq));
    auto level = level_named(trim(part.substr(eq + 1)));
    if (!level || !valid_target(name)) {
      out.unreadable.emplace_back(part);
      continue;
    }
    out.entries.push_back({std::string(name), *level});
  }
  return out;
}

spdlog::level::level_enum level_for(const Directives& directives, std::string_view target) {
  std::optional<spdlog::level::level_enum> fallback;
  const Directive* best = nullptr;
  for (const auto& d : directives.entries) {
    if (d.target.empty()) {
      fallback = d.level;  // the last default wins
    } else if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) {
      // Reached for a longer target or one of equal length, so the last of two equal targets wins:
      // "corvane_core=debug,corvane_core=error" gives error.
      best = &d;
    }
  }
  if (best) return best->level;
  return fallback.value_or(spdlog::level::info);
}

void configure(std::string_view text) {
  auto& r = registry();
  Directives parsed = parse_directives(text);
  // Copied because `parsed` may be replaced and is then moved away, while the report at the end
  // still needs the parts.
  const std::vector<std::string> unreadable = parsed.unreadable;
  // Half a filter is no filter the person wrote: any part that does not
  // read leaves the whole at "info".
  if (!unreadable.empty()) parsed = parse_directives("info");
  {
    // The lock must end with this block: the report below calls target, which takes the same
    // mutex, and std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(r.mutex);
    r.directives = std::move(parsed);
    for (auto& [name, logger] : r.loggers) logger->set_level(level_for(r.directives, name));
  }
  if (!unreadable.empty()) {
    std::string parts;
    for (const auto& part : unreadable) parts += (parts.empty() ? "" : ",") + part;
    // Sent once the new levels are set, so info is in force and the warning gets through whatever
    // the filter was before.
    target("corvane::log").warn("ignored the log directives, since some do not read; logging at info unreadable={}",
                                parts);
  }
}

void configure_from_env() {
  const char* text = std::getenv("CORVANE_LOG");
  configure(text ? text : "info");
}

spdlog::logger& target(std::string_view name) {
  auto& r = registry();
  // Held from the lookup to the insertion, so two threads asking for the same new name get one
  // logger.
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return *it->second;
  auto logger = std::make_unique<spdlog::logger>(std::string(name), r.sink);
  logger->set_level(level_for(r.directives, name));
  logger->flush_on(spdlog::level::warn);
  // Moving the unique_ptr into the map does not move the logger itself, so this reference stays
  // good.
  auto& ref = *logger;
  r.loggers.emplace(std::string(name), std::move(logger));
  return ref;
}

void set_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Loggers made later take this sink in target; the loop below points the existing ones at it, so
  // all of them share one.
  r.sink = sink ? std::move(sink) : standard_error_sink();
  for (auto& [name, logger] : r.loggers) {
    logger->sinks().clear();
    logger->sinks().push_back(r.sink);
  }
}

}  // namespace corvane::log
