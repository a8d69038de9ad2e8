#include "corvane/bridge_acp/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

#include "corvane/bridge_acp/conversation.hpp"
#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"
#include "corvane/process/lines.hpp"
#include "corvane/process/process.hpp"

namespace corvane::bridge_acp {
namespace {

spdlog::logger& child_log() { return log::target("corvane_bridge_acp::child"); }

using protocol::BridgeError;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kProcessEnded = "the agent's process ended";
// The longest line read from an agent; a longer one is passed over.
constexpr std::size_t kLineCap = 64 * 1024 * 1024;

// One agent's process, from starting it to killing it, carried out entirely
// on the session thread: the agent's output, the inbox and the agent's
// input are polled together, and everything said to the agent goes through
// one buffer written as its input takes it, so neither side can block the
// other.
class Agent {
 public:
  Agent(std::shared_ptr<Shared> shared, StartReply reply)
      : shared_(std::move(shared)), launch_(shared_->launch()), reply_(std::move(reply)) {}

  // The whole conversation; false when it ended with an error of its
  // connection (told in `error_`).
  bool run();
  const std::string& error() const { return error_; }

 private:
  void refuse_start(BridgeError refusal) { reply_.set_value(std::unexpected(std::move(refusal))); }
  bool flush();

  std::shared_ptr<Shared> shared_;
  const Launch& launch_;
  StartReply reply_;
  int input_ = -1;   // the agent's standard input, non-blocking
  std::string out_;  // what the agent has yet to take, whole lines
  std::string error_;
};

bool Agent::run() {
  process::Command command{
      .program = launch_.program,
      .args = launch_.args,
      .directory = launch_.directory,
      // The agent's own environment never holds the session: only its tool
      // server is told it.
      .dropped = {"CORVANE_SESSION"},
      .set = {launch_.env.begin(), launch_.env.end()},
      .input = process::Stream::pipe,
      .output = process::Stream::pipe,
      .errors = process::Stream::inherit,
  };
  auto child = process::Child::start(command);
  if (!child) {
    const int error = child.error().error;
    refuse_start(BridgeError::Protocol{"could not start " + launch_.program + ": " +
                                       (error != 0 ? std::strerror(error) : child.error().message)});
    return true;
  }
  if (child->input() < 0 || child->output() < 0) {
    refuse_start(BridgeError::Protocol{"the agent has no stdio"});
    return true;
  }
  input_ = child->input();
  ::fcntl(input_, F_SETFL, ::fcntl(input_, F_GETFL) | O_NONBLOCK);
  const auto deadline = Clock::now() + shared_->waits().opening;

  auto inbox = std::make_shared<Inbox>();
  shared_->open_inbox(inbox);
  Conversation conversation(shared_, std::move(reply_), inbox, [this](std::string text) {
    out_ += text;
    out_ += '\n';
  });
  conversation.begin();

  process::LineReader lines(child->output(), kLineCap);
  bool clean = true;
  while (!conversation.done()) {
    std::array<pollfd, 3> watched{pollfd{lines.fd(), POLLIN, 0}, pollfd{inbox->fd(), POLLIN, 0},
                                  pollfd{out_.empty() ? -1 : input_, POLLOUT, 0}};
    int wait = -1;
    if (!conversation.open()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        const auto limit = shared_->waits().opening;
        conversation.refuse_start(BridgeError::Protocol{
            "the agent did not open a session within " +
            (limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                       : std::to_string(limit.count()) + " ms")});
        break;
      }
      wait = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    const int ready = ::poll(watched.data(), watched.size(), wait);
    if (ready < 0 && errno != EINTR) {
      error_ = std::string("could not wait for the agent: ") + std::strerror(errno);
      clean = false;
      break;
    }
    if (ready <= 0) continue;
    if (watched[2].revents != 0 && !flush()) out_.clear();  // its input is closed: its output ends next
    if (watched[0].revents != 0) {
      const auto status = lines.read_some([&conversation](process::LineReader::Line line) {
        if (line.too_long) {
          conversation.too_long();
          return;
        }
        conversation.receive(line.text);
      });
      if (status == process::LineReader::Status::failed) {
        error_ = std::string("could not read the agent's output: ") + std::strerror(errno);
        clean = false;
      }
      if (status != process::LineReader::Status::more) break;  // the agent's side closed
    }
    if (watched[1].revents != 0) {
      for (auto& letter : inbox->take()) {
        if (conversation.done()) break;
        conversation.letter(std::move(letter));
      }
    }
    if (!out_.empty()) flush();
  }

  // The end, in this order: the inbox refuses further letters, work still
  // open on the connection ends (an open turn with it), the process group
  // is killed and reaped.
  inbox->close();
  conversation.close(std::string(kProcessEnded));
  child->kill();
  return clean;
}

bool Agent::flush() {
  while (!out_.empty()) {
    const ssize_t wrote = ::write(input_, out_.data(), out_.size());
    if (wrote > 0) {
      out_.erase(0, static_cast<std::size_t>(wrote));
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    return wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// The body of a session thread.
void session_thread(std::shared_ptr<Shared> shared, StartReply reply) {
  const std::string name = ("acp-" + shared->launch().runtime.text()).substr(0, 15);
  ::pthread_setname_np(::pthread_self(), name.c_str());
  // Writing to an agent that has gone must not end the program.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

  Agent agent(shared, std::move(reply));
  if (!agent.run()) {
    child_log().debug("the agent's connection ended with an error err={} session={}", agent.error(),
                      shared->launch().session.text());
  }
  shared->left(kProcessEnded);
}

}  // namespace

std::expected<std::pair<std::shared_ptr<Shared>, protocol::Started>, BridgeError> launch(
    Launch launch, std::shared_ptr<Sink> sink, Waits waits) {
  auto shared = std::make_shared<Shared>(std::move(launch), std::move(sink), waits);
  StartReply reply;
  auto replied = reply.get_future();
  try {
    std::thread(session_thread, shared, std::move(reply)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(BridgeError::Protocol{std::string("could not start a thread: ") + e.what()});
  }
  try {
    auto started = replied.get();
    if (!started) return std::unexpected(std::move(started.error()));
    return std::pair{std::move(shared), std::move(*started)};
  } catch (const std::future_error&) {
    return std::unexpected(BridgeError::Protocol{"the agent's connection ended before the session opened"});
  }
}

std::string sign_in_way(const std::vector<acp::AuthMethod>& methods) {
  if (methods.empty()) return "the runtime's own login";
  std::string out;
  for (const acp::AuthMethod& method : methods) {
    if (!out.empty()) out += "; ";
    out += method.description ? *method.description : method.name;
  }
  return out;
}

acp::NewSessionParams new_session(const Launch& launch) {
  acp::McpServerStdio server{.name = "corvane", .command = launch.tool_server, .args = {"mcp"}, .env = {}};
  for (const auto& [name, value] : launch.env) server.env.push_back(acp::EnvVariable{name, value});
  server.env.push_back(acp::EnvVariable{"CORVANE_SESSION", launch.session.text()});
  return acp::NewSessionParams{.cwd = launch.directory.string(), .mcp_servers = {std::move(server)}};
}

std::string debug(const Launch& launch) {
  return "Launch { runtime: " + launch.runtime.text() + ", program: " + launch.program +
         ", session: " + launch.session.text() + ", project: " + launch.project.text() + ", .. }";
}

}  // namespace corvane::bridge_acp
