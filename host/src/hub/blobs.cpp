// The blob directory of the hub's data directory: uploads, kept file views,
// the modules of mini apps' locks and the hourly sweep.
#include "corvane/host/hub/blobs.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "corvane/core/blobs.hpp"
#include "corvane/host/blob_sweep.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/module_locks.hpp"
#include "corvane/host_core/module_registry_client.hpp"
#include "corvane/log/log.hpp"
#include "hub_log.hpp"

namespace corvane::host {

std::expected<std::filesystem::path, core::IoError> Blobs::directory() const {
  return directory_in(hub_.config.data_dir);
}

std::expected<std::filesystem::path, core::IoError> Blobs::directory_in(const std::filesystem::path& data_dir) {
  auto directory = data_dir / "blobs";
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(core::IoError::of(error, directory));
  return directory;
}

boost::asio::awaitable<std::expected<protocol::BlobRef, core::IoError>> Blobs::put(std::string media_type,
                                                                                   std::string_view bytes) {
  // The caller's bytes, not a copy: this waits for the job, which cannot be
  // cut short. A blob already stored only has its time refreshed, so a sweep
  // now running keeps it.
  auto put = [data_dir = hub_.config.data_dir, bytes, media_type = std::move(media_type)]() mutable
      -> std::expected<protocol::BlobRef, core::IoError> {
    auto directory = directory_in(data_dir);
    if (!directory) return std::unexpected(std::move(directory.error()));
    core::DirectoryBlobs store(std::move(*directory));
    return store.put(bytes, std::move(media_type));
  };
  auto stored = co_await async::run_blocking(hub_.blocking, "the blob was not stored", std::move(put));
  if (!stored) {
    const auto cut_short = std::make_error_code(std::errc::operation_canceled);
    co_return std::unexpected(core::IoError{cut_short, stored.error().message});
  }
  co_return std::move(*stored);
}

boost::asio::awaitable<void> Blobs::keep_view(const protocol::FileView& view) {
  if (view.status != protocol::FileStatus::ok || view.hash.empty() || view.text.empty()) co_return;
  // The caller's text, not a copy: a view may be large, and this waits for
  // the job, which cannot be cut short, so the text outlives it.
  auto keep = [data_dir = hub_.config.data_dir,
               text = std::string_view(view.text)]() -> std::expected<protocol::BlobRef, core::IoError> {
    auto directory = directory_in(data_dir);
    if (!directory) return std::unexpected(std::move(directory.error()));
    core::DirectoryBlobs store(std::move(*directory));
    return store.put(text, "text/plain");
  };
  auto kept = co_await async::run_blocking(hub_.blocking, "keeping the view's bytes did not finish", std::move(keep));
  if (!kept) {
    hub_log().debug("could not keep the view's bytes err={}", kept.error().what());
  } else if (!*kept) {
    hub_log().debug("could not keep the view's bytes err={}", kept->error().message);
  } else if ((*kept)->hash != view.hash) {
    hub_log().debug("the view's hash is the anchored bytes'; the blob is keyed by its own served={} stored={}",
                    view.hash, (*kept)->hash);
  }
}

boost::asio::awaitable<std::expected<std::vector<protocol::WorkspaceOp>, host_core::modules::ResolveError>>
Blobs::complete_mini_app_locks(std::vector<protocol::WorkspaceOp> ops) {
  using host_core::modules::ResolveError;
  if (std::ranges::none_of(ops, carries_mini_app)) co_return ops;
  auto resolve = [ops = std::move(ops), data_dir = hub_.config.data_dir, base = hub_.config.module_registry]() mutable
      -> std::expected<std::vector<protocol::WorkspaceOp>, ResolveError> {
    auto directory = directory_in(data_dir);
    if (!directory) {
      return std::unexpected(
          ResolveError::Document{"the blob store could not be opened (" + directory.error().message + ")"});
    }
    core::DirectoryBlobs store(std::move(*directory));
    host_core::modules::ModuleRegistryClient registry(base);
    return complete_module_locks(std::move(ops), store, registry);
  };
  auto resolved = co_await async::run_blocking(hub_.blocking, "the resolve was interrupted", std::move(resolve));
  if (!resolved) co_return std::unexpected(ResolveError::Document{resolved.error().message});
  co_return std::move(*resolved);
}

boost::asio::awaitable<void> Blobs::run_sweep() {
  for (;;) {
    auto sweep = [data_dir = hub_.config.data_dir] { return sweep_blobs(data_dir, kSweepGrace, true); };
    auto swept = co_await async::run_blocking(hub_.blocking, "the blob sweep did not finish", std::move(sweep));
    if (!swept) {
      hub_log().warn("the blob sweep could not run err={}", swept.error().what());
    } else if (!*swept) {
      hub_log().warn("the blob sweep could not run err={}", swept->error().message());
    } else if (!(*swept)->removed.empty() || (*swept)->leftovers > 0) {
      hub_log().info("swept blobs no record names blobs={} bytes={} leftovers={}", (*swept)->removed.size(),
                     (*swept)->bytes(), (*swept)->leftovers);
    }
    // Measured from the end of this sweep, so sweeps never overlap.
    co_await hub_.clock->sleep(kSweepPause);
  }
}

}  // namespace corvane::host
