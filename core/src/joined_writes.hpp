// A layer under SQLite's file calls that writes each frame of a write-ahead
// log in one call: SQLite writes a frame as its 24-byte header and then its
// page at the next offset, two system calls where one will do. A header is
// held until the next call on its log or on a database file on the same
// thread (through whose shared memory SQLite tells other connections of a
// commit), whichever comes first; a header written over what was just read
// (SQLite's rewriting of a commit's headers in place) is not held. Every
// other file, and every other call, goes straight to the layer beneath. The
// files are the same bytes either way, so any other opener reads them as
// before.
//
// Registered once per process, never as SQLite's default; safe to call from
// any thread.
#pragma once

#include <sqlite3.h>

namespace corvane::core {

// The name to open a store's connection with, the layer registered over
// SQLite's default at the first call; nullptr (SQLite's default) if it could
// not be registered.
const char* joined_writes_vfs();

// Registers a layer named `name` over `base`, which must outlive every
// connection opened through it; for tests, which put a layer of their own
// beneath. `name` must stay valid as long. Returns SQLite's result code.
int register_joined_writes(const char* name, sqlite3_vfs* base);

}  // namespace corvane::core
