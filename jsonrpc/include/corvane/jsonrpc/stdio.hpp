// Newline-delimited framing over standard streams (a program's own stdin and
// stdout, or a child's pipes): every message text is one line, which compact
// JSON allows since it never holds a raw line feed. `LineSink` writes lines
// from any thread; `pump` feeds what arrives, line by line, to a connection.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "corvane/jsonrpc/connection.hpp"
#include "corvane/jsonrpc/message.hpp"
#include "corvane/process/lines.hpp"

namespace corvane::jsonrpc {

// The longest line read by default: 16 MiB.
inline constexpr std::size_t default_line_cap = 16 * 1024 * 1024;

// `text` with its line feed: the frame of one message.
std::string frame(std::string_view text);

// Writes whole lines to a blocking descriptor, one line at a time under a
// lock, so lines from several threads never interleave. Copies share the
// lock; the descriptor stays the caller's. After a failed write (the reader
// went away) every later write is dropped and `broken` holds.
class LineSink {
 public:
  explicit LineSink(int fd);
  // Writes `text` and a line feed; false when the line could not be written.
  bool operator()(std::string_view text) const;
  bool broken() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Has `lines` answer every line over its cap once the line has passed: a
// text that is not JSON, under the id of the request it held (`OverLongLine`),
// which may come after its long arguments, so a peer waiting under that id
// gets its answer. `answer` is handed each refusal, on the reading thread;
// it replaces any watch `lines` had.
void answer_over_long(process::LineReader& lines, std::function<void(const Unreadable&)> answer);

// Reads lines from `fd` (at most `cap` bytes each) and hands each to
// `connection.receive` until the stream ends or fails; then closes the
// connection with `reason`. A line over the cap is answered through
// `connection.reject` (`answer_over_long`), and reading goes on. Blocking;
// returns how the stream ended.
process::LineReader::Status pump(int fd, Connection& connection, std::string reason,
                                 std::size_t cap = default_line_cap);

}  // namespace corvane::jsonrpc
