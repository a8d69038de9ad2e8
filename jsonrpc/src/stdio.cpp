/*
 * Carries messages over file descriptors, one to a line. pump reads lines and hands them to a
 * connection, while a LineSink writes them; a line over the cap goes through an OverLongLine, and
 * the connection gets its refusal instead.
 */
#include "corvane/jsonrpc/stdio.hpp"

#include <optional>

#include "corvane/jsonrpc/over_long.hpp"


namespace corvane::jsonrpc {

std::string frame(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out.append(text);
  out.push_back('\n');
  return out;
}

// Shared by the copies of a sink, so that their lines do not mix and one failed write stops them
// all.
struct LineSink::State {
  int fd = -1;
  std::mutex mutex;
  bool broken = false;  // guarded by `mutex`
};

LineSink::LineSink(int fd) : state_(std::make_shared<State>()) { state_->fd = fd; }

bool LineSink::operator()(std::string_view text) const {
  const std::string line = frame(text);
  std::scoped_lock lock(state_->mutex);
  if (state_->broken) return false;
  // A failed write may leave half a line behind, so nothing is written after it.
  if (!process::write_all(state_->fd, line)) state_->broken = true;
  return !state_->broken;
}

bool LineSink::broken() const {
  std::scoped_lock lock(state_->mutex);
  return state_->broken;
}

void answer_over_long(process::LineReader& lines, std::function<void(const Unreadable&)> answer) {
  lines.watch_passed_over([over = std::optional<OverLongLine>(), cap = lines.cap(), answer = std::move(answer)](
                              std::string_view piece, bool ended) mutable {
    if (!over) over.emplace();
    over->feed(piece);
    if (!ended) return;
    const Unreadable refusal = over->refusal(cap);
    // Reset before the answer goes out, so that the next long line starts anew.
    over.reset();
    answer(refusal);
  });
}

process::LineReader::Status pump(int fd, Connection& connection, std::string reason, std::size_t cap) {
  using Status = process::LineReader::Status;
  process::LineReader lines(fd, cap);
  answer_over_long(lines, [&](const Unreadable& refusal) { connection.reject(refusal); });
  Status status = Status::more;
  for (;;) {
    auto line = lines.next();
    if (line) {
      connection.receive(*line);
      continue;
    }
    status = line.error();
    // This is not the end of the input: the watcher set above deals with such a line, and reading
    // goes on with the next.
    if (status == Status::too_long) continue;
    break;
  }
  connection.close(std::move(reason));
  return status;
}

}  // namespace corvane::jsonrpc
