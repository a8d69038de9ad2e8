// Opening a store: directories and registration, replay of the project and
// the global scope, checkpoint seeding by every rule (each broken rule falls
// back to a full replay of the same state), the checkpoint cadence and its
// failures, the batch memory, and the store's small questions.
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "corvane/core/store.hpp"
#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"
#include "../src/formats.hpp"
#include "scribe.hpp"
#include "support.hpp"

namespace corvane::core {
namespace store_test {

namespace fs = std::filesystem;
using namespace protocol;
using scribe::Scribe;
using testing::ScratchDir;
using testing::sqlite3;

// The default project of opened() and the one most scribes write for. The SQL, the expected log
// lines and the expected scopes below spell it out as prj_main, so the two must change together.
const ProjectId kProject("prj_main");

// Everything the store's log output says while it lives.
class CapturedLog {
 public:
  // The sink keeps a reference to out_, so out_ has to exist first; the members' order sees to
  // that, not this line. The pattern set here leaves out time and logger name, which lets the
  // tests compare whole lines such as "warning ... project=prj_main".
  CapturedLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    ::corvane::log::set_sink(sink_);
  }
  // The log would otherwise keep the shared sink after this object is gone, and the next message
  // would be written to a destroyed stream.
  ~CapturedLog() { ::corvane::log::set_sink(nullptr); }
  std::string text() {
    ::corvane::log::target("corvane_core::store").flush();
    // The string is read after the flush above, so that it covers the lines logged up to this
    // call. The text accumulates: a second call returns the earlier lines again.
    return out_.str();
  }

 private:
  // Declared before sink_, so it is built before it and destroyed after it; the sink writes into
  // this stream.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

Store opened(const fs::path& dir, std::optional<ObjectId> root = std::nullopt, const ProjectId& project = kProject,
             const SharedGlobalEvents& global = {}) {
  // Without an argument, global is a shared future with no state behind it, which stands for no
  // global events read beforehand. The tests that hand some over use global_events_of().
  auto store = Store::open(dir, project, std::move(root), global);
  EXPECT_TRUE(store) << store.error().message();
  return std::move(*store);
}


SqliteLog log_of(const fs::path& dir) {
  // A connection of its own to the store's database file. Tests hold it beside an open store, to
  // write events behind the store's back or to look at the rows the store left.
  auto log = SqliteLog::open(dir / "workspace.db");
  EXPECT_TRUE(log) << log.error().message();
  return std::move(*log);
}

// The whole of what a store holds in memory, as comparable text.
std::string whole(const Store& store) {
  // The state is written as of seq 0 whatever the store has folded, so the text does not depend on
  // folded(). Two stores that differ only in how far they read the log compare equal here;
  // replayed_alike() also compares the seq.
  auto [undo, redo] = store.ledger().stacks();
  return json::to_text(CheckpointPayload{.state = reducer::StateCheckpoint::of(store.state(), 0),
                                         .batches = store.batches().in_order(),
                                         .undo = std::move(undo),
                                         .redo = std::move(redo)});
}

// Whether two long texts are equal; where they first differ when not.
::testing::AssertionResult same_text(const std::string& a, const std::string& b) {
  // Equal texts return early, so below this line either the loop stops at a differing character or
  // one text is the beginning of the other, and then at is the shorter length.
  if (a == b) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  // Shows up to 80 characters before the difference and 120 from it on: a difference at 100 prints
  // characters 20 to 219. Since from is never beyond at, and at never beyond either size, substr
  // cannot throw.
  const std::size_t from = at < 80 ? 0 : at - 80;
  return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size() << ", first difference at "
                                       << at << ":\n  " << a.substr(from, 200) << "\n  " << b.substr(from, 200);
}

// The global scope's events as the host reads them once for every store.
SharedGlobalEvents global_events_of(SqliteLog& log) {
  GlobalEvents global;
  // Taken before the events are read, so through never claims an event that the read missed if
  // something is appended in between.
  global.through = *log.last_seq();
  global.events = *log.read_all(global_project());
  std::promise<GlobalEvents> read;
  // The value is set before the future is handed out, so a store that waits on it gets it at once.
  // The shared state outlives the promise, which ends with this function.
  read.set_value(std::move(global));
  return read.get_future().share();
}

// Whether two stores replayed the same project to the same state, ledger
// and batch memory.
::testing::AssertionResult replayed_alike(const Store& a, const Store& b) {
  // Compared first because the texts below are both written as of a.folded(); with different seqs
  // that number would be wrong for one of them.
  if (a.folded() != b.folded()) return ::testing::AssertionFailure() << a.folded() << " != " << b.folded();
  const auto text = [&](const Store& s) { return reducer::StateCheckpoint::of(s.state(), a.folded()).to_json(); };
  if (!same_text(text(a), text(b))) return ::testing::AssertionFailure() << "the states differ";
  if (!(a.ledger() == b.ledger())) return ::testing::AssertionFailure() << "the ledgers differ";
  if (!(a.batches() == b.batches())) return ::testing::AssertionFailure() << "the batch memories differ";
  return ::testing::AssertionSuccess();
}

// Adds `n` events of another project straight through SQL: they move the
// log's sequence numbers on without touching the project under test.
void filler(const fs::path& dir, int n) {
  // The recursive query counts from 1 to n and inserts one row for each, so the log's last seq
  // rises by n in a single statement. Its first row does not depend on the condition: n must be at
  // least 1.
  sqlite3(dir / "workspace.db",
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
              ") INSERT INTO events (project, at, actor, payload) SELECT 'prj_filler', "
              "'2026-01-01T00:00:00.000Z', '{\"actor\":\"system\"}', "
              "'{\"kind\":\"op\",\"op\":{\"op\":\"pin_placement\",\"id\":\"plc_x\"}}' FROM n;");
}

// A packed text inflates back whole, with the JSON kit's padding behind it,
// however far it inflates beyond its first room (sixteen times the packed
// bytes); bytes cut short, changed, followed by more or that are no packed
// text are refused.
TEST(PackedTexts, InflateWholeOrNotAtAll) {
  // Letters from a fixed linear congruential sequence, the same on each run. They repeat little,
  // so this text packs far worse than the run of equal letters tested beside it.
  std::string mixed;
  for (std::uint32_t i = 0, x = 12345; i < 200'000; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes the upper half of x, since the low bits of such a sequence repeat after short periods
    // and would make the text regular.
    mixed.push_back(static_cast<char>('a' + (x >> 16) % 26));
  }
  // The long run of one letter is the text that outgrows the first room; the empty text and the
  // two-character one are the small end.
  for (const std::string& text : {std::string(), std::string("{}"), std::string(3'000'000, 'a'), mixed}) {
    SCOPED_TRACE(text.size());
    const std::string packed = pack(text);
    auto back = unpack(packed);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, text);
    // Looks at the capacity and not the size, because the padding is room behind the text and no
    // part of it. The equality above would fail if it were counted in.
    EXPECT_GE(back->capacity(), back->size() + json::text_padding);
  }
  const std::string packed = pack(mixed);
  std::string damaged = packed;
  // Flips a single bit in the middle and keeps the length, so only the content can give the damage
  // away.
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x20);
  // Half the bytes lose much of the text, while one byte less loses only the very end of the
  // packed form; a reader that stops once it has the text would let the second pass, and the
  // appended x too.
  for (const std::string& bytes : {packed.substr(0, packed.size() / 2), packed.substr(0, packed.size() - 1),
                                   packed + "x", damaged, std::string("not packed at all"), std::string()}) {
    SCOPED_TRACE(bytes.size());
    auto back = unpack(bytes);
    ASSERT_FALSE(back);
    // Only the beginning is fixed, as the rest of the message depends on how the damage shows.
    EXPECT_TRUE(back.error().starts_with("the packed text does not inflate: ")) << back.error();
  }
}

TEST(StoreOpen, AnEmptyDataDirectory) {
  ScratchDir scratch;
  // Neither nested nor data exists yet, so opening has to create the parents as well.
  const fs::path dir = scratch.path() / "nested" / "data";
  Store store = opened(dir);
  EXPECT_TRUE(fs::is_regular_file(dir / "workspace.db"));
  EXPECT_TRUE(fs::is_directory(dir / "blobs"));
  EXPECT_EQ(store.blobs().root(), dir / "blobs");
  // The shell prints columns with a bar between them and a null as nothing, so this is one row
  // with no root. Opening alone registers the project.
  EXPECT_EQ(sqlite3(dir / "workspace.db", "SELECT id, root FROM projects;"), "prj_main|\n");
  EXPECT_EQ(store.state(), reducer::WorkspaceState::empty(kProject, std::nullopt));
  EXPECT_EQ(store.folded(), 0);
  EXPECT_EQ(store.checkpointed(), 0);
  EXPECT_TRUE(store.ledger().undo().empty());
  // The outer value tells that the question could be answered, the inner one that there is no
  // founder while the log has no events.
  EXPECT_EQ(*store.founder(), std::nullopt);
}

TEST(StoreOpen, FailuresAreErrorsNeverCrashes) {
  struct Case {
    const char* name;
    std::string sql;    // run on a valid log before opening
    std::string bytes;  // or: the file's whole content
    std::string error;
  };
  // The first case is one format above the 12 this build understands. In the second, the inserted
  // row is event 1 because opening a store appends no events, and its payload names the kind op
  // without carrying one.
  const std::vector<Case> cases = {
      {"newer format", "UPDATE schema_version SET version = 13;", "",
       "this workspace was written by a newer version of corvane (format 13, this build understands 12) — update "
       "to open it"},
      {"an event that does not decode",
       "INSERT INTO events (project, at, actor, payload) VALUES ('prj_main', 't', '{\"actor\":\"system\"}', "
       "'{\"kind\":\"op\"}');",
       "", "event 1 of {db} does not read: missing field `op`"},
      {"not a database", "", std::string(8192, 'x'), "file is not a database"},
  };
  for (const Case& test : cases) {
    ScratchDir scratch;
    // A case with SQL needs the tables, so a store is opened and closed again to make a valid file
    // first. A case with bytes writes them as the file before anything has opened it.
    if (test.bytes.empty()) {
      { opened(scratch.path()); }
      sqlite3(scratch.db(), test.sql);
    } else {
      std::ofstream(scratch.db(), std::ios::binary) << test.bytes;
    }
    auto store = Store::open(scratch.path(), kProject, std::nullopt);
    ASSERT_FALSE(store) << test.name;
    EXPECT_TRUE(std::holds_alternative<StoreError::Log>(store.error())) << test.name;
    std::string error = test.error;
    // The message names the file by its path, which is different for each scratch directory, so
    // the four characters {db} are filled in here.
    if (const auto at = error.find("{db}"); at != std::string::npos) error.replace(at, 4, scratch.db().string());
    EXPECT_EQ(store.error().message(), error) << test.name;
  }
}

TEST(StoreOpen, ReplaysTheProjectAndTheGlobalScope) {
  ScratchDir scratch;
  { opened(scratch.path()); }
  {
    SqliteLog log = log_of(scratch.path());
    Scribe scribe(log, kProject, std::nullopt);
    scribe.grow(300);
    // Opened after the scribe has written, so this state comes from the log alone and is compared
    // with one that was built while writing.
    Store store = opened(scratch.path());
    // The scribe kept its own state by validating and applying each batch.
      EXPECT_TRUE(same_text(reducer::StateCheckpoint::of(store.state(), 0).to_json(),
                          reducer::StateCheckpoint::of(scribe.state(), 0).to_json()));
    EXPECT_GT(store.folded(), 0);
    // The log's last seq may belong to an event that is not for this project, so folded() may stay
    // below it. CadenceAndReopening shows a gap of 12,000.
    EXPECT_LE(store.folded(), *log.last_seq());
    EXPECT_EQ(store.checkpointed(), 0);
    EXPECT_FALSE(store.ledger().undo().empty());
    EXPECT_GT(store.batches().size(), 100u);
    EXPECT_EQ(*store.founder(), Actor::human("web"));
  }
}

// What a store built by applying batches holds is what its reopening
// replays: batches of many operations under one id, more distinct cards
// touched than the recent list keeps, runs of typing, relations by an agent
// and by a person, and an undo and a redo.
TEST(StoreOpen, AReplayRebuildsWhatLiveBatchesBuilt) {
  ScratchDir scratch;
  using Op = WorkspaceOp;
  const Actor person = Actor::human("web");
  const Actor agent = Actor::agent(SessionId("ses_a"), RuntimeId("claude"));
  const auto card = [](int i) { return ObjectId("obj_card" + std::to_string(i)); };
  const auto spot = [](int i) { return Geometry{.x = double(i), .y = double(i % 7), .width = 10, .height = 10}; };
  {
    Store store = opened(scratch.path());
    // ASSERT_TRUE returns from the lambda only, which is why the lambda must return nothing. Each
    // call mints a new batch id, so the operations passed together share one id.
    const auto apply = [&](const Actor& actor, std::vector<Op> ops, std::optional<CompensationCause> cause = {}) {
      auto applied = store.apply_batch(actor, ops, cause, BatchId::mint());
      ASSERT_TRUE(applied) << applied.error().message();
    };
    // One batch of 81 operations: the canvas and then 80 cards. The canvas comes first because the
    // cards are placed inside it.
    std::vector<Op> cards{Op::CreateObject{.id = ObjectId("obj_c"), .label = "C", .content = CanvasContent{},
                                           .placement = PlacementRequest{.id = PlacementId("plc_c")}}};
    for (int i = 0; i < 80; ++i) {
      richtext::Document doc;
      doc.content.push_back(richtext::Paragraph{{richtext::Text{"card", {}}}});
      // One id for the one paragraph, so card 5 has the block b5 that the typing below replaces.
      doc.block_ids.push_back("b" + std::to_string(i));
      cards.push_back(Op::CreateObject{.id = card(i), .label = "card", .content = TextContent{.doc = std::move(doc)},
                                       .placement = PlacementRequest{.id = PlacementId("plc_" + std::to_string(i)),
                                                                     .container = ObjectId("obj_c"),
                                                                     .geometry = spot(i)}});
    }
    apply(person, cards);
    // Runs 79, 76, 73 down to 1, which makes 27 batches, odd numbers by the person and even ones
    // by the agent. Going downwards touches the cards in another order than they were made in.
    for (int i = 79; i >= 0; i -= 3) {
      // Two different placements in one batch: for 79 these are plc_79, to spot 80, and plc_39, to
      // spot 79. Each card was created at the spot of its own number, so both really move.
      apply(i % 2 ? person : agent, {Op::MovePlacement{.id = PlacementId("plc_" + std::to_string(i)), .geometry = spot(i + 1)},
                                     Op::MovePlacement{.id = PlacementId("plc_" + std::to_string(i / 2)), .geometry = spot(i)}});
    }
    for (std::uint32_t version = 1; version <= 4; ++version) {
      // Four batches on the same block and with the same group, on base versions 1, 2, 3 and 4 in
      // turn. They are the run of typing that a replay must treat as the live store did.
      apply(person, {Op::EditText{.id = card(5), .base_version = version,
                                  .edits = {richtext::Put{"b5", richtext::Paragraph{{richtext::Text{
                                               "typed " + std::to_string(version), {}}}}}},
                                  .group = "typing"}});
    }
    apply(agent, {Op::CreateRelation{.id = ObjectId("obj_r1"), .from = card(1), .to = card(2), .kind = RelationKind("supports")}});
    apply(person, {Op::CreateRelation{.id = ObjectId("obj_r2"), .from = card(3), .to = card(4), .kind = RelationKind("supports")}});
    const auto undo = store.plan_undo();
    ASSERT_TRUE(undo);
    // An undo is an ordinary batch whose cause says what it compensates. Without the cause it
    // would be logged as new work, and the ledger could not tell it from an edit.
    apply(person, undo->ops, undo->cause);
    // Planned only now, since there is something to redo only after the undo has been applied.
    const auto redo = store.plan_redo();
    ASSERT_TRUE(redo);
    apply(person, redo->ops, redo->cause);
    // The recent list is full, so the comparison below covers a list that has reached its cap and
    // not just a short one.
    ASSERT_EQ(store.state().activity.size(), reducer::WorkspaceState::kActivityCap);
    ASSERT_FALSE(store.ledger().undo().empty());

    Store reopened = opened(scratch.path());
    // Makes sure that the second store was built from the log; seeded from a checkpoint, it would
    // prove nothing about replay.
    ASSERT_EQ(reopened.checkpointed(), 0);
    EXPECT_TRUE(replayed_alike(store, reopened));
  }
}

TEST(StoreOpen, FounderCountsOnlyTheProjectsOwnEvents) {
  ScratchDir scratch;
  { opened(scratch.path()); }
  SqliteLog log = log_of(scratch.path());
  Scribe scribe(log, kProject, std::nullopt);
  // This operation is logged in the global scope, as StillHereAndScope shows, so the person who
  // wrote first is not the founder. The system's canvas below is the project's own first event.
  ASSERT_TRUE(scribe.write(Actor::human("web"), {WorkspaceOp::DismissSuggestion{.repo = "r"}}));
  ASSERT_TRUE(scribe.write(Actor::system(), {WorkspaceOp::CreateObject{
                                                .id = ObjectId("obj_c"), .label = "Canvas",
                                                .content = CanvasContent{},
                                                .placement = PlacementRequest{.id = PlacementId("plc_c")}}}));
  Store store = opened(scratch.path());
  EXPECT_EQ(*store.founder(), Actor::system());
}

// A log of one project with a valid checkpoint partway and events after it.
class Seeding : public ::testing::Test {
 protected:
  // Runs once for the suite, because growing the log and replaying it is the costly part. The
  // tests copy the finished file and damage only their copy.
  static void SetUpTestSuite() {
    base_ = new ScratchDir;
    { opened(base_->path()); }
    {
      SqliteLog log = log_of(base_->path());
      Scribe scribe(log, kProject, std::nullopt, 11);
      scribe.grow(400);
      // Moves the seq more than kCheckpointEvery on without that many real events, which is enough
      // to make a checkpoint due at the fold below.
      filler(base_->path(), Store::kCheckpointEvery + 1);
      Store store = opened(base_->path());
      store.folded_through(*log.last_seq());
      ASSERT_EQ(store.checkpointed(), *log.last_seq());
      // Written after the checkpoint, so a seeded store still has a tail to replay and cannot pass
      // by reading the payload alone.
      scribe.grow(100);
      // Kept in the plain form stores wrote before they packed it, which
      // the cases below damage with SQL and which must still read.
      auto row = log.read_checkpoint(kProject);
      // The first test is whether the read worked, the second whether there is a row for the
      // project.
      ASSERT_TRUE(row && *row);
      ASSERT_EQ((*row)->format, kPackedCheckpointFormat);
      auto text = unpack((*row)->payload);
      ASSERT_TRUE(text) << text.error();
      // Keeps the seq and changes only the form: the text that was packed is stored as it is. The
      // damage cases use json_set and substr on the payload, which need readable text.
      ASSERT_TRUE(log.write_checkpoint(kProject, (*row)->seq, std::nullopt, *text));
    }
    // What a replay from the start gives.
    ScratchDir plain;
    // The log and the store of the block above are closed by now, so copying the main database
    // file is enough.
    fs::copy_file(base_->db(), plain.db());
    sqlite3(plain.db(), "DELETE FROM checkpoint;");
    Store store = opened(plain.path());
    // The text the tests of this suite compare with. That it came from a full replay is asserted
    // on the next line.
    expected_ = new std::string(whole(store));
    ASSERT_EQ(store.checkpointed(), 0);
  }
  static void TearDownTestSuite() {
    delete base_;
    delete expected_;
  }

  // Static, since SetUpTestSuite() runs before there is a test object and the tests share what it
  // built.
  static ScratchDir* base_;
  static std::string* expected_;
};
// Null until the suite is set up. If an assertion ends the setup early, the teardown deletes a
// null pointer, which does nothing.
ScratchDir* Seeding::base_ = nullptr;
std::string* Seeding::expected_ = nullptr;

TEST_F(Seeding, AValidCheckpointSeedsTheStore) {
  ScratchDir copy;
  fs::copy_file(base_->db(), copy.db());
  const std::int64_t seq = std::stoll(sqlite3(copy.db(), "SELECT seq FROM checkpoint;"));
  Store store = opened(copy.path());
  EXPECT_EQ(store.checkpointed(), seq);
  // Beyond the checkpoint's seq, so the hundred batches' worth of later growth was replayed on top
  // of the seed.
  EXPECT_GT(store.folded(), seq);
  EXPECT_TRUE(same_text(whole(store), *expected_));
}

TEST_F(Seeding, APackedCheckpointSeedsTheStoreAsItsPlainFormDoes) {
  ScratchDir copy;
  fs::copy_file(base_->db(), copy.db());
  {
    SqliteLog log = log_of(copy.path());
    auto row = log.read_checkpoint(kProject);
    ASSERT_TRUE(row && *row);
    // Confirms that the base really holds the plain form, without which this test would repeat the
    // one above.
    ASSERT_EQ((*row)->format, kCheckpointFormat);
    ASSERT_TRUE(log.write_packed_checkpoint(kProject, (*row)->seq, std::nullopt, pack((*row)->payload)));
  }
  Store store = opened(copy.path());
  // Equal content alone would not show that the packed row was used, because a full replay gives
  // the same text. This line does.
  EXPECT_GT(store.checkpointed(), 0);
  EXPECT_TRUE(same_text(whole(store), *expected_));
}

TEST_F(Seeding, ACheckpointThatBreaksAnyRuleCostsAFullReplayAndNothingElse) {
  struct Case {
    const char* name;
    std::string sql;
    bool damaged;  // told, naming the project; a row that is not this store's is not
  };
  // The first five rows do not fit this store by their format, log, root or seq, and are passed
  // over in silence. The other nine match it by those columns but hold a payload that does not
  // read or contradicts itself or the row; for example, the state says it was taken at seq 3 while
  // the row says another.
  const std::vector<Case> cases = {
      {"format 2", "UPDATE checkpoint SET format = 2;", false},
      {"another log's identity", "UPDATE checkpoint SET log = 'log_other123';", false},
      {"another root", "UPDATE checkpoint SET root = 'spc_default';", false},
      {"seq beyond the log", "UPDATE checkpoint SET seq = (SELECT MAX(seq) + 1 FROM events);", false},
      {"seq zero", "UPDATE checkpoint SET seq = 0;", false},
      {"payload not JSON", "UPDATE checkpoint SET payload = substr(payload, 1, 500);", true},
      {"payload lacks redo", "UPDATE checkpoint SET payload = json_remove(payload, '$.redo');", true},
      {"damaged entry", "UPDATE checkpoint SET payload = json_set(payload, '$.batches', json('[1]'));", true},
      {"state at another seq", "UPDATE checkpoint SET payload = json_set(payload, '$.state.at', 3);", true},
      {"state of another project", "UPDATE checkpoint SET payload = json_set(payload, '$.state.project', 'prj_x');",
       true},
      {"state with another root",
       "UPDATE checkpoint SET payload = json_set(payload, '$.state.former_root', 'spc_default');", true},
      {"inconsistent counts",
       "UPDATE checkpoint SET payload = json_set(payload, '$.state.counts.objects', 99999);", true},
      {"packed bytes that do not inflate", "UPDATE checkpoint SET format = 4, payload = X'789c0102';", true},
      {"packed text that is not JSON", "UPDATE checkpoint SET format = 4, payload = X'789cabcecb2f51c82acecf0300127a03a7';",
       true},
  };
  for (const Case& test : cases) {
    ScratchDir copy;
    fs::copy_file(base_->db(), copy.db());
    sqlite3(copy.db(), test.sql);
    // Made before the store is opened, because the warning is logged during opening.
    CapturedLog captured;
    Store store = opened(copy.path());
    // Zero means that the row was not used, also where the damage is found only after part of the
    // payload has been read.
    EXPECT_EQ(store.checkpointed(), 0) << test.name;
    EXPECT_TRUE(same_text(whole(store), *expected_)) << test.name;
    const std::string said = captured.text();
    if (test.damaged) {
      // The start and the end are fixed and the reason between them differs from case to case.
      EXPECT_TRUE(said.starts_with("warning the checkpoint does not read; the project is replayed from its start err="))
          << test.name << ": " << said;
      EXPECT_TRUE(said.ends_with(" project=prj_main\n")) << test.name << ": " << said;
    } else {
      EXPECT_EQ(said, "") << test.name;
    }
  }
}

TEST(StoreCheckpoint, CadenceAndReopening) {
  ScratchDir scratch;
  { opened(scratch.path()); }
  SqliteLog log = log_of(scratch.path());
  Scribe scribe(log, kProject, std::nullopt, 3);
  scribe.grow(200);
  filler(scratch.path(), 12'000);
  const std::int64_t last = *log.last_seq();
  {
    Store store = opened(scratch.path());
    // The project's last event lies before the filler, so folded() stops 12,000 short of the log's
    // end.
    EXPECT_EQ(store.folded(), last - 12'000);  // the filler is not this project's
    // The bound is exclusive: from no checkpoint at all, a fold through 10,000 writes nothing and
    // one through 10,001 does.
    store.folded_through(Store::kCheckpointEvery);
    EXPECT_EQ(store.checkpointed(), 0);
    EXPECT_EQ(sqlite3(scratch.db(), "SELECT count(*) FROM checkpoint; SELECT count(*) FROM keyframe;"), "0\n0\n");
    store.folded_through(Store::kCheckpointEvery + 1);
    EXPECT_EQ(store.checkpointed(), Store::kCheckpointEvery + 1);
    // One fold writes both rows at the same seq. The two tables number their formats separately,
    // so 4 and 2 are both the packed form.
    EXPECT_EQ(sqlite3(scratch.db(), "SELECT seq, format FROM checkpoint; SELECT seq, format FROM keyframe;"),
              "10001|4\n10001|2\n");
    store.folded_through(5);  // lower than folded: no change
    EXPECT_EQ(store.folded(), Store::kCheckpointEvery + 1);
    // The distance counts from the checkpoint at 10,001, not from zero, and the log ends only some
    // two thousand events later.
    store.folded_through(last);
    EXPECT_EQ(store.checkpointed(), Store::kCheckpointEvery + 1);  // not 10,000 more yet
  }
  // Reopening right after a checkpoint at the log's end replays nothing.
  sqlite3(scratch.db(), "DELETE FROM checkpoint;");
  std::string before;
  {
    Store store = opened(scratch.path());
    before = whole(store);
    // With the checkpoint row deleted, the store starts from zero again and last is above 10,000,
    // so this one fold is enough to make a checkpoint due.
    store.folded_through(last);
    ASSERT_EQ(store.checkpointed(), last);
  }
  Store reopened = opened(scratch.path());
  EXPECT_EQ(reopened.checkpointed(), last);
  // The last event is a filler row, yet folded() reaches it, since a seeded store starts at the
  // checkpoint's seq and not at the project's own last event.
  EXPECT_EQ(reopened.folded(), last);
  EXPECT_TRUE(same_text(whole(reopened), before));
  // The keyframe holds the floor at its seq.
  const auto keyframe = *log.read_keyframe_below(kProject, last + 1);
  ASSERT_TRUE(keyframe);
  ASSERT_EQ(keyframe->format, kPackedKeyframeFormat);
  // The left side is a result that may hold an error, and it equals the text only if it holds a
  // value, so a payload that does not unpack fails here too.
  EXPECT_EQ(unpack(keyframe->payload), json::to_text(reopened.state().floor_at(last)));
}

TEST(StoreCheckpoint, AFailedWriteIsLoggedAndTriedAgain) {
  ScratchDir scratch;
  Store store = opened(scratch.path());
  filler(scratch.path(), 10'002);
  sqlite3(scratch.db(),
          "CREATE TRIGGER refuse BEFORE INSERT ON checkpoint BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  CapturedLog captured;
  store.folded_through(10'001);
  EXPECT_EQ(store.checkpointed(), 0);
  EXPECT_EQ(captured.text(),
            "warning the checkpoint would not write; the log still answers err=disk says no project=prj_main\n");
  // The trigger refuses the checkpoint only. The keyframe of the same fold is kept, so a refused
  // checkpoint does not take it back.
  EXPECT_EQ(sqlite3(scratch.db(), "SELECT seq FROM keyframe;"), "10001\n");

  sqlite3(scratch.db(), "DROP TRIGGER refuse;");
  // One event further is enough: checkpointed() stayed at 0 after the failure, so the distance is
  // still above 10,000.
  store.folded_through(10'002);
  EXPECT_EQ(store.checkpointed(), 10'002);
  // The checkpoint table holds one row for the project, while keyframes add up, including the one
  // from the failed attempt.
  EXPECT_EQ(sqlite3(scratch.db(), "SELECT seq FROM checkpoint; SELECT seq FROM keyframe;"), "10002\n10001\n10002\n");
}

// A store that defers its checkpoints leaves each, as a snapshot of the
// moment it fell due, for its owner to write on a connection of its own
// while the store goes on; one at a time, and a failed one falls due again.
// A write cut short leaves the previous checkpoint in use.
TEST(StoreCheckpoint, ADeferredCheckpointIsWrittenFromItsSnapshot) {
  ScratchDir scratch;
  Store store = opened(scratch.path());
  // Called before anything is applied, so that no batch writes a checkpoint by itself.
  store.defer_checkpoints();
  const auto canvas = [](const char* id) {
    return std::vector<WorkspaceOp>{WorkspaceOp::CreateObject{.id = ObjectId(id), .label = id,
                                                              .content = CanvasContent{},
                                                              .placement = PlacementRequest{.id = PlacementId(
                                                                                                std::string("plc_") + id)}}};
  };
  ASSERT_TRUE(store.apply_ops(Actor::human("web"), canvas("obj_first")));
  filler(scratch.path(), 10'001);
  // The first event after 10,001 filler rows, so applying it carries the store past the cadence
  // and makes the snapshot due.
  ASSERT_TRUE(store.apply_ops(Actor::human("web"), canvas("obj_second")));
  const std::int64_t due_at = store.folded();
  EXPECT_EQ(sqlite3(scratch.db(), "SELECT count(*) FROM checkpoint;"), "0\n");
  auto due = store.take_checkpoint();
  ASSERT_TRUE(due);
  EXPECT_EQ(due->seq, due_at);
  // A snapshot is handed out once. Until its write is known to have ended, the store offers no
  // other.
  EXPECT_FALSE(store.take_checkpoint());

  // The store goes on; while the write is open, nothing more falls due.
  filler(scratch.path(), 10'001);
  ASSERT_TRUE(store.apply_ops(Actor::human("web"), canvas("obj_third")));
  // By distance a second checkpoint would be due after another 10,001 rows; the one still being
  // written holds it back.
  EXPECT_FALSE(store.take_checkpoint());
  // The store does not count a snapshot as a checkpoint when it hands it out, only once it learns
  // that the write succeeded.
  EXPECT_EQ(store.checkpointed(), 0);

  ASSERT_TRUE(write_checkpoint(*due));
  // Both rows carry the seq of the snapshot, although the store has since applied obj_third, which
  // is not part of it.
  EXPECT_EQ(sqlite3(scratch.db(), "SELECT seq, format FROM checkpoint; SELECT seq, format FROM keyframe;"),
            std::to_string(due_at) + "|4\n" + std::to_string(due_at) + "|2\n");
  // Reopened, the snapshot seeds the store and the rest is replayed.
  {
    Store reopened = opened(scratch.path());
    EXPECT_EQ(reopened.checkpointed(), due_at);
    // The reopened store gets obj_third from the log behind the checkpoint, so both hold the same
    // in the end.
    EXPECT_TRUE(same_text(whole(reopened), whole(store)));
  }

  // The next fold learns it was written, and the next one is due at once.
  store.folded_through(store.folded());
  EXPECT_EQ(store.checkpointed(), due_at);
  auto next = store.take_checkpoint();
  ASSERT_TRUE(next);
  EXPECT_GT(next->seq, due_at);
  // Cut short: nothing of it stays, and the one before is still used.
  sqlite3(scratch.db(),
          "CREATE TRIGGER cut BEFORE INSERT ON checkpoint BEGIN SELECT RAISE(ABORT, 'power gone'); END;");
  CapturedLog captured;
  EXPECT_FALSE(write_checkpoint(*next));
  EXPECT_NE(captured.text().find("the checkpoint would not write; the log still answers err=power gone"),
            std::string::npos);
  {
    Store reopened = opened(scratch.path());
    EXPECT_EQ(reopened.checkpointed(), due_at);
    EXPECT_TRUE(same_text(whole(reopened), whole(store)));
  }
  // Failed, it falls due again.
  sqlite3(scratch.db(), "DROP TRIGGER cut;");
  // As after the successful write, the fold is what tells the store of the outcome. Here it clears
  // the failed attempt, so that the take below gets a snapshot again.
  store.folded_through(store.folded());
  auto again = store.take_checkpoint();
  ASSERT_TRUE(again);
  ASSERT_TRUE(write_checkpoint(*again));
  store.folded_through(store.folded());
  EXPECT_EQ(store.checkpointed(), again->seq);
}

TEST(StoreCheckpoint, ReplayFromACheckpointEqualsReplayFromTheStart) {
  ScratchDir scratch;
  { opened(scratch.path()); }
  SqliteLog log = log_of(scratch.path());
  Scribe scribe(log, kProject, legacy_root(), 20);
  scribe.grow(12'000);
  {
    Store store = opened(scratch.path(), legacy_root());
    store.folded_through(*log.last_seq());
    // Shows that the first growth was long enough for a checkpoint, with the later growth still to
    // come.
    ASSERT_EQ(store.checkpointed(), *log.last_seq());
  }
  scribe.grow(8'000);
  ASSERT_GE(*log.last_seq(), 20'000);

  ScratchDir plain;
  // The log and the scribe are still open here, so the copy goes through SQLite's own backup and
  // not through a plain file copy.
  sqlite3(scratch.db(), ".backup " + plain.db().string());
  sqlite3(plain.db(), "DELETE FROM checkpoint;");

  Store seeded = opened(scratch.path(), legacy_root());
  Store replayed = opened(plain.path(), legacy_root());
  // This line and the next prove that the two stores took different ways; otherwise the
  // comparisons below would compare a replay with itself.
  EXPECT_GT(seeded.checkpointed(), 0);
  EXPECT_EQ(replayed.checkpointed(), 0);
  EXPECT_EQ(seeded.folded(), replayed.folded());
  const std::int64_t at = seeded.folded();
  EXPECT_TRUE(same_text(reducer::StateCheckpoint::of(seeded.state(), at).to_json(),
                        reducer::StateCheckpoint::of(replayed.state(), at).to_json()));
  EXPECT_TRUE(seeded.ledger() == replayed.ledger());
  EXPECT_TRUE(seeded.batches() == replayed.batches());
  EXPECT_FALSE(seeded.ledger().undo().empty());

  // The global scope's events read once beside the log: from the checkpoint
  // and from the start alike.
  const SharedGlobalEvents global = global_events_of(log);
  // With no global events the two comparisons below would pass whether or not the store used what
  // it was handed.
  ASSERT_FALSE(global.get().events.empty());
  EXPECT_TRUE(replayed_alike(opened(scratch.path(), legacy_root(), kProject, global), replayed));
  // The events are read from the copy's own log, so that through belongs to the file the store
  // opens.
  SqliteLog plain_log = log_of(plain.path());
  const SharedGlobalEvents plain_global = global_events_of(plain_log);
  EXPECT_TRUE(replayed_alike(opened(plain.path(), legacy_root(), kProject, plain_global), replayed));
}

TEST(StoreOpen, GlobalEventsReadBeforeTheLogGrewAreNotUsed) {
  ScratchDir scratch;
  { opened(scratch.path()); }
  SqliteLog log = log_of(scratch.path());
  Scribe scribe(log, kProject, std::nullopt, 7);
  scribe.grow(1'500);
  // Its through is the log's last seq at this moment. The template written below lies beyond it,
  // which is how a store can tell that these events are out of date.
  const SharedGlobalEvents before = global_events_of(log);
  ASSERT_FALSE(before.get().events.empty());
  // A template made global after they were read: the store must see it.
  ASSERT_TRUE(scribe.write(Actor::system(), {WorkspaceOp::MoveComponentTemplateGlobal{
                                                .id = ObjectId("obj_tpl_late"), .label = "T",
                                                .template_ = ComponentTemplateContent{.name = "t"}}}));
  const Store plain = opened(scratch.path());
  // The reference store reads the global scope itself and must hold the late template, or agreeing
  // with it would prove nothing.
  ASSERT_NE(plain.state().object(ObjectId("obj_tpl_late")), nullptr);
  EXPECT_TRUE(replayed_alike(opened(scratch.path(), std::nullopt, kProject, before), plain));
  const SharedGlobalEvents now = global_events_of(log);
  EXPECT_TRUE(replayed_alike(opened(scratch.path(), std::nullopt, kProject, now), plain));
}

// A store seeded from a checkpoint at the log's end has nothing to replay
// and never asks for the global events; one with events after its
// checkpoint waits for them. Events never handed over (a broken promise)
// show which asked.
TEST(StoreOpen, OnlyAStoreWithEventsToReplayWaitsForTheGlobalEvents) {
  ScratchDir scratch;
  { opened(scratch.path()); }
  SqliteLog log = log_of(scratch.path());
  Scribe scribe(log, kProject, std::nullopt, 7);
  // Enough growth to pass the cadence with real events, so the fold below writes a checkpoint at
  // the log's end.
  scribe.grow(Store::kCheckpointEvery + 1);
  {
    Store store = opened(scratch.path());
    store.folded_through(*log.last_seq());
    ASSERT_EQ(store.checkpointed(), *log.last_seq());
  }
  const auto never_handed = [] {
    // The promise ends with the lambda without a value, so any get() on the future throws
    // std::future_error. Handing the future to a store is harmless as long as the store does not
    // ask it.
    std::promise<GlobalEvents> broken;
    return broken.get_future().share();
  };
  const Store plain = opened(scratch.path());
  auto seeded = Store::open(scratch.path(), kProject, std::nullopt, never_handed());
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->checkpointed(), *log.last_seq());
  EXPECT_TRUE(replayed_alike(*seeded, plain));

  // Puts events behind the checkpoint. The same call that succeeded above now has something to
  // replay and must ask.
  scribe.grow(20);
  EXPECT_THROW((void)Store::open(scratch.path(), kProject, std::nullopt, never_handed()), std::future_error);
}

TEST(BatchMemory, KeepsTheNewestHundredThousand) {
  BatchMemory memory;
  const auto id = [](int i) { return BatchId("bch_" + std::to_string(i)); };
  // From 0 to 100,000 inclusive is one id more than the capacity, so exactly the first is dropped.
  for (int i = 0; i <= 100'000; ++i) memory.accept(id(i));
  EXPECT_EQ(memory.size(), BatchMemory::kCapacity);
  EXPECT_FALSE(memory.contains(id(0)));
  EXPECT_TRUE(memory.contains(id(1)));
  // At this point 1 is the oldest. Had accepting it again made it new, the next id would push out
  // 2 in its place.
  memory.accept(id(1));  // known: not refreshed
  memory.accept(id(100'001));
  EXPECT_FALSE(memory.contains(id(1)));
  EXPECT_TRUE(memory.contains(id(2)));

  // The repeated 1 is dropped and keeps its first position, so four entries become three.
  const BatchMemory restored = BatchMemory::from_checkpoint({id(1), id(2), id(1), id(3)});
  EXPECT_EQ(restored.in_order(), (std::vector<BatchId>{id(1), id(2), id(3)}));
}

TEST(BatchMemory, FindsEveryKeptIdAfterManyEvictions) {
  // Two and a half rounds of the ring: every id evicted is forgotten and
  // every id kept is found, in the order accepted, also in a copy.
  const auto id = [](int i) { return BatchId("bch_" + std::to_string(i)); };
  constexpr int kAccepted = 250'000;
  BatchMemory memory;
  for (int i = 0; i < kAccepted; ++i) memory.accept(id(i));
  const BatchMemory copy = memory;
  std::vector<BatchId> kept;
  // Of the ids 0 to 249,999 the last 100,000 are kept, which are 150,000 to 249,999.
  for (int i = kAccepted - static_cast<int>(BatchMemory::kCapacity); i < kAccepted; ++i) kept.push_back(id(i));
  // The cast gives both pointers the same type; a braced list of a plain and a const pointer would
  // not compile here.
  for (const BatchMemory* m : {static_cast<const BatchMemory*>(&memory), &copy}) {
    EXPECT_EQ(m->in_order(), kept);
    // Misses are counted and checked once, so that a broken lookup gives one failure and not a
    // hundred thousand.
    int missing = 0;
    for (const BatchId& k : kept) missing += m->contains(k) ? 0 : 1;
    EXPECT_EQ(missing, 0);
    int remembered = 0;
    for (int i = 0; i < kAccepted - static_cast<int>(BatchMemory::kCapacity); ++i) remembered += m->contains(id(i));
    EXPECT_EQ(remembered, 0);
  }
  EXPECT_TRUE(memory == copy);
  // One memory has gone round its ring and the other was filled from empty, so equality must
  // depend on the ids and their order and not on where they lie.
  EXPECT_TRUE(BatchMemory::from_checkpoint(kept) == memory);
}

TEST(BatchMemory, IdsOfEveryLengthAreKeptWhole) {
  // Lengths around the 15 bytes a cell holds in place, the longer ones held
  // apart; some of each are evicted, and a copy and a move keep the rest.
  const auto id = [](int i) { return BatchId(std::string(static_cast<std::size_t>(i % 40), 'x') + std::to_string(i)); };
  // More than twelve rounds of the 40 prefix lengths, so ids of each prefix length are among those
  // dropped.
  constexpr int kEvicted = 500;
  BatchMemory memory;
  for (int i = 0; i < static_cast<int>(BatchMemory::kCapacity) + kEvicted; ++i) memory.accept(id(i));
  std::vector<BatchId> kept;
  for (int i = kEvicted; i < static_cast<int>(BatchMemory::kCapacity) + kEvicted; ++i) kept.push_back(id(i));
  BatchMemory copy = memory;
  // Only moved is looked at from here on; copy has given up its content.
  const BatchMemory moved = std::move(copy);
  for (const BatchMemory* m : {static_cast<const BatchMemory*>(&memory), &moved}) {
    EXPECT_EQ(m->in_order(), kept);
    int missing = 0;
    for (const BatchId& k : kept) missing += m->contains(k) ? 0 : 1;
    EXPECT_EQ(missing, 0);
    int remembered = 0;
    for (int i = 0; i < kEvicted; ++i) remembered += m->contains(id(i));
    EXPECT_EQ(remembered, 0);
  }
  // Each id made above ends in a number, so the empty one was never accepted.
  EXPECT_FALSE(memory.contains(BatchId("")));
}

TEST(StoreQuestions, StillHereAndScope) {
  ScratchDir scratch;
  { opened(scratch.path()); }
  SqliteLog log = log_of(scratch.path());
  Scribe scribe(log, kProject, std::nullopt);
  // Makes obj_tpl an object of the global scope, on which the scope cases below depend.
  ASSERT_TRUE(scribe.write(Actor::system(), {WorkspaceOp::MoveComponentTemplateGlobal{
                                                .id = ObjectId("obj_tpl"), .label = "T",
                                                .template_ = ComponentTemplateContent{.name = "t"}}}))
      << scribe.refusal();
  {
    Store store = opened(scratch.path());
    // There is no placement plc_1. The question is only whether the project is on this host, not
    // whether the operations would apply.
    EXPECT_TRUE(store.still_here({WorkspaceOp::PinPlacement{PlacementId("plc_1")}}));
    struct Case {
      const char* name;
      WorkspaceOp op;
      std::string scope;
    };
    // The scope follows from the kind of operation or from where its object lives. An object that
    // is not found counts as the store's own project, and moving a project out of the host belongs
    // to the project named, here prj_b, not to the store's.
    const std::vector<Case> cases = {
        {"move_project", WorkspaceOp::MoveProject{.project = kProject}, "prj_global"},
        {"dismiss_suggestion", WorkspaceOp::DismissSuggestion{.repo = "r"}, "prj_global"},
        {"update of a global object", WorkspaceOp::UpdateObject{.id = ObjectId("obj_tpl")}, "prj_global"},
        {"delete of a global object", WorkspaceOp::DeleteObject{.id = ObjectId("obj_tpl")}, "prj_global"},
        {"update of a missing object", WorkspaceOp::UpdateObject{.id = ObjectId("obj_none")}, "prj_main"},
        {"template into a project", WorkspaceOp::MoveComponentTemplateIntoProject{.id = ObjectId("obj_tpl"),
                                                                                  .project = ProjectId("prj_b")},
         "prj_global"},
        {"project out of host", WorkspaceOp::MoveProjectOutOfHost{.project = ProjectId("prj_b")}, "prj_b"},
        {"anything else", WorkspaceOp::PinPlacement{PlacementId("plc_1")}, "prj_main"},
    };
    for (const Case& test : cases) EXPECT_EQ(store.scope_of(test.op).text(), test.scope) << test.name;
  }
  // Written through the scribe's log after the store above has closed, so the move is seen only by
  // the store opened next, on replay.
  ASSERT_TRUE(scribe.write(Actor::system(),
                           {WorkspaceOp::MoveProjectOutOfHost{.project = kProject, .into = Place::Cloud{}}}));
  Store store = opened(scratch.path());
  const auto refused = store.still_here({WorkspaceOp::PinPlacement{PlacementId("plc_1")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "prj_main is not on this host any more; it is in the cloud");
  // The pin alone was refused a moment ago. A batch that also brings this project back is let
  // through, even with the pin standing before the move.
  EXPECT_TRUE(store.still_here({WorkspaceOp::PinPlacement{PlacementId("plc_1")},
                                WorkspaceOp::MoveProjectIntoHost{.project = kProject}}));
  // Bringing in another project does not help: the exception holds only for the store's own.
  EXPECT_FALSE(store.still_here({WorkspaceOp::MoveProjectIntoHost{.project = ProjectId("prj_b")}}));
}

}  // namespace store_test
}  // namespace corvane::core
