// What the system refuses a process at its limits: a descriptor, a thread or
// memory. `lack_of` tells which one an error or an exception stands for, and
// the sentences name the limit behind it with its value now, as a shell's
// `ulimit` shows it, so that whoever reads them knows what to raise.
//
// Plain functions; safe on any thread.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace corvane::async {

enum class Lack {
  descriptors,         // this process's descriptor limit (EMFILE)
  system_descriptors,  // the system's table of open files (ENFILE)
  threads,             // a thread or a process the system would not start (EAGAIN)
  memory,              // an allocation or a mapping refused (ENOMEM, std::bad_alloc)
};

// The lack a system error number stands for, where it stands for one. EAGAIN
// counts only for the start of a thread or a process (`starting`), where it
// means a limit; elsewhere it means that something would wait.
std::optional<Lack> lack_of(int error, bool starting = false);

// The lack an exception tells of: std::bad_alloc, or a system error (the
// standard library's or Boost's) of the numbers above; a std::system_error of
// EAGAIN is a thread's start.
std::optional<Lack> lack_of(const std::exception& failure);

// The limit behind `lack`, with its value now: "the descriptor limit (ulimit
// -n, now 32)"; for threads both limits that can refuse one, "the process
// limit (ulimit -u, now 21) or the memory limit (ulimit -v, now 400000
// KiB)".
std::string limit_of(Lack lack);

// What ran out, as a clause: "no descriptor was free", "no thread could be
// started", and so on.
std::string shortage(Lack lack);

// A refusal for now, for one request or one start: the shortage and the
// limit behind it, "no thread could be started (the process limit, ulimit
// -u, is 21, or the memory limit, ulimit -v, is unlimited)".
std::string refused_for_now(Lack lack);

}  // namespace corvane::async
