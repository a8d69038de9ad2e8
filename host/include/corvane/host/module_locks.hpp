// Completing the module locks of the mini apps an agent's batch creates or
// updates: every bare import of a mini app's document that no lock covers is
// resolved through the ES-module registry and its modules stored as blobs,
// and the new locks are written into the operation.
//
// Pure logic over the blob directory and a registry; it blocks for as long as
// the registry's fetches do, so the hub runs it on the blocking pool. Safe to
// run on several threads at once.
#pragma once

#include <expected>
#include <vector>

#include "corvane/core/blobs.hpp"
#include "corvane/host_core/module_completion.hpp"
#include "corvane/protocol/op.hpp"

namespace corvane::host {

// A `create_object` or an `update_object` whose content is a mini app.
bool carries_mini_app(const protocol::WorkspaceOp& op);

// `ops` in the same order, with every mini app's `modules` completed. The
// first failure ends it: "no blob {} in the store" when the document is not
// in the store (a hash that is not a blob name is never looked for on disk),
// "the document is not UTF-8", or the completion's own error.
std::expected<std::vector<protocol::WorkspaceOp>, host_core::modules::ResolveError> complete_module_locks(
    std::vector<protocol::WorkspaceOp> ops, core::DirectoryBlobs& blobs, host_core::modules::ModuleRegistry& registry);

}  // namespace corvane::host
