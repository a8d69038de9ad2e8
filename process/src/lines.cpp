/*
 * Splits a descriptor's bytes into lines and writes whole byte strings to one. Reading appends to
 * one buffer, and extraction then moves two offsets through it until no line feed is left;
 * consumed bytes are dropped only at the next read, so the views handed out hold until then. The
 * unfinished last line may be taken only after extraction has come back empty.
 */
#include "corvane/process/lines.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "corvane/process/pipe_signal.hpp"

namespace corvane::process {
namespace {

// Bytes asked of the descriptor by one read.
constexpr std::size_t read_size = 65536;

}  // namespace

LineReader::LineReader(int fd, std::size_t cap) : fd_(fd), cap_(cap) {}

LineReader::Status LineReader::fill() {
  if (ended_) return Status::ended;
  // What was handed over is dropped before more is read; the line being
  // gathered moves to the front.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  const std::size_t had = buffer_.size();
  buffer_.resize(had + read_size);
  const ssize_t got = ::read(fd_, buffer_.data() + had, read_size);
  // A failed read gives -1, which must count as zero bytes here rather than turn into a huge size.
  buffer_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  if (got > 0) return Status::more;
  // No bytes came, but the stream is still open, so the caller simply tries again.
  if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return Status::more;
  if (got < 0) return Status::failed;
  ended_ = true;
  return Status::ended;
}

std::optional<LineReader::Line> LineReader::take() {
  for (;;) {
    const std::size_t feed = buffer_.find('\n', scan_);
    if (feed == std::string::npos) {
      // Without a line feed, at most `cap_` bytes stay gathered between reads.
      if (skipping_ || buffer_.size() - start_ > cap_) {
        // Over the cap: nothing of it is kept; the line is told once.
        const bool first = !skipping_;
        skipping_ = true;
        if (passed_over_) passed_over_(std::string_view(buffer_).substr(start_), false);
        buffer_.clear();
        start_ = scan_ = 0;
        if (first) return Line{{}, true};
        return std::nullopt;
      }
      scan_ = buffer_.size();
      return std::nullopt;
    }
    const std::size_t begin = start_;
    start_ = scan_ = feed + 1;
    // This is the tail of a line already told as too long, so only the watcher hears of it.
    if (skipping_) {
      skipping_ = false;
      pass_over(std::string_view(buffer_).substr(begin, feed - begin));
      continue;
    }
    std::size_t end = feed;
    if (end > begin && buffer_[end - 1] == '\r') --end;
    // A long line whose feed came in the same read is first caught here. The carriage return is
    // already off: with a cap of 4, a buffered "abcd\r\n" passes.
    if (end - begin > cap_) {
      pass_over(std::string_view(buffer_).substr(begin, end - begin));
      return Line{{}, true};
    }
    return Line{std::string_view(buffer_).substr(begin, end - begin), false};
  }
}

void LineReader::pass_over(std::string_view last) {
  if (!passed_over_) return;
  passed_over_(last, false);
  passed_over_({}, true);
}

// Needs no cap check, since `take` returns nothing only once the remainder fits or is being
// skipped.
std::optional<LineReader::Line> LineReader::take_rest() {
  if (skipping_) {
    // The stream ended inside a line over the cap: that is its end.
    skipping_ = false;
    pass_over({});
    return std::nullopt;
  }
  if (start_ >= buffer_.size()) return std::nullopt;
  const std::size_t begin = start_;
  start_ = scan_ = buffer_.size();
  std::size_t end = buffer_.size();
  if (end > begin && buffer_[end - 1] == '\r') --end;
  return Line{std::string_view(buffer_).substr(begin, end - begin), false};
}

std::expected<std::string, LineReader::Status> LineReader::next(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    if (auto line = take()) {
      if (line->too_long) return std::unexpected(Status::too_long);
      return std::string(line->text);
    }
    if (ended_) {
      if (auto rest = take_rest()) return std::string(rest->text);
      return std::unexpected(Status::ended);
    }
    int wait = -1;
    if (deadline) {
      // Rounded up, so 0.3 ms left waits 1 ms instead of spinning on a zero timeout.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(Status::timed_out);
      // A longer wait is cut to a minute, which fits an int; the loop then measures again.
      wait = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    pollfd watched{fd_, POLLIN, 0};
    const int ready = ::poll(&watched, 1, wait);
    if (ready < 0 && errno != EINTR) return std::unexpected(Status::failed);
    if (ready <= 0) continue;
    if (fill() == Status::failed) return std::unexpected(Status::failed);
  }
}

bool write_all(int fd, std::string_view bytes) {
  const PipeSignalHeld held;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    // Part of the bytes may already be written when this returns false.
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace corvane::process
