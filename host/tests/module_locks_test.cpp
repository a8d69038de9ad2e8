/*
 * Checks how a batch of workspace operations gets its mini apps' imports locked to module
 * versions. The tests store a document in a throwaway blob directory, script an in-memory
 * registry, run the operations through complete_module_locks and compare the operations that come
 * back, or the error. The registry's list of fetches shows whether, and how often, it was
 * contacted.
 */
#include "corvane/host/module_locks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "../../host-core/tests/memory_registry.hpp"
#include "corvane/host_core/module_specifier.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace protocol;
using host_core::testing::MemoryRegistry;
using host_core::testing::registry_base;

// The directory name holds only the process id, so two instances alive at once would share, and
// wipe, the same files. root_ must stay declared before blobs_, which is built from it.
class Blobs {
 public:
  Blobs() : root_(fs::temp_directory_path() / ("corvane-mini-app-locks-" + std::to_string(::getpid()))), blobs_(root_ / "blobs") {
    fs::remove_all(root_);
  }
  ~Blobs() { fs::remove_all(root_); }
  core::DirectoryBlobs& store() { return blobs_; }
  const fs::path& root() const { return root_; }
  BlobRef put(std::string_view bytes, const char* media_type = "text/html") {
    auto stored = blobs_.put(bytes, media_type);
    EXPECT_TRUE(stored) << stored.error().message;
    return *stored;
  }

 private:
  fs::path root_;
  core::DirectoryBlobs blobs_;
};

WorkspaceOp app(const BlobRef& document, std::vector<ModuleRef> modules = {}) {
  return WorkspaceOp::CreateObject{.id = ObjectId("obj_app"), .label = "App",
                                   .content = MiniAppContent{.blob = document, .version = 1, .modules = std::move(modules)}};
}

// An update is tried first; anything else must be a creation, as std::get throws for another kind
// of operation.
const MiniAppContent& app_of(const WorkspaceOp& op) {
  if (const auto* update = std::get_if<WorkspaceOp::UpdateObject>(&op)) return update->content.get<MiniAppContent>();
  return (std::get<WorkspaceOp::CreateObject>(op).content).get<MiniAppContent>();
}

const std::string kImportsReact = "<script type=module>import React from 'react'</script>";

TEST(ModuleLocks, OnlyMiniAppsCount) {
  // No store is involved here: the answer comes from the operation alone, so the blob need not
  // exist.
  const BlobRef blob{"ab", "text/html", 1};
  const std::vector<std::pair<WorkspaceOp, bool>> cases{
      {app(blob), true},
      {WorkspaceOp::UpdateObject{.id = ObjectId("obj_app"), .content = MiniAppContent{.blob = blob}}, true},
      {WorkspaceOp::UpdateObject{.id = ObjectId("obj_app"), .content = TextContent::markdown("no longer an app")}, false},
      {WorkspaceOp::CreateObject{.id = ObjectId("obj_text"), .label = "Text", .content = TextContent{}}, false},
      {WorkspaceOp::DeleteObject{.id = ObjectId("obj_app")}, false},
  };
  for (const auto& [op, counts] : cases) EXPECT_EQ(carries_mini_app(op), counts);
}

TEST(ModuleLocks, NothingMissingContactsNoRegistry) {
  Blobs blobs;
  MemoryRegistry registry;
  const auto document = blobs.put(kImportsReact);
  // The document imports react, but the app already lists it at 19.2.0, so nothing is left to
  // resolve. The module's blob `cd` was never stored, and the batch still comes back unchanged.
  const std::vector<WorkspaceOp> ops{
      WorkspaceOp::CreateObject{.id = ObjectId("obj_text"), .label = "Text", .content = TextContent{}},
      app(document, {ModuleRef{"react", "19.2.0", BlobRef{"cd", "text/javascript", 1}}}),
      WorkspaceOp::UpdateObject{.id = ObjectId("obj_app"), .content = TextContent{}},
  };
  const auto completed = complete_module_locks(ops, blobs.store(), registry);
  ASSERT_TRUE(completed) << completed.error().message();
  EXPECT_EQ(*completed, ops);
  EXPECT_TRUE(registry.fetched.empty());
}

TEST(ModuleLocks, MissingImportsAreLockedInEachMiniApp) {
  Blobs blobs;
  MemoryRegistry registry;
  const auto document = blobs.put(kImportsReact);
  // The version expected below, 19.2.0, stands only in the third argument's path; the request
  // itself names no version.
  registry.serve("/react?target=es2020", "export default 1;", "/react@19.2.0/es2020/react.mjs");
  const std::vector<WorkspaceOp> ops{
      app(document),
      WorkspaceOp::UpdateObject{.id = ObjectId("obj_other"), .content = MiniAppContent{.blob = document}},
  };
  const auto completed = complete_module_locks(ops, blobs.store(), registry);
  ASSERT_TRUE(completed) << completed.error().message();
  ASSERT_EQ(completed->size(), 2u);
  for (const auto& op : *completed) {
    const auto& modules = app_of(op).modules;
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].specifier, "react");
    EXPECT_EQ(modules[0].version, "19.2.0");
    // A lock alone is not enough: the module's bytes must also have been put in the store under
    // the hash it names.
    EXPECT_TRUE(fs::exists(*blobs.store().path_for(modules[0].blob.hash)));
  }
  EXPECT_EQ(registry.fetched, (std::vector<std::string>{registry_base + "/react?target=es2020",
                                                        registry_base + "/react?target=es2020"}))
      << "each operation is completed on its own";
}

TEST(ModuleLocks, TheFirstFailureEndsTheBatch) {
  Blobs blobs;
  MemoryRegistry registry;
  const auto document = blobs.put(kImportsReact);
  // The lone byte E9 is followed by a quote, where UTF-8 would need continuation bytes, so the
  // stored document cannot be decoded.
  const auto latin1 = blobs.put("<script type=module>import 'caf\xE9'</script>");
  const std::string absent(64, 'a');
  // A hash an agent sent that climbs out of the blob directory: a readable
  // document stands there, but the hash is never taken as a path.
  const auto outside = blobs.root() / "secret.html";
  // Written after the puts above, because the constructor removed the root directory and an
  // ofstream creates no directories.
  std::ofstream(outside) << kImportsReact;
  struct Case {
    std::vector<WorkspaceOp> ops;
    std::string error;
  };
  // Nothing is served by the registry, so any import that gets as far as a fetch is answered 404.
  // In the last case both operations would fail, each with its own message; getting react's 404
  // instead of the absent blob shows that the first operation's error is the one returned.
  const std::vector<Case> cases{
      {{app(BlobRef{absent, "text/html", 1})}, "could not read the mini app's document: no blob " + absent + " in the store"},
      {{app(BlobRef{"../secret.html", "text/html", 1})},
       "could not read the mini app's document: no blob ../secret.html in the store"},
      {{app(BlobRef{"../../" + document.hash.substr(0, 2) + "/" + document.hash, "text/html", 1})},
       "could not read the mini app's document: no blob ../../" + document.hash.substr(0, 2) + "/" + document.hash +
           " in the store"},
      {{app(BlobRef{std::string(64, 'A'), "text/html", 1})},
       "could not read the mini app's document: no blob " + std::string(64, 'A') + " in the store"},
      {{app(latin1)}, "could not read the mini app's document: the document is not UTF-8"},
      {{app(document), app(BlobRef{absent, "text/html", 1})},
       "could not resolve `react`: the registry answered 404 (not found)"},
  };
  for (const auto& c : cases) {
    const auto completed = complete_module_locks(c.ops, blobs.store(), registry);
    ASSERT_FALSE(completed) << c.error;
    EXPECT_EQ(completed.error().message(), c.error);
  }
}

}  // namespace
}  // namespace corvane::host
