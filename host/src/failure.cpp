#include "corvane/host/failure.hpp"

namespace corvane::host {

Failure Failure::context(std::string message, const Failure& cause) {
  Failure failure{std::move(message), {cause.message}};
  failure.causes.insert(failure.causes.end(), cause.causes.begin(), cause.causes.end());
  return failure;
}

std::string Failure::chain() const {
  std::string text = message;
  for (const auto& cause : causes) text += ": " + cause;
  return text;
}

}  // namespace corvane::host
