// Running an outside program to its end: started from an argument vector
// (never through a shell), standard input empty, standard output captured,
// standard error discarded, in a session of its own (no terminal to prompt
// on), killed with its whole process group when it outlives its time limit. Internal to the plug; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace corvane::plug::process {

struct Outcome {
  bool exited_zero = false;  // ran to its end with status 0
  std::string output;        // what it wrote to standard output
};

// `program` is looked up on PATH when it holds no "/". `env` entries are set
// on top of this process's environment. Absent when the program could not be
// started or was killed at `limit`.
std::optional<Outcome> run(const std::string& program, std::span<const std::string> args,
                           std::span<const std::pair<std::string, std::string>> env,
                           std::chrono::milliseconds limit);

}  // namespace corvane::plug::process
