// `SqliteLog`: the event log of a data directory in the SQLite file
// `workspace.db`, the one implementation of `EventLog`. It owns one
// connection, opened without SQLite's own mutex: one thread at a time. Many
// `SqliteLog`s may hold the same file; the WAL journal lets readers run
// beside one writer, and writers wait up to 5000 ms for the file lock.
//
// The statements of the write path (the transaction's begin and commit, the
// event insert) and the read of the last sequence number are each prepared
// at their first use on a connection and kept; the others are prepared per
// call. Every SQLite failure comes back as `LogError::Backend` with SQLite's
// own text. Nothing here throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/log.hpp"
// `checkpoint_wal`, which `take_wal_checkpoint` asks its caller to run.
#include "corvane/core/log_file.hpp"

namespace SQLite {
class Database;
class Statement;
}

namespace corvane::core {

// The pages of write-ahead log after which a checkpoint is due, and after
// which a writing connection checkpoints itself (see `take_wal_checkpoint`).
inline constexpr int kWalCheckpointDue = 1000;
inline constexpr int kWalCheckpointHere = 4000;

class SqliteLog final : public EventLog {
 public:
  // How long a statement waits for another connection's lock.
  static constexpr int kBusyWaitMs = 5000;

  // Opens the file at `path` (created when missing; its directory must
  // exist), checks its format, applies the connection settings, creates the
  // schema, back-fills an empty registry from an old log and reads or mints
  // the identity. A file of a newer format is refused before anything is
  // written to it.
  static LogResult<SqliteLog> open(const std::filesystem::path& path);

  SqliteLog(SqliteLog&&) noexcept;
  SqliteLog& operator=(SqliteLog&&) noexcept;
  SqliteLog(const SqliteLog&) = delete;
  SqliteLog& operator=(const SqliteLog&) = delete;
  ~SqliteLog() override;

  const protocol::LogId& identity() const override { return identity_; }
  // The file this connection holds.
  std::filesystem::path path() const;
  // The name the connection opened it by, read without building a path:
  // the stores of one data directory name its file alike. Two names of one
  // file are two names; to tell files apart for asking each once, that only
  // asks one twice.
  const std::string& file_name() const noexcept;
  // Reads the file through a map of its pages from now on, instead of
  // copying each page read into this connection's cache: for a read of many
  // rows on a fresh connection (a replay), where every page is read once.
  // Until `release_memory`.
  void map_for_reading();
  // Gives back the pages this connection keeps of the file, after a read of
  // many rows (a replay), and ends its map: the file's own cache in the
  // system keeps them.
  void release_memory();

  LogResult<std::int64_t> append(const NewEvent& event) override;
  LogResult<std::vector<std::int64_t>> append_batch(const std::vector<NewEvent>& events) override;
  LogResult<std::optional<WorkspaceEvent>> first_event(const ProjectId& project) override;
  LogResult<std::vector<WorkspaceEvent>> read_all(const ProjectId& project) override;
  LogResult<std::vector<WorkspaceEvent>> read_visible(const ProjectId& project) override;
  LogResult<std::vector<WorkspaceEvent>> read_visible_after(const ProjectId& project, std::int64_t after,
                                                            std::uint64_t limit) override;
  LogResult<std::int64_t> last_seq() override;
  // The seqs of the events `read_visible_after(project, after, limit)` would
  // read, without reading them.
  LogResult<std::vector<std::int64_t>> visible_seqs_after(const ProjectId& project, std::int64_t after,
                                                          std::uint64_t limit);
  LogResult<std::optional<std::int64_t>> first_seq() override;
  // While one stands, the reads of this connection see one state of the
  // file, in one read transaction, instead of beginning and ending one
  // each (a catch-up asks four small questions of every store's log). Inside
  // a transaction already open it changes nothing.
  class ReadTogether {
   public:
    explicit ReadTogether(SqliteLog& log);
    ~ReadTogether();
    ReadTogether(const ReadTogether&) = delete;
    ReadTogether& operator=(const ReadTogether&) = delete;

   private:
    SqliteLog& log_;
    bool begun_ = false;
  };
  LogResult<void> write_checkpoint(const ProjectId& project, std::int64_t seq, const std::optional<ObjectId>& root,
                                   const std::string& payload) override;
  LogResult<std::optional<CheckpointRow>> read_checkpoint(const ProjectId& project) override;
  LogResult<void> write_keyframe(const ProjectId& project, std::int64_t seq, const std::optional<ObjectId>& root,
                                 const std::string& payload) override;
  LogResult<std::optional<CheckpointRow>> read_keyframe_below(const ProjectId& project, std::int64_t seq) override;
  LogResult<void> register_project(const ProjectId& project, const std::optional<ObjectId>& root) override;
  LogResult<std::vector<RegisteredProject>> registered_projects() override;
  // The global scope's events that move a project in the host's order, as
  // `read_all` reads them: all that `projects` takes of the scope. The other
  // rows are not decoded; a row whose payload is not JSON fails the read.
  LogResult<std::vector<WorkspaceEvent>> read_project_moves();

  // The same rows with a packed (deflated) payload, stored as bytes under
  // the packed format numbers; the store packs and unpacks them.
  LogResult<void> write_packed_checkpoint(const ProjectId& project, std::int64_t seq,
                                          const std::optional<ObjectId>& root, const std::string& packed);
  LogResult<void> write_packed_keyframe(const ProjectId& project, std::int64_t seq,
                                        const std::optional<ObjectId>& root, const std::string& packed);

  // Holding: the batches appended from `hold` until `commit_held` share one
  // transaction, each of several rows in a savepoint of its own, so a refused
  // batch leaves the others whole (a batch of one row is one statement,
  // which SQLite undoes whole when it fails under the log's default conflict
  // handling; a trigger or clause that fails with RAISE(FAIL) or OR FAIL
  // would keep part of it and needs the savepoint back). Reads on this
  // connection see them at once; the file
  // and every other connection see them once `commit_held` succeeded. When
  // SQLite ends the held transaction early (a full disk, an I/O failure, a
  // trigger that rolls it back), every batch held so far is gone: later
  // appends are refused and `commit_held` reports it. `hold` on a holding
  // log changes nothing.
  LogResult<void> hold();
  LogResult<void> commit_held();
  bool holding() const { return holding_; }

  // The write-ahead log is copied into the file apart from the commits that
  // write it: true once this connection's commits have grown the log by
  // `kWalCheckpointDue` pages since it was last true, and the caller is then
  // to run `checkpoint_wal` on this file, off the writing thread. Once the log
  // holds `kWalCheckpointHere` pages all the same, each commit copies what is
  // left itself.
  bool take_wal_checkpoint();
  // Calls `tell` on the committing thread whenever such a checkpoint falls
  // due, as `take_wal_checkpoint` would then answer true; the last one set
  // is called.
  void on_wal_due(std::function<void()> tell);

  // Hands each visible event after `after` to `take` as soon as it is read
  // and decoded, in ascending seq, without holding them all: a replay. The
  // first row that does not read ends it with its error; what `take` throws
  // is passed on.
  LogResult<void> each_visible_after(const ProjectId& project, std::int64_t after,
                                     const std::function<void(WorkspaceEvent&&)>& take);
  // The same over the project's own events alone, without the global scope's.
  LogResult<void> each_own_after(const ProjectId& project, std::int64_t after,
                                 const std::function<void(WorkspaceEvent&&)>& take);
  // The project's own events after `after` through `through`, handed to
  // `take` likewise until it answers false: a read that stops where it has
  // read enough.
  LogResult<void> each_own_between(const ProjectId& project, std::int64_t after, std::int64_t through,
                                   const std::function<bool(WorkspaceEvent&&)>& take);

  // The visible events after `after` as raw rows, not decoded: what a
  // replay reads before it decodes (benchmarks compare the two).
  struct RawRow {
    std::int64_t seq = 0;
    std::string project, at, actor, payload;
  };
  LogResult<std::vector<RawRow>> read_visible_rows_after(const ProjectId& project, std::int64_t after);

 private:
  class Lazy;
  struct Kept;

  LogResult<std::vector<std::int64_t>> append_held(const std::vector<NewEvent>& events);
  // Runs one of the kept statements that answers no rows.
  LogResult<void> run_kept(Lazy Kept::*statement);
  // Inserts the events' rows in the transaction open; their sequence numbers.
  // Throws what SQLite throws.
  std::vector<std::int64_t> insert_rows(const std::vector<NewEvent>& events);
  // Whether the connection is outside any transaction.
  bool autocommit() const;
  // Rolls back the transaction left open, if any, keeping quiet about a failure.
  void roll_back_open();

  SqliteLog(std::unique_ptr<SQLite::Database> db, protocol::LogId identity);
  // The kept statements, made on first use (each is prepared at its own).
  // Throws what SQLite throws.
  Kept& kept();

  std::unique_ptr<SQLite::Database> db_;
  // Declared after the connection, so the statements are finalised first.
  std::unique_ptr<Kept> kept_;
  // What `on_wal_due` set, shared with the kept statements' commit hook.
  std::shared_ptr<std::function<void()>> wal_due_ = std::make_shared<std::function<void()>>();
  protocol::LogId identity_;
  bool holding_ = false;
  // Why the held transaction ended early, once it did.
  std::optional<std::string> lost_;
};

}  // namespace corvane::core
