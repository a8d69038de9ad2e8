// Plugged machines: admitting a plug, holding and releasing its machine, and
// its reach as the host core records it and clients see it.
#include "corvane/host/hub.hpp"

namespace corvane::host {

using protocol::MachineId;
using protocol::ProjectId;

// The coroutine keeps only a reference to the hello, so the caller must keep it alive until the
// result is there.
boost::asio::awaitable<std::expected<std::pair<MachineId, ProjectId>, host_core::PlugRefusal>> Hub::plug_in(
    const plug::from_machine::Hello& hello) {
  // The host's own machine is never a plug's to take over.
  if (hello.machine == protocol::host_machine()) {
    co_return std::unexpected(host_core::PlugRefusal{
        hello.machine->text() + " is this host's own machine; a plug names a machine of its own", {}});
  }
  // Gathered before the change because the admit step is an ordinary function and cannot wait for
  // anything.
  auto places = co_await this->places();
  auto admit = [&](host_core::Host& host, host_core::Effects& effects) {
    return host.plug_in(places, hello.machine, hello.name, hello.folder, hello.repository, hello.project, effects);
  };
  co_return co_await change(std::move(admit));
}

void Hub::hold_machine(std::shared_ptr<host_core::Machine> machine) {
  // Copied out first, since the pointer is moved from on the next line. A machine already held
  // under the same id is replaced.
  const MachineId id = machine->id();
  plugged.with([&](auto& machines) { machines.insert_or_assign(id, std::move(machine)); });
}

// Compares the pointer as well as the id, so a late release cannot drop a successor: if B has
// replaced A under one id, releasing A returns false and B stays held.
bool Hub::release_machine(const std::shared_ptr<host_core::Machine>& machine) {
  const MachineId id = machine->id();
  return plugged.with([&](auto& machines) {
    auto held = machines.find(id);
    if (held == machines.end() || held->second != machine) return false;
    machines.erase(held);
    return true;
  });
}

// Only updates the host core's record under its lock; it collects no effects, unlike
// publish_machine.
boost::asio::awaitable<void> Hub::note_machine_reachable(MachineId machine) {
  auto locked = co_await host.lock();
  locked->note_machine_reachable(machine);
}

boost::asio::awaitable<void> Hub::note_machine_gone(MachineId machine) {
  auto locked = co_await host.lock();
  locked->note_machine_gone(machine);
}

boost::asio::awaitable<void> Hub::publish_machine(ProjectId project, MachineId machine) {
  auto publish = [&](host_core::Host& host, host_core::Effects& effects) {
    host.publish_machine(project, machine, effects);
    return true;
  };
  co_await settled(std::move(publish));
}

}  // namespace corvane::host
