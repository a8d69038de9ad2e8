/*
 * Completes the module locks of mini apps carried by workspace operations. `complete_module_locks`
 * takes the operations in order, reads each app's document from the blob store and turns to the
 * module registry when the document has imports the app's locks do not cover. It works on its own
 * vector and returns it after the last operation; the first failure ends the walk and no
 * operations are returned.
 */
#include "corvane/host/module_locks.hpp"

#include <string>
#include <type_traits>

#include "corvane/file/replace.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/host_core/import_scanner.hpp"

namespace corvane::host {
namespace {

using host_core::modules::ResolveError;

// The mini app a `create_object` or `update_object` carries, or null; const
// when `op` is.
template <class Op>
auto* mini_app_of(Op& op) {
  using App = std::conditional_t<std::is_const_v<Op>, const protocol::MiniAppContent, protocol::MiniAppContent>;
  App* app = nullptr;
  // A const operation is read through `get_if` and a mutable one through `edit_if`, so a mere
  // question such as `carries_mini_app` does not ask for write access.
  const auto of = [](auto& content) -> App* {
    if constexpr (std::is_const_v<Op>) {
      return content.template get_if<protocol::MiniAppContent>();
    } else {
      return content.template edit_if<protocol::MiniAppContent>();
    }
  };
  if (auto* create = std::get_if<protocol::WorkspaceOp::CreateObject>(&op)) {
    app = of(create->content);
  } else if (auto* update = std::get_if<protocol::WorkspaceOp::UpdateObject>(&op)) {
    app = of(update->content);
  }
  return app;
}

std::expected<std::string, ResolveError> document_of(const core::DirectoryBlobs& blobs, const std::string& hash) {
  // One answer for three cases: a hash that is no blob name, a file that is not there, and one
  // that cannot be read whole.
  const ResolveError missing = ResolveError::Document{"no blob " + hash + " in the store"};
  // A hash that is not a blob name never reaches the file system.
  const auto path = blobs.path_for(hash);
  if (!path) return std::unexpected(missing);
  std::string document, failure;
  if (file::read_whole(*path, document, failure) != file::Reading::read) return std::unexpected(missing);
  if (!file::unicode_text::is_valid_utf8(document)) {
    return std::unexpected(ResolveError::Document{"the document is not UTF-8"});
  }
  return document;
}

}  // namespace

bool carries_mini_app(const protocol::WorkspaceOp& op) {
  return mini_app_of(op) != nullptr;
}

std::expected<std::vector<protocol::WorkspaceOp>, ResolveError> complete_module_locks(
    std::vector<protocol::WorkspaceOp> ops, core::DirectoryBlobs& blobs, host_core::modules::ModuleRegistry& registry) {
  for (auto& op : ops) {
    // Points into `ops` itself, so the assignment at the end of the loop changes the operation
    // that is returned.
    auto* app = mini_app_of(op);
    if (app == nullptr) continue;
    const auto document = document_of(blobs, app->blob.hash);
    if (!document) return std::unexpected(document.error());
    // With nothing left to resolve, the registry is not asked and the locks stay as they came.
    if (host_core::modules::unresolved(*document, app->modules).empty()) continue;
    auto completed = host_core::modules::complete(registry, blobs, *document, app->modules);
    if (!completed) return std::unexpected(completed.error());
    app->modules = std::move(*completed);
  }
  return ops;
}

}  // namespace corvane::host
