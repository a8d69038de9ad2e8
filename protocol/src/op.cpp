#include "corvane/protocol/op.hpp"

#include <string>
#include <variant>

namespace corvane::protocol {

std::string display(const Place& place) {
  if (const auto* machine = std::get_if<Place::Machine>(&place)) return "on " + machine->name;
  return "in the cloud";
}

}  // namespace corvane::protocol
