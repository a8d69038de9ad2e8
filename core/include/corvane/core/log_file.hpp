// What is asked of the file of a log through a short connection of its own,
// apart from any `SqliteLog` that holds it: whether this process can write
// it, and the copy of its write-ahead log into it. Each call opens and closes
// its own connection, so any thread may call them; all of them block.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace corvane::core {

// Copies what it can of the write-ahead log of the file `db` into it, through
// a connection of its own, without waiting for the file's readers or its
// writer; a checkpoint that cannot run now leaves it for the next one.
// Blocking: for a pool thread.
void checkpoint_wal(const std::filesystem::path& db);

// Why the file of a log cannot be written now: the file this process may not
// write (the log's own or its journal's) with the system's reason, where the
// system refused; else only SQLite's text. A full disk is the system's
// "no space" in either case.
struct Unwritable {
  std::filesystem::path file;
  std::error_code reason;
  std::string text;
};

// Whether this process can add to the log in the existing file `db`: opens it
// for reading and writing and takes a write transaction, which it gives back
// at once, so nothing in the file changes. SQLite opens a file it may only
// read without a word and refuses only the first page written. A file
// another connection holds locked passes without waiting: whoever writes it
// next waits for the lock and finds out. A write-ahead log left behind
// stays as it is. Blocking.
std::expected<void, Unwritable> check_writable(const std::filesystem::path& db);

}  // namespace corvane::core
