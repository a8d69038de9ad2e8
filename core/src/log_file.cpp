#include "corvane/core/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <tuple>
#include <utility>

#include <sqlite3.h>

namespace corvane::core {

void checkpoint_wal(const std::filesystem::path& db) {
  sqlite3* connection = nullptr;
  const int opened = sqlite3_open_v2(db.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // A checkpoint syncs the log before it copies and the file after, as the
  // writing connections' own would.
  if (opened == SQLITE_OK) {
    (void)sqlite3_exec(connection, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    (void)sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  sqlite3_close_v2(connection);
}

namespace {

// The first of the log's files, its journal's included, that this process
// may not write, with the system's reason.
std::optional<std::pair<std::filesystem::path, std::error_code>> first_unwritable(const std::filesystem::path& db) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path file = db;
    file += suffix;
    if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
      return std::pair{std::move(file), std::error_code(errno, std::generic_category())};
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, Unwritable> check_writable(const std::filesystem::path& db) {
  sqlite3* connection = nullptr;
  int result = sqlite3_open_v2(db.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (result == SQLITE_OK) {
    (void)sqlite3_extended_result_codes(connection, 1);
    // The host's own connections copy the write-ahead log in when they come
    // to it; this one is gone before they open.
    (void)sqlite3_db_config(connection, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // A file opened only for reading still takes a write transaction of a
    // write-ahead log, and refuses the first page written in it.
    if (sqlite3_db_readonly(connection, "main") == 1) {
      result = SQLITE_READONLY;
    } else {
      result = sqlite3_exec(connection, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      if (result == SQLITE_OK) result = sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  // Locked by another connection: nothing to tell either way now. A file
  // that is no log, or a damaged one, is not a question of writing: the
  // log's own open says what it is.
  const int primary = result & 0xff;
  const bool of_writing = primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_PERM ||
                          primary == SQLITE_FULL || primary == SQLITE_IOERR;
  if (!of_writing) {
    sqlite3_close_v2(connection);
    return {};
  }
  Unwritable why{.file = db, .reason = {}, .text = sqlite3_errstr(result)};
  if (connection && sqlite3_errcode(connection) != SQLITE_OK) why.text = sqlite3_errmsg(connection);
  const int system = connection ? sqlite3_system_errno(connection) : 0;
  sqlite3_close_v2(connection);
  if (primary == SQLITE_FULL || system == ENOSPC) {
    why.reason = std::make_error_code(std::errc::no_space_on_device);
  } else if (primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_PERM) {
    // The system's last failure may be one SQLite got past (a file it
    // opened for reading when it could not for writing): which file is
    // refused, and why, is asked of the system itself.
    if (auto refused = first_unwritable(db)) std::tie(why.file, why.reason) = std::move(*refused);
  } else if (primary == SQLITE_IOERR && system != 0) {
    why.reason = std::error_code(system, std::generic_category());
  }
  return std::unexpected(std::move(why));
}

}  // namespace corvane::core
