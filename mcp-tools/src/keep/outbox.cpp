#include "corvane/mcp_tools/keep/outbox.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "corvane/file/lock.hpp"
#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"
#include "corvane/mcp_tools/client.hpp"

namespace corvane::mcp_tools::keep::outbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

spdlog::logger& outbox_log() { return log::target("corvane_mcp_tools::keep::outbox"); }

constexpr const char* kTable = R"sql(
CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY,
  batch TEXT NOT NULL UNIQUE,
  session TEXT NOT NULL,
  project TEXT,
  at TEXT NOT NULL,
  event TEXT NOT NULL
))sql";
constexpr const char* kInsert = "INSERT INTO outbox (batch, session, project, at, event) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kWaiting = "SELECT id, batch, session, project, at, event FROM outbox ORDER BY id";
constexpr const char* kEvict = "DELETE FROM outbox WHERE at < ?1";
constexpr const char* kRemove = "DELETE FROM outbox WHERE id = ?1";

OutboxError outbox_error(const SQLite::Exception& e) { return OutboxError{e.getErrorCode(), e.what()}; }

fs::path adapter_dir(const fs::path& data_dir, std::string_view adapter) {
  return data_dir / "adapters" / std::string(adapter);
}

// The turn of one drain among the processes sharing an outbox: an exclusive
// lock on a file beside the database, which the system lets go of when the
// holder ends, however it ends. The database file itself is never opened a
// second time: closing it would drop SQLite's own locks in this process.
class DrainTurn {
 public:
  DrainTurn(const fs::path& dir, std::chrono::milliseconds wait) {
    auto lock = file::Lock::open(dir / "outbox.drain");
    if (!lock) return;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = 1ms;
    while (true) {
      const auto taken = lock->try_take();
      if (!taken) return;
      if (*taken) break;
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
    lock_ = std::move(*lock);
  }
  bool held() const { return lock_.held(); }

 private:
  file::Lock lock_;
};

}  // namespace

struct Outbox::State {
  fs::path dir;
  SQLite::Database db;
  std::optional<SQLite::Statement> remove;  // prepared on first use; before `db` goes

  State(fs::path dir_, const fs::path& file)
      : dir(std::move(dir_)), db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {}
};

fs::path outbox_path(const fs::path& data_dir, std::string_view adapter) {
  return adapter_dir(data_dir, adapter) / "outbox.db";
}

Outbox::Outbox(std::unique_ptr<State> state) : state_(std::move(state)) {}
Outbox::Outbox(Outbox&&) noexcept = default;
Outbox& Outbox::operator=(Outbox&&) noexcept = default;
Outbox::~Outbox() = default;

std::expected<Outbox, OutboxError> Outbox::open(const fs::path& data_dir, std::string_view adapter) {
  const fs::path dir = adapter_dir(data_dir, adapter);
  std::error_code made;
  fs::create_directories(dir, made);
  if (made) return std::unexpected(OutboxError{SQLITE_CANTOPEN, made.message() + ": \"" + dir.string() + "\""});
  try {
    auto state = std::make_unique<State>(dir, dir / "outbox.db");
    SQLite::Database& db = state->db;
    db.setBusyTimeout(3000);
    // Each delivery opens and closes the outbox; the last connection to
    // close would fold the journal back into the file and wait for the disk
    // several times. The journal keeps every row as safely; it is folded back
    // once it holds a few hundred kilobytes, which the next opening reads.
    sqlite3_db_config(db.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    db.exec("PRAGMA wal_autocheckpoint = 64");
    // A kept row outlives the process that kept it and the host's absence
    // without waiting for the disk: the journal is the system's to write out.
    // Only a crash of the machine itself, in the moments before it does, can
    // take the latest rows, as it can the host's own latest commits; and a
    // removal lost that way sends its event again, under its batch.
    db.exec("PRAGMA synchronous = NORMAL");
    std::string mode = db.execAndGet("PRAGMA journal_mode").getString();
    std::ranges::transform(mode, mode.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    if (mode != "wal") {
      try {
        db.exec("PRAGMA journal_mode=WAL");
      } catch (const SQLite::Exception&) {
        // Another journal still keeps the rows; the outbox works on.
      }
    }
    const int version = db.execAndGet("PRAGMA user_version").getInt();
    if (version > outbox_version) {
      return std::unexpected(OutboxError{SQLITE_NOTADB, "outbox version " + std::to_string(version) +
                                                            " was written by a newer build; this one understands " +
                                                            std::to_string(outbox_version)});
    }
    if (version < outbox_version) {
      db.exec(kTable);
      db.exec("PRAGMA user_version = " + std::to_string(outbox_version));
    }
    return Outbox(std::move(state));
  } catch (const SQLite::Exception& e) {
    return std::unexpected(outbox_error(e));
  }
}

std::expected<void, OutboxError> Outbox::enqueue(const protocol::SessionId& session,
                                                 const std::optional<protocol::ProjectId>& project,
                                                 const protocol::AgentEventKind& event) {
  try {
    SQLite::Statement insert(state_->db, kInsert);
    insert.bind(1, protocol::BatchId::mint().text());
    insert.bind(2, session.text());
    if (project) {
      insert.bind(3, project->text());
    } else {
      insert.bind(3);
    }
    insert.bind(4, protocol::Timestamp::now().text());
    insert.bind(5, json::to_text(event));
    insert.exec();
    return {};
  } catch (const SQLite::Exception& e) {
    return std::unexpected(outbox_error(e));
  }
}

std::vector<Row> Outbox::waiting() const {
  std::vector<Row> rows;
  std::optional<SQLite::Statement> select;
  try {
    select.emplace(state_->db, kWaiting);
  } catch (const SQLite::Exception&) {
    return rows;
  }
  while (true) {
    try {
      if (!select->executeStep()) break;
    } catch (const SQLite::Exception&) {
      break;
    }
    const std::int64_t id = select->getColumn(0).getInt64();
    const auto is_text = [&](int column) { return select->getColumn(column).getType() == SQLITE_TEXT; };
    if (!is_text(1) || !is_text(2) || !is_text(4) || !is_text(5) || !(is_text(3) || select->getColumn(3).isNull())) {
      continue;
    }
    auto event = json::from_text<protocol::AgentEventKind>(select->getColumn(5).getString());
    if (!event) {
      outbox_log().debug("a kept event does not decode err={} id={}", event.error().message, id);
      continue;
    }
    std::optional<protocol::ProjectId> project;
    if (!select->getColumn(3).isNull()) project = protocol::ProjectId(select->getColumn(3).getString());
    rows.push_back(Row{id, protocol::BatchId(select->getColumn(1).getString()),
                       protocol::SessionId(select->getColumn(2).getString()), std::move(project),
                       protocol::Timestamp(select->getColumn(4).getString()), std::move(*event)});
  }
  return rows;
}

void Outbox::evict() {
  try {
    SQLite::Statement evict(state_->db, kEvict);
    evict.bind(1, protocol::Timestamp::ago(kept_for).text());
    if (const int dropped = evict.exec(); dropped > 0) {
      outbox_log().debug("kept events older than thirty days, dropped dropped={}", dropped);
    }
  } catch (const SQLite::Exception& e) {
    outbox_log().debug("could not evict old kept events err={}", e.what());
  }
}

void Outbox::remove(std::int64_t id) {
  try {
    if (!state_->remove) state_->remove.emplace(state_->db, kRemove);
    SQLite::Statement& remove = *state_->remove;
    remove.reset();
    remove.bind(1, id);
    remove.exec();
  } catch (const SQLite::Exception& e) {
    outbox_log().debug("could not drop a delivered event err={} id={}", e.what(), id);
  }
}

HostResult<void> Outbox::drain(std::string_view base, std::string_view runtime, std::chrono::milliseconds timeout) {
  const DrainTurn turn(state_->dir, turn_wait);
  if (!turn.held()) outbox_log().debug("the drains of other processes did not give this one its turn; sending anyway");
  evict();
  // One agent for the whole drain: its connection carries every row.
  const HttpAgent agent = HostClient::agent(timeout, std::nullopt);
  for (Row& row : waiting()) {
    const auto sender = HostClient(base, row.session.text(), std::string(runtime), client::token_from_env(), timeout)
                            .with_agent(agent)
                            .with_project(row.project);
    auto sent = sender.send_event(row.event, row.batch, row.at);
    if (!sent) {
      const auto* refused = sent.error().refusal();
      if (refused == nullptr || refused->status == 401 || refused->status >= 500) return sent;
      if (client::already_recorded(sent.error(), row.batch)) {
        outbox_log().debug("the host already has a kept event id={}", row.id);
      } else {
        outbox_log().debug("the host refused a kept event; dropping it err={}", refused->message);
      }
    }
    remove(row.id);
  }
  return {};
}

HostResult<void> deliver(const protocol::AdapterContext& context, std::string_view adapter, std::string_view runtime,
                         const protocol::SessionId& session, const protocol::AgentEventKind& event,
                         std::chrono::milliseconds timeout) {
  const auto project = client::project_from_env();
  if (auto outbox = Outbox::open(context.data_dir, adapter)) {
    auto kept = outbox->enqueue(session, project, event);
    if (kept) return outbox->drain(context.host_url, runtime, timeout);
    outbox_log().debug("could not keep an agent event; sending it directly err={}", kept.error().message);
  } else {
    outbox_log().debug("could not open the outbox; sending events directly err={}", outbox.error().message);
  }
  const HostClient direct(context.host_url, session.text(), std::string(runtime), client::token_from_env(), timeout);
  return direct.send_event(event, std::nullopt, protocol::Timestamp::now());
}

void drain_quietly(const protocol::AdapterContext& context, std::string_view adapter, std::string_view runtime) {
  auto outbox = Outbox::open(context.data_dir, adapter);
  if (!outbox) return;
  if (auto drained = outbox->drain(context.host_url, runtime, 2s); !drained) {
    outbox_log().debug("kept events are still waiting for the host err={}", drained.error().message());
  }
}

}  // namespace corvane::mcp_tools::keep::outbox
