#include "corvane/host/adapter_registry.hpp"

#include <utility>

namespace corvane::host::adapters {

std::expected<bool, std::string> ensure(const RuntimeAdapter& adapter, const AdapterContext& context) {
  // A status that cannot be read counts as "not in place"; its error says
  // nothing the registration's own would not.
  if (const auto status = adapter.status(context); status && status->connected) return false;
  if (auto connected = adapter.connect(context); !connected) return std::unexpected(connected.error().message());
  return true;
}

std::vector<std::unique_ptr<RuntimeAdapter>> Registry::registry() const {
  std::vector<std::unique_ptr<RuntimeAdapter>> adapters;
  adapters.reserve(makers_.size());
  for (const auto& make : makers_) adapters.push_back(make());
  return adapters;
}

std::unique_ptr<RuntimeAdapter> Registry::for_runtime(std::string_view name) const {
  for (auto& adapter : registry()) {
    if (adapter->id().text() == name || adapter->runtime_label() == name) return std::move(adapter);
  }
  return nullptr;
}

std::expected<void, std::string> Registry::register_before_start(std::string_view runtime,
                                                                 const AdapterContext& context) const {
  const auto adapter = for_runtime(runtime);
  if (!adapter) return {};
  if (auto ensured = ensure(*adapter, context); !ensured) return std::unexpected(std::move(ensured.error()));
  return {};
}

BeforeStart Registry::before_start(AdapterContext context) const {
  auto shared = std::make_shared<const AdapterContext>(std::move(context));
  return [registry = *this, shared](const RuntimeId& runtime) {
    return registry.register_before_start(runtime.text(), *shared);
  };
}

}  // namespace corvane::host::adapters
