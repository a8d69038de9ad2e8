#include "corvane/adapter_mcp/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <filesystem>
#include <system_error>

#include "corvane/jsonrpc/connection.hpp"
#include "corvane/jsonrpc/stdio.hpp"
#include "corvane/process/lines.hpp"

namespace corvane::adapter_mcp::server {
namespace {

// Where the stop signals' handler writes.
int stop_writer = -1;

protocol::AdapterError failed_start(std::string why) {
  return protocol::AdapterError::Other{"tool server failed to start: " + std::move(why)};
}

// `bytes` with every sequence that is not UTF-8 replaced by U+FFFD.
std::string repaired(const std::string& bytes) {
  std::string clean;
  clean.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = length != 0 && i + length <= bytes.size();
    for (std::size_t k = 1; ok && k < length; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok && length == 2) ok = c >= 0xC2;
    if (ok) {
      clean.append(bytes, i, length);
      i += length;
    } else {
      clean += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return clean;
}

}  // namespace

void Process::introduce(const ClientInfo& client) {
  identity_->announce(client, cwd_);
  identity_->tell();
}

void Process::attend(const RequestContext&) { identity_->tell(); }

std::optional<std::string> working_directory() {
  std::error_code ec;
  const auto here = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return repaired(here.native());
}

std::expected<void, protocol::AdapterError> serve_stdio(McpServer& server, int in, int out, int stop) {
  using Status = process::LineReader::Status;
  const jsonrpc::LineSink sink(out);
  // Until the client's "initialize" was answered: whether it came first.
  bool started = false;
  std::optional<std::string> refused_start;
  jsonrpc::Connection::Handlers handlers;
  jsonrpc::Connection* self = nullptr;
  handlers.request = [&](jsonrpc::Request request) {
    if (!started && request.method != "initialize") {
      refused_start = "the client's first message was " + request.method + ", not initialize";
      self->refuse(request.id, jsonrpc::Error{jsonrpc::invalid_request, *refused_start, std::nullopt});
      return;
    }
    auto answer = server.answer(request);
    if (!started) {
      if (!answer) refused_start = "initialize was refused: " + answer.error().message;
      started = answer.has_value();
    }
    if (answer) {
      self->respond(request.id, std::move(*answer));
    } else {
      self->refuse(request.id, std::move(answer.error()));
    }
  };
  handlers.notification = [&](jsonrpc::Notification notification) {
    // "notifications/initialized" and "notifications/cancelled" ask nothing
    // of a server that answers each request before reading the next.
    if (!started) refused_start = "the client's first message was " + notification.method + ", not initialize";
  };
  jsonrpc::Connection connection([&sink](std::string text) { sink(text); }, std::move(handlers));
  self = &connection;

  const auto on_line = [&](const process::LineReader::Line& line) {
    if (refused_start) return;
    if (line.too_long) {
      connection.reject(jsonrpc::Unreadable{
          std::nullopt, jsonrpc::Error{jsonrpc::parse_error,
                                       "the line is longer than " + std::to_string(jsonrpc::default_line_cap) + " bytes",
                                       std::nullopt}});
      return;
    }
    if (line.text.find_first_not_of(" \t\r") == std::string_view::npos) return;
    if (!started) {
      auto first = jsonrpc::read_message(line.text);
      if (!first || !std::holds_alternative<jsonrpc::Request>(*first)) {
        refused_start = "the client's first message was not an initialize request";
      }
    }
    connection.receive(line.text);
  };
  process::LineReader lines(in, jsonrpc::default_line_cap);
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
  connection.close("the client closed the connection");
  if (refused_start) return std::unexpected(failed_start(*refused_start));
  if (!started && !stopped) {
    return std::unexpected(failed_start(status == Status::failed ? "standard input could not be read"
                                                                 : "the connection closed before initialization"));
  }
  return {};
}

std::expected<void, protocol::AdapterError> serve(const protocol::AdapterContext& context) {
  const mcp_tools::tools::Host host{context.host_url, mcp_tools::client::token_from_env()};
  const bool borrowed = context.session.has_value();
  auto identity = std::make_shared<Identity>(
      borrowed ? *context.session : std::string(Identity::mcp_prefix) + identity::mint(), host, borrowed);
  auto process = std::make_shared<Process>(identity, working_directory());
  McpServer server(mcp_tools::WorkspaceTools(host, process), process);
  // Ctrl-C and SIGTERM end the serving as the end of input does, once the
  // request in hand is answered: whichever thread takes the signal writes a
  // byte to a pipe the serving loop watches.
  int stop[2] = {-1, -1};
  struct sigaction taken {};
  struct sigaction before_int {};
  struct sigaction before_term {};
  const bool watched = ::pipe2(stop, O_CLOEXEC | O_NONBLOCK) == 0;
  if (watched) {
    stop_writer = stop[1];
    taken.sa_handler = [](int) {
      const int saved = errno;
      (void)!::write(stop_writer, "x", 1);
      errno = saved;
    };
    sigemptyset(&taken.sa_mask);
    ::sigaction(SIGINT, &taken, &before_int);
    ::sigaction(SIGTERM, &taken, &before_term);
  }
  auto served = serve_stdio(server, STDIN_FILENO, STDOUT_FILENO, stop[0]);
  identity->end(std::string(closed_reason));
  if (watched) {
    ::sigaction(SIGINT, &before_int, nullptr);
    ::sigaction(SIGTERM, &before_term, nullptr);
    ::close(stop[0]);
    ::close(stop[1]);
  }
  return served;
}

}  // namespace corvane::adapter_mcp::server
