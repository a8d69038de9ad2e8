/*
 * Drives a Host over stores on disk through construction, holding, reordering, history
 * publication, due work and the records it collects. Where a test needs history before the host
 * exists, a Writer fills the log in a scratch directory, its block ends, and open_store reads the
 * project back. The stores are then moved into the Host, and from there on they are reached only
 * through it. The order in which they are handed over is the host order that many of the
 * expectations spell out.
 */
#include "corvane/host_core/host.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../core/tests/support.hpp"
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


// Keeps the order and any duplicates, which the reseat cases rely on when they name prj_d twice.
std::vector<ProjectId> ids(std::initializer_list<const char*> texts) {
  std::vector<ProjectId> out;
  for (const char* t : texts) out.emplace_back(t);
  return out;
}

// Moves the stores into a vector, which a braced list could not do because its elements are const.
// The fold runs left to right, so the argument order becomes the host order. Callers give up the
// stores they pass.
template <class... S>
std::vector<Store> list(S&&... stores) {
  std::vector<Store> out;
  (out.push_back(std::move(stores)), ...);
  return out;
}

// The host is given prj_a, prj_b, prj_a. The second prj_a takes over the first one's seat, so the
// order is a, b and not b, a, while the contents are those of the later, blank store.
TEST(Host, TwoStoresOfOneProjectKeepTheFirstPlaceAndTheSecondStore) {
  ScratchDir edited;
  ScratchDir blank;
  {
    Writer writer(edited.path(), "prj_a");
    writer.write(Actor::human("web"), {canvas("obj_c")}, BatchId("bch_one"));
  }
  Store first = open_store(edited.path(), "prj_a");
  // Guards the history check below: with nothing to undo in the first store, a pair of false
  // values would say nothing about which store won.
  ASSERT_FALSE(first.ledger().undo().empty());
  // The same directory opened under another project id. Only prj_a was written there, so this
  // store starts with no events of its own.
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

// The session s-both is known to the store and to the ledger under different runtimes, so the
// runtime that comes back tells which source won. The session s-store is known to the store alone
// and must still appear.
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
  // Stops the test before the next line dereferences a null record.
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
  // Swaps the blank prj_a for one with a canvas. Its seat stays first, and the object found
  // afterwards proves the contents did change.
  host.hold(open_store(edited.path(), "prj_a"));
  EXPECT_EQ(host.stores().order(), ids({"prj_a", "prj_b"}));
  EXPECT_FALSE((*host.store(ProjectId("prj_a")))->state().objects.empty());
  // The new store holds an edit, yet the pair stays false: it records what was last published, and
  // holding a store does not publish.
  EXPECT_EQ(host.published_history().at(ProjectId("prj_a")), std::pair(false, false)) << "an entry is left as it was";

  // A project the host has not seen takes a new seat at the end and gets a history entry, even
  // though it has no events in this directory.
  host.hold(open_store(edited.path(), "prj_c"));
  EXPECT_EQ(host.stores().order(), ids({"prj_a", "prj_b", "prj_c"}));
  EXPECT_TRUE(host.published_history().contains(ProjectId("prj_c")));
}

TEST(Host, AnUnservedProjectIsAnError) {
  ScratchDir dir;
  Host host(list(open_store(dir.path(), "prj_a")), SessionLedger{}, LogId("log_x"), machine());
  const auto missing = host.store(ProjectId("prj_zz"));
  // The lookup returns a value or an error, so the error may only be read once this has shown
  // there is no value.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "this host does not serve project prj_zz");
}

TEST(Host, ReseatSortsByTheGivenOrderAndKeepsLookupsRight) {
  struct Case {
    std::vector<ProjectId> order;
    std::vector<ProjectId> expected;
  };
  // Named projects come first in the given order, and the rest follow in the order they had. With
  // prj_d, prj_x, prj_d, prj_b, the unserved prj_x is skipped and the second prj_d ignored, which
  // leaves d, b, then a, c. An empty order changes nothing.
  const std::vector<Case> cases = {
      {ids({"prj_c", "prj_a"}), ids({"prj_c", "prj_a", "prj_b", "prj_d"})},
      {{}, ids({"prj_a", "prj_b", "prj_c", "prj_d"})},
      {ids({"prj_d", "prj_x", "prj_d", "prj_b"}), ids({"prj_d", "prj_b", "prj_a", "prj_c"})},
      {ids({"prj_d", "prj_c", "prj_b", "prj_a"}), ids({"prj_d", "prj_c", "prj_b", "prj_a"})},
  };
  ScratchDir dir;
  // Reseating works in place, so each case needs a fresh host that starts from a, b, c, d.
  for (const auto& c : cases) {
    Host host(list(open_store(dir.path(), "prj_a"), open_store(dir.path(), "prj_b"), open_store(dir.path(), "prj_c"),
                   open_store(dir.path(), "prj_d")),
              SessionLedger{}, LogId("log_x"), machine());
    host::reseat(host.stores(), c.order);
    EXPECT_EQ(host.stores().order(), c.expected);
    // Stores change position, so a lookup still using the old positions would return a neighbour
    // under the wrong id.
    for (const ProjectId& id : c.expected) EXPECT_EQ((*host.store(id))->project(), id);
  }
}

TEST(Host, LastSeqOfIsTheLogsLastSequence) {
  ProjectStores none;
  // With no stores there is no log to ask, and the answer is 0.
  EXPECT_EQ(host::last_seq_of(none), 0);
  ScratchDir dir;
  {
    Writer writer(dir.path(), "prj_a");
    writer.write(Actor::human("web"), {canvas("obj_c"), canvas("obj_d")});
  }
  Host host(list(open_store(dir.path(), "prj_a"), open_store(dir.path(), "prj_b")), SessionLedger{}, LogId("log_x"),
            machine());
  // Two canvases were written as two events, so the log ends at 2; prj_b adds none.
  EXPECT_EQ(host::last_seq_of(host.stores()), 2);
}

TEST(Host, PublishingTheHistoryStateOnlyOnChange) {
  ScratchDir dir;
  Host host(list(open_store(dir.path(), "prj_a")), SessionLedger{}, LogId("log_x"), machine());
  Effects effects;
  // A project without an entry counts as having nothing to undo or redo, so this pair is recorded
  // without a message.
  host.publish_history(ProjectId("prj_new"), false, false, effects);
  EXPECT_TRUE(effects.messages.empty());
  EXPECT_EQ(host.published_history().at(ProjectId("prj_new")), std::pair(false, false));
  // The effects gather over all the calls. The first sends a message, the repeat is silent, and
  // the third sends again because the second flag alone changed.
  host.publish_history(ProjectId("prj_a"), true, false, effects);
  host.publish_history(ProjectId("prj_a"), true, false, effects);
  host.publish_history(ProjectId("prj_a"), true, true, effects);
  EXPECT_EQ(effects.messages, (std::vector<ServerMessage>{server::HistoryState{ProjectId("prj_a"), true, false},
                                                          server::HistoryState{ProjectId("prj_a"), true, true}}));
}

// The stores name themselves when work falls due for their owner, so that
// the owner visits those alone: every store once as it is held, then a store
// whose checkpoint fell due, or whose write-ahead log grew by the pages after
// which it is copied, and no store that a change left with nothing to do.
TEST(Host, TheStoresWithWorkDueAreNamedAndNoOthers) {
  // Separate directories give each store its own database, so growth in one log cannot make work
  // due in the other.
  ScratchDir busy;
  ScratchDir quiet;
  Host host(list(open_store(busy.path(), "prj_a"), open_store(quiet.path(), "prj_b")), SessionLedger{}, LogId("log_x"),
            machine(), true);
  ProjectStores& stores = host.stores();
  EXPECT_EQ(stores.take_due(), ids({"prj_a", "prj_b"}));
  EXPECT_TRUE(stores.take_due().empty()) << "taken once";
  // A failed assertion leaves only this lambda, and the test goes on with the next step.
  const auto change = [&](const char* project, const char* canvas_id) {
    Effects effects;
    ASSERT_TRUE(host.apply_ops(ProjectId(project), Actor::human("web"), {canvas(canvas_id)}, std::nullopt, effects));
  };
  change("prj_a", "obj_a1");
  change("prj_b", "obj_b1");
  EXPECT_TRUE(stores.take_due().empty());

  // The log of the first grows past the checkpoints' distance under another
  // project; its next change makes its checkpoint due.
  core::testing::sqlite3(busy.path() / "workspace.db",
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(Store::kCheckpointEvery + 1) +
                             ") INSERT INTO events (project, at, actor, payload) SELECT 'prj_filler', "
                             "'2026-01-01T00:00:00.000Z', '{\"actor\":\"system\"}', "
                             "'{\"kind\":\"op\",\"op\":{\"op\":\"pin_placement\",\"id\":\"plc_x\"}}' FROM n;");
  // The filler rows went straight into the database, so no store noticed them. The changes to
  // prj_b on either side show that only the store whose own log has grown is named, and only once
  // it changes itself.
  change("prj_b", "obj_b2");
  change("prj_a", "obj_a2");
  change("prj_b", "obj_b3");
  EXPECT_EQ(stores.take_due(), ids({"prj_a"}));
  auto due = stores.find(ProjectId("prj_a"))->take_checkpoint();
  ASSERT_TRUE(due);
  // The checkpoint must reach exactly as far as the events folded into the state.
  EXPECT_EQ(due->seq, stores.find(ProjectId("prj_a"))->folded());
  EXPECT_FALSE(stores.find(ProjectId("prj_b"))->take_checkpoint());
  EXPECT_FALSE(stores.find(ProjectId("prj_b"))->log().take_wal_checkpoint());

  // The second's write-ahead log grows until a copy of it falls due.
  core::SqliteLog& log = stores.find(ProjectId("prj_b"))->log();
  std::vector<ProjectId> named;
  int appended = 0;
  // Appends one commit at a time and stops at the first store named. The cap turns a copy that
  // never falls due into a failed expectation below, not an endless loop.
  while (named.empty() && appended < 5000) {
    ASSERT_TRUE(log.append(core::NewEvent{ProjectId("prj_b"), Timestamp::now(), Actor::system(),
                                          EventPayload::Op{.op = Op::PinPlacement{PlacementId("plc_x")}}}));
    ++appended;
    named = stores.take_due();
  }
  EXPECT_EQ(named, ids({"prj_b"})) << "after " << appended << " commits";
  EXPECT_TRUE(log.take_wal_checkpoint());
  EXPECT_FALSE(stores.find(ProjectId("prj_a"))->log().take_wal_checkpoint());
}

TEST(Host, CollectionsWalkTheStoresInHostOrder) {
  ScratchDir dir;
  {
    Writer a(dir.path(), "prj_a", ObjectId("obj_root"));
    // The padding around the name is there to be trimmed: the record below reads Alpha.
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
  // The host order b, a, c differs from the order of writing and from the alphabet, so a
  // collection that sorted by either would fail.
  Host host(list(open_store(dir.path(), "prj_b"), open_store(dir.path(), "prj_a", ObjectId("obj_root")),
                 open_store(dir.path(), "prj_c")),
            SessionLedger{}, LogId("log_x"), machine());

  const auto records = host.project_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].id, ProjectId("prj_b"));
  EXPECT_EQ(records[1].name, "Alpha");
  EXPECT_EQ(records[1].path, "/w/a");

  const auto files = host.file_records();
  // Only the object with file content is listed, not the canvas in prj_b. Its path stays as
  // written, without the project folder in front.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].first, ObjectId("obj_file"));
  EXPECT_EQ(files[0].second.path, "n.md");

  // Projects without a folder keep their place with an empty value.
  EXPECT_EQ(host.folders(), (std::vector<std::pair<ProjectId, std::optional<std::string>>>{
                                {ProjectId("prj_b"), std::nullopt},
                                {ProjectId("prj_a"), "/w/a"},
                                {ProjectId("prj_c"), std::nullopt}}));
  // What counts is the session that is bound, not the one that wrote the binding: s2 wrote the one
  // in prj_b, yet s1 is found there.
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
  // Both written projects have events from the system and from a person, so the first writer
  // decides: the system in prj_a, a person in prj_b. With no events at all, prj_c has no founder
  // and is left out.
  EXPECT_EQ(host.minted_projects(), ids({"prj_a"}));
}

}  // namespace host_test
}  // namespace corvane::host_core
