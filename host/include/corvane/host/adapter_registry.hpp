// The runtime adapter registry: the one place that lists the runtimes the host
// integrates with, finds the adapter for a runtime named in a request or a
// session record, and makes sure a runtime's integration is registered on this
// computer before a session of it starts, so the new session reports back.
//
// Stateless: every call builds its adapters afresh from the registry's makers,
// in their fixed order; adapters not chosen are discarded. `registry` and
// `for_runtime` are pure; registering reads and writes files through the
// adapters and may block, so callers run it on a blocking thread. Two
// registrations of one runtime at once are not serialised here.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::host::adapters {

using protocol::AdapterContext;
using protocol::RuntimeAdapter;
using protocol::RuntimeId;

// Builds one new adapter; may be called from any thread.
using Maker = std::function<std::unique_ptr<RuntimeAdapter>()>;

// Registers a runtime's integration before one of its sessions starts: success
// or the adapter's error sentence. Owns its context; callable from any thread,
// any number of times.
using BeforeStart = std::function<std::expected<void, std::string>(const RuntimeId&)>;

// Whether the adapter's integration is in place, registering it when it is not
// (or when its status cannot be read): true when it was registered now, false
// when it already was, or the sentence of the failed registration.
std::expected<bool, std::string> ensure(const RuntimeAdapter& adapter, const AdapterContext& context);

class Registry {
 public:
  // The adapters in the order of `makers`.
  explicit Registry(std::vector<Maker> makers) : makers_(std::move(makers)) {}

  // Every adapter, newly built, in order.
  std::vector<std::unique_ptr<RuntimeAdapter>> registry() const;

  // The first adapter whose id, or else whose runtime label, is the name,
  // byte for byte; nothing when none is.
  std::unique_ptr<RuntimeAdapter> for_runtime(std::string_view name) const;

  // The ids of the adapters, in order, joined by ", ".
  std::string known() const;

  // The adapter whose id is `name`, byte for byte (no trimming, no case
  // folding), or the sentence that names the known runtimes.
  std::expected<std::unique_ptr<RuntimeAdapter>, std::string> find(std::string_view name) const;

  // The one adapter that serves a tool surface when no runtime is named; a
  // registry with none or several of them is refused with a sentence.
  std::expected<std::unique_ptr<RuntimeAdapter>, std::string> unnamed() const;

  // The adapter a callback names; a callback without a runtime is refused,
  // never handed to the unnamed adapter.
  std::expected<std::unique_ptr<RuntimeAdapter>, std::string> find_for_callback(
      const std::optional<std::string>& name) const;

  // `ensure` on every adapter whose runtime has its home on this machine:
  // one line for each registered now ("registered {label} on this machine")
  // or failed ("could not register {label}: {why}"), in order; none for the
  // others. Never fails.
  std::vector<std::string> register_here(const AdapterContext& context) const;

  // `ensure` on the runtime's adapter; a runtime without one needs nothing.
  std::expected<void, std::string> register_before_start(std::string_view runtime,
                                                         const AdapterContext& context) const;

  // The before-start hook over `context`.
  BeforeStart before_start(AdapterContext context) const;

 private:
  std::vector<Maker> makers_;
};

}  // namespace corvane::host::adapters
