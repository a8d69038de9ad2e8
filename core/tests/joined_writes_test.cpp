// The layer that writes a log frame in one call: a store written through it
// reads back whole after reopening, while a connection without the layer
// reads every commit as it lands; a header held for the page that follows
// reaches the file before any other call on it returns.
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "../src/joined_writes.hpp"
#include "corvane/core/sqlite.hpp"
#include "support.hpp"

namespace corvane::core {
namespace {

using namespace protocol;
using testing::file_bytes;
using testing::ScratchDir;
using testing::sqlite3;

// ---- A layer beneath that counts the writes reaching it ----

// A log file's write, as the layer beneath saw it.
struct Written {
  sqlite3_int64 at = 0;
  int amount = 0;
  friend bool operator==(const Written&, const Written&) = default;
};
void PrintTo(const Written& write, std::ostream* out) { *out << write.amount << " bytes at " << write.at; }
std::vector<Written> written;  // the logs' writes, in order; one test at a time

// The default layer's own file, at the block's start, and behind it a copy
// of its table of calls with the write counted.
struct Counted {
  sqlite3_io_methods methods;
  const sqlite3_io_methods* own;
};
sqlite3_vfs* default_vfs() { return sqlite3_vfs_find(nullptr); }
int counted_at() { return (default_vfs()->szOsFile + 15) / 16 * 16; }
Counted& counted(sqlite3_file* file) { return *reinterpret_cast<Counted*>(reinterpret_cast<char*>(file) + counted_at()); }

int counted_write(sqlite3_file* file, const void* from, int amount, sqlite3_int64 at) {
  written.push_back({at, amount});
  return counted(file).own->xWrite(file, from, amount, at);
}

int counted_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  const int opened = default_vfs()->xOpen(default_vfs(), name, file, flags, out_flags);
  if (opened == SQLITE_OK && (flags & SQLITE_OPEN_WAL) != 0 && file->pMethods != nullptr) {
    Counted& tail = counted(file);
    tail.own = file->pMethods;
    tail.methods = *file->pMethods;
    tail.methods.xWrite = counted_write;
    file->pMethods = &tail.methods;
  }
  return opened;
}

// The joined layer over the counting one, registered once.
sqlite3_vfs* joined_over_counting() {
  static sqlite3_vfs* const layer = [] {
    static sqlite3_vfs counting = *default_vfs();
    counting.zName = "corvane-test-counting";
    counting.szOsFile = counted_at() + static_cast<int>(sizeof(Counted));
    counting.xOpen = counted_open;
    EXPECT_EQ(sqlite3_vfs_register(&counting, 0), SQLITE_OK);
    EXPECT_EQ(register_joined_writes("corvane-test-joined", &counting), SQLITE_OK);
    return sqlite3_vfs_find("corvane-test-joined");
  }();
  return layer;
}

// A log file (or with `kMain` its database file) opened through the joined
// layer, closed at the end.
class LogFile {
 public:
  static constexpr bool kMain = true;
  explicit LogFile(const std::filesystem::path& db, bool main = false) : vfs_(joined_over_counting()) {
    // The layer beneath takes the log's permissions from the file it belongs to.
    if (!std::filesystem::exists(db)) std::ofstream{db};
    names_ = sqlite3_create_filename(db.c_str(), (db.string() + "-journal").c_str(), (db.string() + "-wal").c_str(), 0,
                                     nullptr);
    file_ = static_cast<sqlite3_file*>(sqlite3_malloc(vfs_->szOsFile));
    std::memset(file_, 0, vfs_->szOsFile);
    int out = 0;
    opened_ = vfs_->xOpen(vfs_, main ? names_ : sqlite3_filename_wal(names_), file_,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | (main ? SQLITE_OPEN_MAIN_DB : SQLITE_OPEN_WAL),
                          &out);
  }
  ~LogFile() {
    close();
    sqlite3_free(file_);
    sqlite3_free_filename(names_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  int opened() const { return opened_; }
  const sqlite3_io_methods& calls() const { return *file_->pMethods; }
  sqlite3_file* file() const { return file_; }
  int write(const std::string& bytes, sqlite3_int64 at) {
    return calls().xWrite(file_, bytes.data(), static_cast<int>(bytes.size()), at);
  }
  int close() {
    if (file_->pMethods == nullptr) return SQLITE_OK;
    const int closed = calls().xClose(file_);
    file_->pMethods = nullptr;
    return closed;
  }

 private:
  sqlite3_vfs* vfs_;
  sqlite3_filename names_ = nullptr;
  sqlite3_file* file_ = nullptr;
  int opened_ = SQLITE_ERROR;
};

NewEvent note(std::size_t n) {
  // Rows from a few bytes to several pages: commits of one frame and of many.
  const std::string text(n * 37 % 9000, static_cast<char>('a' + n % 26));
  return NewEvent{ProjectId("prj_a"), Timestamp("2026-01-01T00:00:00.000Z"), Actor::human("web"),
                  EventPayload::Op{.op = WorkspaceOp::CreateObject{.id = ObjectId("obj_" + std::to_string(n)),
                                                                   .label = "note",
                                                                   .content = TextContent{.text = text}}}};
}

// What a connection of its own without the layer reads in one statement.
std::string plain_read(::sqlite3* plain, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(plain, sql, -1, &statement, nullptr) != SQLITE_OK) return sqlite3_errmsg(plain);
  std::string out;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      if (column > 0) out += '|';
      if (const unsigned char* text = sqlite3_column_text(statement, column)) out += reinterpret_cast<const char*>(text);
    }
    out += '\n';
  }
  sqlite3_finalize(statement);
  return out;
}

TEST(JoinedWrites, AStoreReadsBackWhatItWroteAndAPlainConnectionSeesEachCommit) {
  ScratchDir dir;
  auto log = SqliteLog::open(dir.db());
  ASSERT_TRUE(log) << log.error().message();
  ::sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir.db().c_str(), &plain, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);

  std::int64_t last = 0, rows = 0;
  int checkpoints = 0;
  std::uintmax_t longest_log = 0;
  for (std::size_t n = 0; n < 3000; ++n) {
    if (n % 10 == 9) {
      // Some commits of several rows.
      auto seqs = log->append_batch({note(n), note(n + 5000), note(n + 7000)});
      ASSERT_TRUE(seqs) << seqs.error().message();
      last = seqs->back();
      rows += 3;
    } else {
      auto seq = log->append(note(n));
      ASSERT_TRUE(seq) << seq.error().message();
      last = *seq;
      rows += 1;
    }
    ASSERT_EQ(plain_read(plain, "SELECT count(*), max(seq) FROM events WHERE project = 'prj_a'"),
              std::to_string(rows) + "|" + std::to_string(last) + "\n")
        << "after the commit of row " << rows;
    longest_log = std::max(longest_log, std::filesystem::file_size(dir.path() / "workspace.db-wal"));
    // The log restarts from its start after each: frames written over old ones.
    if (log->take_wal_checkpoint()) {
      checkpoint_wal(dir.db());
      ++checkpoints;
    }
  }
  EXPECT_GE(checkpoints, 3);
  EXPECT_GT(longest_log, 500u * 4096u) << "the log held many frames";

  auto before = log->read_all(ProjectId("prj_a"));
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_EQ(before->size(), static_cast<std::size_t>(rows));
  const std::string plain_rows = plain_read(plain, "SELECT seq, payload FROM events ORDER BY seq");

  // Closed without a checkpoint, the last commits are left in the log alone:
  // the reopening rebuilds its index from the frames' headers.
  { SqliteLog closing = std::move(*log); }
  ASSERT_EQ(sqlite3_db_config(plain, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  sqlite3_close_v2(plain);
  EXPECT_GT(std::filesystem::file_size(dir.path() / "workspace.db-wal"), 32u + 24u + 4096u);
  log = SqliteLog::open(dir.db());
  ASSERT_TRUE(log) << log.error().message();

  auto after = log->read_all(ProjectId("prj_a"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(*after == *before) << "read back after reopening";
  EXPECT_EQ(after->back().payload, note(2999 + 7000).payload);
  EXPECT_EQ(sqlite3(dir.db(), "SELECT seq, payload FROM events ORDER BY seq;"), plain_rows);
  EXPECT_EQ(sqlite3(dir.db(), "PRAGMA integrity_check;"), "ok\n");
}

TEST(JoinedWrites, SqliteFramesReachTheLayerBeneathInOneWriteEach) {
  ScratchDir dir;
  joined_over_counting();
  written.clear();
  ::sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir.db().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "corvane-test-joined"),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                         "CREATE TABLE t (x TEXT);"
                         "INSERT INTO t VALUES ('one'); INSERT INTO t VALUES ('two');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close_v2(db);
  EXPECT_EQ(sqlite3(dir.db(), "SELECT x FROM t;"), "one\ntwo\n");

  int frames = 0;
  for (const Written& write : written) {
    EXPECT_NE(write.amount, 24) << "a header written alone at " << write.at;
    if (write.amount == 24 + 4096) ++frames;
  }
  EXPECT_GE(frames, 3);
}

// What follows a held header, and what the layer beneath must have seen once
// it returned.
struct After {
  const char* name;
  int (*call)(LogFile&);
  std::vector<Written> written;
  std::string at_32;  // the file's bytes from 32 on, once closed
};

const std::string kHeader(24, 'h');
const std::string kPage(4096, 'p');

TEST(JoinedWrites, AHeldHeaderReachesTheFileBeforeAnyOtherCallReturns) {
  const std::vector<After> cases = {
      {"the page that continues it",
       [](LogFile& log) { return log.write(kPage, 56); },
       {{32, 24 + 4096}},
       kHeader + kPage},
      {"a write elsewhere",
       [](LogFile& log) { return log.write("elsewhere", 100); },
       {{32, 24}, {100, 9}},
       kHeader + std::string(44, '\0') + "elsewhere"},
      {"a write over the header",
       [](LogFile& log) { return log.write("over", 32); },
       {{32, 24}, {32, 4}},
       "over" + kHeader.substr(4)},
      {"a second header after it",
       [](LogFile& log) { return log.write(std::string(24, 'g'), 56); },
       {{32, 48}},
       kHeader + std::string(24, 'g')},
      {"a read of it",
       [](LogFile& log) {
         std::string read(24, '\0');
         const int got = log.calls().xRead(log.file(), read.data(), 24, 32);
         return got == SQLITE_OK && read == kHeader ? SQLITE_OK : SQLITE_ERROR;
       },
       {{32, 24}},
       kHeader},
      {"the file's size",
       [](LogFile& log) {
         sqlite3_int64 size = 0;
         const int got = log.calls().xFileSize(log.file(), &size);
         return got == SQLITE_OK && size == 56 ? SQLITE_OK : SQLITE_ERROR;
       },
       {{32, 24}},
       kHeader},
      {"a truncation, which comes after it",
       [](LogFile& log) { return log.calls().xTruncate(log.file(), 40); },
       {{32, 24}},
       kHeader.substr(0, 8)},
      {"a sync", [](LogFile& log) { return log.calls().xSync(log.file(), SQLITE_SYNC_NORMAL); }, {{32, 24}}, kHeader},
      {"a lock", [](LogFile& log) { return log.calls().xLock(log.file(), SQLITE_LOCK_SHARED); }, {{32, 24}}, kHeader},
      {"the sector size, which answers no code",
       [](LogFile& log) { return log.calls().xSectorSize(log.file()) > 0 ? SQLITE_OK : SQLITE_ERROR; },
       {{32, 24}},
       kHeader},
      {"a file control",
       [](LogFile& log) {
         sqlite3_int64 hint = 8192;
         const int got = log.calls().xFileControl(log.file(), SQLITE_FCNTL_SIZE_HINT, &hint);
         return got == SQLITE_NOTFOUND ? SQLITE_OK : got;
       },
       {{32, 24}},
       kHeader},
      {"the close", [](LogFile& log) { return log.close(); }, {{32, 24}}, kHeader},
  };
  for (const After& after : cases) {
    ScratchDir dir;
    LogFile log(dir.db());
    ASSERT_EQ(log.opened(), SQLITE_OK) << after.name;
    written.clear();
    ASSERT_EQ(log.write(kHeader, 32), SQLITE_OK) << after.name;
    EXPECT_TRUE(written.empty()) << after.name << ": the header is held for what follows";
    EXPECT_EQ(after.call(log), SQLITE_OK) << after.name;
    EXPECT_EQ(written, after.written) << after.name;
    const std::vector<Written> seen = written;
    EXPECT_EQ(log.close(), SQLITE_OK) << after.name;
    EXPECT_EQ(written, seen) << after.name << ": nothing more at the close";
    EXPECT_EQ(file_bytes(dir.path() / "workspace.db-wal").substr(32), after.at_32) << after.name;
  }
}

// SQLite writes a frame's header again in place, with no page after it, when
// a commit changes a page it wrote before in the same transaction (one larger
// than its cache): the last of them must not wait for a later call.
TEST(JoinedWrites, HeadersWrittenAgainInPlaceAreNotHeld) {
  ScratchDir dir;
  {
    LogFile log(dir.db());
    ASSERT_EQ(log.opened(), SQLITE_OK);
    ASSERT_EQ(log.write(kHeader + kPage, 32), SQLITE_OK);
    std::string frame(24 + 4096, '\0');
    ASSERT_EQ(log.calls().xRead(log.file(), frame.data(), static_cast<int>(frame.size()), 32), SQLITE_OK);
    written.clear();
    ASSERT_EQ(log.write(std::string(24, 'g'), 32), SQLITE_OK);
    EXPECT_EQ(written, (std::vector<Written>{{32, 24}})) << "a header over what was just read goes out at once";
  }
  {
    // Any call on a database file of this thread finds a held header written.
    LogFile main(dir.db(), LogFile::kMain);
    LogFile log(dir.db());
    ASSERT_EQ(main.opened(), SQLITE_OK);
    ASSERT_EQ(log.opened(), SQLITE_OK);
    written.clear();
    ASSERT_EQ(log.write(kHeader, 4152), SQLITE_OK);
    EXPECT_TRUE(written.empty());
    sqlite3_int64 size = 0;
    ASSERT_EQ(main.calls().xFileSize(main.file(), &size), SQLITE_OK);
    EXPECT_EQ(written, (std::vector<Written>{{4152, 24}})) << "written before the database file's call";
  }

  // The fault it guards: copied right after the commit, as a process that
  // ends there leaves them, the files hold the whole transaction.
  ::sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir.path() / "big.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            joined_writes_vfs()),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = 5;"
                         "CREATE TABLE t (x); INSERT INTO t VALUES (0);"
                         "BEGIN;"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                         "  INSERT INTO t SELECT randomblob(300) FROM n;"
                         "UPDATE t SET x = 1 WHERE rowid = 1;"
                         "COMMIT;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::filesystem::path copy = dir.path() / "copy";
  std::filesystem::create_directories(copy);
  std::filesystem::copy_file(dir.path() / "big.db", copy / "big.db");
  std::filesystem::copy_file(dir.path() / "big.db-wal", copy / "big.db-wal");
  sqlite3_close_v2(db);
  EXPECT_EQ(sqlite3(copy / "big.db", "SELECT count(*), (SELECT x FROM t WHERE rowid = 1) FROM t;"), "2001|1\n");
}

}  // namespace
}  // namespace corvane::core
