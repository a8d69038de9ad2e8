// Completing a mini app's module locks: every bare import of the document's
// module scripts that has no lock yet is fetched from the ES-module registry,
// with the modules it leads to (depth first, at most 16 levels below it);
// each module's own imports are rewritten to name locks, each module is
// stored as a "text/javascript" blob, and one lock per module is appended.
//
// Pure logic over the two services it is handed; it holds no lock and shares
// nothing between calls. It blocks for as long as the registry's fetches do,
// so callers run it on the blocking pool, never on an asynchronous worker.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/core/blobs.hpp"
#include "corvane/protocol/blob.hpp"
#include "corvane/protocol/content.hpp"

namespace corvane::host_core::modules {

// How far below the document's import a walk may go.
inline constexpr std::size_t max_module_depth = 16;

struct RegistryAnswer {
  std::optional<std::string> canonical_path;  // the "x-esm-path" answer header
  std::string body;                           // valid UTF-8
};

// The ES-module registry, as the completion sees it.
class ModuleRegistry {
 public:
  virtual ~ModuleRegistry() = default;
  // The base address, without a trailing "/".
  virtual std::string_view base() const = 0;
  // One module, or the sentence that says why it could not be had. Blocking.
  virtual std::expected<RegistryAnswer, std::string> fetch(const std::string& url) = 0;
};

namespace resolve_error {
// A bare import of the document could not be resolved.
struct Unresolved {
  std::string specifier;
  std::string reason;
  friend bool operator==(const Unresolved&, const Unresolved&) = default;
};
// The document could not be read, or the completion could not run.
struct Document {
  std::string reason;
  friend bool operator==(const Document&, const Document&) = default;
};
}  // namespace resolve_error

struct ResolveError : std::variant<resolve_error::Unresolved, resolve_error::Document> {
  using Unresolved = resolve_error::Unresolved;
  using Document = resolve_error::Document;
  using variant::variant;

  // "could not resolve `{}`: {}" or "could not read the mini app's document: {}".
  std::string message() const;
};

// The given locks, in order, followed by one new lock per module stored.
// Returns the locks unchanged, fetching nothing, when every bare import of
// the document has one. The first failure ends it: modules stored before
// stay in the blob store, unnamed.
std::expected<std::vector<protocol::ModuleRef>, ResolveError> complete(ModuleRegistry& registry, core::BlobStore& blobs,
                                                                      std::string_view document,
                                                                      std::vector<protocol::ModuleRef> locks);

// One walk of `complete` from the document's bare import `root`, appending
// to `locks`; the failure is its reason sentence.
std::expected<void, std::string> resolve_root(ModuleRegistry& registry, core::BlobStore& blobs, const std::string& root,
                                              std::vector<protocol::ModuleRef>& locks);

// Whether fetching `url` stays inside the registry at `base`: it begins with
// the base and "/", and its path climbs nowhere ("." or ".." segments, also
// percent-encoded), holds no backslash, "#" or control character.
bool inside_registry(std::string_view url, std::string_view base);

}  // namespace corvane::host_core::modules
