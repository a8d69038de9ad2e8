// `SessionLedger`: the host's record of the agent sessions it knows, one
// `SessionInfo` per session id, with the sessions first met through a bridge
// listing (`discovered`) and every session a bridge has listed (`listed`).
// Records are never removed. It persists as `sessions.json` in the data
// directory, read whole at start and written whole by the hub after a call
// that changed it. The ledger keeps each record's text and makes again only
// those of records that changed since, so that the text the hub takes under
// the host core's lock costs what changed, not what the ledger holds; the
// pieces are joined apart from the lock.
//
// A plain value owned by the `Host`; no locks of its own, so one caller at a
// time (the host core's lock). Every operation that changes a record returns
// a copy of it, for the hub to publish.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/core/error.hpp"
#include "corvane/persistent/map.hpp"
#include "corvane/protocol/agent.hpp"
#include "corvane/protocol/ids.hpp"

namespace corvane::host_core {
class SessionLedger;
}

namespace corvane::json {
template <>
struct Record<host_core::SessionLedger>;
}

namespace corvane::host_core {

using protocol::AgentEventKind;
using protocol::AgentState;
using protocol::MachineId;
using protocol::ProjectId;
using protocol::RuntimeCommand;
using protocol::SessionId;
using protocol::SessionInfo;

// The ledger's file name in the data directory.
inline constexpr std::string_view kSessionsFile = "sessions.json";

// What a bridge listing did to the ledger.
struct Discovery {
  bool changed = false;
  bool first_seen = false;
  friend bool operator==(const Discovery&, const Discovery&) = default;
};

// The ledger's text as it stood when taken, in pieces shared with the
// ledger: taking it copies no record's text, and later changes to the ledger
// leave it as it was. A plain value; it may be joined on any thread.
class LedgerText {
 public:
  // The file's exact text.
  std::string joined() const;

 private:
  friend class SessionLedger;
  // Each record's member of "sessions", written at its depth in the file.
  persistent::Map<SessionId, std::shared_ptr<const std::string>> records_;
  // From the "discovered" member to the file's end.
  std::shared_ptr<const std::string> rest_;
};

class SessionLedger {
 public:
  SessionLedger() = default;

  // The ledger of `sessions.json` in `data_dir`. A missing file gives an
  // empty ledger. A file that cannot be read or is not a ledger is renamed to
  // `sessions.json.bad` with a warning, and the ledger starts empty, so the
  // next save never destroys what could still be recovered by hand.
  static SessionLedger load(const std::filesystem::path& data_dir);

  // Writes `sessions.json` in `data_dir` (created with its parents when
  // missing) as one step: a crash leaves the previous file or the new one.
  std::expected<void, core::IoError> save(const std::filesystem::path& data_dir) const;
  // The same with a text `to_text` gave earlier, for a writer that works
  // apart from the ledger.
  static std::expected<void, core::IoError> write_text(const std::filesystem::path& data_dir, std::string_view text);

  // The file's exact text: two-space pretty JSON without a final newline.
  std::string to_text() const { return text().joined(); }
  // The same text in pieces, made again only for the records changed since
  // the last time.
  LedgerText text() const;
  // The same text written whole by the JSON kit, every record anew: what
  // the pieces are checked and measured against.
  std::string written_whole() const;
  // Reads the file's text; the kit's sentence on failure.
  static std::expected<SessionLedger, std::string> from_text(std::string_view text);

  // Stores the record unless one with its id exists (that one is kept).
  void seed(SessionInfo info);

  std::vector<SessionInfo> all() const;
  const SessionInfo* get(const SessionId& id) const;
  std::vector<SessionId> listed() const;
  bool is_listed(const SessionId& id) const { return listed_.contains(id); }
  bool is_discovered(const SessionId& id) const { return discovered_.contains(id); }

  // An agent event of the session; creates the record when unknown.
  SessionInfo note(const SessionId& id, const protocol::RuntimeId& runtime, const AgentEventKind& event);
  // A runtime's command report; creates the record when unknown.
  SessionInfo set_commands(const SessionId& id, const protocol::RuntimeId& runtime,
                           std::vector<RuntimeCommand> commands);
  // A bridge lists the session. The host's own machine is never recorded.
  Discovery discover(const SessionId& id, const protocol::RuntimeId& runtime, const std::optional<std::string>& origin,
                     const std::optional<std::string>& title, const std::optional<MachineId>& machine);
  // A bridge that listed the session lists it no longer.
  std::optional<SessionInfo> gone(const SessionId& id);
  // The state the hub reads from the session's calls in flight; only a
  // connected session takes it.
  std::optional<SessionInfo> at_the_door(const SessionId& id, std::optional<AgentState> reading);
  std::optional<SessionInfo> set_state(const SessionId& id, std::optional<AgentState> state);
  std::optional<SessionInfo> set_membership(const SessionId& id, std::optional<std::string> repo,
                                            std::vector<ProjectId> projects);

  // The records and the two lists; the kept texts aside.
  friend bool operator==(const SessionLedger& a, const SessionLedger& b) {
    return a.sessions_ == b.sessions_ && a.discovered_ == b.discovered_ && a.listed_ == b.listed_;
  }

 private:
  friend struct json::Record<SessionLedger>;

  // The record's kept text is to be made again; and the lists' when `lists`.
  void changed(const SessionId& id, bool lists = false) const;

  std::map<SessionId, SessionInfo> sessions_;
  std::set<SessionId> discovered_;
  std::set<SessionId> listed_;
  // The text as last taken, and what changed since: records whose text is
  // to be made again, every one of them (a ledger read whole), the lists.
  mutable LedgerText kept_;
  mutable std::set<SessionId> stale_;
  mutable bool all_stale_ = true;
  mutable bool lists_stale_ = true;
};

}  // namespace corvane::host_core
