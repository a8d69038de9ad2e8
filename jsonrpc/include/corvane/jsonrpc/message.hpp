// JSON-RPC 2.0 messages as plain values: requests, notifications and
// responses, with their ids and error objects, read strictly from one JSON
// text (a message or a batch) and written compactly. Each protocol that
// speaks JSON-RPC keeps its own methods and rules; this holds only the
// envelope. Stateless; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/json/value.hpp"

namespace corvane::jsonrpc {

// The error codes JSON-RPC itself defines.
inline constexpr std::int64_t parse_error = -32700;
inline constexpr std::int64_t invalid_request = -32600;
inline constexpr std::int64_t method_not_found = -32601;
inline constexpr std::int64_t invalid_params = -32602;
inline constexpr std::int64_t internal_error = -32603;

// A request's id: an integer or a text. Answers are matched by it exactly,
// 7 and "7" being two ids.
struct Id : std::variant<std::int64_t, std::string> {
  using variant::variant;
  // The id as written in JSON: 7 or "7".
  std::string text() const;
  friend bool operator==(const Id&, const Id&) = default;
  friend auto operator<=>(const Id&, const Id&) = default;
};

// An error object: the code, a short sentence, and what else the sender
// added.
struct Error {
  std::int64_t code = internal_error;
  std::string message;
  std::optional<json::Value> data;

  // "{message} (code {code})".
  std::string text() const;
  // "the method {method} is not served" with `method_not_found`.
  static Error no_method(std::string_view method);

  friend bool operator==(const Error&, const Error&) = default;
};

struct Request {
  Id id;
  std::string method;
  std::optional<json::Value> params;
  friend bool operator==(const Request&, const Request&) = default;
};

struct Notification {
  std::string method;
  std::optional<json::Value> params;
  friend bool operator==(const Notification&, const Notification&) = default;
};

// The answer to a request: its result or its error. `id` is absent (null on
// the wire) only in the error answer to a text whose id could not be read.
struct Response {
  std::optional<Id> id;
  std::expected<json::Value, Error> outcome;
  friend bool operator==(const Response&, const Response&) = default;
};

using Message = std::variant<Request, Notification, Response>;

// A text that is no message: the error answer it deserves (parse error or
// invalid request, with the request's id when that much could be read).
struct Unreadable {
  std::optional<Id> id;
  Error error;
  Response answer() const { return Response{id, std::unexpected(error)}; }
  friend bool operator==(const Unreadable&, const Unreadable&) = default;
};

// What one text held: one message, or a batch (a JSON array) of them, each
// read alone. An empty batch is one unreadable invalid request.
struct Incoming {
  std::vector<std::expected<Message, Unreadable>> messages;
  bool batch = false;
};

// Reads one text: strict JSON (the JSON kit's rules), "jsonrpc" exactly
// "2.0", a method that is a text, an id that is an integer or a text,
// params that are an object or an array, a response with exactly one of
// "result" and "error". Text that is not JSON is one unreadable parse error.
// A batch of more than `batch_limit` messages is one unreadable invalid
// request, none of its messages read, so a small text of many tiny
// messages cannot ask for a great many answers; it is counted as it is
// read, never laid out whole.
Incoming read(std::string_view text, std::size_t batch_limit = std::numeric_limits<std::size_t>::max());

// Reads a text that must hold exactly one message (no batch).
std::expected<Message, Unreadable> read_message(std::string_view text);

// The compact text of a message, or of a batch; never holds a line feed.
std::string write(const Message& message);
std::string write(std::span<const Message> batch);

}  // namespace corvane::jsonrpc
