// Test helper: a blob store held in memory, keyed by content hash.
#pragma once

#include <map>
#include <string>

#include "corvane/file/content_hash.hpp"
#include "corvane/host_core/module_completion.hpp"

namespace corvane::host_core::testing {

struct MemoryBlobs {
  std::map<std::string, std::string> bytes;
  bool refuse = false;  // every put fails, as a full disk would

  modules::BlobPut put() {
    return [this](std::string_view data, const std::string& media_type)
               -> std::expected<protocol::BlobRef, std::string> {
      if (refuse) return std::unexpected("No space left on device");
      std::string hash = file::hash(data);
      bytes.emplace(hash, std::string(data));
      return protocol::BlobRef{hash, media_type, data.size()};
    };
  }
  std::string of(const protocol::ModuleRef& lock) const { return bytes.at(lock.blob.hash); }
};

}  // namespace corvane::host_core::testing
