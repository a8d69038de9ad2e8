// The hub's machines: this computer and the machines plugged in.
#include "corvane/host/hub.hpp"

namespace corvane::host {

std::expected<std::shared_ptr<host_core::Machine>, std::string> Hub::machine_of(
    const std::optional<protocol::MachineId>& machine) const {
  if (!machine || *machine == protocol::host_machine()) return local_machine;
  auto found = plugged.with([&](const auto& machines) -> std::shared_ptr<host_core::Machine> {
    if (auto it = machines.find(*machine); it != machines.end()) return it->second;
    return nullptr;
  });
  if (found) return found;
  return std::unexpected(machine->text() +
                         " is not a machine of a project this host serves, or its plug is not open");
}

std::vector<std::shared_ptr<host_core::Machine>> Hub::reachable_machines() const {
  std::vector<std::shared_ptr<host_core::Machine>> machines{local_machine};
  plugged.with([&](const auto& map) {
    for (const auto& [id, machine] : map) machines.push_back(machine);
  });
  return machines;
}

}  // namespace corvane::host
