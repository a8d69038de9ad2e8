/*
 * Gives a machine error's text, taken from a stored string or a list error.
 */
#include "corvane/host_core/machine.hpp"

namespace corvane::host_core {

std::string MachineError::message() const {
  if (const auto* text = std::get_if<std::string>(&reason)) return *text;
  return std::get<protocol::ListError>(reason).message();
}

}  // namespace corvane::host_core
