/*
 * Finds the adapter for a runtime and registers adapters with their runtimes where that is still
 * needed. Lookups build a fresh set of adapters from the registry's makers, move the match out to
 * the caller and drop the rest. Both registration paths go through `ensure`, one for the whole
 * machine and one for a single runtime just before it starts.
 */
#include "corvane/host/adapter_registry.hpp"

#include <utility>

namespace corvane::host::adapters {

// True means this call made the registration, false that it was already in place; the error is the
// text of a failed connect.
std::expected<bool, std::string> ensure(const RuntimeAdapter& adapter, const AdapterContext& context) {
  // A status that cannot be read counts as "not in place"; its error says
  // nothing the registration's own would not.
  if (const auto status = adapter.status(context); status && status->connected) return false;
  if (auto connected = adapter.connect(context); !connected) return std::unexpected(connected.error().message());
  return true;
}

// Each call makes new adapters in the order of `makers_`, so a caller owns what it gets and may
// move elements out.
std::vector<std::unique_ptr<RuntimeAdapter>> Registry::registry() const {
  std::vector<std::unique_ptr<RuntimeAdapter>> adapters;
  adapters.reserve(makers_.size());
  for (const auto& make : makers_) adapters.push_back(make());
  return adapters;
}

// Matches the label as well as the id, unlike `find`, and answers null instead of an error.
std::unique_ptr<RuntimeAdapter> Registry::for_runtime(std::string_view name) const {
  for (auto& adapter : registry()) {
    if (adapter->id().text() == name || adapter->runtime_label() == name) return std::move(adapter);
  }
  return nullptr;
}

std::string Registry::known() const {
  std::string ids;
  for (const auto& adapter : registry()) ids += (ids.empty() ? "" : ", ") + adapter->id().text();
  return ids;
}

std::expected<std::unique_ptr<RuntimeAdapter>, std::string> Registry::find(std::string_view name) const {
  for (auto& adapter : registry()) {
    if (adapter->id().text() == name) return std::move(adapter);
  }
  return std::unexpected("unknown runtime `" + std::string(name) + "`; known runtimes: " + known());
}

// Succeeds only when exactly one adapter claims the unnamed surface; none and several are separate
// errors.
std::expected<std::unique_ptr<RuntimeAdapter>, std::string> Registry::unnamed() const {
  std::vector<std::unique_ptr<RuntimeAdapter>> kept;
  for (auto& adapter : registry()) {
    if (adapter->serves_unnamed()) kept.push_back(std::move(adapter));
  }
  if (kept.size() == 1) return std::move(kept.front());
  if (kept.empty()) {
    return std::unexpected("no adapter serves a tool surface unnamed; name one with --runtime (" + known() + ")");
  }
  std::string ids;
  for (const auto& adapter : kept) ids += (ids.empty() ? "" : ", ") + adapter->id().text();
  return std::unexpected("several adapters claim the unnamed tool surface (" + ids + "); this build is wrong");
}

std::expected<std::unique_ptr<RuntimeAdapter>, std::string> Registry::find_for_callback(
    const std::optional<std::string>& name) const {
  if (name) return find(*name);
  return std::unexpected("a callback is some runtime's; name it with --runtime (" + known() + ")");
}

// One adapter's failure becomes a line and the loop goes on. Adapters already in place add no
// line.
std::vector<std::string> Registry::register_here(const AdapterContext& context) const {
  std::vector<std::string> lines;
  for (const auto& adapter : registry()) {
    if (!adapter->has_home(context)) continue;
    auto ensured = ensure(*adapter, context);
    if (!ensured) {
      lines.push_back("could not register " + adapter->label() + ": " + ensured.error());
    } else if (*ensured) {
      lines.push_back("registered " + adapter->label() + " on this machine");
    }
  }
  return lines;
}

std::expected<void, std::string> Registry::register_before_start(std::string_view runtime,
                                                                 const AdapterContext& context) const {
  const auto adapter = for_runtime(runtime);
  // A runtime without an adapter has nothing to register, so its start goes ahead.
  if (!adapter) return {};
  if (auto ensured = ensure(*adapter, context); !ensured) return std::unexpected(std::move(ensured.error()));
  return {};
}

BeforeStart Registry::before_start(AdapterContext context) const {
  // The callable holds its own copy of the registry and shares the context, so it may outlive both
  // this object and the caller's context.
  auto shared = std::make_shared<const AdapterContext>(std::move(context));
  return [registry = *this, shared](const RuntimeId& runtime) {
    return registry.register_before_start(runtime.text(), *shared);
  };
}

}  // namespace corvane::host::adapters
