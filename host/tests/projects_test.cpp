/*
 * Checks open_projects against real directories under the system's temp path: what it creates, the
 * order of the stores it returns, and its failure. The fixture names and clears a directory but
 * does not create it, so a test that needs it to exist makes it first.
 */
#include "corvane/host/projects.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "corvane/core/sqlite.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;

class OpenProjects : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at once apart.
    dir_ = fs::temp_directory_path() / ("corvane-projects-" + std::to_string(getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(OpenProjects, AMissingDirectoryIsMadeAndHoldsNoProject) {
  auto stores = open_projects(dir_ / "data");
  ASSERT_TRUE(stores) << stores.error().message();
  EXPECT_TRUE(stores->empty());
  EXPECT_TRUE(fs::exists(dir_ / "data" / "workspace.db"));
}

TEST_F(OpenProjects, EveryRegisteredProjectInTheLogsOrder) {
  fs::create_directories(dir_);
  const auto first = protocol::ProjectId::mint();
  const auto second = protocol::ProjectId::mint();
  {
    // The log's scope ends before open_projects is called on the same workspace.db.
    auto log = core::SqliteLog::open(dir_ / "workspace.db");
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->register_project(first, std::nullopt));
    ASSERT_TRUE(log->register_project(second, std::nullopt));
  }
  auto stores = open_projects(dir_);
  ASSERT_TRUE(stores) << stores.error().message();
  // An ASSERT, since the indexing below needs two stores.
  ASSERT_EQ(stores->size(), 2u);
  EXPECT_EQ((*stores)[0].project(), first);
  EXPECT_EQ((*stores)[1].project(), second);
}

TEST_F(OpenProjects, ADataDirectoryThatIsAFileFails) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  EXPECT_FALSE(open_projects(dir_ / "file"));
}

}  // namespace
}  // namespace corvane::host
