// The bridge's side of tavix's socket: one request per connection, written as
// one line of compact JSON, answered by one line that holds a "result" or an
// "error". `Client` keeps only the socket's path and whose it must be; it is
// immutable and shared between threads, each call opening its own connection.
// Every call blocks.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "corvane/json/value.hpp"
#include "corvane/protocol/bridge.hpp"

namespace corvane::bridge_tavix {

// The oldest socket protocol the bridge speaks.
inline constexpr std::int64_t needed_protocol = 20;
// The longest reply or event line read; a longer one is refused unread.
inline constexpr std::size_t longest_line = 16 * 1024 * 1024;
// How long an event line may take to arrive whole once it has begun.
inline constexpr std::chrono::milliseconds line_patience{10'000};

// tavix's own refusal of a request.
struct TavixError {
  std::string code;     // "error" when tavix gave none as text
  std::string message;  // empty when tavix gave none as text
  friend bool operator==(const TavixError&, const TavixError&) = default;
};

namespace call_error {

// The socket could not be reached or written (the system's sentence), or
// someone other than this user serves it.
struct Unreachable {
  std::string detail;
  friend bool operator==(const Unreachable&, const Unreachable&) = default;
};

struct Tavix {
  TavixError error;
  friend bool operator==(const Tavix&, const Tavix&) = default;
};

// The exchange went wrong after connecting: no reply, an unreadable one, or
// one that fits neither form.
struct Protocol {
  std::string detail;
  friend bool operator==(const Protocol&, const Protocol&) = default;
};

}  // namespace call_error

// The failure of one request.
struct CallError : std::variant<call_error::Unreachable, call_error::Tavix, call_error::Protocol> {
  using variant::variant;
  using Unreachable = call_error::Unreachable;
  using Tavix = call_error::Tavix;
  using Protocol = call_error::Protocol;

  // For logs: `Unreachable("...")`, `Tavix { code: "...", message: "..." }`,
  // `Protocol("...")`.
  std::string debug() const;

  friend bool operator==(const CallError&, const CallError&) = default;
};

// One open connection to the socket; closed when dropped. Not copyable.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  int fd() const { return fd_; }
  // Writes all of `bytes`; the system's sentence when that fails.
  std::expected<void, std::string> write_all(std::string_view bytes) const;
  // A second handle of the same connection (closing one leaves the other
  // open; shutting one down ends both).
  std::expected<Connection, std::string> duplicate() const;
  // Ends the connection in both directions, so a read blocked on any of its
  // handles returns.
  void shut_down() const;

 private:
  int fd_ = -1;
};

// Reads lines from a connection through a buffer of 8192 bytes. Every line is
// capped at `longest_line` bytes. Not shared between threads.
class LineReader {
 public:
  struct Patience {
    // The whole line must be in by then; none: wait as long as it takes.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Once the line's first byte is in, the rest must follow within this.
    std::optional<std::chrono::milliseconds> once_begun;
  };
  enum class Outcome { line, ended, too_long, timed_out, failed };
  struct Read {
    Outcome outcome = Outcome::failed;
    std::string error;  // for `failed`: the system's sentence
  };

  explicit LineReader(int fd) : fd_(fd) {}
  // The next line into `line` without its "\n" (a last line without one
  // counts); `ended` when the stream ended before any byte of it. A line too
  // long is read past up to its "\n" (when it comes in time) and left out.
  Read next(std::string& line, const Patience& patience);

 private:
  int fd_;
  char buffer_[8192];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// What the reply line of a request for `method` says: its "result", tavix's
// refusal, or `Protocol` for a line that is not UTF-8, not JSON, or fits
// neither form (the detail begins with the method).
std::expected<json::Value, CallError> reply_of(std::string_view method, std::string_view line);

// A "ping"'s result judged: the whole answer when it is a "pong" of socket
// protocol `needed_protocol` or newer, else `Protocol`.
std::expected<json::Value, CallError> pong_of(json::Value answer);

class Client {
 public:
  // `owner` is the user the socket's server must run as; this user unless a
  // test says otherwise.
  explicit Client(std::filesystem::path socket, uid_t owner = ::geteuid());

  const std::filesystem::path& socket() const { return socket_; }
  // The socket's path as text, bytes that are not UTF-8 replaced by U+FFFD.
  std::string address() const;

  // A connection to the socket whose server runs as `owner`, or
  // `Unreachable`.
  std::expected<Connection, CallError> connect() const;
  // Sends one request and reads its reply within `limit` (from the moment
  // the request is written): the reply's "result", or the failure.
  std::expected<json::Value, CallError> call_within(std::string_view method, json::Object params,
                                                     std::chrono::milliseconds limit) const;
  // The bridge's refusal for a failed request.
  protocol::BridgeError map(const CallError& error) const;
  // The whole answer of a "ping" from a tavix that is recent enough.
  std::expected<json::Value, CallError> ping() const;

 private:
  std::filesystem::path socket_;
  uid_t owner_;
};

}  // namespace corvane::bridge_tavix
