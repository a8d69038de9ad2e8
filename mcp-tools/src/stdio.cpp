#include "corvane/mcp_tools/stdio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include "corvane/jsonrpc/answers.hpp"
#include "corvane/jsonrpc/stdio.hpp"
#include "corvane/process/lines.hpp"

namespace corvane::mcp_tools::stdio {
namespace {

// Where the stop signals' handler writes.
int stop_writer = -1;

protocol::AdapterError failed_start(std::string why) {
  return protocol::AdapterError::Other{"tool server failed to start: " + std::move(why)};
}

}  // namespace

std::expected<void, protocol::AdapterError> serve(dispatch::Server& server, int in, int out, int stop,
                                                  Opening opening) {
  const bool initialize_first = opening == Opening::initialize_first;
  using Status = process::LineReader::Status;
  const jsonrpc::LineSink sink(out);
  // Until the client's "initialize" was answered: whether it came first.
  bool started = false;
  std::optional<std::string> refused_start;
  const auto respond = [&](const jsonrpc::Request& request) -> jsonrpc::Response {
    if (!started && request.method != "initialize" && initialize_first) {
      refused_start = "the client's first message was " + request.method + ", not initialize";
      return {request.id, std::unexpected(jsonrpc::Error{jsonrpc::invalid_request, *refused_start, std::nullopt})};
    }
    auto answered = server.answer(request);
    if (!started && request.method == "initialize") {
      if (!answered) refused_start = "initialize was refused: " + answered.error().message;
      started = answered.has_value();
    }
    return {request.id, std::move(answered)};
  };
  // "notifications/initialized" and "notifications/cancelled" ask nothing of
  // a server that answers each request before reading the next; answers to
  // requests it never sent are dropped.
  const auto hear = [&](const jsonrpc::Notification& notification) {
    if (!started && initialize_first) {
      refused_start = "the client's first message was " + notification.method + ", not initialize";
    }
  };

  // Each line is one message or a batch, answered with one line: the answer
  // alone, or the array of the batch's answers (none for a batch that asks
  // nothing), as the /mcp endpoint answers a batch.
  const auto on_line = [&](const process::LineReader::Line& line) {
    // A line over the cap is answered once it has passed (below).
    if (refused_start || line.too_long) return;
    if (line.text.find_first_not_of(" \t\r") == std::string_view::npos) return;
    auto incoming = jsonrpc::read(line.text, jsonrpc::default_batch_limit);
    if (!started && initialize_first) {
      const auto& first = incoming.messages.front();
      if (incoming.batch || !first || !std::holds_alternative<jsonrpc::Request>(*first)) {
        refused_start = "the client's first message was not an initialize request";
      }
    }
    jsonrpc::Answers answers(incoming.batch);
    for (auto& message : incoming.messages) {
      if (!message) {
        answers.add(message.error());
      } else if (const auto* request = std::get_if<jsonrpc::Request>(&*message)) {
        if (answers.full()) {
          answers.refuse(request->id);
        } else {
          answers.add(respond(*request));
        }
      } else if (const auto* notification = std::get_if<jsonrpc::Notification>(&*message)) {
        hear(*notification);
      }
    }
    if (!answers.empty()) sink(answers.take());
  };
  process::LineReader lines(in, jsonrpc::default_line_cap);
  // Answered unless the start was refused, when nothing more is said.
  jsonrpc::answer_over_long(lines, [&](const jsonrpc::Unreadable& refusal) {
    if (!refused_start) sink(jsonrpc::write(jsonrpc::Message(refusal.answer())));
  });
  Status status = Status::more;
  bool stopped = false;
  while (!refused_start && status == Status::more) {
    pollfd watched[2] = {{in, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(watched, stop >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      status = Status::failed;
      break;
    }
    if (stop >= 0 && watched[1].revents != 0) {
      stopped = true;
      break;
    }
    if (watched[0].revents != 0) status = lines.read_some(on_line);
  }
  if (refused_start) return std::unexpected(failed_start(*refused_start));
  if (!started && !stopped) {
    return std::unexpected(failed_start(status == Status::failed ? "standard input could not be read"
                                                                 : "the connection closed before initialization"));
  }
  return {};
}

std::expected<void, protocol::AdapterError> serve_standard(dispatch::Server& server, Opening opening) {
  // Ctrl-C and SIGTERM end the serving as the end of input does: whichever
  // thread takes the signal writes a byte to a pipe the serving loop watches.
  int stop[2] = {-1, -1};
  if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(protocol::AdapterError::Other{std::string("could not start an async runtime: ") +
                                                         std::strerror(errno)});
  }
  stop_writer = stop[1];
  struct sigaction taken {};
  struct sigaction before_int {};
  struct sigaction before_term {};
  taken.sa_handler = [](int) {
    const int saved = errno;
    (void)!::write(stop_writer, "x", 1);
    errno = saved;
  };
  sigemptyset(&taken.sa_mask);
  ::sigaction(SIGINT, &taken, &before_int);
  ::sigaction(SIGTERM, &taken, &before_term);
  auto served = serve(server, STDIN_FILENO, STDOUT_FILENO, stop[0], opening);
  ::sigaction(SIGINT, &before_int, nullptr);
  ::sigaction(SIGTERM, &before_term, nullptr);
  ::close(stop[0]);
  ::close(stop[1]);
  return served;
}

}  // namespace corvane::mcp_tools::stdio
