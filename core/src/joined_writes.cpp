#include "joined_writes.hpp"

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

namespace corvane::core {

namespace {

// SQLite writes a log frame's header, then its page at the offset right after.
constexpr int kFrameHeader = 24;

// A log file: the layer's state first, the file beneath at `beneath_at`, in
// the one block SQLite allocates for it. A header written is held here until
// the next call on the file: a write that continues it goes out with it in
// one call, anything else finds it written first. Nothing is held once any
// call but the header's own write has returned.
struct LogFile {
  sqlite3_file file{};  // first: what SQLite holds
  sqlite3_file* beneath = nullptr;
  bool holding = false;
  sqlite3_int64 held_at = 0;
  std::vector<unsigned char> bytes;  // the held header, then the page that continues it
  // A held header whose write failed in a call that answers no result code:
  // the next call that does answers it.
  int untold = SQLITE_OK;
};

constexpr std::size_t kBeneathAt = (sizeof(LogFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                                   alignof(std::max_align_t);

LogFile& log_file(sqlite3_file* file) { return *reinterpret_cast<LogFile*>(file); }
const sqlite3_io_methods& beneath(const LogFile& log) { return *log.beneath->pMethods; }

// Writes what is held, as the layer beneath would have had it at once.
int write_held(LogFile& log) {
  if (!log.holding) return SQLITE_OK;
  log.holding = false;
  return beneath(log).xWrite(log.beneath, log.bytes.data(), static_cast<int>(log.bytes.size()), log.held_at);
}

// Before any call on the file but a write that continues the header.
int settle(LogFile& log) {
  const int written = write_held(log);
  if (written != SQLITE_OK) return written;
  const int untold = log.untold;
  log.untold = SQLITE_OK;
  return untold;
}

// Before a call that answers no result code.
void settle_untold(LogFile& log) {
  const int written = write_held(log);
  if (written != SQLITE_OK && log.untold == SQLITE_OK) log.untold = written;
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

int write_log(sqlite3_file* file, const void* from, int amount, sqlite3_int64 at) {
  LogFile& log = log_file(file);
  const auto* bytes = static_cast<const unsigned char*>(from);
  if (log.holding && at == log.held_at + static_cast<sqlite3_int64>(log.bytes.size()) && amount > 0) {
    log.bytes.insert(log.bytes.end(), bytes, bytes + amount);
    return write_held(log);
  }
  if (const int settled = settle(log); settled != SQLITE_OK) return settled;
  if (amount != kFrameHeader) return beneath(log).xWrite(log.beneath, from, amount, at);
  log.bytes.assign(bytes, bytes + amount);
  log.held_at = at;
  log.holding = true;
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
      .xRead = Settled<&sqlite3_io_methods::xRead>::call,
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

sqlite3_vfs* beneath(sqlite3_vfs* layer) { return static_cast<sqlite3_vfs*>(layer->pAppData); }

// Files other than logs are the layer beneath's own, opened in the block
// SQLite gave (large enough for either): SQLite calls it directly after.
int open_file(sqlite3_vfs* layer, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* base = beneath(layer);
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
