// A failure of a program step as a sentence with the chain of its causes,
// reported once as "error: " followed by each message joined by ": ".
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "corvane/async/limits.hpp"

namespace corvane::host {

struct Failure {
  std::string message;
  std::vector<std::string> causes;

  // `message` with `cause` (and its own causes) behind it.
  static Failure context(std::string message, const Failure& cause);
  std::string chain() const;
  friend bool operator==(const Failure&, const Failure&) = default;
};

using Outcome = std::expected<void, Failure>;

// A start that ended on what the system refused it, the limit named with its
// value: "the descriptor limit (ulimit -n, now 16) is too low to serve", or
// for a thread "a thread could not be started: the process limit (...) or the
// memory limit (...) is too low to serve"; `cause` says what was refused.
Failure too_low_to_serve(async::Lack lack, std::string cause);

}  // namespace corvane::host
