/*
 * Talks to tavix over a Unix socket, one JSON text per line. `Client::call_within` opens a new
 * connection for each request, writes one line, reads one line back through a LineReader and
 * passes it to `reply_of`, which yields the result or a CallError. Connection owns the descriptor
 * and closes it, while LineReader only borrows it, so the connection must outlive its reader.
 * `connect`, `write_all` and LineReader also work on their own, for a stream that stays open and
 * delivers many lines.
 */
#include "corvane/bridge_tavix/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "corvane/file/unicode_text.hpp"
#include "corvane/json/json.hpp"

namespace corvane::bridge_tavix {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string system_text(int number) { return std::strerror(number); }

std::string json_quoted(std::string_view text) { return json::write(json::Value(text)); }

// "10 s", or "250 ms" for a limit that is not whole seconds.
std::string spoken_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// A signed 64-bit integer the value holds exactly; 0 for anything else.
std::int64_t whole_number(const json::Value* value) {
  if (value == nullptr) return 0;
  if (value->kind() == json::Value::Kind::integer) return value->as_int64();
  if (value->kind() == json::Value::Kind::unsigned_integer &&
      value->as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->as_uint64());
  }
  return 0;
}

// Members that are missing or not text keep their defaults. An error holding only the message
// "boom" gets the code "error", which `Client::map` words as "error: boom".
TavixError tavix_error(const json::Value& error) {
  TavixError made{.code = "error", .message = ""};
  if (const auto* code = error.find("code"); code != nullptr && code->is_string()) made.code = code->as_string();
  if (const auto* message = error.find("message"); message != nullptr && message->is_string()) {
    made.message = message->as_string();
  }
  return made;
}

}  // namespace

std::string CallError::debug() const {
  if (const auto* unreachable = std::get_if<Unreachable>(this)) return "Unreachable(" + json_quoted(unreachable->detail) + ")";
  if (const auto* tavix = std::get_if<Tavix>(this)) {
    return "Tavix { code: " + json_quoted(tavix->error.code) + ", message: " + json_quoted(tavix->error.message) + " }";
  }
  return "Protocol(" + json_quoted(std::get<Protocol>(*this).detail) + ")";
}

// ---- Connection ----

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this test, moving a connection onto itself would close the descriptor and then keep
  // its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Connection::~Connection() {
  // A negative number means nothing is owned, as after a move or a failed `socket` call.
  if (fd_ >= 0) ::close(fd_);
}

// `send` may accept only part of the bytes, so the loop drops what was sent and goes on with the
// rest. MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would
// by default end the whole process.
std::expected<void, std::string> Connection::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// The copy has a number of its own but refers to the same open socket: closing either leaves the
// other usable, while shutting down through one ends both.
std::expected<Connection, std::string> Connection::duplicate() const {
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(system_text(errno));
  return Connection(copy);
}

// Unlike `close`, this wakes a thread that is polling the same socket through another descriptor:
// its read then reports the end of the stream.
void Connection::shut_down() const { ::shutdown(fd_, SHUT_RDWR); }

// ---- LineReader ----

LineReader::Read LineReader::next(std::string& line, const Patience& patience) {
  // Bytes read past a newline stay in `buffer_` between `start_` and `end_` for the next call, so
  // one reader must serve a connection throughout. After `timed_out` or `failed`, part of a line
  // may already have been consumed, and the reader should not be used further.
  line.clear();
  auto deadline = patience.deadline;
  bool begun = false;
  bool too_long = false;
  for (;;) {
    if (start_ < end_) {
      // The second limit starts with the first byte of a line and can only bring the deadline
      // nearer. With no deadline set, the wait for a line to begin is unlimited, but once begun it
      // must finish within `once_begun`.
      if (!begun && patience.once_begun) {
        const auto by = SteadyClock::now() + *patience.once_begun;
        deadline = deadline ? std::min(*deadline, by) : by;
      }
      begun = true;
      const char* from = buffer_ + start_;
      const auto* newline = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
      const std::size_t taken = newline ? static_cast<std::size_t>(newline - from) : end_ - start_;
      // The newline is not counted, and a line of exactly `longest_line` bytes still passes. Past
      // that the memory is released, but reading goes on to the newline, so the next call starts
      // at the beginning of a line.
      if (!too_long && line.size() + taken > longest_line) {
        too_long = true;
        line.clear();
        line.shrink_to_fit();
      }
      if (!too_long) line.append(from, taken);
      start_ += taken;
      if (newline) {
        ++start_;
        if (too_long) return {.outcome = Outcome::too_long};
        return {.outcome = Outcome::line};
      }
    }
    // Everything buffered has been taken by now, so the next read may fill the buffer from its
    // start. The deadline is checked only past this point: a line already in the buffer is
    // returned even when time is up.
    start_ = end_ = 0;

    int wait = -1;
    if (deadline) {
      // Rounded up so that the wait does not end early: with 0.4 ms left, rounding down would give
      // 0 and report a time-out too soon. A wait too long for an int is capped, and the loop then
      // works out what is left.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      if (left.count() <= 0) return {.outcome = Outcome::timed_out};
      wait = static_cast<int>(std::min<std::int64_t>(left.count(), std::numeric_limits<int>::max()));
    }
    pollfd watched{.fd = fd_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&watched, 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {.outcome = Outcome::failed, .error = system_text(errno)};
    }
    if (ready == 0) continue;  // the deadline is looked at above
    const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
    if (got < 0) {
      // EAGAIN means there was nothing to read after all, so the loop goes back to polling under
      // the same deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return {.outcome = Outcome::failed, .error = system_text(errno)};
    }
    // At the end of the stream, text without a closing newline still counts as a line; `ended` is
    // reported only when no byte of a new line had arrived.
    if (got == 0) {
      if (too_long) return {.outcome = Outcome::too_long};
      return {.outcome = begun ? Outcome::line : Outcome::ended};
    }
    end_ = static_cast<std::size_t>(got);
  }
}

// ---- Replies ----

std::expected<json::Value, CallError> reply_of(std::string_view method, std::string_view line) {
  const std::string name(method);
  auto failed = [&](std::string_view why) { return std::unexpected(CallError::Protocol{name + ": " + std::string(why)}); };
  if (!file::unicode_text::is_valid_utf8(line)) return failed("the reply is not valid UTF-8");
  auto reply = json::parse(file::unicode_text::trim_end_white_space(line));
  if (!reply) return failed("unreadable reply: " + reply.error().message);
  // Looked for before the result, so a reply that holds both counts as refused.
  if (const auto* error = reply->find("error")) return std::unexpected(CallError::Tavix{tavix_error(*error)});
  if (auto* result = reply->is_object() ? reply->as_object().find("result") : nullptr) return std::move(*result);
  return failed("a reply with neither result nor error");
}

// A protocol number that is missing, fractional or too large reads as 0 and is judged as such. An
// answer of another type is quoted as JSON, for instance: ping answered "hello".
std::expected<json::Value, CallError> pong_of(json::Value answer) {
  const std::int64_t protocol = whole_number(answer.find("protocol"));
  const auto* type = answer.find("type");
  if (type != nullptr && type->is_string() && type->as_string() == "pong") {
    if (protocol >= needed_protocol) return answer;
    return std::unexpected(CallError::Protocol{"tavix speaks socket protocol " + std::to_string(protocol) +
                                    "; this build needs " + std::to_string(needed_protocol) + " or newer"});
  }
  return std::unexpected(CallError::Protocol{"ping answered " + (type ? json::write(*type) : std::string("null"))});
}

// ---- Client ----

Client::Client(std::filesystem::path socket, uid_t owner) : socket_(std::move(socket)), owner_(owner) {}

std::string Client::address() const { return file::unicode_text::lossy_utf8(socket_.native()); }

std::expected<Connection, CallError> Client::connect() const {
  const std::string& path = socket_.native();
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  // Refusing an equal length keeps room for the closing zero byte, which is there because `where`
  // starts out zeroed. With Linux's 108-byte field, a path of 107 bytes fits and one of 108 does
  // not.
  if (path.size() >= sizeof where.sun_path) return std::unexpected(CallError::Unreachable{system_text(ENAMETOOLONG)});
  std::memcpy(where.sun_path, path.data(), path.size());

  // Owned from the start, so each early return below closes the socket.
  Connection connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connection.fd() < 0) return std::unexpected(CallError::Unreachable{system_text(errno)});
  int connected = -1;
  do {
    connected = ::connect(connection.fd(), reinterpret_cast<const sockaddr*>(&where), sizeof where);
  } while (connected < 0 && errno == EINTR);
  if (connected < 0) return std::unexpected(CallError::Unreachable{system_text(errno)});

  // Only a tavix of this user is spoken to: a socket another user put in its
  // place would otherwise see every prompt and could answer anything.
  ucred peer{};
  socklen_t size = sizeof peer;
  // Done before the connection is handed out, so nothing has been written to the peer yet.
  if (::getsockopt(connection.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return std::unexpected(CallError::Unreachable{system_text(errno)});
  }
  if (peer.uid != owner_) {
    return std::unexpected(CallError::Unreachable{"the socket is served by another user (uid " + std::to_string(peer.uid) + ")"});
  }
  return connection;
}

// Failing to connect or write gives Unreachable; once the request is written, a missing or
// unusable reply gives Protocol, and a refusal by tavix gives Tavix with its code.
std::expected<json::Value, CallError> Client::call_within(std::string_view method, json::Object params,
                                                          std::chrono::milliseconds limit) const {
  auto connection = connect();
  if (!connection) return std::unexpected(std::move(connection.error()));

  json::Object request;
  request.emplace("id", "corvane");
  request.emplace("method", method);
  request.emplace("params", std::move(params));
  if (auto written = connection->write_all(json::write(json::Value(std::move(request))) + "\n"); !written) {
    return std::unexpected(CallError::Unreachable{std::move(written.error())});
  }

  const std::string name(method);
  auto failed = [&](std::string_view why) { return std::unexpected(CallError::Protocol{name + ": " + std::string(why)}); };
  LineReader reader(connection->fd());
  std::string line;
  // The limit starts here, so it covers the wait for the reply but not connecting or writing.
  const auto read = reader.next(line, {.deadline = SteadyClock::now() + limit});
  switch (read.outcome) {
    case LineReader::Outcome::line: break;
    case LineReader::Outcome::ended: return failed("the socket closed without answering");
    case LineReader::Outcome::too_long: return failed("the reply is longer than 16 MiB");
    case LineReader::Outcome::timed_out: return failed("no reply within " + spoken_limit(limit));
    case LineReader::Outcome::failed: return failed(read.error);
  }
  return reply_of(method, line);
}

// Only a few of tavix's codes have a meaning of their own for callers. The rest become Protocol
// errors with the code kept in front of the message, so it still shows up in the text.
protocol::BridgeError Client::map(const CallError& error) const {
  using protocol::BridgeError;
  if (const auto* unreachable = std::get_if<CallError::Unreachable>(&error)) {
    return BridgeError::Unreachable{.bridge = "tavix", .address = address(), .detail = unreachable->detail};
  }
  if (const auto* protocol = std::get_if<CallError::Protocol>(&error)) return BridgeError::Protocol{protocol->detail};
  const auto& refused = std::get<CallError::Tavix>(error).error;
  const std::string& code = refused.code;
  if (code == "not_found" || code == "tab_not_found" || code == "pane_not_found" || code == "agent_not_found" ||
      code == "workspace_not_found") {
    return BridgeError::Gone{refused.message};
  }
  if (code == "agent_blocked") return BridgeError::Blocked{refused.message};
  if (code == "agent_pane_busy") return BridgeError::Busy{refused.message};
  return BridgeError::Protocol{code + ": " + refused.message};
}

std::expected<json::Value, CallError> Client::ping() const {
  auto answer = call_within("ping", {}, std::chrono::seconds(10));
  if (!answer) return answer;
  return pong_of(std::move(*answer));
}

}  // namespace corvane::bridge_tavix
