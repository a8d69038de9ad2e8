// What the process kit and its guard program agree on: where the guard finds
// its descriptors, how its arguments read, and the records it writes back.
// Plain data, shared by the kit's sources and the guard's own, which links
// nothing but the C library.
#pragma once

namespace corvane::process::guard_protocol {

// The guard's name, as its argument vector and /proc show it.
inline constexpr char name[] = "corvane-guard";

// The descriptors the guard is started with. The program's three standard
// streams are the guard's own, handed on as they are.
inline constexpr int life_line = 3;  // the read end of a pipe only the starter writes to
inline constexpr int report = 4;     // the write end of the pipe the records below go to

// How long a guard takes at most, once its program has ended or its life
// line closed, to end what is left below it before it ends itself. What it
// could not find by then, or what will not die, is left to the reaper above.
inline constexpr int sweep_bound_ms = 3000;

// Its arguments: the count of paths to try, those paths in order, then the
// program's own argument vector. Its environment is the program's.
//
//   corvane-guard N PATH_1 ... PATH_N ARGV_0 ARGV_1 ...

// One record on the report pipe. The pipe closes once the program runs (or
// the guard has ended); a starter reads records until then.
struct Report {
  enum Kind : int {
    not_run = 0,    // the program could not be run: `value` is the error number
    program = 1,    // the program runs: `value` is its process id
    no_guard = 2,   // the guard itself could not be run: `value` is the error number
  };
  int kind = not_run;
  int value = 0;
};

}  // namespace corvane::process::guard_protocol
