// The pending setup: the attempt the desktop program is working on, kept as "setup.json"
// in the host's data directory so that a setup interrupted by quitting resumes at the next
// launch, unless the person chose to finish it later (`paused`).
//
// The file is written whole as "setup.json.part" and then renamed into place, so a reader
// never meets a half-written one. A file that is damaged, foreign, or names no attempt id
// counts as no pending setup. Every write in this process is one step under a lock of the
// module, so a run that ends never overwrites what a newer attempt has just written.
// Safe on any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "corvane/json/json.hpp"

namespace corvane::app::pending {

struct Pending {
  std::string attempt;
  std::optional<std::string> runtime;
  bool paused = false;
  friend bool operator==(const Pending&, const Pending&) = default;
};

// A write that failed: the system's error and the path it was about.
struct PendingError {
  std::error_code code;
  std::filesystem::path failed;

  std::string what() const;
};

// Writes `pending` as the directory's pending setup, creating the directory when needed.
std::expected<void, PendingError> keep(const std::filesystem::path& directory, const Pending& pending);

// The pending setup, when there is a readable one whose attempt is an attempt id.
std::optional<Pending> read(const std::filesystem::path& directory);

// Removes the pending setup; a failure, a missing file included, is ignored.
void clear(const std::filesystem::path& directory);

// The attempt to resume at launch: the pending setup's, unless it is paused.
std::optional<std::string> to_resume_at_launch(const std::filesystem::path& directory);

// For a run that ends: writes `pending` unless the directory's pending setup names another
// attempt, one that began after this run's; nothing is written then, and the answer is
// false.
std::expected<bool, PendingError> keep_own(const std::filesystem::path& directory, const Pending& pending);

// For a run that ends: removes the pending setup only when it names `attempt`.
void clear_own(const std::filesystem::path& directory, const std::string& attempt);

}  // namespace corvane::app::pending

template <>
struct corvane::json::Record<corvane::app::pending::Pending> {
  using T = corvane::app::pending::Pending;
  static constexpr std::string_view name = "Pending";
  static constexpr auto members = Table{
      required("attempt", &T::attempt),
      optional("runtime", &T::runtime),
      defaulted("paused", &T::paused),
  };
};
