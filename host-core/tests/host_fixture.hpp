// Stores for the host's tests: projects opened in scratch data directories,
// with batches written straight to the log (validated the way the store
// validates them) before the store replays them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../core/tests/scribe.hpp"
#include "corvane/core/sqlite.hpp"
#include "corvane/core/store.hpp"
#include "corvane/host_core/machine.hpp"

namespace corvane::host_core::testing {

using namespace protocol;
using Op = WorkspaceOp;
using Ops = std::vector<WorkspaceOp>;

// SQLite creates a missing database file but not a missing directory, so the directory is made
// first; one that already exists is no error. The check is EXPECT because ASSERT cannot be used in
// a function that returns a value.
inline core::SqliteLog log_at(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto log = core::SqliteLog::open(dir / "workspace.db");
  EXPECT_TRUE(log) << log.error().message();
  return std::move(*log);
}

// Stores of several projects can share one dir, told apart by project id. Batches a test wants in
// the store's state go through Writer before this call, since the store replays the log.
inline core::Store open_store(const std::filesystem::path& dir, const std::string& project,
                              std::optional<ObjectId> root = std::nullopt) {
  auto store = core::Store::open(dir, ProjectId(project), std::move(root));
  EXPECT_TRUE(store) << store.error().message();
  return std::move(*store);
}

// Writes batches of one project to the log of `dir`.
class Writer {
 public:
  Writer(const std::filesystem::path& dir, const std::string& project, std::optional<ObjectId> root = std::nullopt)
      : log_(log_at(dir)), scribe_(log_, ProjectId(project), std::move(root)), project_(project) {}

  // A failed ASSERT returns from this method only, so the calling test records the failure, with
  // the scribe's reason, and carries on.
  void write(const Actor& actor, const Ops& ops, std::optional<BatchId> batch = std::nullopt) {
    ASSERT_TRUE(scribe_.write(actor, ops, std::move(batch))) << scribe_.refusal();
  }
  // Goes straight to the log and not through the scribe, which takes ops only. The event is
  // stamped with the current time and attributed to the session's agent.
  void agent_event(const SessionId& session, const RuntimeId& runtime, AgentEventKind event) {
    const auto appended = log_.append(core::NewEvent{ProjectId(project_), Timestamp::now(),
                                                     Actor::agent(session, runtime),
                                                     EventPayload::Agent{std::move(event), std::nullopt}});
    ASSERT_TRUE(appended) << appended.error().message();
  }
  // The reference is good only as long as this Writer lives.
  core::SqliteLog& log() { return log_; }

 private:
  // Has to stay declared before scribe_: members are initialised in declaration order, and scribe_
  // is built from log_.
  core::SqliteLog log_;
  core::scribe::Scribe scribe_;
  std::string project_;
};

// The placement id is derived from the object id, so a test can name it without looking it up:
// canvas("obj_home") is placed as "plc_obj_home". No container is given.
inline Op canvas(const std::string& id, const std::string& label = "Canvas") {
  return Op::CreateObject{.id = ObjectId(id), .label = label, .content = CanvasContent{},
                          .placement = PlacementRequest{.id = PlacementId("plc_" + id)}};
}

// Cards created without a position all get the same 100x50 rectangle at the origin, so pass `at`
// when overlap matters.
inline Op card(const std::string& id, const std::string& on, Geometry at = {.x = 0, .y = 0, .width = 100, .height = 50}) {
  return Op::CreateObject{.id = ObjectId(id), .label = id, .content = TextContent{},
                          .placement = PlacementRequest{.id = PlacementId("plc_" + id), .container = ObjectId(on),
                                                        .geometry = at}};
}

// A machine that answers from memory; nothing here calls the blocking
// operations.
class StillMachine final : public Machine {
 public:
  std::string debug() const override { return "StillMachine"; }
  MachineId id() const override { return host_machine(); }
  std::string name() const override { return "this computer"; }
  bool lends_folder() const override { return true; }
  std::optional<std::string> workspace_dir() const override { return std::nullopt; }
  // Reports the requested path as missing, or "~" when none was given.
  std::expected<DirectoryListing, ListError> list_directory(const std::optional<std::string>& path) override {
    return std::unexpected(ListError{ListError::Kind::missing, path.value_or("~"), {}});
  }
  std::vector<std::string> find_files(const std::string&, const std::string&, std::size_t) override { return {}; }
  FileView view_at(const std::string&) override { return FileView{.status = FileStatus::not_found}; }
  FileView view(const FileContent&) override { return FileView{.status = FileStatus::not_found}; }
  // nullopt is not an empty list: it gives no answer at all, even when no files are asked about.
  std::optional<std::vector<FileView>> settled_views(const std::vector<FileContent>&) override {
    return std::nullopt;
  }
  std::optional<GitWord> git_word(const std::string&) override { return std::nullopt; }
  void watch_directories(std::set<std::string>) override {}
  std::vector<std::shared_ptr<Bridge>> bridges() const override { return {}; }
};

}  // namespace corvane::host_core::testing
