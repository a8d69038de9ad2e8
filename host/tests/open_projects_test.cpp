#include "corvane/host/open_projects.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "corvane/async/blocking.hpp"
#include "corvane/core/sqlite.hpp"
#include "corvane/core/store.hpp"
#include "../../host-core/tests/host_support.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;

class OpenProjects : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane-projects-" + std::to_string(getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Registers `n` projects with no events, in the order returned.
  std::vector<protocol::ProjectId> register_projects(int n) {
    fs::create_directories(dir_);
    std::vector<protocol::ProjectId> registered;
    auto log = core::SqliteLog::open(dir_ / "workspace.db");
    EXPECT_TRUE(log);
    for (int i = 0; log && i < n; ++i) {
      registered.push_back(protocol::ProjectId::mint());
      EXPECT_TRUE(log->register_project(registered.back(), std::nullopt));
    }
    return registered;
  }
  fs::path dir_;
};

TEST_F(OpenProjects, AMissingDirectoryIsMadeAndHoldsNoProject) {
  auto stores = open_projects(dir_ / "data");
  ASSERT_TRUE(stores) << stores.error().message();
  EXPECT_TRUE(stores->empty());
  EXPECT_TRUE(fs::exists(dir_ / "data" / "workspace.db"));
}

// More projects than cores: they open side by side and are served in the
// log's order all the same.
TEST_F(OpenProjects, EveryRegisteredProjectInTheLogsOrder) {
  const std::vector<protocol::ProjectId> registered = register_projects(24);
  auto stores = open_projects(dir_);
  ASSERT_TRUE(stores) << stores.error().message();
  std::vector<protocol::ProjectId> served;
  for (const core::Store& store : *stores) served.push_back(store.project());
  EXPECT_EQ(served, registered);
}

// The global scope's project moves order the projects, and the stores
// replay the rest of the scope's events all the same.
TEST_F(OpenProjects, TheGlobalScopesMovesOrderThem) {
  const protocol::ProjectId a("prj_a"), b("prj_b"), c("prj_c");
  {
    std::vector<core::Store> made;
    for (const auto& project : {a, b, c}) {
      auto store = core::Store::open(dir_, project, std::nullopt);
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->apply_ops(protocol::Actor::system(),
                                   {protocol::WorkspaceOp::DismissSuggestion{.repo = project.text()}}));
      made.push_back(std::move(*store));
    }
    ASSERT_TRUE(made[0].apply_ops(protocol::Actor::system(),
                                  {protocol::WorkspaceOp::MoveProject{.project = c, .before = a}}));
    ASSERT_TRUE(made[0].apply_ops(protocol::Actor::system(), {protocol::WorkspaceOp::MoveProject{.project = a}}));
  }
  auto log = core::SqliteLog::open(dir_ / "workspace.db");
  ASSERT_TRUE(log);
  auto last = log->last_seq();
  ASSERT_TRUE(last);
  auto stores = open_projects(dir_);
  ASSERT_TRUE(stores) << stores.error().message();
  std::vector<protocol::ProjectId> served;
  for (const core::Store& store : *stores) {
    served.push_back(store.project());
    // The last event is the global scope's last move.
    EXPECT_EQ(store.folded(), *last);
  }
  EXPECT_EQ(served, (std::vector<protocol::ProjectId>{c, b, a}));
}

// On a pool that may start fewer threads than there are cores, the stores
// open all the same (on the threads it has and the caller's), in the log's
// order, and the threads are left to the pool.
TEST_F(OpenProjects, APoolOfFewerThreadsThanCoresOpensThemAll) {
  const std::vector<protocol::ProjectId> registered = register_projects(24);
  for (const std::size_t capacity : {1, 3}) {
    SCOPED_TRACE(capacity);
    async::BlockingPool openers(capacity);
    auto stores = open_projects(dir_, openers);
    ASSERT_TRUE(stores) << stores.error().message();
    std::vector<protocol::ProjectId> served;
    for (const core::Store& store : *stores) served.push_back(store.project());
    EXPECT_EQ(served, registered);
    EXPECT_LE(openers.threads(), capacity);
  }
}

// The `sqlite3` program's answer to the SQL, on its own connection.
std::string sqlite3(const fs::path& db, const std::string& sql) {
  const std::string command = "sqlite3 -batch '" + db.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// A row of one project that does not read leaves that project out, named
// with the row and the file; the others are served and nothing is rewritten.
TEST_F(OpenProjects, AnUnreadableRowLeavesOnlyItsProjectOut) {
  const protocol::ProjectId sound("prj_sound");
  const protocol::ProjectId broken("prj_broken");
  for (const auto& project : {sound, broken}) {
    auto store = core::Store::open(dir_, project, std::nullopt);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->apply_ops(protocol::Actor::system(),
                                 {protocol::WorkspaceOp::DismissSuggestion{.repo = project.text()}}));
    ASSERT_TRUE(store->apply_ops(protocol::Actor::system(),
                                 {protocol::WorkspaceOp::CreateObject{
                                     .id = protocol::ObjectId::mint(), .label = "c", .content = protocol::CanvasContent{},
                                     .placement = protocol::PlacementRequest{.id = protocol::PlacementId::mint()}}}));
  }
  const fs::path db = dir_ / "workspace.db";
  const std::string seq = sqlite3(db, "SELECT max(seq) FROM events WHERE project = 'prj_broken';");
  sqlite3(db, "UPDATE events SET payload = 'dd-k1' WHERE seq = " + seq + ";");
  const std::string before = sqlite3(db, ".dump");

  host_core::testing::CapturedLog captured;
  auto stores = open_projects(dir_);
  ASSERT_TRUE(stores) << stores.error().message();
  ASSERT_EQ(stores->size(), 1u);
  EXPECT_EQ((*stores)[0].project(), sound);
  const std::string said = captured.text();
  EXPECT_NE(said.find("could not open project prj_broken; the other projects are served err=event " +
                      seq.substr(0, seq.size() - 1) + " of " + db.string() + " does not read: "),
            std::string::npos)
      << said;
  stores->clear();
  EXPECT_EQ(sqlite3(db, ".dump"), before);
}

// Temporary files that interrupted blob writes left are removed at open;
// blobs stay.
TEST_F(OpenProjects, LeftoversOfInterruptedBlobWritesAreRemoved) {
  const fs::path shard = dir_ / "blobs" / "ab";
  fs::create_directories(shard);
  const std::string blob(64, 'a');
  const std::string name = "ab" + blob.substr(2);
  std::ofstream(shard / name) << "kept";
  std::ofstream(shard / ("." + name + ".x1y2z3.part")) << "half";
  std::ofstream(shard / ".notes") << "not ours to judge";
  auto stores = open_projects(dir_);
  ASSERT_TRUE(stores) << stores.error().message();
  EXPECT_TRUE(fs::exists(shard / name));
  EXPECT_FALSE(fs::exists(shard / ("." + name + ".x1y2z3.part")));
  EXPECT_TRUE(fs::exists(shard / ".notes"));
}

TEST_F(OpenProjects, ADataDirectoryThatIsAFileFails) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  EXPECT_FALSE(open_projects(dir_ / "file"));
}

}  // namespace
}  // namespace corvane::host
