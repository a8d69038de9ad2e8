// What a started child does between its start and its program, shared by
// the process kit and its guard program: only calls that are safe in a
// child that shares its parent's memory, and nothing but the C library.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstddef>

#include <unistd.h>

namespace corvane::process::child_side {

// Every signal back at its default, as a program expects to find them.
inline void all_signals_at_default() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &dfl, nullptr);
}

// Runs the first of `candidates` the system will run, as a lookup on PATH
// does: a path that is not there, or not to be searched, gives way to the
// next. Returns only when none ran, with errno saying why (EACCES where one
// was refused and the rest not found).
inline void run_first(const char* const* candidates, std::size_t count, char* const* argv, char* const* envp) {
  bool denied = false;
  for (std::size_t i = 0; i < count; ++i) {
    ::execve(candidates[i], argv, envp);
    if (errno == EACCES) denied = true;
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES && errno != ESTALE && errno != ENODEV &&
        errno != ETIMEDOUT) {
      break;
    }
  }
  if (denied && (errno == ENOENT || errno == ENOTDIR)) errno = EACCES;
}

}  // namespace corvane::process::child_side
