#include "corvane/host_core/host.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.hpp"
#include "host_support.hpp"

namespace corvane::host_core {
namespace host_test {

namespace fs = std::filesystem;
using namespace protocol;
using testing::canvas;
using testing::card;
using testing::CapturedLog;
using testing::open_store;
using testing::ScratchDir;
using testing::StillMachine;
using testing::Writer;
using Op = WorkspaceOp;

std::shared_ptr<Machine> machine() { return std::make_shared<StillMachine>(); }


std::vector<ProjectId> ids(std::initializer_list<const char*> texts) {
  std::vector<ProjectId> out;
  for (const char* t : texts) out.emplace_back(t);
  return out;
}

template <class... S>
std::vector<Store> list(S&&... stores) {
  std::vector<Store> out;
  (out.push_back(std::move(stores)), ...);
  return out;
}

TEST(Host, TwoStoresOfOneProjectKeepTheFirstPlaceAndTheSecondStore) {
  ScratchDir edited;
  ScratchDir blank;
  {
    Writer writer(edited.path(), "prj_a");
    writer.write(Actor::human("web"), {canvas("obj_c")}, BatchId("bch_one"));
  }
  Store first = open_store(edited.path(), "prj_a");
  ASSERT_FALSE(first.ledger().undo().empty());
  Store other = open_store(edited.path(), "prj_b");
  Store second = open_store(blank.path(), "prj_a");

  Host host(list(std::move(first), std::move(other), std::move(second)), SessionLedger{}, LogId("log_x"), machine());
  EXPECT_EQ(host.stores().order(), ids({"prj_a", "prj_b"}));
  EXPECT_TRUE((*host.store(ProjectId("prj_a")))->state().objects.empty()) << "the later store replaced the first";
  EXPECT_EQ(host.published_history().at(ProjectId("prj_a")), std::pair(false, false));
  EXPECT_EQ(host.published_history().at(ProjectId("prj_b")), std::pair(false, false));
  EXPECT_EQ(host.log(), LogId("log_x"));
  EXPECT_TRUE(host.reach().empty());
}

TEST(Host, SessionsOfTheLedgerWinOverTheStoresAndMissingOnesAreSeeded) {
  ScratchDir dir;
  {
    Writer writer(dir.path(), "prj_a");
    writer.agent_event(SessionId("s-both"), RuntimeId("from-store"),
                       AgentEventKind::SessionStarted{RuntimeId("from-store"), std::nullopt, std::nullopt, {}});
    writer.agent_event(SessionId("s-store"), RuntimeId("codex"),
                       AgentEventKind::SessionStarted{RuntimeId("codex"), std::nullopt, std::nullopt, {}});
  }
  SessionLedger ledger;
  ledger.note(SessionId("s-both"), RuntimeId("from-file"), AgentEventKind::TurnEnded{});
  Host host(list(open_store(dir.path(), "prj_a")), std::move(ledger), LogId("log_x"), machine());
  EXPECT_EQ(host.sessions().get(SessionId("s-both"))->runtime, RuntimeId("from-file"));
  ASSERT_NE(host.sessions().get(SessionId("s-store")), nullptr);
  EXPECT_EQ(host.sessions().get(SessionId("s-store"))->runtime, RuntimeId("codex"));

  // A store held later seeds its sessions too.
  {
    Writer writer(dir.path(), "prj_b");
    writer.agent_event(SessionId("s-late"), RuntimeId("acp"),
                       AgentEventKind::SessionStarted{RuntimeId("acp"), std::nullopt, std::nullopt, {}});
  }
  host.hold(open_store(dir.path(), "prj_b"));
  EXPECT_NE(host.sessions().get(SessionId("s-late")), nullptr);
}

TEST(Host, HoldAppendsNewProjectsAndReplacesServedOnesInPlace) {
  ScratchDir dir;
  ScratchDir edited;
  {
    Writer writer(edited.path(), "prj_a");
    writer.write(Actor::human("web"), {canvas("obj_c")}, BatchId("bch_one"));
  }
  Host host(list(open_store(dir.path(), "prj_a"), open_store(dir.path(), "prj_b")), SessionLedger{}, LogId("log_x"),
            machine());
  host.hold(open_store(edited.path(), "prj_a"));
  EXPECT_EQ(host.stores().order(), ids({"prj_a", "prj_b"}));
  EXPECT_FALSE((*host.store(ProjectId("prj_a")))->state().objects.empty());
  EXPECT_EQ(host.published_history().at(ProjectId("prj_a")), std::pair(false, false)) << "an entry is left as it was";

  host.hold(open_store(edited.path(), "prj_c"));
  EXPECT_EQ(host.stores().order(), ids({"prj_a", "prj_b", "prj_c"}));
  EXPECT_TRUE(host.published_history().contains(ProjectId("prj_c")));
}

TEST(Host, AnUnservedProjectIsAnError) {
  ScratchDir dir;
  Host host(list(open_store(dir.path(), "prj_a")), SessionLedger{}, LogId("log_x"), machine());
  const auto missing = host.store(ProjectId("prj_zz"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "this host does not serve project prj_zz");
}

TEST(Host, ReseatSortsByTheGivenOrderAndKeepsLookupsRight) {
  struct Case {
    std::vector<ProjectId> order;
    std::vector<ProjectId> expected;
  };
  const std::vector<Case> cases = {
      {ids({"prj_c", "prj_a"}), ids({"prj_c", "prj_a", "prj_b", "prj_d"})},
      {{}, ids({"prj_a", "prj_b", "prj_c", "prj_d"})},
      {ids({"prj_d", "prj_x", "prj_d", "prj_b"}), ids({"prj_d", "prj_b", "prj_a", "prj_c"})},
      {ids({"prj_d", "prj_c", "prj_b", "prj_a"}), ids({"prj_d", "prj_c", "prj_b", "prj_a"})},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    Host host(list(open_store(dir.path(), "prj_a"), open_store(dir.path(), "prj_b"), open_store(dir.path(), "prj_c"),
                   open_store(dir.path(), "prj_d")),
              SessionLedger{}, LogId("log_x"), machine());
    host::reseat(host.stores(), c.order);
    EXPECT_EQ(host.stores().order(), c.expected);
    for (const ProjectId& id : c.expected) EXPECT_EQ((*host.store(id))->project(), id);
  }
}

TEST(Host, LastSeqOfIsTheLogsLastSequence) {
  ProjectStores none;
  EXPECT_EQ(host::last_seq_of(none), 0);
  ScratchDir dir;
  {
    Writer writer(dir.path(), "prj_a");
    writer.write(Actor::human("web"), {canvas("obj_c"), canvas("obj_d")});
  }
  Host host(list(open_store(dir.path(), "prj_a"), open_store(dir.path(), "prj_b")), SessionLedger{}, LogId("log_x"),
            machine());
  EXPECT_EQ(host::last_seq_of(host.stores()), 2);
}

TEST(Host, PublishingTheHistoryStateOnlyOnChange) {
  ScratchDir dir;
  Host host(list(open_store(dir.path(), "prj_a")), SessionLedger{}, LogId("log_x"), machine());
  Effects effects;
  host.publish_history(ProjectId("prj_new"), false, false, effects);
  EXPECT_TRUE(effects.messages.empty());
  EXPECT_EQ(host.published_history().at(ProjectId("prj_new")), std::pair(false, false));
  host.publish_history(ProjectId("prj_a"), true, false, effects);
  host.publish_history(ProjectId("prj_a"), true, false, effects);
  host.publish_history(ProjectId("prj_a"), true, true, effects);
  EXPECT_EQ(effects.messages, (std::vector<ServerMessage>{server::HistoryState{ProjectId("prj_a"), true, false},
                                                          server::HistoryState{ProjectId("prj_a"), true, true}}));
}

TEST(Host, CollectionsWalkTheStoresInHostOrder) {
  ScratchDir dir;
  {
    Writer a(dir.path(), "prj_a", ObjectId("obj_root"));
    a.write(Actor::system(), {Op::SetProjectName{.name = "  Alpha  "}, Op::SetProjectContext{.path = "/w/a"}});
    a.write(Actor::human("web"),
            {Op::CreateObject{.id = ObjectId("obj_file"), .label = "notes", .content = FileContent{.path = "n.md"},
                              .placement = PlacementRequest{.id = PlacementId("plc_file"),
                                                            .container = ObjectId("obj_root"),
                                                            .geometry = Geometry{.width = 10, .height = 10}}},
             Op::BindAgent{.id = BindingId("bnd_1"), .canvas = ObjectId("obj_root"), .session = SessionId("s1")}});
    Writer b(dir.path(), "prj_b");
    b.write(Actor::human("web"), {canvas("obj_cb")});
    b.write(Actor::agent(SessionId("s2"), RuntimeId("codex")),
            {Op::BindAgent{.id = BindingId("bnd_2"), .canvas = ObjectId("obj_cb"), .session = SessionId("s1")}});
  }
  Host host(list(open_store(dir.path(), "prj_b"), open_store(dir.path(), "prj_a", ObjectId("obj_root")),
                 open_store(dir.path(), "prj_c")),
            SessionLedger{}, LogId("log_x"), machine());

  const auto records = host.project_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].id, ProjectId("prj_b"));
  EXPECT_EQ(records[1].name, "Alpha");
  EXPECT_EQ(records[1].path, "/w/a");

  const auto files = host.file_records();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].first, ObjectId("obj_file"));
  EXPECT_EQ(files[0].second.path, "n.md");

  EXPECT_EQ(host.folders(), (std::vector<std::pair<ProjectId, std::optional<std::string>>>{
                                {ProjectId("prj_b"), std::nullopt},
                                {ProjectId("prj_a"), "/w/a"},
                                {ProjectId("prj_c"), std::nullopt}}));
  EXPECT_EQ(host.project_of_session(SessionId("s1")), ids({"prj_b", "prj_a"}));
  EXPECT_TRUE(host.project_of_session(SessionId("s-unbound")).empty());
}

TEST(Host, MintedProjectsAreThoseTheSystemFounded) {
  ScratchDir dir;
  {
    Writer a(dir.path(), "prj_a");
    a.write(Actor::system(), {canvas("obj_ca")});
    a.write(Actor::human("web"), {canvas("obj_cb")});
    Writer b(dir.path(), "prj_b");
    b.write(Actor::human("web"), {canvas("obj_cc")});
    b.write(Actor::system(), {canvas("obj_cd")});
  }
  Host host(list(open_store(dir.path(), "prj_b"), open_store(dir.path(), "prj_a"), open_store(dir.path(), "prj_c")),
            SessionLedger{}, LogId("log_x"), machine());
  EXPECT_EQ(host.minted_projects(), ids({"prj_a"}));
}

}  // namespace host_test
}  // namespace corvane::host_core
