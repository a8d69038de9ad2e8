// `Blobs`: the hub's blob directory ("blobs" in the data directory): the bytes
// of uploads stored by their hash, the texts of served file views kept, the
// modules of mini apps' locks fetched and stored, and the sweep of blobs no
// record names.
//
// One per hub, made with it and living as long as it (`Hub::blobs`); not
// copyable. Safe on any thread: every file operation runs on the hub's
// blocking pool, and nothing here holds a hub lock.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/core/error.hpp"
#include "corvane/host_core/module_completion.hpp"
#include "corvane/protocol/blob.hpp"
#include "corvane/protocol/op.hpp"
#include "corvane/protocol/views.hpp"

namespace corvane::host {

class Hub;

class Blobs {
 public:
  // `hub` owns the service and outlives it.
  explicit Blobs(Hub& hub) : hub_(hub) {}
  Blobs(const Blobs&) = delete;
  Blobs& operator=(const Blobs&) = delete;

  // The blob directory, created with its parents when missing, or the error
  // met creating it. Blocking.
  std::expected<std::filesystem::path, core::IoError> directory() const;
  // The same in the data directory `data_dir`, for jobs of the blocking pool.
  static std::expected<std::filesystem::path, core::IoError> directory_in(const std::filesystem::path& data_dir);

  // Stores the bytes as a blob named by their hash, on the blocking pool; a
  // blob already stored is not written again, only made new for the sweep.
  // `bytes` must stay alive until the call completes.
  boost::asio::awaitable<std::expected<protocol::BlobRef, core::IoError>> put(std::string media_type,
                                                                              std::string_view bytes);
  // Keeps the text of a served file view as a "text/plain" blob, on the
  // blocking pool; only a readable view with a hash and a text. Never fails
  // towards its caller: failures are debug lines.
  boost::asio::awaitable<void> keep_view(const protocol::FileView& view);

  // The batch with the module locks of its mini apps completed through the
  // configured module registry, their modules stored here, on the blocking
  // pool; a copy of the batch, touching nothing, when it holds no mini app.
  boost::asio::awaitable<std::expected<std::vector<protocol::WorkspaceOp>, host_core::modules::ResolveError>>
  complete_mini_app_locks(std::vector<protocol::WorkspaceOp> ops);

  // The sweep, for the life of the host: sweeps at once, then again after
  // each pause on the hub's clock counted from the end of the last sweep.
  boost::asio::awaitable<void> run_sweep();

 private:
  Hub& hub_;
};

}  // namespace corvane::host
