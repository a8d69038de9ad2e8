// The ceiling of any batch the host writes, for the agent routes' benchmark:
// one-row transactions on one SQLite connection under the store's pragmas
// (WAL, synchronous NORMAL, foreign keys), each row an event of the size the
// host logs for one moved card, for a number of seconds.
//   corvane_raw_sqlite DB_FILE SECONDS
// Prints "<transactions per second> <CPU microseconds per transaction>".
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Returns 1 so that `main` can leave with `return fail(...)`. The text is that of the latest
// failed call on `db`, so call it before anything else runs on the connection.
int fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "error: %s: %s\n", what, db != nullptr ? sqlite3_errmsg(db) : "no connection");
  return 1;
}

// CPU time of the whole process, user and system; only the difference of two readings means
// anything.
double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: corvane_raw_sqlite DB_FILE SECONDS\n");
    return 2;
  }
  const double seconds = std::atof(argv[2]);
  sqlite3* db = nullptr;
  // Even a failed open usually hands back a handle, which `fail` reads for its message. NOMUTEX
  // drops the connection's own lock, which holds only while a single thread uses it.
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    return fail(db, "open");
  }
  sqlite3_busy_timeout(db, 5000);
  const char* setup =
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"
      "CREATE TABLE IF NOT EXISTS events (seq INTEGER PRIMARY KEY AUTOINCREMENT, project TEXT NOT NULL, "
      "at TEXT NOT NULL, actor TEXT NOT NULL, payload TEXT NOT NULL);";
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, "setup");

  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* commit = nullptr;
  // Prepared once, so the loop pays for no SQL parsing; the INSERT compiles only after the setup
  // has made its table.
  if (sqlite3_prepare_v2(db, "BEGIN DEFERRED", -1, &begin, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "INSERT INTO events (project, at, actor, payload) VALUES (?1, ?2, ?3, ?4)", -1, &insert,
                         nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr) != SQLITE_OK) {
    return fail(db, "prepare");
  }
  const std::string actor = R"({"actor":"agent","session":"ses_bench","runtime":"claude"})";
  // The reset makes the statement ready for its next round. None of the three returns rows, so
  // SQLITE_DONE is the one good result.
  const auto run = [&](sqlite3_stmt* statement) {
    const int done = sqlite3_step(statement);
    sqlite3_reset(statement);
    return done == SQLITE_DONE;
  };

  long count = 0;
  const auto started = std::chrono::steady_clock::now();
  const double cpu = cpu_seconds();
  std::chrono::duration<double> took{};
  for (;;) {
    // The clock is read once per 100 transactions, so a run overshoots by up to a batch, and
    // SECONDS of 0 still does 100, which keeps `count` above zero for the division below.
    for (int i = 0; i < 100; ++i, ++count) {
      const std::string payload = R"({"kind":"op","op":{"op":"move_placement","id":"plc_obj_text","geometry":{"x":)" +
                                  std::to_string(count) +
                                  R"(.0,"y":0.0,"width":200.0,"height":100.0}},"batch":"bch_abcdefgh"})";
      sqlite3_bind_text(insert, 1, "prj_a", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, "2026-01-01T00:00:00.000Z", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, actor.data(), static_cast<int>(actor.size()), SQLITE_STATIC);
      // `payload` dies with this iteration while the binding outlasts the reset, so SQLite takes a
      // copy; `actor` lives through the loop and needs none.
      sqlite3_bind_text(insert, 4, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
      if (!run(begin) || !run(insert) || !run(commit)) return fail(db, "a transaction");
    }
    took = std::chrono::steady_clock::now() - started;
    if (took.count() >= seconds) break;
  }
  // 2 s of CPU over 100,000 transactions prints as 20.0; building the payload strings is counted
  // in it.
  const double cpu_us = (cpu_seconds() - cpu) * 1e6 / static_cast<double>(count);
  std::printf("%.0f %.1f\n", static_cast<double>(count) / took.count(), cpu_us);
  // Statements go first: sqlite3_close refuses a connection that still has any.
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  sqlite3_close(db);
  return 0;
}
