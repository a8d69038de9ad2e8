// A process run to its end under a time limit and a stop flag, keeping the
// last bytes of what it wrote.
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "corvane/bridge_acp/toolchain.hpp"
#include "corvane/file/unicode_text.hpp"

namespace corvane::bridge_acp {
namespace {

// The last `kept_output` bytes of both streams, in the order the reads
// happened.
class OutputTail {
 public:
  void append(const char* bytes, std::size_t count) {
    std::lock_guard lock(mutex_);
    bytes_.append(bytes, count);
    if (bytes_.size() > kept_output) bytes_.erase(0, bytes_.size() - kept_output);
  }
  std::string take() {
    std::lock_guard lock(mutex_);
    return std::move(bytes_);
  }

 private:
  std::mutex mutex_;
  std::string bytes_;  // guarded by mutex_
};

void read_into_tail(int fd, OutputTail& tail) {
  char chunk[kept_output];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    tail.append(chunk, static_cast<std::size_t>(got));
  }
}

constexpr std::chrono::milliseconds run_tick{100};

}  // namespace

std::expected<Ran, Stopped> run_to_end(const process::Command& command, std::chrono::milliseconds limit,
                                       const std::atomic<bool>& stop) {
  process::Command piped = command;
  piped.input = process::Stream::null;
  piped.output = process::Stream::pipe;
  piped.errors = process::Stream::pipe;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto started = process::Child::start(piped);
  if (!started) return std::unexpected(Stopped{Stopped::Kind::not_started, started.error().message});
  process::Child child = std::move(*started);

  OutputTail tail;
  std::optional<std::jthread> output;
  std::optional<std::jthread> errors;
  try {
    output.emplace([&] { read_into_tail(child.output(), tail); });
    errors.emplace([&] { read_into_tail(child.errors(), tail); });
  } catch (const std::system_error& e) {
    // A run whose reading the system gives no thread is not started: the
    // process goes, so that a reader already started sees its end.
    child.kill();
    output.reset();
    return std::unexpected(Stopped{Stopped::Kind::not_started, std::string("no thread could be started: ") + e.what()});
  }
  auto stopped_by = [&](Stopped::Kind kind) {
    child.kill();
    output->join();
    errors->join();
    return std::unexpected(Stopped{kind, {}});
  };

  std::optional<process::Exit> exit;
  while (!(exit = child.poll())) {
    if (stop.load()) return stopped_by(Stopped::Kind::cancelled);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return stopped_by(Stopped::Kind::timed_out);
    child.wait_until(std::min(now + run_tick, deadline));
  }
  output->join();
  errors->join();
  const std::string text = file::unicode_text::lossy_utf8(tail.take());
  return Ran{std::string(file::unicode_text::trim_white_space(text)), exit->success()};
}

}  // namespace corvane::bridge_acp
