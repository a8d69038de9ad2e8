// The outbox of agent events: events a hook callback must tell the host are
// first kept in `<data dir>/adapters/<adapter word>/outbox.db` (SQLite, WAL
// journal, commits that do not wait for the disk, 3 s busy time-out,
// user_version 1), then everything kept is sent
// in the order it was kept. What the host cannot take now waits for the next
// callback or for the tool server's next call.
//
// An `Outbox` owns one connection and is used by one thread at a time; it is
// opened for one delivery or one drain. Several processes share the file: a
// drain holds a lock beside the database while it sends, so concurrent drains
// take turns and each kept event is sent once, in order. The access token is
// never kept; it is read from CORVANE_TOKEN when an event is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/mcp_tools/reach.hpp"
#include "corvane/protocol/agent.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/runtime_adapter.hpp"
#include "corvane/protocol/time.hpp"

namespace corvane::mcp_tools::keep::outbox {

// The schema version this build writes and reads.
inline constexpr int outbox_version = 1;
// Kept events older than this are dropped unsent.
inline constexpr std::chrono::seconds kept_for{2'592'000};
// How long a drain waits for another process's drain to finish before it
// sends alongside it (the host still recognises a repeat by its batch).
inline constexpr std::chrono::milliseconds turn_wait{5'000};

// A failure of the database: SQLite's result code and its sentence.
struct OutboxError {
  int code = 0;
  std::string message;
  friend bool operator==(const OutboxError&, const OutboxError&) = default;
};

// One kept event read back.
struct Row {
  std::int64_t id = 0;  // the sending order
  protocol::BatchId batch;  // minted when kept; sent with the event every time
  protocol::SessionId session;
  std::optional<protocol::ProjectId> project;  // CORVANE_PROJECT of the keeping process
  protocol::Timestamp at;  // when it was kept; sent as the event's time
  protocol::AgentEventKind event;
  friend bool operator==(const Row&, const Row&) = default;
};

// `<data dir>/adapters/<adapter word>/outbox.db`
std::filesystem::path outbox_path(const std::filesystem::path& data_dir, std::string_view adapter);

class Outbox {
 public:
  // Opens (and on first use creates) the adapter's outbox. Fails with
  // SQLITE_CANTOPEN when the directory cannot be made, and with
  // SQLITE_NOTADB "outbox version {} was written by a newer build; this one
  // understands {}" when a newer build wrote it.
  static std::expected<Outbox, OutboxError> open(const std::filesystem::path& data_dir, std::string_view adapter);

  Outbox(Outbox&&) noexcept;
  Outbox& operator=(Outbox&&) noexcept;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox();

  // Keeps one event with a new batch id and the current time.
  std::expected<void, OutboxError> enqueue(const protocol::SessionId& session,
                                           const std::optional<protocol::ProjectId>& project,
                                           const protocol::AgentEventKind& event);
  // Every kept event in sending order; rows that no longer decode are left
  // out (and stay until eviction). Never fails.
  std::vector<Row> waiting() const;
  // Drops kept events older than thirty days. Never fails.
  void evict();
  // Sends every kept event in order, one try each with `timeout` per
  // request, in turn with other processes' drains. A sent event is removed;
  // one the host refuses is dropped, except that a 401 (the token) or a 5xx
  // (the host's own fault) says nothing about the event: it stays and the
  // drain stops with that refusal, as it does on any other failure. Later
  // events never overtake an earlier one that stays.
  HostResult<void> drain(std::string_view base, std::string_view runtime, std::chrono::milliseconds timeout);
  // Drops one kept event. Never fails; a row that stays is sent again later
  // with the same batch.
  void remove(std::int64_t id);

 private:
  struct State;
  explicit Outbox(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Keeps `event` and sends everything kept, the new event last. Succeeds when
// every kept event was sent or dropped as refused; otherwise gives the error
// that stopped the drain (the events stay kept). When the outbox cannot be
// opened or written, the event is sent directly, once, without a batch.
HostResult<void> deliver(const protocol::AdapterContext& context, std::string_view adapter, std::string_view runtime,
                         const protocol::SessionId& session, const protocol::AgentEventKind& event,
                         std::chrono::milliseconds timeout);

// Sends what is kept with 2 s per request; failures are only logged. The
// tool servers' hook before each tool call.
void drain_quietly(const protocol::AdapterContext& context, std::string_view adapter, std::string_view runtime);

}  // namespace corvane::mcp_tools::keep::outbox
