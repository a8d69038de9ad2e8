// Line streams over descriptors. `LineReader`: a stream of text lines read from a descriptor (a child's
// standard output, this process's standard input), each line at most `cap`
// bytes, so a peer that never ends a line cannot grow memory. A line longer
// than the cap is passed over whole and reported as such; reading goes on at
// the next line. One reader per descriptor, used from one thread at a time;
// the descriptor stays the caller's and must outlive the reader.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::process {

class LineReader {
 public:
  // How the stream stands after a read.
  enum class Status {
    more,       // it goes on
    ended,      // its writer closed it
    failed,     // it could not be read
    timed_out,  // (`next` only) no whole line came before the deadline
    too_long,   // (`next` only) the line was longer than the cap and was passed over
  };

  // One line without its line feed (nor a carriage return before it). A
  // line over the cap comes as `too_long` with an empty text.
  struct Line {
    std::string_view text;
    bool too_long = false;
  };

  LineReader(int fd, std::size_t cap);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  int fd() const { return fd_; }
  // The longest line read whole, in bytes.
  std::size_t cap() const { return cap_; }

  // Sees each line over the cap as it is passed over: its bytes piece by
  // piece, in order, the first piece holding its start, then a call with
  // `ended` once its line feed (or the end of the stream) came. What a
  // watcher needs of such a line it takes from the pieces; nothing of them
  // is kept. The line is told as `too_long` all the same, when it is found
  // (which may be once its end has passed).
  using PassedOver = std::function<void(std::string_view piece, bool ended)>;
  void watch_passed_over(PassedOver watcher) { passed_over_ = std::move(watcher); }

  // One read of what the descriptor holds: call it when poll() says it is
  // readable (or on a descriptor in non-blocking mode). Each whole line goes
  // to `on_line(Line)`; its text is valid only during the call. At the end
  // of the stream a last line without a line feed is handed over too.
  template <class OnLine>
  Status read_some(OnLine&& on_line) {
    const Status status = fill();
    while (auto line = take()) on_line(*line);
    if (status == Status::ended) {
      if (auto rest = take_rest()) on_line(*rest);
    }
    return status;
  }

  // Blocking: the next line, waiting until `deadline` (for ever when
  // absent). `too_long` passes that line over; the next call reads on.
  std::expected<std::string, Status> next(std::optional<std::chrono::steady_clock::time_point> deadline = {});

 private:
  Status fill();
  std::optional<Line> take();
  std::optional<Line> take_rest();
  // The last piece of a line over the cap, and its end, to the watcher.
  void pass_over(std::string_view last);

  int fd_;
  std::size_t cap_;
  std::string buffer_;
  std::size_t start_ = 0;  // where the line being gathered starts
  std::size_t scan_ = 0;   // bytes before it hold no line feed
  bool skipping_ = false;  // inside a line over the cap, until its line feed
  bool ended_ = false;
  PassedOver passed_over_;
};

// Writes all of `bytes` to the blocking descriptor `fd`. A reader that has
// gone makes it false, never a SIGPIPE that would end this process.
bool write_all(int fd, std::string_view bytes);

}  // namespace corvane::process
