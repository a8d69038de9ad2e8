#include "joined_writes.hpp"

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

namespace corvane::core {

namespace {

// SQLite writes a log frame's header, then its page at the offset right after.
constexpr int kFrameHeader = 24;

// A log file: the layer's state first, the file beneath at `kBeneathAt`, in
// the one block SQLite allocates for it. A header written is held here until
// the next call on the file, or on the database file of a connection on the
// same thread (SQLite tells other connections of a commit through that
// file's shared memory): a write that continues it goes out with it in one
// call, anything else finds it written first.
struct LogFile {
  sqlite3_file file{};  // first: what SQLite holds
  sqlite3_file* beneath = nullptr;
  bool holding = false;
  sqlite3_int64 held_at = 0;
  std::vector<unsigned char> bytes;  // the held header, then the page that continues it
  // What the call before read, when it was a read: a header written over it
  // is one written again in place, with nothing to follow.
  sqlite3_int64 read_from = -1, read_to = -1;
  // A held header whose write failed in a call that answers no result code:
  // the next call on the log that does answers it.
  int untold = SQLITE_OK;
};

// The log whose header this thread holds, if any.
thread_local LogFile* held_here = nullptr;

constexpr std::size_t kBeneathAt = (sizeof(LogFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                                   alignof(std::max_align_t);

LogFile& log_file(sqlite3_file* file) { return *reinterpret_cast<LogFile*>(file); }
const sqlite3_io_methods& beneath(const LogFile& log) { return *log.beneath->pMethods; }

// Writes what is held, as the layer beneath would have had it at once.
int write_held(LogFile& log) {
  if (!log.holding) return SQLITE_OK;
  log.holding = false;
  if (held_here == &log) held_here = nullptr;
  return beneath(log).xWrite(log.beneath, log.bytes.data(), static_cast<int>(log.bytes.size()), log.held_at);
}

// Before any call on the file but a write that continues the header.
int settle(LogFile& log) {
  log.read_from = log.read_to = -1;
  const int written = write_held(log);
  if (written != SQLITE_OK) return written;
  const int untold = log.untold;
  log.untold = SQLITE_OK;
  return untold;
}

// Before a call that answers no result code.
void settle_untold(LogFile& log) {
  log.read_from = log.read_to = -1;
  const int written = write_held(log);
  if (written != SQLITE_OK && log.untold == SQLITE_OK) log.untold = written;
}

// Before any call on a database file: the header this thread holds is
// written first, its failure told by the log's next call.
void settle_here() {
  if (held_here != nullptr) settle_untold(*held_here);
}

int close_log(sqlite3_file* file) {
  LogFile& log = log_file(file);
  const int settled = settle(log);
  const int closed = beneath(log).xClose(log.beneath);
  log.~LogFile();
  file->pMethods = nullptr;
  return settled != SQLITE_OK ? settled : closed;
}

// Every call but the writes and the few below: what is held is written
// first, and a failure of that write is the call's answer.
template <auto Call>
struct Settled;
template <typename... Args, int (*sqlite3_io_methods::*Call)(sqlite3_file*, Args...)>
struct Settled<Call> {
  static int call(sqlite3_file* file, Args... args) {
    LogFile& log = log_file(file);
    if (const int settled = settle(log); settled != SQLITE_OK) return settled;
    const auto forward = beneath(log).*Call;
    if (forward == nullptr) return SQLITE_IOERR;
    return forward(log.beneath, args...);
  }
};

int read_log(sqlite3_file* file, void* into, int amount, sqlite3_int64 at) {
  LogFile& log = log_file(file);
  if (const int settled = settle(log); settled != SQLITE_OK) return settled;
  const int read = beneath(log).xRead(log.beneath, into, amount, at);
  log.read_from = at;
  log.read_to = at + amount;
  return read;
}

int write_log(sqlite3_file* file, const void* from, int amount, sqlite3_int64 at) {
  LogFile& log = log_file(file);
  const auto* bytes = static_cast<const unsigned char*>(from);
  if (log.holding && at == log.held_at + static_cast<sqlite3_int64>(log.bytes.size()) && amount > 0) {
    log.bytes.insert(log.bytes.end(), bytes, bytes + amount);
    return write_held(log);
  }
  const bool over_read = at >= log.read_from && at + amount <= log.read_to;
  if (const int settled = settle(log); settled != SQLITE_OK) return settled;
  if (amount != kFrameHeader || over_read) return beneath(log).xWrite(log.beneath, from, amount, at);
  if (held_here != nullptr) settle_untold(*held_here);
  log.bytes.assign(bytes, bytes + amount);
  log.held_at = at;
  log.holding = true;
  held_here = &log;
  return SQLITE_OK;
}

int log_sector_size(sqlite3_file* file) {
  LogFile& log = log_file(file);
  settle_untold(log);
  return beneath(log).xSectorSize(log.beneath);
}

int log_characteristics(sqlite3_file* file) {
  LogFile& log = log_file(file);
  settle_untold(log);
  return beneath(log).xDeviceCharacteristics(log.beneath);
}

void log_shm_barrier(sqlite3_file* file) {
  LogFile& log = log_file(file);
  settle_untold(log);
  if (beneath(log).xShmBarrier != nullptr) beneath(log).xShmBarrier(log.beneath);
}

int fetch_log(sqlite3_file* file, sqlite3_int64 at, int amount, void** fetched) {
  LogFile& log = log_file(file);
  *fetched = nullptr;
  if (const int settled = settle(log); settled != SQLITE_OK) return settled;
  // Nothing mapped is an answer SQLite takes: it reads instead.
  if (beneath(log).xFetch == nullptr) return SQLITE_OK;
  return beneath(log).xFetch(log.beneath, at, amount, fetched);
}

int unfetch_log(sqlite3_file* file, sqlite3_int64 at, void* fetched) {
  LogFile& log = log_file(file);
  if (const int settled = settle(log); settled != SQLITE_OK) return settled;
  if (beneath(log).xUnfetch == nullptr) return SQLITE_OK;
  return beneath(log).xUnfetch(log.beneath, at, fetched);
}

// One table of calls for each version a layer beneath may give its files:
// SQLite reads only the calls of the version a file's table says.
constexpr sqlite3_io_methods log_methods(int version) {
  return sqlite3_io_methods{
      .iVersion = version,
      .xClose = close_log,
      .xRead = read_log,
      .xWrite = write_log,
      .xTruncate = Settled<&sqlite3_io_methods::xTruncate>::call,
      .xSync = Settled<&sqlite3_io_methods::xSync>::call,
      .xFileSize = Settled<&sqlite3_io_methods::xFileSize>::call,
      .xLock = Settled<&sqlite3_io_methods::xLock>::call,
      .xUnlock = Settled<&sqlite3_io_methods::xUnlock>::call,
      .xCheckReservedLock = Settled<&sqlite3_io_methods::xCheckReservedLock>::call,
      .xFileControl = Settled<&sqlite3_io_methods::xFileControl>::call,
      .xSectorSize = log_sector_size,
      .xDeviceCharacteristics = log_characteristics,
      .xShmMap = Settled<&sqlite3_io_methods::xShmMap>::call,
      .xShmLock = Settled<&sqlite3_io_methods::xShmLock>::call,
      .xShmBarrier = log_shm_barrier,
      .xShmUnmap = Settled<&sqlite3_io_methods::xShmUnmap>::call,
      .xFetch = fetch_log,
      .xUnfetch = unfetch_log,
  };
}
constexpr sqlite3_io_methods kLogMethods[] = {log_methods(1), log_methods(2), log_methods(3)};

// A database file: the layer beneath's file at `kBeneathAt`, each call
// passed on once the header this thread holds is written.
struct MainFile {
  sqlite3_file file{};  // first: what SQLite holds
  sqlite3_file* beneath = nullptr;
};

MainFile& main_file(sqlite3_file* file) { return *reinterpret_cast<MainFile*>(file); }

template <auto Call>
struct Passed;
template <typename Result, typename... Args, Result (*sqlite3_io_methods::*Call)(sqlite3_file*, Args...)>
struct Passed<Call> {
  static Result call(sqlite3_file* file, Args... args) {
    settle_here();
    const MainFile& main = main_file(file);
    return (main.beneath->pMethods->*Call)(main.beneath, args...);
  }
};

int close_main(sqlite3_file* file) {
  settle_here();
  MainFile& main = main_file(file);
  const int closed = main.beneath->pMethods->xClose(main.beneath);
  file->pMethods = nullptr;
  return closed;
}

constexpr sqlite3_io_methods main_methods(int version) {
  return sqlite3_io_methods{
      .iVersion = version,
      .xClose = close_main,
      .xRead = Passed<&sqlite3_io_methods::xRead>::call,
      .xWrite = Passed<&sqlite3_io_methods::xWrite>::call,
      .xTruncate = Passed<&sqlite3_io_methods::xTruncate>::call,
      .xSync = Passed<&sqlite3_io_methods::xSync>::call,
      .xFileSize = Passed<&sqlite3_io_methods::xFileSize>::call,
      .xLock = Passed<&sqlite3_io_methods::xLock>::call,
      .xUnlock = Passed<&sqlite3_io_methods::xUnlock>::call,
      .xCheckReservedLock = Passed<&sqlite3_io_methods::xCheckReservedLock>::call,
      .xFileControl = Passed<&sqlite3_io_methods::xFileControl>::call,
      .xSectorSize = Passed<&sqlite3_io_methods::xSectorSize>::call,
      .xDeviceCharacteristics = Passed<&sqlite3_io_methods::xDeviceCharacteristics>::call,
      .xShmMap = Passed<&sqlite3_io_methods::xShmMap>::call,
      .xShmLock = Passed<&sqlite3_io_methods::xShmLock>::call,
      .xShmBarrier = Passed<&sqlite3_io_methods::xShmBarrier>::call,
      .xShmUnmap = Passed<&sqlite3_io_methods::xShmUnmap>::call,
      .xFetch = Passed<&sqlite3_io_methods::xFetch>::call,
      .xUnfetch = Passed<&sqlite3_io_methods::xUnfetch>::call,
  };
}
constexpr sqlite3_io_methods kMainMethods[] = {main_methods(1), main_methods(2), main_methods(3)};

sqlite3_vfs* beneath(sqlite3_vfs* layer) { return static_cast<sqlite3_vfs*>(layer->pAppData); }

// A database file: SQLite tells a commit to the other connections through
// its shared memory, so a header held for its page is written before.
int open_main(sqlite3_vfs* base, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* main = new (file) MainFile{};
  main->beneath = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kBeneathAt);
  main->beneath->pMethods = nullptr;
  const int opened = base->xOpen(base, name, main->beneath, flags, out_flags);
  const sqlite3_io_methods* methods = main->beneath->pMethods;
  if (methods == nullptr || methods->iVersion < 1) {
    file->pMethods = nullptr;
    return opened != SQLITE_OK ? opened : SQLITE_CANTOPEN;
  }
  main->file.pMethods = &kMainMethods[(methods->iVersion < 3 ? methods->iVersion : 3) - 1];
  return opened;
}

// Files other than logs and databases are the layer beneath's own, opened in
// the block SQLite gave (large enough for either): SQLite calls it directly.
int open_file(sqlite3_vfs* layer, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* base = beneath(layer);
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) return open_main(base, name, file, flags, out_flags);
  if ((flags & SQLITE_OPEN_WAL) == 0) return base->xOpen(base, name, file, flags, out_flags);
  auto* log = new (file) LogFile{};
  log->beneath = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kBeneathAt);
  log->beneath->pMethods = nullptr;
  const int opened = base->xOpen(base, name, log->beneath, flags, out_flags);
  const sqlite3_io_methods* methods = log->beneath->pMethods;
  if (methods == nullptr || methods->iVersion < 1) {
    // Nothing to close: SQLite calls no method of a file without a table.
    log->~LogFile();
    file->pMethods = nullptr;
    return opened != SQLITE_OK ? opened : SQLITE_CANTOPEN;
  }
  // A file that failed to open but has a table is closed through it.
  const int version = methods->iVersion < 3 ? methods->iVersion : 3;
  log->file.pMethods = &kLogMethods[version - 1];
  return opened;
}

int delete_file(sqlite3_vfs* layer, const char* name, int sync_directory) {
  return beneath(layer)->xDelete(beneath(layer), name, sync_directory);
}
int access_file(sqlite3_vfs* layer, const char* name, int flags, int* result) {
  return beneath(layer)->xAccess(beneath(layer), name, flags, result);
}
int full_pathname(sqlite3_vfs* layer, const char* name, int size, char* out) {
  return beneath(layer)->xFullPathname(beneath(layer), name, size, out);
}
void* open_library(sqlite3_vfs* layer, const char* name) { return beneath(layer)->xDlOpen(beneath(layer), name); }
void library_error(sqlite3_vfs* layer, int size, char* out) { beneath(layer)->xDlError(beneath(layer), size, out); }
void (*library_symbol(sqlite3_vfs* layer, void* library, const char* symbol))(void) {
  return beneath(layer)->xDlSym(beneath(layer), library, symbol);
}
void close_library(sqlite3_vfs* layer, void* library) { beneath(layer)->xDlClose(beneath(layer), library); }
int randomness(sqlite3_vfs* layer, int size, char* out) {
  return beneath(layer)->xRandomness(beneath(layer), size, out);
}
int sleep_for(sqlite3_vfs* layer, int microseconds) { return beneath(layer)->xSleep(beneath(layer), microseconds); }
int current_time(sqlite3_vfs* layer, double* now) { return beneath(layer)->xCurrentTime(beneath(layer), now); }
int last_error(sqlite3_vfs* layer, int size, char* out) {
  return beneath(layer)->xGetLastError(beneath(layer), size, out);
}
int current_time_ms(sqlite3_vfs* layer, sqlite3_int64* now) {
  return beneath(layer)->xCurrentTimeInt64(beneath(layer), now);
}
int set_system_call(sqlite3_vfs* layer, const char* name, sqlite3_syscall_ptr call) {
  return beneath(layer)->xSetSystemCall(beneath(layer), name, call);
}
sqlite3_syscall_ptr get_system_call(sqlite3_vfs* layer, const char* name) {
  return beneath(layer)->xGetSystemCall(beneath(layer), name);
}
const char* next_system_call(sqlite3_vfs* layer, const char* name) {
  return beneath(layer)->xNextSystemCall(beneath(layer), name);
}

}  // namespace

int register_joined_writes(const char* name, sqlite3_vfs* base) {
  if (base == nullptr) return SQLITE_ERROR;
  // Registered for the rest of the process, as SQLite keeps it.
  auto* layer = new sqlite3_vfs{};
  layer->iVersion = base->iVersion;
  layer->szOsFile = static_cast<int>(kBeneathAt) + base->szOsFile;
  layer->mxPathname = base->mxPathname;
  layer->zName = name;
  layer->pAppData = base;
  layer->xOpen = open_file;
  layer->xDelete = delete_file;
  layer->xAccess = access_file;
  layer->xFullPathname = full_pathname;
  layer->xDlOpen = base->xDlOpen ? open_library : nullptr;
  layer->xDlError = base->xDlError ? library_error : nullptr;
  layer->xDlSym = base->xDlSym ? library_symbol : nullptr;
  layer->xDlClose = base->xDlClose ? close_library : nullptr;
  layer->xRandomness = randomness;
  layer->xSleep = sleep_for;
  layer->xCurrentTime = current_time;
  layer->xGetLastError = last_error;
  if (base->iVersion >= 2) layer->xCurrentTimeInt64 = base->xCurrentTimeInt64 ? current_time_ms : nullptr;
  if (base->iVersion >= 3) {
    layer->xSetSystemCall = base->xSetSystemCall ? set_system_call : nullptr;
    layer->xGetSystemCall = base->xGetSystemCall ? get_system_call : nullptr;
    layer->xNextSystemCall = base->xNextSystemCall ? next_system_call : nullptr;
  }
  const int registered = sqlite3_vfs_register(layer, 0);
  if (registered != SQLITE_OK) delete layer;
  return registered;
}

const char* joined_writes_vfs() {
  static const char* const name = [] {
    constexpr const char* kName = "corvane-joined";
    return register_joined_writes(kName, sqlite3_vfs_find(nullptr)) == SQLITE_OK ? kName : static_cast<const char*>(nullptr);
  }();
  return name;
}

}  // namespace corvane::core
