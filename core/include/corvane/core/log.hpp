// `EventLog`: the contract of a data directory's event log — the append-only
// events of every project, the project registry, the log's identity, one
// checkpoint per project and its keyframes — with `LogError` and the free
// helpers over the log's content. `SqliteLog` (sqlite.hpp) is its one
// implementation; code that only reads or writes events is written against
// this contract. An `EventLog` is used by one thread at a time.
//
// Sequence numbers are global to the file: they increase across all projects,
// so a project's own events have gaps.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/json/value.hpp"
#include "corvane/protocol/event.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/object.hpp"
#include "corvane/protocol/time.hpp"

namespace corvane::core {

using protocol::ObjectId;
using protocol::ProjectId;
using protocol::WorkspaceEvent;

// The file format this build writes and understands; newer files are refused.
inline constexpr std::int64_t kFormatUnderstood = 12;
// The scope whose events belong to every project.
inline constexpr std::string_view kGlobalScope = "prj_global";

namespace log_error {
// A failure of SQLite or of decoding JSON; `message` is its text unchanged.
struct Backend {
  std::string message;
  friend bool operator==(const Backend&, const Backend&) = default;
};
// The file was written by a newer build.
struct FormatTooNew {
  std::int64_t found = 0;
  std::int64_t understood = kFormatUnderstood;
  friend bool operator==(const FormatTooNew&, const FormatTooNew&) = default;
};
}  // namespace log_error

// The error of every log operation. A plain value.
struct LogError : std::variant<log_error::Backend, log_error::FormatTooNew> {
  using Backend = log_error::Backend;
  using FormatTooNew = log_error::FormatTooNew;
  using variant::variant;

  // The sentence: the wrapped error's own text, or "this workspace was
  // written by a newer version of corvane (format {}, this build understands
  // {}) — update to open it".
  std::string message() const;

  friend bool operator==(const LogError&, const LogError&) = default;
};

template <class T>
using LogResult = std::expected<T, LogError>;

// One event still without a sequence number: the unit of writing.
struct NewEvent {
  ProjectId project;
  protocol::Timestamp at;
  protocol::Actor actor;
  protocol::EventPayload payload;
};

// One row of `checkpoint` or `keyframe` as read back; `payload` not parsed, held with
// room behind it for reading in place (`json::parse_in_place`).
struct CheckpointRow {
  std::int64_t seq = 0;
  std::int64_t format = 0;
  std::string log;
  std::optional<ObjectId> root;  // none when the column holds ""
  std::string payload;
  friend bool operator==(const CheckpointRow&, const CheckpointRow&) = default;
};

// A project of the registry with its former root.
struct RegisteredProject {
  ProjectId id;
  std::optional<ObjectId> root;
  friend bool operator==(const RegisteredProject&, const RegisteredProject&) = default;
};

class EventLog {
 public:
  virtual ~EventLog() = default;

  // The identity of the file, minted once when it was created.
  virtual const protocol::LogId& identity() const = 0;

  // Appends one event outside any explicit transaction; its seq.
  virtual LogResult<std::int64_t> append(const NewEvent& event) = 0;
  // Appends every event in one transaction: all of them or none. The seqs,
  // in input order.
  virtual LogResult<std::vector<std::int64_t>> append_batch(const std::vector<NewEvent>& events) = 0;

  virtual LogResult<std::optional<WorkspaceEvent>> first_event(const ProjectId& project) = 0;
  // The project's own events, ascending seq (the global scope's only when
  // `project` is the global scope).
  virtual LogResult<std::vector<WorkspaceEvent>> read_all(const ProjectId& project) = 0;
  // The project's events and the global scope's, ascending seq.
  virtual LogResult<std::vector<WorkspaceEvent>> read_visible(const ProjectId& project) = 0;
  // At most `limit` visible events with a seq above `after`, ascending.
  virtual LogResult<std::vector<WorkspaceEvent>> read_visible_after(const ProjectId& project, std::int64_t after,
                                                                    std::uint64_t limit) = 0;
  // The highest seq of the whole log; 0 when empty.
  virtual LogResult<std::int64_t> last_seq() = 0;
  // The lowest seq of the whole log; none when empty.
  virtual LogResult<std::optional<std::int64_t>> first_seq() = 0;

  virtual LogResult<void> write_checkpoint(const ProjectId& project, std::int64_t seq,
                                           const std::optional<ObjectId>& root, const std::string& payload) = 0;
  virtual LogResult<std::optional<CheckpointRow>> read_checkpoint(const ProjectId& project) = 0;
  virtual LogResult<void> write_keyframe(const ProjectId& project, std::int64_t seq,
                                         const std::optional<ObjectId>& root, const std::string& payload) = 0;
  // The keyframe with the greatest seq strictly below `seq`.
  virtual LogResult<std::optional<CheckpointRow>> read_keyframe_below(const ProjectId& project,
                                                                      std::int64_t seq) = 0;

  // Registers the project; one registered before keeps its stored root.
  virtual LogResult<void> register_project(const ProjectId& project, const std::optional<ObjectId>& root) = 0;
  // Projects with events first, by their earliest event; then the others
  // in registration order.
  virtual LogResult<std::vector<RegisteredProject>> registered_projects() = 0;

  // Provided on top of the operations above, shared by every implementation.
  // The registry in host order: `registered_projects` reordered by every
  // logged `move_project` of the global scope.
  LogResult<std::vector<RegisteredProject>> projects();
  // The same, given the global scope's events as `read_all` reads them.
  LogResult<std::vector<RegisteredProject>> projects(const std::vector<WorkspaceEvent>& global);
  // Each repository dismissed in the global scope once, by first dismissal.
  LogResult<std::vector<std::string>> dismissed_suggestions();
};

// One row's columns into an event; a JSON failure is `Backend` with its text.
LogResult<WorkspaceEvent> decode_row(std::int64_t seq, std::string project, std::string at,
                                     std::string_view actor, std::string_view payload);

// Moves `project` in `order` to stand directly before `before` (to the end
// when `before` is absent or not in the list); whether the order changed.
bool move_project(std::vector<ProjectId>& order, const ProjectId& project, const std::optional<ProjectId>& before);

// Adds to `names` every blob name the value holds: a string of exactly 64
// lowercase hexadecimal characters under a "hash" key, at any depth.
void names_in(const json::Value& value, std::set<std::string>& names);

// Whether the text is a blob name: exactly 64 of "0123456789abcdef".
bool is_blob_name(std::string_view text);

}  // namespace corvane::core
