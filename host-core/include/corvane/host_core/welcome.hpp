// What the welcome and the plug endpoint take from the host core beside the
// `Host` itself: the facts about this computer that the hub hands to the
// welcome (`ShellFacts`) and why a plug was not recorded (`PlugRefusal`).
// Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/message.hpp"
#include "corvane/protocol/views.hpp"

namespace corvane::host_core {

// The largest blob the host takes in, told to every client in its welcome.
inline constexpr std::uint64_t kBlobCap = 33'554'432;

// What the hub knows about this computer; the welcome carries each member
// unchanged.
struct ShellFacts {
  // One per bridge of this computer.
  std::vector<protocol::BridgeInfo> bridges;
  // The runtimes a session can be started with.
  std::vector<protocol::RuntimeInfo> runtimes;
  // The name of this computer's first bridge.
  std::optional<std::string> bridge;
  std::map<protocol::ProjectId, protocol::RuntimeId> spawn_runtimes;
  bool live_mode = false;
  bool spawn_available = false;
  bool signed_in = false;
  friend bool operator==(const ShellFacts&, const ShellFacts&) = default;
};

// Tells `facts` in `welcome`, in place of what it told of them.
void tell(protocol::server::KeptWelcome& welcome, ShellFacts facts);

// Why a plug was not recorded, with the projects it could name instead; the
// plug endpoint sends both back in its `refused` frame.
struct PlugRefusal {
  std::string message;
  std::vector<protocol::PlugProject> projects;
  friend bool operator==(const PlugRefusal&, const PlugRefusal&) = default;
};

}  // namespace corvane::host_core
