/*
 * Builds failures as a message with a list of causes, outermost first, and joins them into one
 * line of text.
 */
#include "corvane/host/failure.hpp"

namespace corvane::host {

// Flattens the cause into the list: "a" around a failure "b" caused by "c" gives message "a" with
// causes "b", "c", which `chain` prints as "a: b: c".
Failure Failure::context(std::string message, const Failure& cause) {
  Failure failure{std::move(message), {cause.message}};
  failure.causes.insert(failure.causes.end(), cause.causes.begin(), cause.causes.end());
  return failure;
}

Failure too_low_to_serve(async::Lack lack, std::string cause) {
  switch (lack) {
    case async::Lack::threads:
      return Failure{"a thread could not be started: " + async::limit_of(lack) + " is too low to serve", {std::move(cause)}};
    case async::Lack::system_descriptors:
      return Failure{async::limit_of(lack) + " is full, and the host cannot serve", {std::move(cause)}};
    case async::Lack::descriptors:
    case async::Lack::memory: break;
  }
  return Failure{async::limit_of(lack) + " is too low to serve", {std::move(cause)}};
}

std::string Failure::chain() const {
  std::string text = message;
  for (const auto& cause : causes) text += ": " + cause;
  return text;
}

}  // namespace corvane::host
