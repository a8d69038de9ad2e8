// `Connection`: one JSON-RPC 2.0 peer over any transport that carries whole
// message texts. It numbers its own requests and hands each answer to the
// callback its request gave, and hands the other side's requests and
// notifications to handlers; both sides may have requests open at once, and
// a request of the other side may be answered later, from any thread.
//
// The transport stays outside: the connection writes through `Send` and is
// fed what arrives through `receive`. Safe to use from several threads;
// callbacks and handlers run on the thread that called `receive` (or
// `close`, or `request` on a closed connection), never under the
// connection's lock, so they may call back into it. Not copyable.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/json/value.hpp"
#include "corvane/jsonrpc/message.hpp"

namespace corvane::jsonrpc {

// Why a request of ours has no result: the other side answered with an
// error, or the connection ended before any answer (`closed`; the reason
// given to `close` is the error's message).
struct Failure {
  Error error;
  bool closed = false;

  // The error's text, or the closing reason alone.
  std::string text() const { return closed ? error.message : error.text(); }
  friend bool operator==(const Failure&, const Failure&) = default;
};

using Outcome = std::expected<json::Value, Failure>;

class Connection {
 public:
  // Carries one message text (compact JSON, no framing) to the other side.
  // Called from whichever thread sends; it must be safe for that.
  using Send = std::function<void(std::string text)>;
  // Receives the outcome of one request of ours, exactly once.
  using Answered = std::function<void(Outcome)>;

  struct Handlers {
    // A request of the other side, to be answered with `respond` or
    // `refuse` and its id, now or later. Absent: every request is refused
    // with `Error::no_method`.
    std::function<void(Request)> request;
    // A notification of the other side. Absent: notifications are dropped.
    std::function<void(Notification)> notification;
  };

  Connection(Send send, Handlers handlers);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends a request with the next id (0, 1, 2 ...) and returns that id.
  // On a closed connection nothing is sent and `answered` gets the closing
  // failure at once.
  Id request(std::string_view method, std::optional<json::Value> params, Answered answered);
  void notify(std::string_view method, std::optional<json::Value> params);
  // Answers a request of the other side; nothing is sent once closed.
  void respond(const Id& id, json::Value result);
  void refuse(const Id& id, Error error);
  // Answers a text of the other side that was no message (the transport
  // uses it too, for a line it could not take).
  void reject(const Unreadable& unreadable);

  // One text from the other side: a message or a batch. Answers go to their
  // requests' callbacks (an answer nobody waits for is counted and dropped),
  // requests and notifications to the handlers; a text that is no message
  // is answered with the error it deserves. The messages of a batch are
  // handled one by one and each answer is sent alone.
  void receive(std::string_view text);

  // The other side is gone: every request of ours still open gets
  // `Failure{closed}` with `reason`, and nothing is sent any more. Only the
  // first close counts.
  void close(std::string reason);

  bool closed() const;
  // Requests of ours still waiting for an answer.
  std::size_t waiting() const;
  // Answers that matched no open request of ours.
  std::uint64_t stray_answers() const;

 private:
  void handle(Message message);
  void send(const Message& message);

  Send send_;
  Handlers handlers_;
  mutable std::mutex mutex_;
  // Guarded by `mutex_`: the next id, the open requests of ours, the
  // closing reason once closed, the count of stray answers.
  std::int64_t next_id_ = 0;
  std::map<Id, Answered> open_;
  std::optional<std::string> closed_;
  std::uint64_t strays_ = 0;
};

}  // namespace corvane::jsonrpc
