// The hub's machines: this computer and the machines plugged in, a plug's
// admission, the holding and releasing of its machine, and its reach as the
// host core records it and clients see it.
#include "corvane/host/hub/machines.hpp"

#include "corvane/host/hub.hpp"
#include "corvane/host/hub/projects.hpp"
#include "corvane/plug/wire.hpp"

namespace corvane::host {

using protocol::MachineId;
using protocol::ProjectId;

// No machine named means this computer, the same as naming the host's own id. Any other id must be
// plugged in at this moment, or the caller gets a message to show.
std::expected<std::shared_ptr<host_core::Machine>, std::string> Machines::machine_of(
    const std::optional<protocol::MachineId>& machine) const {
  if (!machine || *machine == protocol::host_machine()) return own_;
  auto found = plugged.with([&](const auto& machines) -> std::shared_ptr<host_core::Machine> {
    if (auto it = machines.find(*machine); it != machines.end()) return it->second;
    return nullptr;
  });
  if (found) return found;
  return std::unexpected(machine->text() +
                         " is not a machine of a project this host serves, or its plug is not open");
}

std::vector<std::shared_ptr<host_core::Machine>> Machines::reachable() const {
  // This computer comes first, then the plugged machines. The list shares ownership, so a machine
  // released later stays alive for whoever holds the list.
  std::vector<std::shared_ptr<host_core::Machine>> machines{own_};
  plugged.with([&](const auto& map) {
    for (const auto& [id, machine] : map) machines.push_back(machine);
  });
  return machines;
}

boost::asio::awaitable<std::expected<std::pair<MachineId, ProjectId>, host_core::PlugRefusal>> Machines::plug_in(
    const plug::from_machine::Hello& hello) {
  // The host's own machine is never a plug's to take over.
  if (hello.machine == protocol::host_machine()) {
    co_return std::unexpected(host_core::PlugRefusal{
        hello.machine->text() + " is this host's own machine; a plug names a machine of its own", {}});
  }
  // Gathered before the change, because the step handed to it is a plain function and cannot
  // await.
  auto places = co_await hub_.projects().places();
  // Captures by reference, which holds because this coroutine's frame outlives the awaited change.
  // The caller must likewise keep hello alive until the admission ends.
  auto admit = [&](host_core::Host& host, host_core::Effects& effects) {
    return host.plug_in(places, hello.machine, hello.name, hello.folder, hello.repository, hello.project, effects);
  };
  co_return co_await hub_.change(std::move(admit));
}

void Machines::hold(std::shared_ptr<host_core::Machine> machine) {
  // Copied first, since the machine is moved from in the next statement.
  const MachineId id = machine->id();
  plugged.with([&](auto& machines) { machines.insert_or_assign(id, std::move(machine)); });
}

// Lets go only of the very object held, not of whatever has its id. If a second plug for the same
// id was held in place of the first, the first one's late release finds another pointer, returns
// false and leaves the newer machine reachable.
bool Machines::release(const std::shared_ptr<host_core::Machine>& machine) {
  const MachineId id = machine->id();
  return plugged.with([&](auto& machines) {
    auto held = machines.find(id);
    if (held == machines.end() || held->second != machine) return false;
    machines.erase(held);
    return true;
  });
}

boost::asio::awaitable<void> Machines::note_reachable(MachineId machine) {
  auto locked = co_await hub_.host.lock();
  locked->note_machine_reachable(machine);
}

boost::asio::awaitable<void> Machines::note_gone(MachineId machine) {
  auto locked = co_await hub_.host.lock();
  locked->note_machine_gone(machine);
}

// The two notes above hand out no effects, so clients hear of a change in reach through this call.
boost::asio::awaitable<void> Machines::publish(ProjectId project, MachineId machine) {
  auto publish = [&](host_core::Host& host, host_core::Effects& effects) {
    host.publish_machine(project, machine, effects);
    return true;
  };
  co_await hub_.settled(std::move(publish));
}

}  // namespace corvane::host
