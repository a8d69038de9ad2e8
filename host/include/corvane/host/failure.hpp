// A failure of a program step as a sentence with the chain of its causes,
// reported once as "error: " followed by each message joined by ": ".
#pragma once

#include <expected>
#include <string>
#include <vector>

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

}  // namespace corvane::host
