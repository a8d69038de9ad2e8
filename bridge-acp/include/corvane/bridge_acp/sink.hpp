// `Sink`: the one event sink of an ACP bridge, shared by every session the
// bridge starts. It holds at most one callback (set by the bridge's watch, a
// later one replacing it) and calls it under its lock, so the events of all
// sessions reach it one at a time and each session's in the order it
// emitted them. Safe from any thread; a callback must not set the sink's
// callback itself.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "corvane/protocol/bridge.hpp"

namespace corvane::bridge_acp {

class Sink {
 public:
  using Callback = std::function<void(protocol::BridgeEvent)>;

  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Replaces the callback.
  void set(Callback callback);
  // Hands `event` to the callback; without one it is logged at DEBUG and
  // dropped.
  void emit(protocol::BridgeEvent event);

 private:
  std::mutex mutex_;
  std::optional<Callback> callback_;  // guarded by `mutex_`
};

}  // namespace corvane::bridge_acp
