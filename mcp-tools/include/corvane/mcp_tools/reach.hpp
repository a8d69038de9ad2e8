// How the workspace tools reach the host: the `Reach` contract, the caller's
// `Speaking` that every operation carries, and `HostError`, the one error of
// every host call. `HostError` and `Speaking` are plain values; a `Reach` is
// shared by the tool set and its server and must be safe to use from several
// threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/protocol/agent_api.hpp"
#include "corvane/protocol/blob.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/op.hpp"

namespace corvane::mcp_tools {

namespace host_error {

// The host answered and said no: a status of 400 or more with its sentence.
struct Refused {
  std::string message;
  std::uint16_t status = 0;
  friend bool operator==(const Refused&, const Refused&) = default;
};

// No answer came: no connection, a refused connection, a time-out, a broken
// transfer. The text is the HTTP layer's; it never holds an address.
struct Unreachable {
  std::string text;
  friend bool operator==(const Unreachable&, const Unreachable&) = default;
};

// A success answer that could not be read as the expected JSON.
struct Undecodable {
  std::string text;
  friend bool operator==(const Undecodable&, const Undecodable&) = default;
};

}  // namespace host_error

// Why a host call failed. Callers treat `Refused` as final and the other two
// as a host that is away for now.
struct HostError : std::variant<host_error::Refused, host_error::Unreachable, host_error::Undecodable> {
  using variant::variant;
  using Refused = host_error::Refused;
  using Unreachable = host_error::Unreachable;
  using Undecodable = host_error::Undecodable;

  // The text callers show: the host's sentence, the transport's text, or
  // "undecodable answer: {}".
  std::string message() const;
  // The refusal, when the host said no.
  const Refused* refusal() const { return std::get_if<Refused>(this); }

  friend bool operator==(const HostError&, const HostError&) = default;
};

template <class T>
using HostResult = std::expected<T, HostError>;

// Who a host call speaks for: it becomes the envelope's session and runtime.
// Built afresh for every tool call.
struct Speaking {
  std::string session;
  std::string runtime;
  friend bool operator==(const Speaking&, const Speaking&) = default;
};

// Everything the tools need of the host. Each operation blocks the calling
// thread until the host answered or the client's limits ran out, and gives
// back the host's answer or the `HostError` unchanged. Not copyable.
class Reach {
 public:
  Reach() = default;
  Reach(const Reach&) = delete;
  Reach& operator=(const Reach&) = delete;
  virtual ~Reach() = default;

  // The project as the agent reads it, with the `detail` objects in full.
  virtual HostResult<protocol::AgentReadView> read(const Speaking& speaking,
                                                   const std::vector<protocol::ObjectId>& detail) const = 0;
  // Stores a blob on the host; tried once.
  virtual HostResult<protocol::BlobRef> put_blob(const Speaking& speaking, const std::string& media_type,
                                                 const protocol::BlobSource& source) const = 0;
  // Applies `ops` as one batch; every try carries the same batch id.
  virtual HostResult<void> apply_ops(const Speaking& speaking, const std::vector<protocol::WorkspaceOp>& ops) const = 0;
  // Puts a question before the person; tried once. `object` is the id the
  // asking tool minted for the question.
  virtual HostResult<protocol::AgentAskAccepted> ask(const Speaking& speaking, const protocol::AgentAsk& ask,
                                                     const protocol::ObjectId& object,
                                                     const std::optional<protocol::PlacementRequest>& placement) const = 0;
  // Claims the person's pending intents; none when nothing is pending.
  virtual HostResult<std::optional<protocol::IntentBatch>> take_intents(const Speaking& speaking) const = 0;
  // Acknowledges a claimed batch.
  virtual HostResult<void> ack_intents(const Speaking& speaking, const protocol::ClaimId& claim) const = 0;
  // Waits up to `wait` for the person's answer to a question; tried once,
  // with 5 s beyond the wait before it gives up.
  virtual HostResult<protocol::AgentAskAnswer> await_answer(const Speaking& speaking, const protocol::ObjectId& object,
                                                            std::chrono::nanoseconds wait) const = 0;
};

}  // namespace corvane::mcp_tools
