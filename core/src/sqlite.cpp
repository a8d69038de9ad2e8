#include "corvane/core/sqlite.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "corvane/json/json.hpp"
#include "formats.hpp"

namespace corvane::core {

namespace {

// Every table and index made here is named in `found_in` too.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  project TEXT NOT NULL,
  at TEXT NOT NULL,
  actor TEXT NOT NULL,
  payload TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS events_project ON events (project, seq);
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  root TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS identity (log TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS checkpoint (
  project TEXT PRIMARY KEY,
  seq INTEGER NOT NULL,
  format INTEGER NOT NULL,
  log TEXT NOT NULL,
  root TEXT NOT NULL,
  payload TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS keyframe (
  project TEXT NOT NULL,
  seq INTEGER NOT NULL,
  format INTEGER NOT NULL,
  log TEXT NOT NULL,
  root TEXT NOT NULL,
  payload TEXT NOT NULL,
  PRIMARY KEY (project, seq)
);
)sql";

constexpr const char* kInsertEvent = "INSERT INTO events (project, at, actor, payload) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kEventColumns = "SELECT seq, project, at, actor, payload FROM events ";

// The events a project sees, its own and the global scope's, in order, read
// as two ordered walks of the project index merged: `project IN (...)`
// would read both and sort them in a temporary tree first, spilling to a
// file for a large log, and read every row of a window it then limits. ?1 is
// the project, ?2 the global scope (read once when the project is that
// scope), ?3 the sequence number read after, ?4 the limit.
std::string visible(std::string_view select, bool after, bool limited) {
  const std::string_view seq = after ? " AND seq > ?3" : "";
  std::string query(select);
  query.append("WHERE project = ?1").append(seq).append(" UNION ALL ").append(select);
  query.append("WHERE project = ?2 AND ?2 <> ?1").append(seq).append(" ORDER BY seq ASC");
  if (limited) query.append(" LIMIT ?4");
  return query;
}

LogError backend(const std::exception& e) { return LogError::Backend{e.what()}; }

// Runs `body`, turning whatever SQLite throws into `LogError::Backend`.
template <class F>
auto guarded(F&& body) -> std::invoke_result_t<F> {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(backend(e));
  }
}

std::string root_text(const std::optional<ObjectId>& root) { return root ? root->text() : std::string(); }

std::optional<ObjectId> root_of(std::string text) {
  if (text.empty()) return std::nullopt;
  return ObjectId(std::move(text));
}

void bind_event(SQLite::Statement& insert, const NewEvent& event) {
  insert.bind(1, event.project.text());
  insert.bind(2, event.at.text());
  insert.bind(3, json::to_text(event.actor));
  insert.bind(4, json::to_text(event.payload));
}

// The five event columns of the current row, type-checked.
LogResult<SqliteLog::RawRow> raw_row(SQLite::Statement& query) {
  static constexpr const char* names[] = {"seq", "project", "at", "actor", "payload"};
  if (query.getColumn(0).getType() != SQLite::INTEGER) {
    return std::unexpected(LogError::Backend{std::string("column `") + names[0] + "` does not hold an integer"});
  }
  for (int i = 1; i < 5; ++i) {
    if (query.getColumn(i).getType() != SQLite::TEXT) {
      return std::unexpected(LogError::Backend{std::string("column `") + names[i] + "` does not hold text"});
    }
  }
  return SqliteLog::RawRow{query.getColumn(0).getInt64(), query.getColumn(1).getString(),
                           query.getColumn(2).getString(), query.getColumn(3).getString(),
                           query.getColumn(4).getString()};
}

// A row that does not read, named by its seq and the file that holds it, so
// whoever meets it can find it.
LogError unreadable(std::int64_t seq, const std::string& file, const LogError& why) {
  return LogError::Backend{"event " + std::to_string(seq) + " of " + file + " does not read: " + why.message()};
}

// Every row of an event query, decoded; the first bad row fails the read.
LogResult<std::vector<WorkspaceEvent>> decode(SQLite::Statement& query, const std::string& file) {
  // Rows first: an event may copy when a growing vector moves it, a row of
  // strings never does.
  std::vector<SqliteLog::RawRow> rows;
  while (query.executeStep()) {
    auto row = raw_row(query);
    if (!row) return std::unexpected(unreadable(query.getColumn(0).getInt64(), file, row.error()));
    rows.push_back(std::move(*row));
  }
  std::vector<WorkspaceEvent> events;
  events.reserve(rows.size());
  for (SqliteLog::RawRow& row : rows) {
    auto event = decode_row(row.seq, std::move(row.project), std::move(row.at), row.actor, row.payload);
    if (!event) return std::unexpected(unreadable(row.seq, file, event.error()));
    events.push_back(std::move(*event));
  }
  return events;
}

// A text column held with the room behind it that lets the JSON kit read it in place.
std::string padded_text(const SQLite::Column& column) {
  const char* text = column.getText();
  const auto size = static_cast<std::size_t>(column.getBytes());
  std::string held;
  held.reserve(size + json::text_padding);
  held.assign(text, size);
  return held;
}

std::optional<CheckpointRow> checkpoint_row(SQLite::Statement& query) {
  if (!query.executeStep()) return std::nullopt;
  return CheckpointRow{
      .seq = query.getColumn(0).getInt64(),
      .format = query.getColumn(1).getInt64(),
      .log = query.getColumn(2).getString(),
      .root = root_of(query.getColumn(3).getString()),
      .payload = padded_text(query.getColumn(4)),
  };
}

// What a file holds before it is opened for use, read without writing
// anything: its format number (none on a file that has no such table or
// row yet), and whether every table and index of the schema stands, which
// leaves nothing for the schema's script to make.
struct Found {
  std::optional<std::int64_t> format;
  bool schema_whole = false;
};

Found found_in(SQLite::Database& db) {
  SQLite::Statement tables(db,
                           "SELECT count(*), count(*) FILTER (WHERE name = 'schema_version') FROM sqlite_master "
                           "WHERE (type = 'table' AND name IN ('schema_version', 'events', 'projects', 'identity', "
                           "'checkpoint', 'keyframe')) OR (type = 'index' AND name = 'events_project')");
  tables.executeStep();
  Found found{.format = std::nullopt, .schema_whole = tables.getColumn(0).getInt() == 7};
  if (tables.getColumn(1).getInt() == 0) return found;
  SQLite::Statement version(db, "SELECT version FROM schema_version LIMIT 1");
  if (version.executeStep()) found.format = version.getColumn(0).getInt64();
  return found;
}

}  // namespace

// A statement prepared at its first use, then kept: a connection that only
// reads (a store opened to be read, a replay) prepares none of the writes'.
class SqliteLog::Lazy {
 public:
  Lazy(SQLite::Database& db, const char* sql) : db_(db), sql_(sql) {}
  SQLite::Statement& operator*() {
    if (!prepared_) prepared_.emplace(db_, sql_);
    return *prepared_;
  }

 private:
  SQLite::Database& db_;
  const char* sql_;
  std::optional<SQLite::Statement> prepared_;
};

// The statements every batch runs, each prepared once for the connection.
// The last sequence number is read after every batch that logs nothing.
// While they are kept, the connection's commits tell `on_commit` how long
// the write-ahead log has grown, instead of copying it into the file
// themselves once it holds 1000 pages, as SQLite's connections do.
struct SqliteLog::Kept {
  Kept(SQLite::Database& db, std::shared_ptr<std::function<void()>> told)
      : tell(std::move(told)),
        begin(db, "BEGIN DEFERRED"),
        commit(db, "COMMIT"),
        savepoint(db, "SAVEPOINT batch"),
        release(db, "RELEASE batch"),
        insert(db, kInsertEvent),
        last_seq(db, "SELECT COALESCE(MAX(seq), 0) FROM events"),
        first_seq(db, "SELECT MIN(seq) FROM events"),
        visible_seqs(db, visible_seqs_query().c_str()),
        handle(db.getHandle()) {
    sqlite3_wal_hook(handle, &Kept::on_commit, this);
  }
  ~Kept() { sqlite3_wal_hook(handle, nullptr, nullptr); }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  // After each commit, with the pages the log holds: every `kWalCheckpointDue`
  // new pages a checkpoint is due, which `checkpoint_wal` runs apart. Should
  // the log reach `kWalCheckpointHere` all the same (the checkpoints apart
  // keep it from starting over while batches keep coming), the connection
  // copies what is left itself, so that the next write starts the log over.
  static int on_commit(void* self, sqlite3* db, const char* name, int pages) {
    auto& kept = *static_cast<Kept*>(self);
    if (pages < kept.asked_at) kept.asked_at = 0;  // the log started over
    if (pages >= kept.asked_at + kWalCheckpointDue) {
      kept.checkpoint_due = true;
      kept.asked_at = pages;
      if (kept.tell && *kept.tell) (*kept.tell)();
    }
    if (pages >= kWalCheckpointHere) {
      (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    return SQLITE_OK;
  }

  std::shared_ptr<std::function<void()>> tell;
  Lazy begin;
  Lazy commit;
  Lazy savepoint;
  Lazy release;
  Lazy insert;
  Lazy last_seq;
  // A catch-up's questions, asked of every store's log at every greeting
  // of a client that comes back.
  Lazy first_seq;
  Lazy visible_seqs;
  sqlite3* handle;

  static const std::string& visible_seqs_query() {
    static const std::string query = visible("SELECT seq FROM events ", true, true);
    return query;
  }
  // The log's length when a checkpoint was last made due, and whether one is.
  int asked_at = 0;
  bool checkpoint_due = false;
};

namespace {

// Leaves a kept statement ready for its next use however its use ends: a
// statement left stepped would hold its read of the file open. Its bindings
// stay: every use binds all of them.
struct Ready {
  SQLite::Statement& statement;
  ~Ready() { statement.tryReset(); }
};

// Runs a kept statement that answers no rows.
void run(SQLite::Statement& statement) {
  Ready ready{statement};
  statement.exec();
}

}  // namespace

SqliteLog::SqliteLog(std::unique_ptr<SQLite::Database> db, protocol::LogId identity)
    : db_(std::move(db)), identity_(std::move(identity)) {}
SqliteLog::SqliteLog(SqliteLog&&) noexcept = default;

std::filesystem::path SqliteLog::path() const { return db_->getFilename(); }
const std::string& SqliteLog::file_name() const noexcept { return db_->getFilename(); }
// Pages that cannot be mapped, or lie beyond the most SQLite was built to
// map (2 GiB as Debian builds it), are read as before. The map's pages
// count as the process's memory while it stands, hence its end after the
// read.
void SqliteLog::map_for_reading() {
  (void)sqlite3_exec(db_->getHandle(), "PRAGMA mmap_size = 1099511627776", nullptr, nullptr, nullptr);
}
void SqliteLog::release_memory() {
  (void)sqlite3_exec(db_->getHandle(), "PRAGMA mmap_size = 0", nullptr, nullptr, nullptr);
  sqlite3_db_release_memory(db_->getHandle());
}
SqliteLog& SqliteLog::operator=(SqliteLog&& other) noexcept {
  if (this == &other) return *this;
  // The kept statements go before the connection they belong to: a
  // connection does not close while statements of its own are left.
  kept_ = std::move(other.kept_);
  wal_due_ = std::move(other.wal_due_);
  db_ = std::move(other.db_);
  identity_ = std::move(other.identity_);
  holding_ = std::exchange(other.holding_, false);
  lost_ = std::exchange(other.lost_, std::nullopt);
  return *this;
}
SqliteLog::~SqliteLog() = default;

SqliteLog::Kept& SqliteLog::kept() {
  if (!kept_) kept_ = std::make_unique<Kept>(*db_, wal_due_);
  return *kept_;
}

LogResult<SqliteLog> SqliteLog::open(const std::filesystem::path& path) {
  // SQLite counts every allocation under one lock for the whole process by
  // default: stores replaying side by side on several threads would queue on
  // it. Nothing here reads those counts. Only possible before SQLite's first
  // use in the process; later it changes nothing.
  static const bool uncounted = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
  (void)uncounted;
  return guarded([&]() -> LogResult<SqliteLog> {
    auto db = std::make_unique<SQLite::Database>(
        path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, kBusyWaitMs);

    // A file of a newer format is refused before anything touches it: no
    // journal switch, no schema, no registry back-fill.
    const Found found = found_in(*db);
    const std::optional<std::int64_t>& format = found.format;
    if (format && *format > kFormatUnderstood) {
      return std::unexpected(LogError::FormatTooNew{.found = *format, .understood = kFormatUnderstood});
    }

    db->exec("PRAGMA journal_mode = WAL");
    db->exec("PRAGMA synchronous = NORMAL");
    db->exec("PRAGMA foreign_keys = ON");
    if (!found.schema_whole) db->exec(kSchema);

    if (!format) {
      SQLite::Statement insert(*db, "INSERT INTO schema_version (version) VALUES (?1)");
      insert.bind(1, kFormatUnderstood);
      insert.exec();
    }

    // An old single-project log has events but an empty registry: every
    // project with events joins it with the legacy root.
    SQLite::Statement empty(*db, "SELECT NOT EXISTS (SELECT 1 FROM projects)");
    if (empty.executeStep() && empty.getColumn(0).getInt() != 0) {
      SQLite::Statement backfill(*db,
                                 "INSERT OR IGNORE INTO projects (id, root)\n"
                                 "SELECT DISTINCT project, ?1 FROM events WHERE project <> ?2");
      backfill.bind(1, protocol::legacy_root().text());
      backfill.bind(2, std::string(kGlobalScope));
      backfill.exec();
    }

    protocol::LogId identity;
    SQLite::Statement read_identity(*db, "SELECT log FROM identity LIMIT 1");
    if (read_identity.executeStep()) {
      identity = protocol::LogId(read_identity.getColumn(0).getString());
    } else {
      identity = protocol::LogId::mint();
      SQLite::Statement insert(*db, "INSERT INTO identity (log) VALUES (?1)");
      insert.bind(1, identity.text());
      insert.exec();
    }
    return SqliteLog(std::move(db), std::move(identity));
  });
}

LogResult<std::int64_t> SqliteLog::append(const NewEvent& event) {
  return guarded([&]() -> LogResult<std::int64_t> {
    SQLite::Statement& insert = *kept().insert;
    bind_event(insert, event);
    run(insert);
    return db_->getLastInsertRowid();
  });
}

bool SqliteLog::autocommit() const { return sqlite3_get_autocommit(db_->getHandle()) != 0; }

LogResult<void> SqliteLog::run_kept(Lazy Kept::*statement) {
  return guarded([&]() -> LogResult<void> {
    run(*(kept().*statement));
    return {};
  });
}

std::vector<std::int64_t> SqliteLog::insert_rows(const std::vector<NewEvent>& events) {
  std::vector<std::int64_t> seqs;
  seqs.reserve(events.size());
  SQLite::Statement& insert = *kept().insert;
  for (const NewEvent& event : events) {
    bind_event(insert, event);
    run(insert);
    seqs.push_back(db_->getLastInsertRowid());
  }
  return seqs;
}

void SqliteLog::roll_back_open() {
  if (autocommit()) return;
  try {
    db_->exec("ROLLBACK");
  } catch (const std::exception&) {
    // The failure that led here is the one worth reporting.
  }
}

bool SqliteLog::take_wal_checkpoint() { return kept_ && std::exchange(kept_->checkpoint_due, false); }

void SqliteLog::on_wal_due(std::function<void()> tell) {
  if (!wal_due_) wal_due_ = std::make_shared<std::function<void()>>();
  *wal_due_ = std::move(tell);
}

LogResult<void> SqliteLog::hold() {
  if (holding_) return {};
  auto begun = run_kept(&Kept::begin);
  if (begun) holding_ = true;
  return begun;
}

LogResult<void> SqliteLog::commit_held() {
  if (!std::exchange(holding_, false)) return {};
  if (auto lost = std::exchange(lost_, std::nullopt)) {
    roll_back_open();
    return std::unexpected(LogError::Backend{std::move(*lost)});
  }
  auto committed = run_kept(&Kept::commit);
  if (!committed) roll_back_open();
  return committed;
}

LogResult<std::vector<std::int64_t>> SqliteLog::append_held(const std::vector<NewEvent>& events) {
  if (lost_) return std::unexpected(LogError::Backend{*lost_});
  // One row needs no savepoint: SQLite undoes a statement that fails whole
  // (the log's schema has no FAIL conflict handling, which would not), or
  // else ends the transaction, which is told below.
  const bool one_row = events.size() == 1;
  auto written = guarded([&]() -> LogResult<std::vector<std::int64_t>> {
    if (one_row) return insert_rows(events);
    run(*kept().savepoint);
    auto seqs = insert_rows(events);
    run(*kept().release);
    return seqs;
  });
  if (written) return written;
  if (autocommit()) {
    // SQLite ended the held transaction itself: what was held is gone.
    lost_ = "the transaction holding the batches was rolled back: " + written.error().message();
    return written;
  }
  if (one_row) return written;
  try {
    db_->exec("ROLLBACK TO batch");
    db_->exec("RELEASE batch");
  } catch (const std::exception& e) {
    lost_ = "the transaction holding the batches could not drop a refused batch: " + std::string(e.what());
  }
  return written;
}

LogResult<std::vector<std::int64_t>> SqliteLog::append_batch(const std::vector<NewEvent>& events) {
  if (holding_) return append_held(events);
  if (auto begun = run_kept(&Kept::begin); !begun) return std::unexpected(std::move(begun.error()));
  auto written = guarded([&]() -> LogResult<std::vector<std::int64_t>> {
    auto seqs = insert_rows(events);
    run(*kept().commit);
    return seqs;
  });
  // Also when COMMIT itself failed and left the transaction open.
  if (!written) roll_back_open();
  return written;
}

LogResult<std::optional<WorkspaceEvent>> SqliteLog::first_event(const ProjectId& project) {
  return guarded([&]() -> LogResult<std::optional<WorkspaceEvent>> {
    SQLite::Statement query(*db_, std::string(kEventColumns) + "WHERE project = ?1 ORDER BY seq ASC LIMIT 1");
    query.bind(1, project.text());
    auto events = decode(query, db_->getFilename());
    if (!events) return std::unexpected(std::move(events.error()));
    if (events->empty()) return std::nullopt;
    return std::move(events->front());
  });
}

LogResult<std::vector<WorkspaceEvent>> SqliteLog::read_all(const ProjectId& project) {
  return guarded([&]() -> LogResult<std::vector<WorkspaceEvent>> {
    SQLite::Statement query(*db_, std::string(kEventColumns) + "WHERE project = ?1 ORDER BY seq ASC");
    query.bind(1, project.text());
    return decode(query, db_->getFilename());
  });
}

LogResult<std::vector<WorkspaceEvent>> SqliteLog::read_project_moves() {
  return guarded([&]() -> LogResult<std::vector<WorkspaceEvent>> {
    SQLite::Statement query(*db_, std::string(kEventColumns) +
                                      "WHERE project = ?1 AND json_extract(payload, '$.op.op') = 'move_project' "
                                      "ORDER BY seq ASC");
    query.bind(1, std::string(kGlobalScope));
    return decode(query, db_->getFilename());
  });
}

LogResult<std::vector<WorkspaceEvent>> SqliteLog::read_visible(const ProjectId& project) {
  return guarded([&]() -> LogResult<std::vector<WorkspaceEvent>> {
    SQLite::Statement query(*db_, visible(kEventColumns, false, false));
    query.bind(1, project.text());
    query.bind(2, std::string(kGlobalScope));
    return decode(query, db_->getFilename());
  });
}

LogResult<std::vector<WorkspaceEvent>> SqliteLog::read_visible_after(const ProjectId& project, std::int64_t after,
                                                                     std::uint64_t limit) {
  return guarded([&]() -> LogResult<std::vector<WorkspaceEvent>> {
    SQLite::Statement query(*db_, visible(kEventColumns, true, true));
    query.bind(1, project.text());
    query.bind(2, std::string(kGlobalScope));
    query.bind(3, after);
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    query.bind(4, static_cast<std::int64_t>(std::min(limit, most)));
    return decode(query, db_->getFilename());
  });
}

LogResult<std::vector<std::int64_t>> SqliteLog::visible_seqs_after(const ProjectId& project, std::int64_t after,
                                                                   std::uint64_t limit) {
  return guarded([&]() -> LogResult<std::vector<std::int64_t>> {
    SQLite::Statement& query = *kept().visible_seqs;
    Ready ready{query};
    query.bind(1, project.text());
    query.bind(2, std::string(kGlobalScope));
    query.bind(3, after);
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    query.bind(4, static_cast<std::int64_t>(std::min(limit, most)));
    std::vector<std::int64_t> seqs;
    while (query.executeStep()) seqs.push_back(query.getColumn(0).getInt64());
    return seqs;
  });
}

namespace {

// Hands each row the query reads to `take` as soon as it is decoded, until
// `take` answers false.
LogResult<void> each_row(std::optional<SQLite::Statement>& query, const std::string& file,
                         const std::function<bool(WorkspaceEvent&&)>& take) {
  for (;;) {
    // Only reading the file is guarded: what `take` throws is its own.
    auto next = guarded([&]() -> LogResult<std::optional<WorkspaceEvent>> {
      if (!query->executeStep()) return std::nullopt;
      auto row = raw_row(*query);
      if (!row) return std::unexpected(unreadable(query->getColumn(0).getInt64(), file, row.error()));
      auto event = decode_row(row->seq, std::move(row->project), std::move(row->at), row->actor, row->payload);
      if (!event) return std::unexpected(unreadable(row->seq, file, event.error()));
      return std::move(*event);
    });
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return {};
    if (!take(std::move(**next))) return {};
  }
}

// Every row, for a `take` that reads them all.
std::function<bool(WorkspaceEvent&&)> every(const std::function<void(WorkspaceEvent&&)>& take) {
  return [&take](WorkspaceEvent&& event) {
    take(std::move(event));
    return true;
  };
}

}  // namespace

LogResult<void> SqliteLog::each_visible_after(const ProjectId& project, std::int64_t after,
                                              const std::function<void(WorkspaceEvent&&)>& take) {
  std::optional<SQLite::Statement> query;
  auto prepared = guarded([&]() -> LogResult<void> {
    query.emplace(*db_, visible(kEventColumns, true, false));
    query->bind(1, project.text());
    query->bind(2, std::string(kGlobalScope));
    query->bind(3, after);
    return {};
  });
  if (!prepared) return prepared;
  return each_row(query, db_->getFilename(), every(take));
}

LogResult<void> SqliteLog::each_own_after(const ProjectId& project, std::int64_t after,
                                          const std::function<void(WorkspaceEvent&&)>& take) {
  return each_own_between(project, after, std::numeric_limits<std::int64_t>::max(), every(take));
}

LogResult<void> SqliteLog::each_own_between(const ProjectId& project, std::int64_t after, std::int64_t through,
                                            const std::function<bool(WorkspaceEvent&&)>& take) {
  std::optional<SQLite::Statement> query;
  auto prepared = guarded([&]() -> LogResult<void> {
    query.emplace(*db_, std::string(kEventColumns) + "WHERE project = ?1 AND seq > ?2 AND seq <= ?3 ORDER BY seq ASC");
    query->bind(1, project.text());
    query->bind(2, after);
    query->bind(3, through);
    return {};
  });
  if (!prepared) return prepared;
  return each_row(query, db_->getFilename(), take);
}

LogResult<std::vector<SqliteLog::RawRow>> SqliteLog::read_visible_rows_after(const ProjectId& project,
                                                                              std::int64_t after) {
  return guarded([&]() -> LogResult<std::vector<RawRow>> {
    SQLite::Statement query(*db_, visible(kEventColumns, true, false));
    query.bind(1, project.text());
    query.bind(2, std::string(kGlobalScope));
    query.bind(3, after);
    std::vector<RawRow> rows;
    while (query.executeStep()) {
      auto row = raw_row(query);
      if (!row) return std::unexpected(std::move(row.error()));
      rows.push_back(std::move(*row));
    }
    return rows;
  });
}

LogResult<std::int64_t> SqliteLog::last_seq() {
  return guarded([&]() -> LogResult<std::int64_t> {
    SQLite::Statement& query = *kept().last_seq;
    Ready ready{query};
    query.executeStep();
    return query.getColumn(0).getInt64();
  });
}

LogResult<std::optional<std::int64_t>> SqliteLog::first_seq() {
  return guarded([&]() -> LogResult<std::optional<std::int64_t>> {
    SQLite::Statement& query = *kept().first_seq;
    Ready ready{query};
    query.executeStep();
    if (query.getColumn(0).isNull()) return std::nullopt;
    return query.getColumn(0).getInt64();
  });
}

SqliteLog::ReadTogether::ReadTogether(SqliteLog& log) : log_(log) {
  if (log_.autocommit()) begun_ = log_.run_kept(&Kept::begin).has_value();
}

SqliteLog::ReadTogether::~ReadTogether() {
  if (begun_ && !log_.autocommit()) (void)log_.run_kept(&Kept::commit);
}

namespace {

// A payload written as text, or as bytes (a packed one).
enum class Held { text, bytes };

LogResult<void> write_row(SQLite::Database& db, const char* table, std::int64_t format, const std::string& log,
                          const ProjectId& project, std::int64_t seq, const std::optional<ObjectId>& root,
                          const std::string& payload, Held held = Held::text) {
  return guarded([&]() -> LogResult<void> {
    SQLite::Statement insert(db, std::string("INSERT OR REPLACE INTO ") + table +
                                     " (project, seq, format, log, root, payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.bind(1, project.text());
    insert.bind(2, seq);
    insert.bind(3, format);
    insert.bind(4, log);
    insert.bind(5, root_text(root));
    if (held == Held::bytes) {
      insert.bind(6, payload.data(), static_cast<int>(payload.size()));
    } else {
      insert.bind(6, payload);
    }
    insert.exec();
    return {};
  });
}

}  // namespace

LogResult<void> SqliteLog::write_checkpoint(const ProjectId& project, std::int64_t seq,
                                            const std::optional<ObjectId>& root, const std::string& payload) {
  return write_row(*db_, "checkpoint", kCheckpointFormat, identity_.text(), project, seq, root, payload);
}

LogResult<void> SqliteLog::write_packed_checkpoint(const ProjectId& project, std::int64_t seq,
                                                   const std::optional<ObjectId>& root, const std::string& packed) {
  return write_row(*db_, "checkpoint", kPackedCheckpointFormat, identity_.text(), project, seq, root, packed,
                   Held::bytes);
}

LogResult<void> SqliteLog::write_packed_keyframe(const ProjectId& project, std::int64_t seq,
                                                 const std::optional<ObjectId>& root, const std::string& packed) {
  return write_row(*db_, "keyframe", kPackedKeyframeFormat, identity_.text(), project, seq, root, packed, Held::bytes);
}

LogResult<std::optional<CheckpointRow>> SqliteLog::read_checkpoint(const ProjectId& project) {
  return guarded([&]() -> LogResult<std::optional<CheckpointRow>> {
    SQLite::Statement query(*db_, "SELECT seq, format, log, root, payload FROM checkpoint WHERE project = ?1");
    query.bind(1, project.text());
    return checkpoint_row(query);
  });
}

LogResult<void> SqliteLog::write_keyframe(const ProjectId& project, std::int64_t seq,
                                          const std::optional<ObjectId>& root, const std::string& payload) {
  return write_row(*db_, "keyframe", kKeyframeFormat, identity_.text(), project, seq, root, payload);
}

LogResult<std::optional<CheckpointRow>> SqliteLog::read_keyframe_below(const ProjectId& project, std::int64_t seq) {
  return guarded([&]() -> LogResult<std::optional<CheckpointRow>> {
    SQLite::Statement query(*db_,
                            "SELECT seq, format, log, root, payload FROM keyframe WHERE project = ?1 AND seq < ?2 "
                            "ORDER BY seq DESC LIMIT 1");
    query.bind(1, project.text());
    query.bind(2, seq);
    return checkpoint_row(query);
  });
}

LogResult<void> SqliteLog::register_project(const ProjectId& project, const std::optional<ObjectId>& root) {
  return guarded([&]() -> LogResult<void> {
    // A project registered before keeps its root, and is only read: stores
    // opening side by side do not wait for each other's write.
    SQLite::Statement known(*db_, "SELECT 1 FROM projects WHERE id = ?1");
    known.bind(1, project.text());
    if (known.executeStep()) return {};
    SQLite::Statement insert(*db_, "INSERT OR IGNORE INTO projects (id, root) VALUES (?1, ?2)");
    insert.bind(1, project.text());
    insert.bind(2, root_text(root));
    insert.exec();
    return {};
  });
}

LogResult<std::vector<RegisteredProject>> SqliteLog::registered_projects() {
  return guarded([&]() -> LogResult<std::vector<RegisteredProject>> {
    // Each project's first seq is one step into the (project, seq) index;
    // a join grouped by project would walk every event of the log.
    SQLite::Statement query(*db_,
                            "SELECT p.id, p.root, (SELECT MIN(e.seq) FROM events e WHERE e.project = p.id) AS first "
                            "FROM projects p ORDER BY first IS NULL, first ASC, p.rowid ASC");
    std::vector<RegisteredProject> projects;
    while (query.executeStep()) {
      projects.push_back(RegisteredProject{ProjectId(query.getColumn(0).getString()),
                                           root_of(query.getColumn(1).getString())});
    }
    return projects;
  });
}

}  // namespace corvane::core
