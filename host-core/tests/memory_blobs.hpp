// Test helper: a blob store held in memory, keyed by content hash.
#pragma once

#include <map>
#include <string>

#include "corvane/core/blobs.hpp"

namespace corvane::host_core::testing {

class MemoryBlobs final : public core::BlobStore {
 public:
  std::expected<protocol::BlobRef, core::IoError> put(std::string_view data, std::string media_type) override {
    if (refuse) return std::unexpected(core::IoError{std::make_error_code(std::errc::no_space_on_device), "No space left on device"});
    std::string hash = core::hash_of(data);
    bytes.emplace(hash, std::string(data));
    return protocol::BlobRef{hash, std::move(media_type), data.size()};
  }
  std::string of(const protocol::ModuleRef& lock) const { return bytes.at(lock.blob.hash); }

  std::map<std::string, std::string> bytes;
  bool refuse = false;  // every put fails, as a full disk would
};

}  // namespace corvane::host_core::testing
