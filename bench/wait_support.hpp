// Waiting in the benchmarks: a condition polled until it holds, and the end
// of the program when something a benchmark waits for never happens.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace corvane::bench {

// Ends the program with "<program>: <what>" on standard error.
[[noreturn]] inline void fail(const char* program, const char* what) {
  std::fprintf(stderr, "%s: %s\n", program, what);
  std::abort();
}

// Polls `ready` every `step` until it holds; false once `limit` has passed.
template <class Ready>
bool wait_until(Ready ready, std::chrono::steady_clock::duration limit, std::chrono::steady_clock::duration step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace corvane::bench
