// Completing the module locks of an agent's batch before it is applied.
#include <algorithm>
#include <utility>

#include "corvane/host/hub.hpp"
#include "corvane/host/mini_app_locks.hpp"
#include "corvane/host_core/module_registry_client.hpp"

namespace corvane::host {

using host_core::modules::ResolveError;

boost::asio::awaitable<std::expected<std::vector<protocol::WorkspaceOp>, ResolveError>> Hub::complete_mini_app_locks(
    std::vector<protocol::WorkspaceOp> ops) {
  // Without a mini app the ops go back as they came, and neither the blob store nor the registry
  // is opened.
  if (std::ranges::none_of(ops, carries_mini_app)) co_return ops;
  // Owns the ops and copies of the settings, as it runs on the blocking pool. It is mutable so
  // that the ops can be moved on.
  auto resolve = [ops = std::move(ops), data_dir = config.data_dir, base = config.module_registry]() mutable
      -> std::expected<std::vector<protocol::WorkspaceOp>, ResolveError> {
    auto directory = blobs_in(data_dir);
    if (!directory) {
      return std::unexpected(
          ResolveError::Document{"the blob store could not be opened (" + directory.error().message + ")"});
    }
    core::DirectoryBlobs store(std::move(*directory));
    host_core::modules::ModuleRegistryClient registry(base);
    return complete_module_locks(std::move(ops), store, registry);
  };
  auto resolved = co_await async::run_blocking(blocking, "the resolve was interrupted", std::move(resolve));
  // Only a run that did not finish is turned into a document error here; a refusal from the
  // resolving itself passes through unchanged below.
  if (!resolved) co_return std::unexpected(ResolveError::Document{resolved.error().message});
  co_return std::move(*resolved);
}

}  // namespace corvane::host
