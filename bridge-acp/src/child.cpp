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

#include "corvane/json/json.hpp"
#include "corvane/jsonrpc/connection.hpp"
#include "corvane/log/log.hpp"
#include "corvane/process/lines.hpp"
#include "corvane/process/process.hpp"

namespace corvane::bridge_acp {
namespace {

spdlog::logger& child_log() { return log::target("corvane_bridge_acp::child"); }

using protocol::BridgeError;
using Clock = std::chrono::steady_clock;
using StartReply = std::promise<std::expected<protocol::Started, BridgeError>>;

constexpr std::string_view kProcessEnded = "the agent's process ended";
// The longest line read from an agent; a longer one is passed over.
constexpr std::size_t kLineCap = 64 * 1024 * 1024;

// One conversation with an agent, from starting its process to killing it,
// carried out entirely on the session thread: the agent's output, the
// inbox and the agent's input are polled together, and everything said to
// the agent goes through one buffer written as its input takes it, so
// neither side can block the other.
class Conversation {
 public:
  Conversation(std::shared_ptr<Shared> shared, StartReply reply)
      : shared_(std::move(shared)), launch_(shared_->launch()), reply_(std::move(reply)) {}

  // The whole conversation; false when it ended with an error of its
  // connection (told in `error_`).
  bool run();
  const std::string& error() const { return error_; }

 private:
  enum class Stage { initializing, opening, open };

  void refuse_start(BridgeError refusal) {
    if (reply_) reply_->set_value(std::unexpected(std::move(refusal)));
    reply_.reset();
    done_ = true;
  }
  void initialized(jsonrpc::Outcome outcome);
  void opened(jsonrpc::Outcome outcome);
  void on_request(jsonrpc::Request request);
  void on_notification(jsonrpc::Notification notification);
  void on_letter(Inbox::Letter letter);
  void prompt(command::Prompt prompt);
  bool flush();

  std::shared_ptr<Shared> shared_;
  const Launch& launch_;
  std::optional<StartReply> reply_;
  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<jsonrpc::Connection> connection_;
  int input_ = -1;   // the agent's standard input, non-blocking
  std::string out_;  // what the agent has yet to take, whole lines
  Stage stage_ = Stage::initializing;
  std::vector<acp::AuthMethod> auth_methods_;
  std::string acp_session_;
  bool done_ = false;
  std::string error_;
};

bool Conversation::run() {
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

  inbox_ = std::make_shared<Inbox>();
  shared_->open_inbox(inbox_);
  connection_ = std::make_unique<jsonrpc::Connection>(
      [this](std::string text) {
        out_ += text;
        out_ += '\n';
      },
      jsonrpc::Connection::Handlers{
          .request = [this](jsonrpc::Request request) { on_request(std::move(request)); },
          .notification = [this](jsonrpc::Notification note) { on_notification(std::move(note)); },
      });
  connection_->request("initialize", json::to_value(acp::InitializeParams{}),
                       [this](jsonrpc::Outcome outcome) { initialized(std::move(outcome)); });

  process::LineReader lines(child->output(), kLineCap);
  bool clean = true;
  while (!done_) {
    std::array<pollfd, 3> watched{pollfd{lines.fd(), POLLIN, 0}, pollfd{inbox_->fd(), POLLIN, 0},
                                  pollfd{out_.empty() ? -1 : input_, POLLOUT, 0}};
    int wait = -1;
    if (stage_ != Stage::open) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        const auto limit = shared_->waits().opening;
        refuse_start(BridgeError::Protocol{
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
      const auto status = lines.read_some([this](process::LineReader::Line line) {
        if (line.too_long) {
          connection_->reject(jsonrpc::Unreadable{
              std::nullopt, jsonrpc::Error{jsonrpc::parse_error, "the line is too long", std::nullopt}});
          return;
        }
        connection_->receive(line.text);
      });
      if (status == process::LineReader::Status::failed) {
        error_ = std::string("could not read the agent's output: ") + std::strerror(errno);
        clean = false;
      }
      if (status != process::LineReader::Status::more) break;  // the agent's side closed
    }
    if (watched[1].revents != 0) {
      for (auto& letter : inbox_->take()) {
        if (done_) break;
        on_letter(std::move(letter));
      }
    }
    if (!out_.empty()) flush();
  }

  // The end, in this order: the inbox refuses further letters, work still
  // open on the connection ends (an open turn with it), the process group
  // is killed and reaped.
  inbox_->close();
  connection_->close(std::string(kProcessEnded));
  child->kill();
  return clean;
}

bool Conversation::flush() {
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

void Conversation::initialized(jsonrpc::Outcome outcome) {
  if (!outcome) {
    if (!outcome.error().closed) refuse_start(BridgeError::Protocol{"the agent did not initialize: " + outcome.error().text()});
    return;
  }
  if (auto answer = json::from_value<acp::InitializeAnswer>(*outcome)) {
    auth_methods_ = std::move(answer->auth_methods);
  }
  stage_ = Stage::opening;
  connection_->request("session/new", json::to_value(new_session(launch_)),
                       [this](jsonrpc::Outcome answer) { opened(std::move(answer)); });
}

void Conversation::opened(jsonrpc::Outcome outcome) {
  if (!outcome) {
    if (outcome.error().closed) return;
    if (outcome.error().error.code == acp::auth_required) {
      refuse_start(BridgeError::SignIn{launch_.runtime, sign_in_way(auth_methods_)});
    } else {
      refuse_start(BridgeError::Protocol{"the agent refused the session: " + outcome.error().text()});
    }
    return;
  }
  auto answer = json::from_value<acp::NewSessionAnswer>(*outcome);
  if (!answer) {
    refuse_start(BridgeError::Protocol{"the agent refused the session: its answer did not read: " +
                                       answer.error().message});
    return;
  }
  acp_session_ = std::move(answer->session_id);
  stage_ = Stage::open;
  shared_->started(acp_session_);
  reply_->set_value(protocol::Started{.handle = protocol::SessionHandle(acp_session_),
                                      .session = launch_.session,
                                      .workspace = std::nullopt});
  reply_.reset();
}

void Conversation::on_request(jsonrpc::Request request) {
  if (request.method != "session/request_permission") {
    return connection_->refuse(request.id, jsonrpc::Error::no_method(request.method));
  }
  auto asked = request.params ? json::from_value<acp::PermissionRequest>(*request.params)
                              : json::Result<acp::PermissionRequest>(std::unexpected(json::Error{"no params"}));
  if (!asked) {
    return connection_->refuse(request.id, jsonrpc::Error{jsonrpc::invalid_params, asked.error().message, std::nullopt});
  }
  shared_->blocked();
  std::string title = asked->tool_call.title.value_or("");
  if (title.empty()) title = "The agent asks permission";
  std::vector<Choice> choices;
  choices.reserve(asked->options.size());
  for (acp::PermissionOption& option : asked->options) {
    choices.push_back(Choice{std::move(option.option_id), std::move(option.name)});
  }
  // The relay waits on the host for as long as the person takes: on a plain
  // thread of its own, which posts the outcome back here.
  try {
    std::thread([shared = shared_, inbox = inbox_, id = request.id, title = std::move(title),
                 choices = std::move(choices)] {
      acp::PermissionOutcome outcome = acp::PermissionOutcome::Cancelled{};
      try {
        outcome = shared->relay(title, choices);
      } catch (const std::exception& e) {
        log::target("corvane_bridge_acp::door").warn("the permission relay failed; cancelling err={}", e.what());
      }
      (void)inbox->post(Decision{id, std::move(outcome)});
    }).detach();
  } catch (const std::system_error& e) {
    child_log().warn("could not start a thread for a permission request; cancelling err={}", e.what());
    on_letter(Decision{request.id, acp::PermissionOutcome::Cancelled{}});
  }
}

void Conversation::on_notification(jsonrpc::Notification notification) {
  if (notification.method != "session/update" || !notification.params) return;
  // Applied to this session whatever its sessionId says: it has only one.
  if (const json::Value* update = notification.params->find("update")) shared_->update(*update);
}

void Conversation::on_letter(Inbox::Letter letter) {
  if (auto* decision = std::get_if<Decision>(&letter)) {
    connection_->respond(decision->request, json::to_value(acp::PermissionAnswer{std::move(decision->outcome)}));
    shared_->unblocked();
    return;
  }
  auto& command = std::get<Command>(letter);
  if (std::holds_alternative<command::Stop>(command)) {
    done_ = true;
    return;
  }
  prompt(std::get<command::Prompt>(std::move(command)));
}

void Conversation::prompt(command::Prompt prompt) {
  if (stage_ != Stage::open) {
    prompt.reply.set_value(std::unexpected(BridgeError::Protocol{"the session is not open yet"}));
    return;
  }
  shared_->turn_started();
  acp::PromptParams params{.session_id = acp_session_, .prompt = {acp::TextBlock{.text = std::move(prompt.text)}}};
  connection_->request("session/prompt", json::to_value(params), [shared = shared_](jsonrpc::Outcome outcome) {
    if (outcome) {
      shared->turn_ended({});
    } else {
      shared->turn_ended(std::unexpected(std::move(outcome.error())));
    }
  });
  // On the wire: the turn has only begun, and its end is the answer's.
  prompt.reply.set_value({});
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

  Conversation conversation(shared, std::move(reply));
  if (!conversation.run()) {
    child_log().debug("the agent's connection ended with an error err={} session={}", conversation.error(),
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
