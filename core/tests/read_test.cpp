// The store's read paths: history windows over usable keyframes, the
// changes a client missed and where a snapshot is due instead, the log
// grouped by batch for carrying, and the by-path helpers.
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/core/store.hpp"
#include "support.hpp"

namespace corvane::core {
namespace read_test {

namespace fs = std::filesystem;
using namespace protocol;
using Op = WorkspaceOp;
using testing::ScratchDir;
using testing::sqlite3;

const ProjectId kProject("prj_read");
const Actor kPerson = Actor::human("web");

Store opened(const fs::path& dir) {
  auto store = Store::open(dir, kProject, std::nullopt);
  EXPECT_TRUE(store) << store.error().message();
  return std::move(*store);
}

Geometry at(double x) { return Geometry{.x = x, .y = 0, .width = 10, .height = 10}; }

std::int64_t apply(Store& store, std::vector<WorkspaceOp> ops, const char* batch = nullptr) {
  auto applied = store.apply_batch(kPerson, ops, std::nullopt,
                                   batch ? std::optional<BatchId>(BatchId(batch)) : std::nullopt);
  EXPECT_TRUE(applied) << applied.error().message();
  return applied && !applied->events.empty() ? applied->events.back().seq : 0;
}

Op card(const char* id, const char* placement) {
  return Op::CreateObject{.id = ObjectId(id), .label = id, .content = TextContent{.text = id},
                          .placement = PlacementRequest{.id = PlacementId(placement), .container = ObjectId("obj_c"),
                                                        .geometry = at(0)}};
}
Op canvas() {
  return Op::CreateObject{.id = ObjectId("obj_c"), .label = "C", .content = CanvasContent{},
                          .placement = PlacementRequest{.id = PlacementId("plc_c")}};
}

// Three batches: a canvas with a card, a second card, the second moved
// before the first; the seq of each batch's last event.
std::vector<std::int64_t> three_batches(Store& store) {
  std::vector<std::int64_t> marks;
  marks.push_back(apply(store, {canvas(), card("obj_a", "plc_a")}, "bch_one"));
  marks.push_back(apply(store, {card("obj_b", "plc_b")}, "bch_two"));
  marks.push_back(
      apply(store, {Op::MoveSeat{.placement = PlacementId("plc_b"), .before = PlacementId("plc_a")}}, "bch_three"));
  return marks;
}

// A catch-up as one line: the batches it names and its delta, or what it is
// instead.
std::string text(const StoreResult<std::optional<Store::Changes>>& changes) {
  if (!changes) return "failed: " + changes.error().message();
  if (!*changes) return "a snapshot";
  std::string batches;
  for (const BatchId& batch : (*changes)->batches) batches += batch.text() + " ";
  return batches + json::to_text((*changes)->delta);
}

std::vector<std::int64_t> seqs(const std::vector<WorkspaceEvent>& events) {
  std::vector<std::int64_t> out;
  for (const WorkspaceEvent& e : events) out.push_back(e.seq);
  return out;
}

TEST(ReadWindow, FloorsAreUsableKeyframesBelowTheEnd) {
  ScratchDir scratch;
  Store store = opened(scratch.path());
  const auto empty = store.read_window(std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, HistoryWindow{});

  apply(store, {canvas()});                                         // 1
  const std::int64_t two = apply(store, {card("obj_a", "plc_a")});  // 2
  const std::string floor_two = json::to_text(store.state().floor_at(two));
  const std::int64_t three = apply(store, {card("obj_b", "plc_b")});
  const std::string floor_three = json::to_text(store.state().floor_at(three));
  apply(store, {Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(5)}});  // 4
  ASSERT_TRUE(store.log().write_keyframe(kProject, two, std::nullopt, floor_two));
  ASSERT_TRUE(store.log().write_keyframe(kProject, three, std::nullopt, floor_three));

  auto window = store.read_window(std::nullopt);
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->floor);
  EXPECT_EQ(window->floor->seq, 3);
  EXPECT_EQ(window->earlier, 3);
  EXPECT_EQ(seqs(window->events), std::vector<std::int64_t>{4});
  auto earlier = store.read_window(window->earlier);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->floor->seq, 2);
  EXPECT_EQ(seqs(earlier->events), std::vector<std::int64_t>{3});

  struct Case {
    const char* name;
    std::string sql;
  };
  const std::vector<Case> unusable = {
      {"another log", "UPDATE keyframe SET log = 'log_otherxyz' WHERE seq = 3;"},
      {"another root", "UPDATE keyframe SET root = 'spc_default' WHERE seq = 3;"},
      {"a damaged payload", "UPDATE keyframe SET payload = '{' WHERE seq = 3;"},
      {"a floor at another seq", "UPDATE keyframe SET payload = json_set(payload, '$.seq', 9) WHERE seq = 3;"},
  };
  for (const Case& test : unusable) {
    ASSERT_TRUE(store.log().write_keyframe(kProject, three, std::nullopt, floor_three));
    sqlite3(scratch.db(), test.sql);
    auto older = store.read_window(std::nullopt);
    ASSERT_TRUE(older) << test.name;
    ASSERT_TRUE(older->floor) << test.name;
    EXPECT_EQ(older->floor->seq, 2) << test.name;
    EXPECT_EQ(seqs(older->events), (std::vector<std::int64_t>{3, 4})) << test.name;
  }
  sqlite3(scratch.db(), "DELETE FROM keyframe;");
  auto whole = store.read_window(std::nullopt);
  EXPECT_FALSE(whole->floor);
  EXPECT_EQ(whole->earlier, std::nullopt);
  EXPECT_EQ(seqs(whole->events), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST(ChangesSince, ADeltaOverTheLiveStateOrASnapshot) {
  ScratchDir scratch;
  Store store = opened(scratch.path());
  apply(store, {canvas(), card("obj_a", "plc_a")}, "bch_1");  // 1, 2
  const std::int64_t since = store.folded();
  apply(store, {card("obj_b", "plc_b")}, "bch_2");
  apply(store, {Op::DeleteObject{.id = ObjectId("obj_b")}}, "bch_3");
  apply(store, {Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(7)}}, "bch_4");

  auto changes = store.changes_since(since);
  ASSERT_TRUE(changes);
  ASSERT_TRUE(*changes);
  EXPECT_EQ((*changes)->batches, (std::vector<BatchId>{BatchId("bch_2"), BatchId("bch_3"), BatchId("bch_4")}));
  EXPECT_EQ((*changes)->delta.removed_objects, std::vector<ObjectId>{ObjectId("obj_b")});
  EXPECT_TRUE((*changes)->delta.objects.empty());
  ASSERT_EQ((*changes)->delta.placements.size(), 1u);
  EXPECT_EQ(*(*changes)->delta.placements[0], *store.state().placements.get(PlacementId("plc_a")));
  EXPECT_EQ((*changes)->delta.removed_placements, std::vector<PlacementId>{PlacementId("plc_b")});

  struct Case {
    const char* name;
    std::int64_t since;
  };
  const std::int64_t last = *store.log().last_seq();
  for (const Case& test : {Case{"below zero", -1}, Case{"ahead of the log", last + 1},
                           Case{"before any visible event", 0}}) {
    auto none = store.changes_since(test.since);
    ASSERT_TRUE(none) << test.name;
    EXPECT_FALSE(*none) << test.name;
  }
  auto nothing = store.changes_since(last);
  ASSERT_TRUE(nothing && *nothing);
  EXPECT_TRUE((*nothing)->batches.empty());

  // At the cap: 2000 missed visible events give a delta, 2001 a snapshot.
  const std::int64_t mark = *store.log().last_seq();
  std::vector<NewEvent> missed(1999, NewEvent{ProjectId("prj_global"), Timestamp::now(), kPerson,
                                              EventPayload::TranscriptLinked{}});
  ASSERT_TRUE(store.log().append_batch(missed));
  apply(store, {Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(8)}}, "bch_5");
  auto at_cap = store.changes_since(mark);
  ASSERT_TRUE(at_cap);
  ASSERT_TRUE(*at_cap);
  EXPECT_EQ((*at_cap)->batches, std::vector<BatchId>{BatchId("bch_5")});
  ASSERT_TRUE(store.log().append(missed.front()));
  auto past_cap = store.changes_since(mark);
  ASSERT_TRUE(past_cap);
  EXPECT_FALSE(*past_cap);
}

// The log's first seq and the project's first visible one are read once and
// kept: a store's catch-ups from every position, asked in any order, answer
// as a store opened anew for each answers.
TEST(ChangesSince, TheLogsHeadsKeptAnswerAsAFreshStore) {
  ScratchDir scratch;
  {
    auto other = Store::open(scratch.path(), ProjectId("prj_other"), std::nullopt);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->apply_batch(kPerson, {canvas(), card("obj_o", "plc_o")}, std::nullopt, std::nullopt));
  }
  std::int64_t first_visible = 0;
  {
    Store store = opened(scratch.path());
    first_visible = apply(store, {canvas()}, "bch_1");
    apply(store, {card("obj_a", "plc_a")}, "bch_2");
    apply(store, {Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(3)}}, "bch_3");
  }
  // A log that begins after its first seq, as a log whose head is gone does.
  sqlite3(scratch.db(), "DELETE FROM events WHERE seq = 1;");
  Store kept = opened(scratch.path());
  const std::int64_t last = *kept.log().last_seq();
  for (const std::int64_t since : {last - 1, std::int64_t{0}, std::int64_t{1}, first_visible - 1, first_visible,
                                   last, last + 1, std::int64_t{0}, last - 1}) {
    Store fresh = opened(scratch.path());
    EXPECT_EQ(text(kept.changes_since(since)), text(fresh.changes_since(since))) << "since " << since;
  }
  EXPECT_EQ(text(kept.changes_since(0)), "a snapshot") << "before the log's start";
  EXPECT_EQ(text(kept.changes_since(first_visible - 1)), "a snapshot") << "before the project's first event";
  EXPECT_NE(text(kept.changes_since(first_visible)), "a snapshot");
}

// Seat orders, the machines list and the moved-to place travel whole in a
// delta; the missed changes tell them as they stand now, or not at all when
// none of them changed.
TEST(ChangesSince, OrdersAndListsAsTheyStandNow) {
  ScratchDir scratch;
  Store store = opened(scratch.path());
  apply(store, {canvas(), card("obj_a", "plc_a"), card("obj_b", "plc_b"), card("obj_d", "plc_d")});
  const std::int64_t since = store.folded();
  apply(store, {Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(3)}});
  auto unmoved = store.changes_since(since);
  ASSERT_TRUE(unmoved && *unmoved);
  EXPECT_FALSE((*unmoved)->delta.seats);
  EXPECT_FALSE((*unmoved)->delta.machines);
  EXPECT_FALSE((*unmoved)->delta.moved_to);

  apply(store, {Op::MoveSeat{.placement = PlacementId("plc_d"), .before = PlacementId("plc_a")}});
  apply(store, {Op::MoveSeat{.placement = PlacementId("plc_a"), .before = std::nullopt}});
  apply(store, {Op::PlugMachine{.machine = MachineId("mch_one"), .name = "one", .folder = "/one"}});
  apply(store, {Op::PlugMachine{.machine = MachineId("mch_two"), .name = "two", .folder = "/two"}});
  apply(store, {Op::UnplugMachine{.machine = MachineId("mch_one")}});

  auto changes = store.changes_since(since);
  ASSERT_TRUE(changes && *changes);
  const std::vector<PlacementId> now = {PlacementId("plc_d"), PlacementId("plc_b"), PlacementId("plc_a")};
  EXPECT_EQ((*changes)->delta.seats, (std::vector<SeatOrder>{SeatOrder{ObjectId("obj_c"), now}}))
      << "one order per container, as it stands now";
  EXPECT_EQ((*changes)->delta.machines,
            (std::vector<ProjectMachine>{ProjectMachine{.id = MachineId("mch_two"), .name = "two", .folder = "/two"}}));
  EXPECT_FALSE((*changes)->delta.moved_to);
}

// Replaying from the checkpoint tells what replaying from the start tells;
// a checkpoint after `since` is not used.
TEST(ChangesSince, FromTheCheckpointAsFromTheStart) {
  ScratchDir scratch;
  Store store = opened(scratch.path());
  apply(store, {canvas(), card("obj_a", "plc_a"), card("obj_b", "plc_b")});
  const std::int64_t before_checkpoint = store.folded();
  // More than 10,000 positions, so the next fold writes a checkpoint.
  std::vector<NewEvent> pad(Store::kCheckpointEvery + 1, NewEvent{ProjectId("prj_pad"), Timestamp::now(), kPerson,
                                                                  EventPayload::TranscriptLinked{}});
  ASSERT_TRUE(store.log().append_batch(pad));
  apply(store, {Op::MoveSeat{.placement = PlacementId("plc_b"), .before = PlacementId("plc_a")}});
  ASSERT_GT(store.checkpointed(), before_checkpoint);
  const std::int64_t since = store.folded();
  apply(store, {Op::DeleteObject{.id = ObjectId("obj_a")}}, "bch_del");
  apply(store, {card("obj_d", "plc_d"), Op::PlugMachine{.machine = MachineId("mch_m"), .name = "m", .folder = "/m"}},
        "bch_new");
  apply(store, {Op::MoveSeat{.placement = PlacementId("plc_d"), .before = PlacementId("plc_b")}}, "bch_seat");

  const auto read = [&](std::int64_t from) {
    auto changes = store.changes_since(from);
    EXPECT_TRUE(changes && *changes) << from;
    return changes && *changes ? **changes : Store::Changes{};
  };
  const Store::Changes seeded = read(since);
  const Store::Changes older = read(before_checkpoint);
  EXPECT_EQ(seeded.batches, (std::vector<BatchId>{BatchId("bch_del"), BatchId("bch_new"), BatchId("bch_seat")}));
  EXPECT_EQ(seeded.delta.removed_objects, std::vector<ObjectId>{ObjectId("obj_a")});
  // A store opened afresh has noted nothing and replays: only the replay
  // from the checkpoint gets past an event before it that no longer reads.
  Store reopened = opened(scratch.path());
  sqlite3(scratch.db(),
          "CREATE TABLE kept AS SELECT payload FROM events WHERE seq = 2; UPDATE events SET payload = '{' WHERE seq = 2;");
  EXPECT_TRUE(reopened.changes_since(since).has_value());
  EXPECT_FALSE(reopened.changes_since(before_checkpoint).has_value());
  sqlite3(scratch.db(), "UPDATE events SET payload = (SELECT payload FROM kept) WHERE seq = 2; DROP TABLE kept;");
  // Each read by a store of its own, since a store notes what it replayed.
  const auto replayed = [&](std::int64_t from) {
    Store fresh = opened(scratch.path());
    auto changes = fresh.changes_since(from);
    EXPECT_TRUE(changes && *changes) << from;
    return changes && *changes ? **changes : Store::Changes{};
  };
  const Store::Changes from_checkpoint = replayed(since);
  sqlite3(scratch.db(), "DELETE FROM checkpoint;");
  const Store::Changes whole = replayed(since);
  EXPECT_EQ(json::to_text(seeded.delta), json::to_text(from_checkpoint.delta));
  EXPECT_EQ(json::to_text(seeded.delta), json::to_text(whole.delta));
  EXPECT_EQ(seeded.batches, whole.batches);
  EXPECT_EQ(json::to_text(older.delta), json::to_text(replayed(before_checkpoint).delta));
}

// A store opened afresh replays for its first catch-up and notes what the
// latest events touched, so the catch-ups after it (each client that comes
// back after a restart) are told from the notes, as a live store tells them,
// and go on from there as batches are applied.
TEST(ChangesSince, AReplayNotesTheLatestEventsForTheCatchUpsAfterIt) {
  ScratchDir scratch;
  std::vector<std::int64_t> marks;
  std::vector<std::string> live;
  {
    Store store = opened(scratch.path());
    marks = three_batches(store);
    apply(store, {Op::DeleteObject{.id = ObjectId("obj_a")}}, "bch_four");
    for (const std::int64_t mark : marks) {
      auto changes = store.changes_since(mark);
      ASSERT_TRUE(changes && *changes) << mark;
      live.push_back(json::to_text((*changes)->delta));
    }
  }
  Store reopened = opened(scratch.path());
  auto first = reopened.changes_since(marks[1]);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(json::to_text((*first)->delta), live[1]);
  // A replay would now stop at the second event; the notes do not need it.
  sqlite3(scratch.db(),
          "CREATE TABLE kept AS SELECT payload FROM events WHERE seq = 2; UPDATE events SET payload = '{' WHERE seq = 2;");
  for (std::size_t i = 0; i < marks.size(); ++i) {
    auto changes = reopened.changes_since(marks[i]);
    ASSERT_TRUE(changes && *changes) << marks[i];
    EXPECT_EQ(json::to_text((*changes)->delta), live[i]) << marks[i];
  }
  sqlite3(scratch.db(), "UPDATE events SET payload = (SELECT payload FROM kept) WHERE seq = 2; DROP TABLE kept;");
  apply(reopened, {card("obj_e", "plc_e")}, "bch_five");
  auto later = reopened.changes_since(marks[0]);
  ASSERT_TRUE(later && *later);
  Store fresh = opened(scratch.path());
  auto replayed = fresh.changes_since(marks[0]);
  ASSERT_TRUE(replayed && *replayed);
  EXPECT_EQ(json::to_text((*later)->delta), json::to_text((*replayed)->delta));
  EXPECT_EQ((*later)->batches, (std::vector<BatchId>{BatchId("bch_two"), BatchId("bch_three"), BatchId("bch_four"),
                                                     BatchId("bch_five")}));
}

// A catch-up's replay read on a connection of its own, while the store goes
// on applying batches, and handed back: the store's catch-ups are then told
// from its notes, from every position, as a store replaying for them tells
// them; one that let a note go meanwhile keeps replaying for itself.
TEST(ChangesSince, AReplayReadBesideTheStoreIsTakenBack) {
  ScratchDir scratch;
  std::vector<std::int64_t> marks;
  {
    Store store = opened(scratch.path());
    marks = three_batches(store);
  }

  Store reopened = opened(scratch.path());
  auto caught_up = reopened.replay_due(marks[2]);
  ASSERT_TRUE(caught_up);
  EXPECT_FALSE(*caught_up) << "nothing missed, nothing to replay";
  auto due = reopened.replay_due(marks[0]);
  ASSERT_TRUE(due && *due);
  auto replay = std::async(std::launch::async, [&due] { return Store::replay_for(**due); });
  apply(reopened, {Op::DeleteObject{.id = ObjectId("obj_a")}}, "bch_four");
  apply(reopened, {card("obj_e", "plc_e")}, "bch_five");
  auto replayed = replay.get();
  ASSERT_TRUE(replayed && *replayed) << (replayed ? "a snapshot" : replayed.error().message());
  reopened.take_replay(**due, std::move(**replayed));
  auto taken = reopened.replay_due(marks[0]);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);

  const std::int64_t last = *reopened.log().last_seq();
  std::vector<std::string> expected;
  for (std::int64_t since = 0; since <= last; ++since) {
    Store fresh = opened(scratch.path());
    expected.push_back(text(fresh.changes_since(since)));
  }
  EXPECT_NE(expected[static_cast<std::size_t>(marks[0])].find("bch_two bch_three bch_four bch_five"),
            std::string::npos);
  // A replay would now stop at the second event; the notes do not need it.
  sqlite3(scratch.db(),
          "CREATE TABLE kept AS SELECT payload FROM events WHERE seq = 2; UPDATE events SET payload = '{' WHERE seq = 2;");
  for (std::int64_t since = 0; since <= last; ++since) {
    EXPECT_EQ(text(reopened.changes_since(since)), expected[static_cast<std::size_t>(since)]) << "since " << since;
  }
  sqlite3(scratch.db(), "UPDATE events SET payload = (SELECT payload FROM kept) WHERE seq = 2; DROP TABLE kept;");

  // An event of a third project's scope applied after the replay was asked
  // for: its notes no longer follow on from the replay's, which is dropped.
  Store other = opened(scratch.path());
  auto again = other.replay_due(marks[0]);
  ASSERT_TRUE(again && *again);
  auto later = Store::replay_for(**again);
  ASSERT_TRUE(later && *later);
  const NewEvent elsewhere{ProjectId("prj_else"), Timestamp::now(), kPerson, EventPayload::TranscriptLinked{}};
  auto seq = other.log().append(elsewhere);
  ASSERT_TRUE(seq);
  other.absorb({WorkspaceEvent{.seq = *seq, .project = elsewhere.project, .actor = elsewhere.actor,
                               .at = elsewhere.at, .payload = elsewhere.payload}});
  other.take_replay(**again, std::move(**later));
  auto still = other.replay_due(marks[0]);
  ASSERT_TRUE(still && *still) << "the replay was not taken";
  for (const std::int64_t since : marks) {
    EXPECT_EQ(text(other.changes_since(since)), expected[static_cast<std::size_t>(since)]) << "since " << since;
  }
}

// What a live store noted as it applied batches, intents, agent events and
// another store's global events tells a catch-up, from every position, what
// a replay of the log tells a store opened afresh; and the live store reads
// none of the missed events to tell it.
TEST(ChangesSince, NotesTellWhatAReplayTells) {
  ScratchDir scratch;
  Store store = opened(scratch.path());
  auto other = Store::open(scratch.path(), ProjectId("prj_other"), std::nullopt);
  ASSERT_TRUE(other);
  apply(store, {canvas(), card("obj_a", "plc_a"), card("obj_b", "plc_b"), card("obj_d", "plc_d")}, "bch_1");
  apply(store, {Op::CreateRelation{.id = ObjectId("obj_r"), .from = ObjectId("obj_a"), .to = ObjectId("obj_b"),
                                   .kind = RelationKind("supports")}},
        "bch_2");
  apply(store, {Op::GroupPlacements{.group = ObjectId("obj_g"), .members = {PlacementId("plc_a"), PlacementId("plc_b")}}},
        "bch_3");
  apply(store, {Op::MoveSeat{.placement = PlacementId("plc_d"), .before = PlacementId("plc_a")}});
  apply(store, {Op::PlugMachine{.machine = MachineId("mch_one"), .name = "one", .folder = "/one"}}, "bch_4");
  apply(store, {Op::SetProjectName{.name = "Named"}}, "bch_5");
  ASSERT_TRUE(store.queue_intent_batch(kPerson, ObjectId("obj_c"), std::nullopt, {ObjectId("obj_a")}, {},
                                       EditsPayload{}, {Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(4)}},
                                       BatchId("bch_6")));
  ASSERT_TRUE(store.record_agent_event(SessionId("ses_s"), "claude", AgentEventKind::TurnStarted{}, BatchId("bch_7"),
                                       std::nullopt));
  auto global = other->apply_batch(kPerson, {Op::DismissSuggestion{.repo = "repo"}}, std::nullopt, BatchId("bch_8"));
  ASSERT_TRUE(global && !global->events.empty());
  store.absorb(global->events);
  apply(store, {Op::DeleteObject{.id = ObjectId("obj_b")}}, "bch_9");
  apply(store, {Op::MovePlacement{.id = PlacementId("plc_a"), .geometry = at(9)}}, "bch_10");
  const std::int64_t last = *store.log().last_seq();

  std::vector<std::string> replayed;
  {
    Store reopened = opened(scratch.path());
    for (std::int64_t since = 0; since <= last; ++since) replayed.push_back(text(reopened.changes_since(since)));
  }
  EXPECT_EQ(replayed.front(), "a snapshot");
  EXPECT_NE(replayed[1].find("bch_10"), std::string::npos) << replayed[1];
  sqlite3(scratch.db(), "UPDATE events SET payload = '{' WHERE seq = 2;");
  for (std::int64_t since = 0; since <= last; ++since) {
    EXPECT_EQ(text(store.changes_since(since)), replayed[static_cast<std::size_t>(since)]) << "since " << since;
  }
}

// A snapshot text written away from the store from the state it handed out
// is kept only while that state stands, in that store.
TEST(SnapshotText, WrittenAwayAndKeptWhileTheStateStands) {
  ScratchDir scratch;
  Store store = opened(scratch.path());
  apply(store, {canvas(), card("obj_a", "plc_a")});
  const auto written = [](const Store::SnapshotDue& due) { return json::Packed::write(due.state.snapshot()); };
  auto stale = store.snapshot_due();
  ASSERT_TRUE(stale);
  apply(store, {card("obj_b", "plc_b")});
  store.keep_snapshot_text(stale->version, written(*stale));
  auto due = store.snapshot_due();
  ASSERT_TRUE(due) << "a text of the state before the change is not kept";
  Store other = opened(scratch.path());
  other.keep_snapshot_text(due->version, written(*due));
  EXPECT_TRUE(other.snapshot_due()) << "nor is one of another store's state";
  const json::Packed text = written(*due);
  store.keep_snapshot_text(due->version, text);
  EXPECT_FALSE(store.snapshot_due());
  EXPECT_EQ(store.snapshot_text().blocks().data(), text.blocks().data()) << "the text kept is the one handed over";
  EXPECT_EQ(store.snapshot_text().text(), json::to_text(store.state().snapshot()));
  apply(store, {Op::DeleteObject{.id = ObjectId("obj_a")}});
  EXPECT_TRUE(store.snapshot_due());
  EXPECT_EQ(store.snapshot_text().text(), json::to_text(store.state().snapshot()));
}

// Founders read on a connection of their own are those the stores read.
TEST(Founders, ReadBesideTheStoresAsTheyReadThem) {
  ScratchDir scratch;
  Store system = Store::open(scratch.path(), ProjectId("prj_minted"), std::nullopt).value();
  ASSERT_TRUE(system.apply_batch(Actor::system(), {canvas()}, std::nullopt, std::nullopt));
  Store person = opened(scratch.path());
  apply(person, {canvas()});
  Store empty = Store::open(scratch.path(), ProjectId("prj_empty"), std::nullopt).value();
  auto read = Store::founders_in(scratch.db(), {ProjectId("prj_minted"), kProject, ProjectId("prj_empty")});
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, (std::vector<std::optional<Actor>>{Actor::system(), kPerson, std::nullopt}));
  Store reopened = opened(scratch.path());
  EXPECT_FALSE(reopened.founder_known());
  reopened.know_founder((*read)[1].value());
  EXPECT_TRUE(reopened.founder_known());
  EXPECT_EQ(reopened.founder().value(), kPerson);
  reopened.know_founder(Actor::system());
  EXPECT_EQ(reopened.founder().value(), kPerson) << "a known founder stays";
  EXPECT_FALSE(empty.founder().value());
}

// The dismissed suggestions are read from the log once and kept; a dismissal
// the store applies, or absorbs from another store, is read with the rest.
TEST(DismissedSuggestions, KeptUntilAGlobalEvent) {
  ScratchDir scratch;
  Store store = opened(scratch.path());
  auto other = Store::open(scratch.path(), ProjectId("prj_other"), std::nullopt);
  ASSERT_TRUE(other);
  const auto dismissed = [](Store& of) {
    auto repos = of.dismissed_suggestions();
    return repos ? *repos : std::vector<std::string>{"failed: " + repos.error().message()};
  };
  EXPECT_EQ(dismissed(store), std::vector<std::string>{});
  apply(store, {Op::DismissSuggestion{.repo = "one"}});
  EXPECT_EQ(dismissed(store), std::vector<std::string>{"one"});
  auto theirs = other->apply_batch(kPerson, {Op::DismissSuggestion{.repo = "two"}}, std::nullopt, std::nullopt);
  ASSERT_TRUE(theirs && !theirs->events.empty());
  store.absorb(theirs->events);
  EXPECT_EQ(dismissed(store), (std::vector<std::string>{"one", "two"}));
  // Kept: the log's global scope is not read again.
  sqlite3(scratch.db(), "CREATE TABLE kept AS SELECT seq, payload FROM events WHERE project = 'prj_global';"
                        "UPDATE events SET payload = '{' WHERE project = 'prj_global';");
  EXPECT_EQ(dismissed(store), (std::vector<std::string>{"one", "two"}));
  sqlite3(scratch.db(), "UPDATE events SET payload = (SELECT payload FROM kept WHERE kept.seq = events.seq) "
                        "WHERE project = 'prj_global'; DROP TABLE kept;");
  apply(store, {Op::DismissSuggestion{.repo = "two"}, Op::DismissSuggestion{.repo = "three"}});
  EXPECT_EQ(dismissed(store), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(dismissed(*other), (std::vector<std::string>{"one", "two", "three"}));
}

// Read ahead on a connection of their own, the dismissed suggestions are
// kept by a store that applied nothing meanwhile, and by no other.
TEST(DismissedSuggestions, ReadAheadAndKeptUnlessTheStoreChanged) {
  ScratchDir scratch;
  {
    Store first = opened(scratch.path());
    apply(first, {Op::DismissSuggestion{.repo = "one"}, Op::DismissSuggestion{.repo = "two"}});
  }
  Store store = opened(scratch.path());
  const auto due = store.dismissed_due();
  ASSERT_TRUE(due);
  const auto read = Store::dismissed_for(*due);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, (std::vector<std::string>{"one", "two"}));

  Store changed = opened(scratch.path());
  const auto stale = changed.dismissed_due();
  ASSERT_TRUE(stale);
  apply(changed, {Op::DismissSuggestion{.repo = "three"}});
  changed.keep_dismissed(*stale, *read);
  EXPECT_TRUE(changed.dismissed_due()) << "a list read before the store changed is not kept";
  EXPECT_EQ(*changed.dismissed_suggestions(), (std::vector<std::string>{"one", "two", "three"}));

  store.keep_dismissed(*due, *read);
  EXPECT_FALSE(store.dismissed_due());
  // Kept: the log's global scope is not read for it.
  sqlite3(scratch.db(), "UPDATE events SET payload = '{' WHERE project = 'prj_global';");
  EXPECT_EQ(*store.dismissed_suggestions(), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(Store::dismissed_for(*due)) << "the rows no longer read";
}

TEST(CarriedBatches, GroupsFollowTheLog) {
  ScratchDir scratch;
  Store store = opened(scratch.path());
  apply(store, {canvas()}, "bch_a");
  ASSERT_TRUE(store.log().append(NewEvent{kProject, Timestamp::now(), Actor::agent(SessionId("s"), RuntimeId("r")),
                                          EventPayload::Agent{.event = AgentEventKind::TurnStarted{}}}));
  apply(store, {card("obj_a", "plc_a"), card("obj_b", "plc_b")}, "bch_a2");
  sqlite3(scratch.db(), "UPDATE events SET payload = replace(payload, 'bch_a2', 'bch_a') WHERE seq > 2;");
  // An event of another kind that names the batch travels in it.
  ASSERT_TRUE(store.log().append(NewEvent{kProject, Timestamp::now(), Actor::agent(SessionId("s"), RuntimeId("r")),
                                          EventPayload::Agent{.event = AgentEventKind::TurnEnded{},
                                                              .batch = BatchId("bch_a")}}));
  apply(store, {Op::DismissSuggestion{.repo = "r"}}, "bch_global");  // not this project's

  auto page = store.carried_batches(0, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->batches.size(), 3u);
  EXPECT_EQ(page->batches[0].batch, BatchId("bch_a"));
  EXPECT_EQ(page->batches[1].batch, BatchId("bch_seq_2"));
  EXPECT_EQ(page->batches[2].batch, BatchId("bch_a"));
  EXPECT_EQ(page->batches[2].events.size(), 3u);
  EXPECT_FALSE(page->more);
  auto second = store.carried_batches(1, 1);
  EXPECT_EQ(second->batches.size(), 1u);
  EXPECT_TRUE(second->more);
  auto beyond = store.carried_batches(5, 10);
  EXPECT_TRUE(beyond->batches.empty());
  EXPECT_FALSE(beyond->more);
}

// The project's own log grouped as a mover reads it: whole, from the start,
// a new group wherever the batch changes, an event without one alone.
std::vector<CarriedBatch> groups_of(Store& store) {
  auto events = store.log().read_all(kProject);
  EXPECT_TRUE(events);
  std::vector<CarriedBatch> groups;
  for (WorkspaceEvent& event : *events) {
    auto named = batch_of(event.payload);
    BatchId key = named ? *named : BatchId("bch_seq_" + std::to_string(event.seq));
    if (groups.empty() || groups.back().batch != key) groups.push_back(CarriedBatch{.batch = key, .events = {}});
    groups.back().events.push_back(CarriedEvent{.at = event.at, .actor = event.actor, .payload = event.payload});
  }
  return groups;
}

CarriedBatches slice(const std::vector<CarriedBatch>& groups, std::uint64_t after, std::uint64_t limit) {
  CarriedBatches page{.batches = {}, .more = false, .after = after};
  for (std::uint64_t i = after; i < groups.size() && i - after < limit; ++i) page.batches.push_back(groups[i]);
  page.more = after + page.batches.size() < groups.size();
  return page;
}

void agent_event(Store& store, std::optional<BatchId> batch) {
  ASSERT_TRUE(store.log().append(NewEvent{kProject, Timestamp::now(), Actor::agent(SessionId("s"), RuntimeId("r")),
                                          EventPayload::Agent{.event = AgentEventKind::TurnStarted{},
                                                              .batch = std::move(batch)}}));
}

// Batches of one to four events, events without a batch (two in a row),
// one that names the batch before it, a batch that comes back after another
// event, and global-scope events inside and beside the project's batches.
void mixed_log(Store& store) {
  apply(store, {canvas()}, "bch_a");
  agent_event(store, std::nullopt);
  agent_event(store, std::nullopt);
  apply(store, {card("obj_1", "plc_1"), card("obj_2", "plc_2"), card("obj_3", "plc_3")}, "bch_b");
  agent_event(store, BatchId("bch_b"));
  apply(store, {Op::DismissSuggestion{.repo = "r1"}}, "bch_global");
  apply(store, {card("obj_4", "plc_4"), Op::DismissSuggestion{.repo = "r2"}, card("obj_5", "plc_5")}, "bch_c");
  agent_event(store, std::nullopt);
  agent_event(store, BatchId("bch_c"));
  for (int i = 6; i < 12; ++i) {
    const std::string id = "obj_" + std::to_string(i), placement = "plc_" + std::to_string(i);
    apply(store, {card(id.c_str(), placement.c_str())}, ("bch_" + std::to_string(i)).c_str());
  }
}

TEST(CarriedBatches, PagesFromAMarkAreThePagesCountedFromTheStart) {
  ScratchDir scratch;
  Store store = opened(scratch.path());
  mixed_log(store);
  const auto groups = groups_of(store);
  ASSERT_EQ(groups.size(), 13u);
  EXPECT_EQ(groups[1].batch, BatchId("bch_seq_2"));
  EXPECT_EQ(groups[3].events.size(), 4u) << "the agent event naming bch_b travels in it";
  EXPECT_EQ(groups[4].events.size(), 2u) << "bch_c without its global-scope event";
  EXPECT_EQ(groups[6].batch, BatchId("bch_c")) << "bch_c again, after an event between";
  auto source = store.log_source();
  ASSERT_TRUE(source);

  // The mark after each count of groups, read one group at a time.
  std::vector<Store::CarriedMark> marks{Store::CarriedMark{}};
  for (std::uint64_t k = 0; k < groups.size(); ++k) {
    auto one = Store::carried_in(*source, marks.back(), k, 1);
    ASSERT_TRUE(one) << one.error().message();
    ASSERT_EQ(one->page, slice(groups, k, 1)) << k;
    marks.push_back(one->next);
  }
  EXPECT_EQ(marks.back().seq, source->last);
  for (std::uint64_t limit : {0u, 1u, 2u, 5u, 200u}) {
    for (std::uint64_t after = 0; after <= groups.size() + 1; ++after) {
      const CarriedBatches expected = slice(groups, after, limit);
      SCOPED_TRACE("after " + std::to_string(after) + ", limit " + std::to_string(limit));
      EXPECT_EQ(store.carried_batches(after, limit), expected);
      // From every mark at or before `after`, on either connection, and from
      // one past it (read from the start).
      for (std::uint64_t k = 0; k < marks.size(); ++k) {
        auto off = Store::carried_in(*source, marks[k], after, limit);
        ASSERT_TRUE(off);
        EXPECT_EQ(off->page, expected) << "from the mark after " << k;
        auto own = store.carried_from(marks[k], after, limit);
        ASSERT_TRUE(own);
        EXPECT_EQ(own->page, expected) << "from the mark after " << k;
        EXPECT_EQ(own->next, off->next);
      }
    }
  }

  // Paging in order, each page from the mark of the one before, hands out
  // every group once.
  for (std::uint64_t limit : {1u, 3u, 200u}) {
    std::vector<CarriedBatch> paged;
    Store::CarriedMark mark;
    for (int round = 0; round < 20; ++round) {
      auto page = Store::carried_in(*source, mark, mark.after, limit);
      ASSERT_TRUE(page);
      EXPECT_EQ(page->page.after, paged.size());
      paged.insert(paged.end(), page->page.batches.begin(), page->page.batches.end());
      mark = page->next;
      if (!page->page.more) break;
    }
    EXPECT_EQ(paged, groups) << "limit " << limit;
    EXPECT_EQ(mark.after, groups.size());
  }
}

TEST(CarriedBatches, APageReadWhileBatchesAreAppliedEndsAtTheEndTaken) {
  ScratchDir scratch;
  Store store = opened(scratch.path());
  mixed_log(store);
  const auto before = groups_of(store);
  auto source = store.log_source();
  ASSERT_TRUE(source);
  // Names the batch the first page will end with, after it ended there: a
  // count from the start finds it in that batch, already handed out.
  agent_event(store, BatchId("bch_11"));
  apply(store, {card("obj_late", "plc_late")}, "bch_late");
  apply(store, {card("obj_later", "plc_later"), card("obj_last", "plc_last")}, "bch_later");

  auto first = Store::carried_in(*source, {}, 0, 200);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->page, slice(before, 0, 200));
  EXPECT_EQ(first->next.seq, source->last);
  auto now = store.log_source();
  ASSERT_TRUE(now);
  auto rest = Store::carried_in(*now, first->next, first->next.after, 200);
  ASSERT_TRUE(rest);
  const auto groups = groups_of(store);
  EXPECT_EQ(rest->page, slice(groups, before.size(), 200));
  ASSERT_EQ(rest->page.batches.size(), 2u);
  EXPECT_EQ(rest->page.batches[0].batch, BatchId("bch_late"));
  EXPECT_EQ(groups[before.size() - 1].events.size(), 2u);

  // The store's own connection reads what its turn holds unwritten; a
  // connection of its own does not yet.
  ASSERT_TRUE(store.log().hold());
  apply(store, {card("obj_held", "plc_held")}, "bch_held");
  auto held = store.carried_from(rest->next, rest->next.after, 200);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->page.batches.size(), 1u);
  EXPECT_EQ(held->page.batches[0].batch, BatchId("bch_held"));
  auto elsewhere = Store::carried_in(Store::LogSource{.db = now->db, .project = kProject, .root = std::nullopt,
                                                      .last = std::numeric_limits<std::int64_t>::max()},
                                     rest->next, rest->next.after, 200);
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->page.batches.empty());
  ASSERT_TRUE(store.log().commit_held());
}

TEST(ByPath, HelpersOpenTheirOwnConnection) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "fresh";
  auto identity = Store::identity_of(dir);
  ASSERT_TRUE(identity);
  EXPECT_TRUE(fs::exists(dir / "workspace.db"));
  EXPECT_EQ(*Store::identity_of(dir), *identity);

  EXPECT_EQ(*Store::dismiss_suggestion_in(dir, kPerson, "r1"), std::vector<std::string>{"r1"});
  EXPECT_EQ(*Store::dismiss_suggestion_in(dir, kPerson, "r2"), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(*Store::dismiss_suggestion_in(dir, kPerson, "r1"), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(sqlite3(dir / "workspace.db", "SELECT count(*) FROM events;"), "2\n");
  EXPECT_EQ(*Store::dismissed_suggestions_of(dir), (std::vector<std::string>{"r1", "r2"}));

  {
    Store store = opened(dir);
    const std::string h(64, 'a');
    apply(store, {Op::CreateObject{.id = ObjectId("obj_img"), .label = "i",
                                   .content = ImageContent{.blob = BlobRef{.hash = h, .media_type = "image/png"}}},
                  Op::CreateObject{.id = ObjectId("obj_bad"), .label = "i",
                                   .content = ImageContent{.blob = BlobRef{.hash = std::string(63, 'b')}}},
                  Op::CreateObject{.id = ObjectId("obj_up"), .label = "i",
                                   .content = ImageContent{.blob = BlobRef{.hash = std::string(64, 'C')}}}});
    EXPECT_EQ(*Store::named_blobs_of(dir), std::set<std::string>{h});
  }
  const auto projects = Store::projects(dir);
  ASSERT_TRUE(projects);
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_EQ(projects->front().id, kProject);
}

}  // namespace read_test
}  // namespace corvane::core
