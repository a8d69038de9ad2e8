// The rules that requests of agents and of canvas clients meet before they
// reach a store, the refusals the host answers with, and the small
// conversions the request handlers share. This is not the HTTP router: the
// host server calls these functions from its handlers and turns a `Refusal`
// into a response with the refusal's status and the JSON body
// {"error": sentence}.
//
// Nothing here changes the host, takes a lock or writes anything:
// `Session::advance` changes only the cursor it is given, and
// `rules::history_read` and `rules::history_read_in` only read a project's
// log. Plain values and free functions; the host server holds each client's
// `Session`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/error.hpp"
#include "corvane/core/store.hpp"
#include "corvane/host_core/machine.hpp"
#include "corvane/protocol/agent_api.hpp"
#include "corvane/protocol/message.hpp"
#include "corvane/protocol/op.hpp"
#include "corvane/protocol/transfer.hpp"

namespace corvane::host_core {

class Host;

// A rule violation reported to an agent or a client: one complete sentence,
// shown unchanged, and the HTTP status (400, 401, 403, 404 or 413).
struct Refusal {
  std::string message;
  std::uint16_t status = 400;

  // 401 "invalid or missing token".
  static Refusal unauthorized();
  // The store error's own sentence: 500 when the log or the disk failed
  // under the host, 400 for what the request asked (a rule, an unknown
  // project, a batch already recorded, a project that moved).
  static Refusal from(const core::StoreError& error);

  friend bool operator==(const Refusal&, const Refusal&) = default;
};

namespace rules {

// The protocol version this host speaks to canvas clients.
inline constexpr std::string_view kProtocolVersion = "0";
// The size, in MB, named by the refusal of an upload over the cap.
inline constexpr int kUploadCapMb = 32;

// 403: agents never make, name, fill or end a folder; `act` says what was
// tried ("create_object of kind folder").
Refusal folder_refusal(std::string_view act);
// 403: only the session that asked a question closes it.
Refusal anothers_question_refusal(const protocol::ObjectId& question);
// 413: an upload over the host's cap.
Refusal over_cap();
// 400 for a project id no caller may name: the reserved global scope
// ("prj_global"), or one that is not "prj_" followed by 1 to 64 letters,
// digits, "_" or "-". None for every other id. Asked before anything that
// names the project is stored.
std::optional<Refusal> project_id_refusal(const protocol::ProjectId& project);
// 404 for a plain failure or a missing path, 400 for a path that is a file,
// 403 for a folder that cannot be read; the error's own sentence.
Refusal machine_refusal(const MachineError& error);

// The first of the operations only a person may perform that the batch
// holds, tried rule by rule in a fixed order (the first rule that finds one
// decides, wherever it stands in the batch; its sentence names the first
// operation of the batch it forbids). 403. None when every operation may
// come from an agent.
std::optional<Refusal> agent_ops_refusal(const std::vector<protocol::WorkspaceOp>& ops);

// The project an agent request speaks to: the one its handshake names (not
// checked here), else the first in host order where its session fills a
// binding, else the host's only project; 400 otherwise.
std::expected<protocol::ProjectId, Refusal> project_for(const Host& host, const protocol::AdapterHello& hello);

// One page of a project's history: the events after `after`, else the
// window that ends at `before` (the log's end when absent). 400 when both
// are given or when the read fails.
std::expected<protocol::HistoryWindow, Refusal> history_read(Host& host, const protocol::ProjectId& project,
                                                             std::optional<std::int64_t> before,
                                                             std::optional<std::int64_t> after);
// The same in two steps, so that the log is not read with the host lock
// held: its checks and where to read from, with the lock held, then the page
// itself, read from there on any thread.
std::expected<core::Store::LogSource, Refusal> history_source(Host& host, const protocol::ProjectId& project,
                                                                  std::optional<std::int64_t> before,
                                                                  std::optional<std::int64_t> after);
std::expected<protocol::HistoryWindow, Refusal> history_read_in(const core::Store::LogSource& source,
                                                                std::optional<std::int64_t> before,
                                                                std::optional<std::int64_t> after);

// ---- Uploads and downloads ----

// At most 127 bytes, exactly one "/", and nothing but ASCII letters,
// digits and "/+-._". Parameters after a ";" are therefore refused.
bool media_type_ok(std::string_view text);
// The Content-Type of an upload, trimmed, when it is an acceptable media
// type; 400 otherwise (also when absent).
std::expected<std::string, Refusal> declared_media_type(std::optional<std::string_view> header);
// The media type a stored blob is served with: its own when acceptable,
// else "application/octet-stream".
std::string safe_media_type(std::optional<std::string> media_type);
// Every character a hexadecimal digit, of either case; the length is not
// checked here.
bool blob_hash_ok(std::string_view text);

// ---- Canvas client messages ----

// An `error` message when the client speaks another protocol version than
// "0" (compared as exact text).
std::optional<protocol::ServerMessage> version_refusal(std::string_view version);

// The cursor of one canvas client connection.
struct Session {
  // The `seq` of the last welcome or `applied` the client was sent.
  std::optional<std::int64_t> sent_seq;
  // The log named by the last welcome the client was sent.
  std::optional<protocol::LogId> sent_log;
  std::optional<protocol::DeviceId> client_device;

  // Called with every message about to be sent to the client: a welcome
  // moves the cursor to its `seq` and `log`, an `applied` to its `seq`.
  void advance(const protocol::ServerMessage& message);
  void advance(const protocol::server::KeptWelcome& welcome);
  // The person at this client: human, client "web", with its device.
  protocol::Actor actor() const;

  friend bool operator==(const Session&, const Session&) = default;
};

// A client's refused batch as `refused` with its batch id, else `error`;
// the store error's sentence either way.
protocol::ServerMessage refusal(std::optional<protocol::BatchId> batch, const core::StoreError& error);
// The answer to a batch that changed nothing the client has not seen: an
// `applied` with an empty delta at the client's cursor (0 before any).
protocol::ServerMessage delivered(const protocol::ProjectId& project, protocol::BatchId batch, const Session& session);

// ---- Agent request conversions ----

// The agent of the request's handshake.
protocol::Actor agent_actor(const protocol::AdapterHello& hello);
// The `create_object` that puts an asked question on the canvas, labelled
// with its label, else its prompt.
protocol::WorkspaceOp question_op(const protocol::AgentAskRequest& request);

// The intent a person's answer to a question becomes.
struct AnswerIntent {
  protocol::ObjectId question;
  protocol::IntentPayload payload;  // of kind answer
  // The question, then the chosen object when there is one.
  std::vector<protocol::ObjectId> references;
  friend bool operator==(const AnswerIntent&, const AnswerIntent&) = default;
};
// One per `answer_question` of the batch, in batch order.
std::vector<AnswerIntent> answer_intents(const std::vector<protocol::WorkspaceOp>& ops);
// A copy of the batch in which every text content that a `create_object` or
// `update_object` carries as markdown gets its document.
std::vector<protocol::WorkspaceOp> compile_text_documents(const std::vector<protocol::WorkspaceOp>& ops);

}  // namespace rules
}  // namespace corvane::host_core
