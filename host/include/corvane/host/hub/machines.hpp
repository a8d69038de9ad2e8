// `Machines`: the computers the hub reaches: this one, and the machines
// plugged in over the plug endpoint, with a plug's admission into a project
// and each machine's reach as the host core records it and clients see it.
//
// One per hub, made with it and living as long as it (`Hub::machines`); not
// copyable. Safe on any thread: the map of plugged machines has its own
// mutex, held for one look-up, insertion or removal.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/host/locked.hpp"
#include "corvane/host_core/machine.hpp"
#include "corvane/host_core/welcome.hpp"
#include "corvane/protocol/ids.hpp"

namespace corvane::plug::from_machine {
struct Hello;
}

namespace corvane::host {

class Hub;

class Machines {
 public:
  // `hub` owns the service and outlives it; `own` is this computer.
  Machines(Hub& hub, std::shared_ptr<host_core::Machine> own) : hub_(hub), own_(std::move(own)) {}
  Machines(const Machines&) = delete;
  Machines& operator=(const Machines&) = delete;

  // This computer as a machine.
  const std::shared_ptr<host_core::Machine>& own() const { return own_; }
  // None or "mch_host": this computer; else the plugged machine of that id.
  std::expected<std::shared_ptr<host_core::Machine>, std::string> machine_of(
      const std::optional<protocol::MachineId>& machine) const;
  // This computer first, then every plugged machine in id order.
  std::vector<std::shared_ptr<host_core::Machine>> reachable() const;

  // Admits a plug: records its machine in a project through the host core
  // (the project its hello names, else the one its folder belongs to) and
  // follows the change up. The machine and project, or why not. A hello that
  // names this host's own machine is refused.
  boost::asio::awaitable<std::expected<std::pair<protocol::MachineId, protocol::ProjectId>, host_core::PlugRefusal>>
  plug_in(const plug::from_machine::Hello& hello);
  // Holds a plugged machine under its id, replacing any other held there.
  void hold(std::shared_ptr<host_core::Machine> machine);
  // Lets go of `machine` if it is still the one held under its id; true when
  // it was. A machine that plugged in again under the id stays held.
  bool release(const std::shared_ptr<host_core::Machine>& machine);
  // Stamps the machine reachable, or gone, in the host core.
  boost::asio::awaitable<void> note_reachable(protocol::MachineId machine);
  boost::asio::awaitable<void> note_gone(protocol::MachineId machine);
  // Tells every client the machine's state in the project.
  boost::asio::awaitable<void> publish(protocol::ProjectId project, protocol::MachineId machine);

  // The machines plugged in over the plug endpoint.
  Locked<std::map<protocol::MachineId, std::shared_ptr<host_core::Machine>>> plugged;

 private:
  Hub& hub_;
  const std::shared_ptr<host_core::Machine> own_;
};

}  // namespace corvane::host
