// The event log over SQLite: the file it creates, as the sqlite3 program reads
// it; format refusal; the registry and its back-fill; batches that land whole
// or not at all; every read; checkpoint and keyframe rows.
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/core/log.hpp"
#include "corvane/core/sqlite.hpp"
#include "corvane/json/json.hpp"
#include "support.hpp"

namespace corvane::core {
namespace {

using namespace protocol;
using testing::ScratchDir;
using testing::sqlite3;

// Rows under "prj_global" are also seen by the reads of what another project sees, so a test that
// logs under kGlobal must count them among the rows visible to kA and kB.
const ProjectId kA("prj_a"), kB("prj_b"), kGlobal("prj_global");

// The time and the actor are the same for each event built here, so a test can compare a stored
// row with a literal text, character for character.
NewEvent op_event(const ProjectId& project, WorkspaceOp op, std::optional<BatchId> batch = std::nullopt) {
  return NewEvent{project, Timestamp("2026-01-01T00:00:00.000Z"), Actor::human("web"),
                  EventPayload::Op{.op = std::move(op), .batch = std::move(batch)}};
}
// The id ends up in the payload's JSON, which is how the triggers below choose their rows: a pin
// of "plc_boom" matches LIKE '%plc_boom%' and is refused, while its neighbours in the batch pass.
NewEvent pin(const ProjectId& project, const char* id) { return op_event(project, WorkspaceOp::PinPlacement{PlacementId(id)}); }

// Keeps the order of the events, so a comparison with the result checks their order as well as
// which rows were read.
std::vector<std::int64_t> seqs_of(const std::vector<WorkspaceEvent>& events) {
  std::vector<std::int64_t> out;
  for (const WorkspaceEvent& e : events) out.push_back(e.seq);
  return out;
}

// Hands the log over by value, so a bare opened(dir) opens the file and closes it again within one
// statement. Tests use that to let the schema be made and then look at the file with no log open.
SqliteLog opened(const ScratchDir& dir) {
  auto log = SqliteLog::open(dir.db());
  EXPECT_TRUE(log) << log.error().message();
  return std::move(*log);
}

TEST(SqliteLog, CreatesTheFileThatTheSqliteProgramReads) {
  ScratchDir dir;
  const LogId identity = opened(dir).identity();
  // Eight characters follow the prefix, drawn from a to z without l and from 2 to 9, so l, 0 and 1
  // are refused.
  EXPECT_TRUE(std::regex_match(identity.text().str(), std::regex("log_[a-km-z2-9]{8}"))) << identity.text();

  // Ordering by rowid gives the order in which the parts were made. The filter leaves out SQLite's
  // own tables, such as the sqlite_sequence that AUTOINCREMENT brings with it.
  EXPECT_EQ(sqlite3(dir.db(), "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid;"),
            "table|schema_version\ntable|events\nindex|events_project\ntable|projects\ntable|identity\n"
            "table|checkpoint\ntable|keyframe\n");
  // Write-ahead mode is recorded in the file itself, which is why a separate program sees it after
  // the log has closed.
  EXPECT_EQ(sqlite3(dir.db(), "PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(sqlite3(dir.db(), "SELECT version FROM schema_version;"), "12\n");
  EXPECT_EQ(sqlite3(dir.db(), "SELECT log FROM identity;"), identity.text() + "\n");
  // Columns, types and constraints as declared.
  EXPECT_EQ(sqlite3(dir.db(), "SELECT name, type, \"notnull\", pk FROM pragma_table_info('events');"),
            "seq|INTEGER|0|1\nproject|TEXT|1|0\nat|TEXT|1|0\nactor|TEXT|1|0\npayload|TEXT|1|0\n");
  // The key is project and seq together, so a project can have many keyframes but one for a given
  // seq.
  EXPECT_EQ(sqlite3(dir.db(), "SELECT name, type, \"notnull\", pk FROM pragma_table_info('keyframe');"),
            "project|TEXT|1|1\nseq|INTEGER|1|2\nformat|INTEGER|1|0\nlog|TEXT|1|0\nroot|TEXT|1|0\npayload|TEXT|1|0\n");
  // The project alone is the key: there is room for one checkpoint per project, and a later one
  // has to replace it.
  EXPECT_EQ(sqlite3(dir.db(), "SELECT name, pk FROM pragma_table_info('checkpoint') WHERE pk > 0;"), "project|1\n");
  EXPECT_EQ(sqlite3(dir.db(), "SELECT sql FROM sqlite_master WHERE name = 'events_project';"),
            "CREATE INDEX events_project ON events (project, seq)\n");
  EXPECT_NE(sqlite3(dir.db(), "SELECT sql FROM sqlite_master WHERE name = 'events';").find("AUTOINCREMENT"),
            std::string::npos);

  // Opening again keeps the identity and the one format row.
  EXPECT_EQ(opened(dir).identity(), identity);
  // A second open must not insert its rows once more; doing so would give counts of 2 here.
  EXPECT_EQ(sqlite3(dir.db(), "SELECT count(*) FROM schema_version; SELECT count(*) FROM identity;"), "1\n1\n");
}

TEST(SqliteLog, RefusesANewerFormatWithoutWritingToIt) {
  ScratchDir dir;
  // Format 13 is one above what the build understands. The file also holds an event beside an
  // empty registry, the very state in which opening an accepted file would fill the registry in.
  sqlite3(dir.db(),
          "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (13);"
          "CREATE TABLE events (seq INTEGER PRIMARY KEY AUTOINCREMENT, project TEXT NOT NULL, at TEXT NOT NULL,"
          " actor TEXT NOT NULL, payload TEXT NOT NULL);"
          "INSERT INTO events (project, at, actor, payload) VALUES ('prj_old', 'x', '{}', '{}');"
          "CREATE TABLE projects (id TEXT PRIMARY KEY, root TEXT NOT NULL);");
  // Taken once the sqlite3 program has finished building the file, so a later difference can come
  // from the open alone.
  const std::string before = testing::file_bytes(dir.db());

  auto log = SqliteLog::open(dir.db());
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error(), LogError(LogError::FormatTooNew{.found = 13, .understood = 12}));
  EXPECT_EQ(log.error().message(),
            "this workspace was written by a newer version of corvane (format 13, this build understands 12) — "
            "update to open it");
  // No back-fill, no schema, no journal switch: the file is as it was.
  EXPECT_EQ(testing::file_bytes(dir.db()), before);
  EXPECT_EQ(sqlite3(dir.db(), "SELECT count(*) FROM projects;"), "0\n");
}

// The file starts with nothing but its version row. Opening must neither raise the 11 nor add a
// row of 12 beside it, which would show as a second line of output.
TEST(SqliteLog, AcceptsAnOlderFormatAndKeepsItsNumber) {
  ScratchDir dir;
  sqlite3(dir.db(), "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (11);");
  ASSERT_TRUE(SqliteLog::open(dir.db()));
  EXPECT_EQ(sqlite3(dir.db(), "SELECT version FROM schema_version;"), "11\n");
}

TEST(SqliteLog, OpeningMakesWhatTheSchemaLacks) {
  // What a whole file lists, whatever order its parts were made in.
  const std::string whole =
      "index|events_project\ntable|checkpoint\ntable|events\ntable|identity\ntable|keyframe\ntable|projects\n"
      "table|schema_version\n";
  // Sorted by type and name, not by rowid: a part that is dropped and made again may take another
  // place in the table of parts.
  const auto listed = [](const ScratchDir& dir) {
    return sqlite3(dir.db(), "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name;");
  };
  // Dropping the events table takes its index along, so that round has two parts to make again.
  for (const char* dropped : {"DROP TABLE schema_version", "DROP TABLE events", "DROP INDEX events_project",
                              "DROP TABLE projects", "DROP TABLE identity", "DROP TABLE checkpoint",
                              "DROP TABLE keyframe"}) {
    SCOPED_TRACE(dropped);
    ScratchDir dir;
    (void)opened(dir);
    sqlite3(dir.db(), std::string(dropped) + ";");
    // Proves that the drop took effect; without this the comparison after the second open could
    // pass with nothing having been restored.
    ASSERT_NE(listed(dir), whole);
    (void)opened(dir);
    EXPECT_EQ(listed(dir), whole);
    // In the round that drops schema_version the row has to be written anew; in the others the row
    // already there must stay the one row.
    EXPECT_EQ(sqlite3(dir.db(), "SELECT version FROM schema_version;"), "12\n");
  }
}

TEST(SqliteLog, BackFillsAnEmptyRegistryFromTheEvents) {
  ScratchDir dir;
  {
    SqliteLog log = opened(dir);
    // Nothing registers these projects, and appending does not do it either, as the count of 0
    // below shows. The block then closes the log, since the registry is filled in on opening.
    ASSERT_TRUE(log.append_batch({pin(kGlobal, "plc_1"), pin(kB, "plc_2"), pin(kA, "plc_3"), pin(kB, "plc_4")}));
  }
  EXPECT_EQ(sqlite3(dir.db(), "SELECT count(*) FROM projects;"), "0\n");
  SqliteLog log = opened(dir);
  auto projects = log.registered_projects();
  ASSERT_TRUE(projects);
  // The global scope is not registered as a project. kB leads because its first event is number 2
  // and kA's is number 3, and both get the legacy root since nothing else was recorded for them.
  EXPECT_EQ(*projects, (std::vector<RegisteredProject>{{kB, legacy_root()}, {kA, legacy_root()}}));
  EXPECT_EQ(sqlite3(dir.db(), "SELECT id, root FROM projects ORDER BY id;"), "prj_a|spc_default\nprj_b|spc_default\n");
}

TEST(SqliteLog, RegistryOrderAndRoots) {
  ScratchDir dir;
  SqliteLog log = opened(dir);
  // Registered first but given no events, so that the order expected below cannot be the order of
  // registration.
  ASSERT_TRUE(log.register_project(ProjectId("prj_quiet"), std::nullopt));
  ASSERT_TRUE(log.register_project(kA, legacy_root()));
  ASSERT_TRUE(log.register_project(kB, std::nullopt));
  ASSERT_TRUE(log.register_project(kA, std::nullopt));  // keeps "spc_default"
  ASSERT_TRUE(log.append_batch({pin(kB, "plc_1"), pin(kA, "plc_2")}));
  // Projects go by their first event: kB has number 1 and kA number 2. Going by the latest event
  // would put kA first. A project with no events comes last.
  EXPECT_EQ(*log.registered_projects(),
            (std::vector<RegisteredProject>{{kB, std::nullopt}, {kA, legacy_root()}, {ProjectId("prj_quiet"), std::nullopt}}));
  // quote() prints text inside quotes and a NULL as the word NULL, so the output tells the two
  // apart.
  EXPECT_EQ(sqlite3(dir.db(), "SELECT quote(root) FROM projects WHERE id = 'prj_b';"), "''\n");
}

TEST(SqliteLog, AppendsABatchWholeOrNotAtAll) {
  ScratchDir dir;
  SqliteLog log = opened(dir);
  // An empty log answers 0 for its last number but has no first number at all; an empty batch
  // succeeds and gives back no numbers.
  EXPECT_EQ(*log.last_seq(), 0);
  EXPECT_EQ(*log.first_seq(), std::nullopt);
  EXPECT_EQ(*log.append_batch({}), std::vector<std::int64_t>{});

  auto seqs = log.append_batch({pin(kA, "plc_1"), pin(kB, "plc_2"), pin(kA, "plc_3")});
  ASSERT_TRUE(seqs);
  EXPECT_EQ(*seqs, (std::vector<std::int64_t>{1, 2, 3}));
  // A single append draws from the same sequence as the batches, so it follows on from 3.
  EXPECT_EQ(*log.append(pin(kB, "plc_4")), 4);
  EXPECT_EQ(*log.last_seq(), 4);
  EXPECT_EQ(*log.first_seq(), 1);

  // The third insert of the next batch fails: none of the three stays.
  sqlite3(dir.db(),
          "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.payload LIKE '%plc_boom%' "
          "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  // The refused row comes last on purpose: two inserts have already succeeded by then and must be
  // taken back.
  auto failed = log.append_batch({pin(kA, "plc_5"), pin(kA, "plc_6"), pin(kA, "plc_boom")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "refused by the test");
  // The rollback also restores SQLite's counter. The numbers that the two good rows were given are
  // free again, which is why the next batch gets 5 and leaves no gap.
  EXPECT_EQ(sqlite3(dir.db(), "SELECT count(*) FROM events;"), "4\n");
  // The connection is usable afterwards.
  EXPECT_EQ(*log.append_batch({pin(kA, "plc_7")}), std::vector<std::int64_t>{5});
}

TEST(SqliteLog, KeepsItsWriteStatementsAcrossMovesAndFailures) {
  ScratchDir dir;
  SqliteLog first = opened(dir);
  // Writing before the move means that the log moved from has already used its statements, and the
  // moved log has to go on with them.
  ASSERT_TRUE(first.append_batch({pin(kA, "plc_1")}));
  SqliteLog log = std::move(first);
  EXPECT_EQ(*log.append(pin(kA, "plc_2")), 2);

  // A single insert refused outside a batch, then a batch refused at its
  // commit by a deferred check: the kept statements still serve afterwards.
  sqlite3(dir.db(),
          "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.payload LIKE '%plc_boom%' "
          "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"
          "CREATE TABLE guard (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES guard (id) DEFERRABLE INITIALLY DEFERRED);"
          "CREATE TRIGGER dangle AFTER INSERT ON events WHEN NEW.payload LIKE '%plc_dangle%' "
          "BEGIN INSERT INTO guard (parent) VALUES (999); END;");
  // This insert runs outside a batch, so there is no transaction around it to undo; the statement
  // itself fails and has to be usable for the next row.
  ASSERT_FALSE(log.append(pin(kA, "plc_boom")));
  // Both inserts succeed here. The trigger adds a guard row whose parent 999 does not exist, and
  // as that check is deferred it fails at the commit. SQLite makes such checks only on a
  // connection with foreign keys turned on, so the test relies on the log's having them on.
  auto dangling = log.append_batch({pin(kA, "plc_3"), pin(kA, "plc_dangle")});
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message(), "FOREIGN KEY constraint failed");
  // SQLite leaves the transaction open when a deferred check refuses the commit, so the log has to
  // roll it back. Then both the batch's rows and the row the trigger wrote are gone.
  EXPECT_EQ(sqlite3(dir.db(), "SELECT count(*) FROM events; SELECT count(*) FROM guard;"), "2\n0\n");
  // Numbers 3 and 4 show that the batch that was rolled back used none up.
  EXPECT_EQ(*log.append_batch({pin(kA, "plc_4"), pin(kB, "plc_5")}), (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(*log.append(pin(kB, "plc_6")), 5);
}

// The pages the write-ahead log beside `db` has held at most: its file is
// written over from the start when the log starts over, never shortened.
std::uintmax_t wal_pages_at_most(const std::filesystem::path& db) {
  // SQLite's write-ahead log has a 32-byte header, then for each page a 24-byte frame header and
  // the page itself. The sum assumes pages of 4096 bytes: a file of 4,120,032 bytes gives
  // (4,120,032 - 32) / 4120 = 1000 pages.
  constexpr std::uintmax_t kHeader = 32, kFrame = 24 + 4096;
  return (std::filesystem::file_size(db.string() + "-wal") - kHeader) / kFrame;
}

// Commits make a checkpoint of the write-ahead log due once for every
// thousand pages it grows by; run apart, the checkpoint lets the log start
// over. Left undone, the log is copied by its writer once it reaches its
// limit, so it never grows past that.
TEST(SqliteLog, TheWriteAheadLogIsCheckpointedApartAndKeptWithinItsLimit) {
  ScratchDir dir;
  SqliteLog log = opened(dir);
  int appended = 0;
  // Asking takes the due checkpoint, so the loop ends at the first yes. The bound of 5000 commits
  // keeps it from running on if none ever falls due.
  while (!log.take_wal_checkpoint() && appended < 5000) {
    ASSERT_TRUE(log.append(pin(kA, "plc_1")));
    ++appended;
  }
  ASSERT_LT(appended, 5000) << "no checkpoint was made due";
  EXPECT_GE(wal_pages_at_most(dir.db()), static_cast<std::uintmax_t>(kWalCheckpointDue));
  // The answer was taken above and the log has not been copied yet, but the next hundred commits
  // must not report it again: the next one is due only after much more growth.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(log.append(pin(kA, "plc_1")));
    EXPECT_FALSE(log.take_wal_checkpoint()) << "due again after " << i + 1 << " more commits";
  }
  // Given the path and not the log, so the copying does not go through the connection that writes.
  checkpoint_wal(dir.db());
  // SQLite starts the log over at the first write after its pages have been copied, not at the
  // copying itself. Without this append the count below would still be that of the old log.
  ASSERT_TRUE(log.append(pin(kA, "plc_1")));
  // busy | pages in the log | pages copied: a log that started over holds the last commit alone.
  const std::string counts = sqlite3(dir.db(), "PRAGMA wal_checkpoint(PASSIVE);");
  // Takes the second of the three columns: from "0|3|3" the part after the first bar is "3|3", and
  // stoi stops at the next bar and gives 3.
  const auto in_log = std::stoi(counts.substr(counts.find('|') + 1));
  EXPECT_LT(in_log, 10) << counts;

  ScratchDir unattended;
  SqliteLog left = opened(unattended);
  // Nobody calls take_wal_checkpoint on this log, so keeping the file small is left to the commits
  // themselves.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(left.append(pin(kA, "plc_1")));
  EXPECT_GT(*left.last_seq(), 0);
  // The margin of 10 pages leaves room for the commit that crosses the limit, whose pages are
  // written before the log can be copied.
  EXPECT_LE(wal_pages_at_most(unattended.db()), static_cast<std::uintmax_t>(kWalCheckpointHere + 10));
  EXPECT_EQ(sqlite3(unattended.db(), "SELECT count(*) FROM events;"), "3000\n");
}

// Held batches: another connection sees none of them until the commit; a
// refused batch drops out alone; a transaction SQLite ends itself loses
// every held batch and says so at the commit; the log holds again afterwards.
// Reads made together see one state of the file: a batch another
// connection commits meanwhile shows only after; inside held batches the
// reads see them, and the holding goes on.
TEST(SqliteLog, ReadsTogetherSeeOneStateOfTheFile) {
  ScratchDir dir;
  SqliteLog log = opened(dir);
  SqliteLog other = opened(dir);
  ASSERT_TRUE(other.append_batch({pin(kA, "plc_1")}));
  {
    // The reads belong together for as long as this object lives, so it needs a name and a block
    // of its own; an unnamed one would be gone before the first read.
    const SqliteLog::ReadTogether together(log);
    // This read comes before the other connection's commit and settles which state the later ones
    // must show.
    EXPECT_EQ(*log.last_seq(), 1);
    // In write-ahead mode an open read does not block a writer, so this commit succeeds in the
    // middle of the reads.
    ASSERT_TRUE(other.append_batch({pin(kA, "plc_2"), pin(kGlobal, "plc_3")}));
    EXPECT_EQ(*log.last_seq(), 1);
    EXPECT_EQ(*log.visible_seqs_after(kA, 0, 10), std::vector<std::int64_t>{1});
    EXPECT_EQ(*log.first_seq(), 1);
  }
  EXPECT_EQ(*log.last_seq(), 3);
  // The block has ended, so both new rows show; number 3 belongs to the global scope and is
  // visible to kA as well.
  EXPECT_EQ(*log.visible_seqs_after(kA, 0, 10), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(*log.visible_seqs_after(kA, 1, 1), std::vector<std::int64_t>{2});

  ASSERT_TRUE(log.hold());
  ASSERT_TRUE(log.append_batch({pin(kA, "plc_4")}));
  {
    const SqliteLog::ReadTogether together(log);
    // Row 4 is not committed yet, but it was written on this same connection, which sees its own
    // changes.
    EXPECT_EQ(*log.visible_seqs_after(kA, 3, 10), std::vector<std::int64_t>{4});
  }
  // The end of the reads must leave the holding transaction alone; ending it there would commit or
  // lose the held batch early.
  EXPECT_TRUE(log.holding());
  ASSERT_TRUE(log.commit_held());
  EXPECT_EQ(*other.last_seq(), 4);
}

TEST(SqliteLog, HeldBatchesLandTogetherAtTheCommit) {
  ScratchDir dir;
  SqliteLog log = opened(dir);
  SqliteLog other = opened(dir);
  ASSERT_TRUE(log.append_batch({pin(kA, "plc_1")}));
  sqlite3(dir.db(),
          "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.payload LIKE '%plc_boom%' "
          "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"
          "CREATE TRIGGER undo BEFORE INSERT ON events WHEN NEW.payload LIKE '%plc_undo%' "
          "BEGIN SELECT RAISE(ROLLBACK, 'rolled back by the test'); END;"
          "CREATE TRIGGER refuse_after AFTER INSERT ON events WHEN NEW.payload LIKE '%plc_written_boom%' "
          "BEGIN SELECT RAISE(ABORT, 'refused once written'); END;");

  ASSERT_TRUE(log.hold());
  // Holding twice is allowed and does not nest: the single commit_held below ends it.
  ASSERT_TRUE(log.hold());
  EXPECT_TRUE(log.holding());
  // The numbers are given out at once, before the commit, and they stay as they are when it comes.
  EXPECT_EQ(*log.append_batch({pin(kA, "plc_2"), pin(kB, "plc_3")}), (std::vector<std::int64_t>{2, 3}));
  // The first row, plc_4, goes in before the second is refused. Undoing has to reach back to the
  // start of this batch and no further, so plc_2 and plc_3 stay held.
  auto refused = log.append_batch({pin(kA, "plc_4"), pin(kA, "plc_boom")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused by the test");
  // A batch of one row is refused after its row was written: the row goes
  // with it, and the batches around it stay held.
  auto refused_row = log.append_batch({pin(kA, "plc_written_boom")});
  ASSERT_FALSE(refused_row);
  EXPECT_EQ(refused_row.error().message(), "refused once written");
  EXPECT_TRUE(log.holding());
  // plc_4 had number 4 until its batch was undone, so the number is given out again here.
  EXPECT_EQ(*log.append(pin(kA, "plc_5")), 4);
  EXPECT_EQ(*log.last_seq(), 4);
  // The holder already reads 4 while the other connection still reads 1, the last number
  // committed.
  EXPECT_EQ(*other.last_seq(), 1);
  ASSERT_TRUE(log.commit_held());
  EXPECT_FALSE(log.holding());
  EXPECT_EQ(*other.last_seq(), 4);
  EXPECT_EQ(sqlite3(dir.db(), "SELECT count(*) FROM events WHERE payload LIKE '%plc_4%' OR payload LIKE '%boom%';"),
            "0\n");
  EXPECT_EQ(sqlite3(dir.db(), "SELECT count(*) FROM events WHERE payload LIKE '%plc_5%';"), "1\n");

  ASSERT_TRUE(log.hold());
  ASSERT_TRUE(log.append_batch({pin(kA, "plc_6")}));
  // RAISE(ROLLBACK) ends the whole transaction and not just the statement, so plc_6, held by an
  // earlier batch that succeeded, is lost with it.
  ASSERT_FALSE(log.append_batch({pin(kA, "plc_undo")}));
  // With its transaction gone the connection would commit an insert by itself, and plc_7 would
  // land without the plc_6 before it. The log refuses further batches until the commit has
  // reported the loss.
  auto after = log.append_batch({pin(kA, "plc_7")});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "the transaction holding the batches was rolled back: rolled back by the test");
  // The caller was told that plc_6 had been appended, so the commit has to fail for the caller to
  // learn that it was not kept.
  auto lost = log.commit_held();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), after.error().message());
  EXPECT_EQ(*other.last_seq(), 4);

  // A commit refused by a deferred check leaves nothing held and the log usable.
  sqlite3(dir.db(),
          "CREATE TABLE guard (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES guard (id) DEFERRABLE INITIALLY DEFERRED);"
          "CREATE TRIGGER dangle AFTER INSERT ON events WHEN NEW.payload LIKE '%plc_dangle%' "
          "BEGIN INSERT INTO guard (parent) VALUES (999); END;");
  ASSERT_TRUE(log.hold());
  ASSERT_TRUE(log.append_batch({pin(kA, "plc_8")}));
  ASSERT_TRUE(log.append_batch({pin(kA, "plc_dangle")}));
  // Both batches were accepted, as the broken reference is checked at the commit. The failure
  // takes plc_8 along, though nothing was wrong with it.
  auto refused_commit = log.commit_held();
  ASSERT_FALSE(refused_commit);
  EXPECT_EQ(refused_commit.error().message(), "FOREIGN KEY constraint failed");
  // Nothing is held any more, so this batch commits by itself, and it gets 5, the number plc_8 had
  // before it was lost.
  EXPECT_EQ(*log.append_batch({pin(kA, "plc_9")}), std::vector<std::int64_t>{5});
  SqliteLog moved = std::move(log);
  ASSERT_TRUE(moved.hold());
  ASSERT_TRUE(moved.append(pin(kB, "plc_10")));
  ASSERT_TRUE(moved.commit_held());
  // The six rows are plc_1, 2, 3, 5, 9 and 10. The checkpoint's leading 0 says that no reader or
  // writer stood in its way.
  EXPECT_EQ(sqlite3(dir.db(), "SELECT count(*) FROM events; PRAGMA wal_checkpoint(TRUNCATE);"), "6\n0|0|0\n");
}

// The kept read of the last sequence number sees every write, its own and
// another connection's, and holds no read of the file open between calls:
// a reader left open would keep the journal from being folded back.
TEST(SqliteLog, ReadsItsLastSequenceNumberAnewAndHoldsNoReadOpen) {
  ScratchDir dir;
  SqliteLog log = opened(dir);
  SqliteLog other = opened(dir);
  // A first read on the empty log, so that the later ones have an earlier answer they could
  // wrongly repeat.
  EXPECT_EQ(*log.last_seq(), 0);
  ASSERT_TRUE(log.append_batch({pin(kA, "plc_1"), pin(kB, "plc_2")}));
  EXPECT_EQ(*log.last_seq(), 2);
  ASSERT_TRUE(other.append(pin(kA, "plc_3")));
  EXPECT_EQ(*log.last_seq(), 3);
  EXPECT_EQ(*other.last_seq(), 3);
  // A truncating checkpoint must wait for the readers of the log; one left open by last_seq would
  // turn the first column into 1.
  EXPECT_EQ(sqlite3(dir.db(), "PRAGMA wal_checkpoint(TRUNCATE);"), "0|0|0\n");
  SqliteLog moved = std::move(log);
  ASSERT_TRUE(moved.append(pin(kB, "plc_4")));
  EXPECT_EQ(*moved.last_seq(), 4);
  EXPECT_EQ(sqlite3(dir.db(), "PRAGMA wal_checkpoint(TRUNCATE);"), "0|0|0\n");
  // A log whose statements are prepared can be replaced by another: its
  // connection closes cleanly, statements and all.
  other = std::move(moved);
  // The log assigned to now reads through the connection it took over, and finds the row that
  // connection wrote.
  EXPECT_EQ(*other.last_seq(), 4);
  ASSERT_TRUE(other.append(pin(kA, "plc_5")));
  EXPECT_EQ(sqlite3(dir.db(), "PRAGMA wal_checkpoint(TRUNCATE);"), "0|0|0\n");
}

TEST(SqliteLog, WritesRowsTheSqliteProgramReadsBack) {
  ScratchDir dir;
  SqliteLog log = opened(dir);
  ASSERT_TRUE(log.append_batch({op_event(kA, WorkspaceOp::PinPlacement{PlacementId("plc_1")}, BatchId("bch_one"))}));
  // Pins the stored text down to the order of the JSON keys, which other readers of the file and
  // rows already written depend on.
  EXPECT_EQ(sqlite3(dir.db(), "SELECT seq, project, at, actor, payload FROM events;"),
            "1|prj_a|2026-01-01T00:00:00.000Z|{\"actor\":\"human\",\"client\":\"web\"}|"
            "{\"kind\":\"op\",\"op\":{\"op\":\"pin_placement\",\"id\":\"plc_1\"},\"batch\":\"bch_one\"}\n");
}

TEST(SqliteLog, ReadsByProjectAndScope) {
  ScratchDir dir;
  SqliteLog log = opened(dir);
  // The remainder by 3 picks the scope: kA gets 1, 4, 7, 10 and 13, kB gets 2, 5, 8, 11 and 14,
  // and the global scope 3, 6, 9 and 12.
  for (int i = 1; i <= 14; ++i) {
    const ProjectId& project = i % 3 == 0 ? kGlobal : (i % 3 == 1 ? kA : kB);
    ASSERT_TRUE(log.append(pin(project, ("plc_" + std::to_string(i)).c_str())));
  }
  // read_all gives the project's own rows, while read_visible below adds those of the global
  // scope, merged in order of number.
  EXPECT_EQ(seqs_of(*log.read_all(kA)), (std::vector<std::int64_t>{1, 4, 7, 10, 13}));
  EXPECT_EQ(seqs_of(*log.read_visible(kA)), (std::vector<std::int64_t>{1, 3, 4, 6, 7, 9, 10, 12, 13}));
  EXPECT_EQ(seqs_of(*log.read_visible(kGlobal)), (std::vector<std::int64_t>{3, 6, 9, 12}));
  EXPECT_EQ(seqs_of(*log.read_visible_after(kA, 10, 2)), (std::vector<std::int64_t>{12, 13}));
  EXPECT_EQ(seqs_of(*log.read_visible_after(kA, 12, 5)), (std::vector<std::int64_t>{13}));
  // SQLite's LIMIT is a signed 64-bit number, which the largest unsigned value does not fit. It
  // still has to mean no limit, so the nine visible rows come back.
  EXPECT_EQ(seqs_of(*log.read_visible_after(kA, 0, UINT64_MAX)).size(), 9u);
  // Every read of what a project sees, the global scope's own included,
  // which sees its rows once.
  using Seqs = std::vector<std::int64_t>;
  struct Case {
    ProjectId project;
    std::int64_t after;
    std::uint64_t limit;
    Seqs seqs;
  };
  // The starting number is left out: kA after 3 sees 4, 6, 7, 9 and so on, and a limit of 3 cuts
  // that to 4, 6 and 7. After 13 there is nothing left, which is an empty result and no error.
  for (const auto& c : {Case{kA, 0, UINT64_MAX, {1, 3, 4, 6, 7, 9, 10, 12, 13}}, Case{kA, 3, 3, {4, 6, 7}},
                        Case{kB, 7, UINT64_MAX, {8, 9, 11, 12, 14}}, Case{kGlobal, 0, UINT64_MAX, {3, 6, 9, 12}},
                        Case{kGlobal, 6, 1, {9}}, Case{kA, 13, UINT64_MAX, {}}}) {
    const auto named = c.project.text() + " after " + std::to_string(c.after);
    EXPECT_EQ(seqs_of(*log.read_visible_after(c.project, c.after, c.limit)), c.seqs) << named;
    EXPECT_EQ(*log.visible_seqs_after(c.project, c.after, c.limit), c.seqs) << named;
    // The two reads below take no limit, so they can be compared only in the cases that have none.
    if (c.limit != UINT64_MAX) continue;
    Seqs each;
    ASSERT_TRUE(log.each_visible_after(c.project, c.after, [&](WorkspaceEvent&& event) { each.push_back(event.seq); }));
    EXPECT_EQ(each, c.seqs) << named;
    const auto read = log.read_visible_rows_after(c.project, c.after);
    ASSERT_TRUE(read);
    Seqs rows;
    for (const auto& row : *read) rows.push_back(row.seq);
    EXPECT_EQ(rows, c.seqs) << named;
  }
  const auto first = *log.first_event(kB);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seq, 2);
  EXPECT_EQ(first->payload, EventPayload(EventPayload::Op{.op = WorkspaceOp::PinPlacement{PlacementId("plc_2")}}));
  // This project would see the four global rows, yet it has no first event: rows of its own are
  // what counts.
  EXPECT_EQ(*log.first_event(ProjectId("prj_none")), std::nullopt);
}

TEST(SqliteLog, ARowThatDoesNotDecodeFailsTheWholeRead) {
  ScratchDir dir;
  SqliteLog log = opened(dir);
  ASSERT_TRUE(log.append(pin(kA, "plc_1")));
  // Written past the log, as the table accepts any text; the first row stays good, so the failure
  // shows that one bad row spoils the read.
  sqlite3(dir.db(), "INSERT INTO events (project, at, actor, payload) VALUES ('prj_a', 't', '{\"actor\":\"robot\"}', '{}');");
  auto read = log.read_all(kA);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "event 2 of " + dir.db().string() +
                                        " does not read: unknown variant `robot`, expected one of `human`, "
                                        "`agent`, `system`");

  // Row 2 is deleted, yet the new row becomes 3, because AUTOINCREMENT does not give out a deleted
  // row's number again. The update and the message below count on that.
  sqlite3(dir.db(), "DELETE FROM events WHERE seq = 2; INSERT INTO events (project, at, actor, payload) VALUES "
                    "('prj_a', 't', '{\"actor\":\"system\"}', 'not json');");
  EXPECT_FALSE(log.read_visible(kA));
  // SQLite keeps a blob as a blob even in a TEXT column, so the read has to check the type of the
  // value before it parses it.
  sqlite3(dir.db(), "UPDATE events SET payload = X'00' WHERE seq = 3;");
  auto typed = log.read_all(kA);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(),
            "event 3 of " + dir.db().string() + " does not read: column `payload` does not hold text");
}

TEST(SqliteLog, CheckpointAndKeyframeRows) {
  ScratchDir dir;
  SqliteLog log = opened(dir);
  ASSERT_TRUE(log.write_checkpoint(kA, 5, legacy_root(), "{\"first\":1}"));
  // Replaces the whole row, root included: the root given at 5 must not survive into the
  // checkpoint at 9.
  ASSERT_TRUE(log.write_checkpoint(kA, 9, std::nullopt, "{\"second\":2}"));
  // The format here is the checkpoint's own number, 3, and not the 12 of the schema; keyframes
  // below carry a 1. The log column ties the row to the identity of the file.
  EXPECT_EQ(sqlite3(dir.db(), "SELECT project, seq, format, log, quote(root), payload FROM checkpoint;"),
            "prj_a|9|3|" + log.identity().text() + "|''|{\"second\":2}\n");
  EXPECT_EQ(*log.read_checkpoint(kA),
            (CheckpointRow{.seq = 9, .format = 3, .log = log.identity().text(), .root = std::nullopt,
                           .payload = "{\"second\":2}"}));
  EXPECT_EQ(*log.read_checkpoint(kB), std::nullopt);

  ASSERT_TRUE(log.write_keyframe(kA, 100, legacy_root(), "k100"));
  ASSERT_TRUE(log.write_keyframe(kA, 200, legacy_root(), "k200"));
  // A second write at the same seq replaces the first, so two rows remain and not three.
  ASSERT_TRUE(log.write_keyframe(kA, 200, legacy_root(), "k200 again"));
  EXPECT_EQ(sqlite3(dir.db(), "SELECT seq, format, root, payload FROM keyframe ORDER BY seq;"),
            "100|1|spc_default|k100\n200|1|spc_default|k200 again\n");
  // Below is strict: asking at 200 passes over the keyframe at 200 and finds the one at 100,
  // asking at 100 finds none, and asking at 201 finds 200.
  const auto below = *log.read_keyframe_below(kA, 200);
  ASSERT_TRUE(below);
  EXPECT_EQ(below->seq, 100);
  EXPECT_EQ(below->root, legacy_root());
  EXPECT_EQ(*log.read_keyframe_below(kA, 100), std::nullopt);
  EXPECT_EQ((*log.read_keyframe_below(kA, 201))->payload, "k200 again");
}

TEST(SqliteLog, HostOrderAndDismissals) {
  ScratchDir dir;
  SqliteLog log = opened(dir);
  const ProjectId a("prj_a"), b("prj_b"), c("prj_c");
  for (const ProjectId& p : {a, b, c}) ASSERT_TRUE(log.register_project(p, std::nullopt));
  // From a, b, c the first move gives c, a, b; the second names no project to go before, so a goes
  // to the end: c, b, a.
  ASSERT_TRUE(log.append_batch({
      op_event(kGlobal, WorkspaceOp::MoveProject{.project = c, .before = a}),
      op_event(kGlobal, WorkspaceOp::DismissSuggestion{.repo = "r1"}),
      op_event(kGlobal, WorkspaceOp::MoveProject{.project = a}),
      op_event(kGlobal, WorkspaceOp::DismissSuggestion{.repo = "r2"}),
      op_event(kGlobal, WorkspaceOp::DismissSuggestion{.repo = "r1"}),
  }));
  const auto projects = *log.projects();
  std::vector<ProjectId> ids;
  for (const RegisteredProject& p : projects) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<ProjectId>{c, b, a}));
  // r1 was dismissed twice but is listed once, at the place of its first dismissal.
  EXPECT_EQ(*log.dismissed_suggestions(), (std::vector<std::string>{"r1", "r2"}));
}

// Of the global scope only the project moves are read, and they order the
// projects as the whole scope does; a row of another kind is not decoded,
// and a row that is not JSON fails the read.
TEST(SqliteLog, TheProjectMovesAloneOrderTheProjects) {
  ScratchDir dir;
  SqliteLog log = opened(dir);
  const ProjectId a("prj_a"), b("prj_b"), c("prj_c");
  for (const ProjectId& p : {a, b, c}) ASSERT_TRUE(log.register_project(p, std::nullopt));
  // The moves take a, b, c to c, a, b, then to c, b, a, then to b, c, a. They get the numbers 2, 4
  // and 5 among the other rows.
  ASSERT_TRUE(log.append_batch({
      op_event(kGlobal, WorkspaceOp::DismissSuggestion{.repo = "r1"}),
      op_event(kGlobal, WorkspaceOp::MoveProject{.project = c, .before = a}),
      pin(a, "plc_1"),
      op_event(kGlobal, WorkspaceOp::MoveProject{.project = a}),
      op_event(kGlobal, WorkspaceOp::MoveProject{.project = b, .before = c}),
      op_event(kGlobal, WorkspaceOp::DismissSuggestion{.repo = "r2"}),
  }));
  const auto ids = [](const std::vector<RegisteredProject>& projects) {
    std::vector<ProjectId> out;
    for (const RegisteredProject& p : projects) out.push_back(p.id);
    return out;
  };
  auto moves = log.read_project_moves();
  ASSERT_TRUE(moves) << moves.error().message();
  EXPECT_EQ(seqs_of(*moves), (std::vector<std::int64_t>{2, 4, 5}));
  for (const WorkspaceEvent& move : *moves) {
    const auto* logged = std::get_if<EventPayload::Op>(&move.payload);
    ASSERT_NE(logged, nullptr);
    EXPECT_TRUE(std::holds_alternative<WorkspaceOp::MoveProject>(logged->op.as_variant()));
  }
  EXPECT_EQ(ids(*log.projects(*moves)), (std::vector<ProjectId>{b, c, a}));
  // The order worked out from moves already read must match the one the log works out when it
  // reads them itself.
  EXPECT_EQ(ids(*log.projects(*moves)), ids(*log.projects()));

  // A row of the global scope that does not decode, and is no move, is
  // passed over; one that is not JSON at all fails the read.
  sqlite3(dir.db(), "INSERT INTO events (project, at, actor, payload) VALUES ('prj_global', 't', "
                    "'{\"actor\":\"robot\"}', '{\"kind\":\"op\",\"op\":{\"op\":\"no_such_op\"}}');");
  // Shows that the new row really does not decode, so the success of the next read must come from
  // passing over it.
  EXPECT_FALSE(log.read_all(kGlobal));
  auto past = log.read_project_moves();
  ASSERT_TRUE(past) << past.error().message();
  EXPECT_EQ(seqs_of(*past), (std::vector<std::int64_t>{2, 4, 5}));
  sqlite3(dir.db(), "INSERT INTO events (project, at, actor, payload) VALUES ('prj_global', 't', "
                    "'{\"actor\":\"system\"}', 'not json');");
  // To tell whether a row is a move its payload has to be read as JSON, so a row that is not JSON
  // cannot be passed over.
  EXPECT_FALSE(log.read_project_moves());
}

TEST(LogHelpers, MoveProject) {
  const ProjectId a("a"), b("b"), c("c"), x("x");
  struct Case {
    const char* name;
    ProjectId project;
    std::optional<ProjectId> before;
    bool changed;
    std::vector<ProjectId> after;
  };
  // A target that is not in the list counts as the end. A project put before itself ends up there
  // too, and an unknown project is not added. The flag tells whether the order differs, not
  // whether the project was found.
  const std::vector<Case> cases = {
      {"c before a", c, a, true, {c, a, b}},
      {"a before b stands already", a, b, false, {a, b, c}},
      {"c to the end stands already", c, std::nullopt, false, {a, b, c}},
      {"a to the end", a, std::nullopt, true, {b, c, a}},
      {"a before an unknown id", a, x, true, {b, c, a}},
      {"a before itself", a, a, true, {b, c, a}},
      {"an unknown project", x, a, false, {a, b, c}},
  };
  for (const Case& test : cases) {
    std::vector<ProjectId> order{a, b, c};
    EXPECT_EQ(move_project(order, test.project, test.before), test.changed) << test.name;
    EXPECT_EQ(order, test.after) << test.name;
  }
  // With no entries there is nothing to move, and a project missing from the list is not put into
  // it.
  std::vector<ProjectId> empty;
  EXPECT_FALSE(move_project(empty, a, std::nullopt));
}

TEST(LogHelpers, NamesIn) {
  // Two well-formed names of 64 characters; the second, 63 zeros and an f, differs from the first
  // so that the set must hold both.
  const std::string h(64, 'a'), h2 = std::string(63, '0') + "f";
  // One name lies at the top and one two lists deep, so the search has to go through arrays as
  // well as objects. The rest are near misses: capital letters, 63 characters, 65 characters, and
  // a well-formed value under the key "digest".
  const auto value = json::parse(R"({"hash":")" + h + R"(","list":[{"deep":[{"hash":")" + h2 +
                                 R"("}]}],"other":{"hash":")" + std::string(64, 'A') + R"("},"short":{"hash":")" +
                                 std::string(63, 'a') + R"("},"long":{"hash":")" + std::string(65, 'a') +
                                 R"("},"digest":")" + std::string(64, 'b') + R"("})");
  ASSERT_TRUE(value);
  std::set<std::string> names;
  names_in(*value, names);
  // A value counts when its key is "hash" and it is 64 lowercase hex digits long; the four near
  // misses must leave no trace.
  EXPECT_EQ(names, (std::set<std::string>{h, h2}));
}

}  // namespace
}  // namespace corvane::core
