/*
 * Keeps the host's record of agent sessions and turns it into the JSON text of its file. Events,
 * discovery and readings change the records in memory, and each change is marked through
 * changed(). text() then renders again only what was marked and reuses the rest, and
 * LedgerText::joined puts the pieces together. load never fails towards its caller: without a
 * usable file it starts empty. Methods that return an optional record give one only when there is
 * something new to tell.
 */
#include "corvane/host_core/sessions.hpp"

#include <utility>

#include "corvane/file/replace.hpp"
#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"

// written_whole and from_text go by this table, while text() and joined() spell the same three
// keys by hand. A member added here must be added there too, or the two texts differ.
template <>
struct corvane::json::Record<corvane::host_core::SessionLedger> {
  using T = corvane::host_core::SessionLedger;
  static constexpr std::string_view name = "SessionLedger";
  static constexpr auto members = Table{
      defaulted("sessions", &T::sessions_),
      defaulted("discovered", &T::discovered_),
      defaulted("listed", &T::listed_),
  };
};

namespace corvane::host_core {

namespace fs = std::filesystem;
using protocol::Timestamp;

namespace {

spdlog::logger& sessions_log() { return log::target("corvane_host_core::sessions"); }

// A new record starts connected, outside a turn and with full capabilities; a SessionStarted event
// later replaces the capabilities with the session's own.
SessionInfo fresh_record(const SessionId& id, const protocol::RuntimeId& runtime, const Timestamp& now) {
  SessionInfo info;
  info.id = id;
  info.runtime = runtime;
  info.started_at = now;
  info.last_seen_at = now;
  info.connected = true;
  info.in_turn = false;
  info.capabilities = protocol::Capabilities::full();
  return info;
}

}  // namespace

SessionLedger SessionLedger::load(const fs::path& data_dir) {
  const fs::path path = data_dir / kSessionsFile;
  std::string text;
  std::string failure;
  switch (file::read_whole(path, text, failure)) {
    case file::Reading::missing:
      return {};
    case file::Reading::read:
      // Text that does not parse leaves the switch with its reason in `failure` and is then
      // handled like a file that could not be read.
      if (auto ledger = from_text(text)) return std::move(*ledger);
      else failure = std::move(ledger.error());
      break;
    case file::Reading::unreadable:
      break;
  }
  // The file is moved aside before the empty ledger is returned, because the next save replaces
  // whatever stands at this path.
  if (auto kept = file::set_aside(path)) {
    sessions_log().warn("could not read the session ledger; kept it aside and started empty err={} kept={}", failure,
                        kept->string());
  } else {
    sessions_log().warn("could not read the session ledger; started empty err={} path={}", failure, path.string());
  }
  return {};
}

std::expected<void, core::IoError> SessionLedger::save(const fs::path& data_dir) const {
  return write_text(data_dir, to_text());
}

// Needs only the directory and the text, no state of the ledger, so text taken earlier can be
// written later.
std::expected<void, core::IoError> SessionLedger::write_text(const fs::path& data_dir, std::string_view text) {
  if (auto replaced = file::replace_whole(data_dir / kSessionsFile, text); !replaced) {
    return std::unexpected(core::IoError::of(replaced.error().code, replaced.error().failed));
  }
  return {};
}

namespace {

// A value's pretty text moved in by `depth` levels: pretty text breaks lines
// only between its tokens (a line feed in a string is escaped), so each
// line feed is followed by the deeper indent.
std::string indented(std::string_view text, std::size_t depth) {
  // Two spaces a level: at depth 2, a line that the pretty text indents by 2 ends up at 6.
  const std::string indent(2 * depth, ' ');
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    out.push_back(c);
    if (c == '\n') out += indent;
  }
  return out;
}

// A record's member of "sessions" as the file holds it, without the indent
// of its first line.
std::shared_ptr<const std::string> member_text(const SessionId& id, const SessionInfo& info) {
  std::string text;
  json::append_quoted(text, std::string_view(id.text()));
  text += ": ";
  text += indented(json::to_text(info, json::Style::pretty), 2);
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

// The six bytes added for each record are its separator: a comma, a line feed and four spaces.
std::string LedgerText::joined() const {
  std::size_t size = 64 + (rest_ ? rest_->size() : 0);
  for (const auto& [id, text] : records_) size += text->size() + 6;
  std::string out;
  out.reserve(size);
  out += "{\n  \"sessions\": {";
  bool first = true;
  for (const auto& [id, text] : records_) {
    out += first ? "\n    " : ",\n    ";
    out += *text;
    first = false;
  }
  out += records_.empty() ? "}" : "\n  }";
  // The closing brace of the whole document is part of rest_, behind the two lists.
  if (rest_) out += *rest_;
  return out;
}

// Brings the kept pieces up to date and returns a copy of them. It is const but changes the cache
// and its marks. Record texts are shared and immutable: a later change puts a new string in place
// of the old one, so a copy handed out earlier keeps the text it had.
LedgerText SessionLedger::text() const {
  if (all_stale_) {
    std::vector<std::pair<SessionId, std::shared_ptr<const std::string>>> records;
    records.reserve(sessions_.size());
    for (const auto& [id, info] : sessions_) records.emplace_back(id, member_text(id, info));
    // from_sorted takes the order as given, so this relies on sessions_ iterating by id.
    kept_.records_ = decltype(kept_.records_)::from_sorted(std::move(records));
    all_stale_ = false;
  } else {
    for (const SessionId& id : stale_) {
      if (const auto found = sessions_.find(id); found != sessions_.end()) {
        kept_.records_.set(id, member_text(id, found->second));
      } else {
        // A marked id without a record has left the ledger, so its old text must go too.
        kept_.records_.erase(id);
      }
    }
  }
  stale_.clear();
  if (lists_stale_) {
    std::string rest = ",\n  \"discovered\": ";
    rest += indented(json::to_text(discovered_, json::Style::pretty), 1);
    rest += ",\n  \"listed\": ";
    rest += indented(json::to_text(listed_, json::Style::pretty), 1);
    rest += "\n}";
    kept_.rest_ = std::make_shared<const std::string>(std::move(rest));
    lists_stale_ = false;
  }
  return kept_;
}

std::string SessionLedger::written_whole() const { return json::to_text(*this, json::Style::pretty); }

// Must be called for every change to a record, or text() goes on giving the old one. While
// everything is stale, single ids need no mark because text() rebuilds them all. `lists` can only
// raise its flag; text() lowers it.
void SessionLedger::changed(const SessionId& id, bool lists) const {
  if (!all_stale_) stale_.insert(id);
  if (lists) lists_stale_ = true;
}

std::expected<SessionLedger, std::string> SessionLedger::from_text(std::string_view text) {
  auto ledger = json::from_text<SessionLedger>(text);
  if (!ledger) return std::unexpected(std::move(ledger.error().message));
  return std::move(*ledger);
}

// A record already present wins and the seed is dropped. The id is copied first because `info` is
// moved from in the same call that needs it.
void SessionLedger::seed(SessionInfo info) {
  const SessionId id = info.id;
  if (sessions_.try_emplace(id, std::move(info)).second) changed(id);
}

std::vector<SessionInfo> SessionLedger::all() const {
  std::vector<SessionInfo> out;
  out.reserve(sessions_.size());
  for (const auto& [id, info] : sessions_) out.push_back(info);
  return out;
}

// Null for an unknown id. The pointer leads into the ledger itself, so later changes to the record
// show through it.
const SessionInfo* SessionLedger::get(const SessionId& id) const {
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

std::vector<SessionId> SessionLedger::listed() const { return {listed_.begin(), listed_.end()}; }

// Applies one event and returns the record as it then stands, making a record for an unknown
// session. An event of its own ends a session's standing as merely discovered, and the lists are
// rendered again only if the id was in fact removed there.
SessionInfo SessionLedger::note(const SessionId& id, const protocol::RuntimeId& runtime, const AgentEventKind& event) {
  const Timestamp now = Timestamp::now();
  auto [it, created] = sessions_.try_emplace(id);
  if (created) it->second = fresh_record(id, runtime, now);
  SessionInfo& info = it->second;
  info.last_seen_at = now;
  changed(id, discovered_.erase(id) != 0);
  std::visit(
      [&]<class E>(const E& e) {
        if constexpr (std::is_same_v<E, AgentEventKind::SessionStarted>) {
          info.runtime = e.runtime;
          // The label is taken over as the event has it, while an origin already known survives an
          // event that brings none.
          info.label = e.label;
          if (e.origin) info.origin = e.origin;
          info.connected = true;
          info.capabilities = e.capabilities;
        } else if constexpr (std::is_same_v<E, AgentEventKind::SessionEnded>) {
          info.in_turn = false;
          // A bridge-listed session stays connected until its bridge stops
          // listing it.
          if (!listed_.contains(id)) info.connected = false;
        } else if constexpr (std::is_same_v<E, AgentEventKind::TurnStarted>) {
          info.connected = true;
          info.in_turn = true;
        } else {
          // Any event kind not named above closes the turn.
          info.in_turn = false;
        }
      },
      event.as_variant());
  return info;
}

// `runtime` is used only for a session not seen before; a known record keeps the one it has.
SessionInfo SessionLedger::set_commands(const SessionId& id, const protocol::RuntimeId& runtime,
                                        std::vector<RuntimeCommand> commands) {
  const Timestamp now = Timestamp::now();
  auto [it, created] = sessions_.try_emplace(id);
  if (created) it->second = fresh_record(id, runtime, now);
  changed(id);
  it->second.last_seen_at = now;
  it->second.commands = std::move(commands);
  return it->second;
}

// Takes in a session that a listing reports. `first_seen` tells that the record was made here, and
// `changed` that the caller has something new to pass on.
Discovery SessionLedger::discover(const SessionId& id, const protocol::RuntimeId& runtime,
                                  const std::optional<std::string>& origin, const std::optional<std::string>& title,
                                  const std::optional<MachineId>& machine) {
  const Timestamp now = Timestamp::now();
  Discovery result;
  auto [it, created] = sessions_.try_emplace(id);
  result.first_seen = created;
  if (created) discovered_.insert(id);
  // The insert stands left of "||" so that it always runs; the other way round, a newly made
  // session would never enter listed_.
  changed(id, listed_.insert(id).second || created);
  // The host's own machine is recorded as none, so naming it and leaving it out compare equal
  // below.
  const std::optional<MachineId> recorded_machine =
      machine && *machine != protocol::host_machine() ? machine : std::nullopt;
  SessionInfo& info = it->second;
  if (created) {
    info = fresh_record(id, runtime, now);
    info.origin = origin;
    info.title = title;
    info.machine = recorded_machine;
  }
  result.changed = result.first_seen;
  if (!info.connected) {
    info.connected = true;
    result.changed = true;
  }
  if (origin && !info.origin) {
    info.origin = origin;
    result.changed = true;
  }
  // The title follows each report, even back to none, whereas the origin is filled in once and
  // then kept.
  if (info.title != title) {
    info.title = title;
    result.changed = true;
  }
  if (info.machine != recorded_machine) {
    info.machine = recorded_machine;
    result.changed = true;
  }
  // A repeated report with nothing new leaves the time untouched.
  if (result.changed) info.last_seen_at = now;
  return result;
}

// Marks a listed session as disconnected. Nothing is returned for one that is unknown, was never
// listed, or is already disconnected, idle and without a state. The id stays in listed_.
std::optional<SessionInfo> SessionLedger::gone(const SessionId& id) {
  const auto it = sessions_.find(id);
  if (!listed_.contains(id) || it == sessions_.end()) return std::nullopt;
  SessionInfo& info = it->second;
  if (!info.connected && !info.in_turn && !info.state) return std::nullopt;
  changed(id);
  info.connected = false;
  info.in_turn = false;
  info.state.reset();
  info.last_seen_at = Timestamp::now();
  return info;
}

// last_seen_at moves for every known session, even when nothing is returned, which is why the
// record is marked before the states are compared.
std::optional<SessionInfo> SessionLedger::at_the_door(const SessionId& id, std::optional<AgentState> reading) {
  const Timestamp now = Timestamp::now();
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  SessionInfo& info = it->second;
  changed(id);
  info.last_seen_at = now;
  // A disconnected session has no state: a reading is ignored and an earlier state is cleared.
  const std::optional<AgentState> state = info.connected ? reading : std::nullopt;
  if (state == info.state) return std::nullopt;
  info.state = state;
  return info;
}

// Sets the state as given, whether or not the session is connected, and leaves last_seen_at alone.
std::optional<SessionInfo> SessionLedger::set_state(const SessionId& id, std::optional<AgentState> state) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.state == state) return std::nullopt;
  changed(id);
  it->second.state = state;
  return it->second;
}

std::optional<SessionInfo> SessionLedger::set_membership(const SessionId& id, std::optional<std::string> repo,
                                                         std::vector<ProjectId> projects) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  SessionInfo& info = it->second;
  // The project lists are compared with their order, so the same projects in another order count
  // as a change.
  if (info.repo == repo && info.projects == projects) return std::nullopt;
  changed(id);
  info.repo = std::move(repo);
  info.projects = std::move(projects);
  return info;
}

}  // namespace corvane::host_core
