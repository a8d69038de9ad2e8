// The short ACP exchange of the agent setup: one request after
// `initialize`, on the caller's thread, which polls the agent's output and
// looks at the stop flag and the limit at least every 100 ms.
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "corvane/bridge_acp/agents.hpp"
#include "corvane/json/json.hpp"
#include "corvane/jsonrpc/connection.hpp"
#include "corvane/process/lines.hpp"
#include "corvane/process/process.hpp"

namespace corvane::bridge_acp {
namespace {

using Clock = std::chrono::steady_clock;
using Failed = unanswered_because::Failed;

// The longest line read from an agent during the exchange.
constexpr std::size_t kExchangeLineCap = 16 * 1024 * 1024;
constexpr std::chrono::milliseconds kTick{100};

// Declares terminal sign-in as supported, because AcpBridge::sign_in can run such a method itself.
// The session conversation sends default parameters instead.
acp::InitializeParams setup_initialize() {
  acp::InitializeParams params;
  params.client_capabilities.auth = acp::AuthCapabilities{.terminal = true};
  params.client_info = acp::Implementation{"corvane-setup", "0.0.0"};
  return params;
}

// The request the ask makes once the agent has initialized, and how its
// answer reads.
class Exchange {
 public:
  // Keeps references only, so the ask and the connection must outlive the exchange.
  Exchange(const Ask& ask, jsonrpc::Connection& connection) : ask_(ask), connection_(connection) {}

  // Empty while the exchange is under way; a value here is what ends the loop in converse.
  const std::optional<std::expected<Told, Unanswered>>& result() const { return result_; }

  // Second step of the exchange: the kind of ask selects the overload of next. A closed failure is
  // left alone here and in the callbacks below, because converse records the reason for closing
  // itself.
  void initialized(jsonrpc::Outcome outcome) {
    if (!outcome) {
      if (!outcome.error().closed) finish(std::unexpected(Failed{"the agent did not initialize: " + outcome.error().text()}));
      return;
    }
    std::visit([&](const auto& ask) { next(ask, *outcome); }, ask_);
  }

  // The first result stands and later ones are dropped. If the answer and the end of the output
  // arrive in the same read, the answer is kept and the "closed without answering" failure that
  // follows has no effect.
  void finish(std::expected<Told, Unanswered> result) {
    if (!result_) result_ = std::move(result);
  }

 private:
  // The initialize answer already lists the methods, so no further request is made. An unreadable
  // answer counts as an empty list, which sign_in reports as no way to sign in.
  void next(const ask::Methods&, const json::Value& answer) {
    auto read = json::from_value<acp::InitializeAnswer>(answer);
    finish(told::Methods{read ? std::move(read->auth_methods) : std::vector<acp::AuthMethod>{}});
  }
  // Opens a session merely to learn whether the agent allows it. Being told to authenticate is a
  // proper result, Session{false}, which readiness turns into NeedsSignIn; other errors are
  // failures.
  void next(const ask::Session& ask, const json::Value&) {
    const acp::NewSessionParams params{.cwd = ask.directory.string(), .mcp_servers = {}};
    connection_.request("session/new", json::to_value(params), [this](jsonrpc::Outcome outcome) {
      if (outcome) return finish(told::Session{true});
      if (outcome.error().closed) return;
      if (outcome.error().error.code == acp::auth_required) return finish(told::Session{false});
      finish(std::unexpected(Failed{"the agent refused a session: " + outcome.error().text()}));
    });
  }
  void next(const ask::Authenticate& ask, const json::Value&) {
    connection_.request("authenticate", json::to_value(acp::AuthenticateParams{ask.method}),
                        [this](jsonrpc::Outcome outcome) {
                          if (outcome) return finish(told::Authenticated{});
                          if (outcome.error().closed) return;
                          finish(std::unexpected(Failed{outcome.error().text()}));
                        });
  }

  const Ask& ask_;
  jsonrpc::Connection& connection_;
  std::optional<std::expected<Told, Unanswered>> result_;
};

// Only a session ask names its own directory. The other asks run in the private scratch folder,
// and a failure to make that one ends converse before any process starts.
std::expected<std::filesystem::path, std::string> working_folder(const Ask& ask) {
  if (const auto* session = std::get_if<ask::Session>(&ask)) {
    // A folder that cannot be made is still given: the start then fails.
    std::error_code ec;
    std::filesystem::create_directories(session->directory, ec);
    return session->directory;
  }
  return private_folder(scratch_folder());
}

}  // namespace

// Starts the agent, runs one ask and kills the agent again, blocking the caller throughout. Each
// call has its own process, so nothing held only in the agent's memory carries over to the next
// call.
std::expected<Told, Unanswered> converse(const Launchable& launchable, const Ask& ask, std::chrono::milliseconds limit,
                                         const std::atomic<bool>& stop) {
  // Taken before the folder is made and the process started, so their time counts against the
  // limit too.
  const auto deadline = Clock::now() + limit;
  auto folder = working_folder(ask);
  if (!folder) return std::unexpected(Failed{std::move(folder.error())});
  process::Command command{
      .program = launchable.program.string(),
      .args = launchable.args,
      .directory = std::move(*folder),
      .dropped = {},
      .set = {},
      .input = process::Stream::pipe,
      .output = process::Stream::pipe,
      .errors = process::Stream::null,
  };
  // PATH is replaced only when the launchable brings one of its own.
  if (auto path = launchable.path()) command.set.emplace_back("PATH", std::move(*path));
  auto child = process::Child::start(command);
  if (!child) {
    // An error number of 0 means there is no system error to describe, so the message of the start
    // failure is used.
    const int error = child.error().error;
    return std::unexpected(Failed{"could not start " + command.program + ": " +
                                  (error != 0 ? std::strerror(error) : child.error().message)});
  }
  // poll ignores negative descriptors, so without this check the loop would sit idle until the
  // limit.
  if (child->input() < 0 || child->output() < 0) return std::unexpected(Failed{"the agent has no stdio"});

  // Each message is small, and the agent's input pipe holds far more than
  // the few the exchange sends: writing never waits on the agent.
  jsonrpc::Connection connection(
      [input = child->input()](std::string text) { (void)process::write_all(input, text + "\n"); }, {});
  Exchange exchange(ask, connection);
  connection.request("initialize", json::to_value(setup_initialize()),
                     [&exchange](jsonrpc::Outcome outcome) { exchange.initialized(std::move(outcome)); });

  process::LineReader lines(child->output(), kExchangeLineCap);
  // Each break follows a finish, so a result exists whenever the loop ends and the dereference at
  // the bottom is valid. The stop flag is checked before the deadline: when both apply, the result
  // is Cancelled.
  while (!exchange.result()) {
    if (stop.load()) {
      exchange.finish(std::unexpected(unanswered_because::Cancelled{}));
      break;
    }
    if (Clock::now() >= deadline) {
      exchange.finish(std::unexpected(unanswered_because::TimedOut{}));
      break;
    }
    pollfd watched{lines.fd(), POLLIN, 0};
    // Wakes after one tick even when the agent is silent. With a limit of 250 ms the deadline is
    // checked at about 0, 100, 200 and 300 ms, so TimedOut can come up to a tick late.
    const int ready = ::poll(&watched, 1, static_cast<int>(kTick.count()));
    if (ready < 0 && errno != EINTR) {
      exchange.finish(std::unexpected(Failed{"the conversation was abandoned"}));
      break;
    }
    // Covers both a tick without output and a signal that interrupted the wait; going round again
    // checks the flag and the deadline.
    if (ready <= 0) continue;
    // Any event leads to a read, not just POLLIN: a hang-up is noticed through the status that
    // read_some returns.
    if (watched.revents != 0) {
      const auto status = lines.read_some([&](process::LineReader::Line line) {
        // An overlong line is dropped and the exchange goes on. If it held the awaited answer, the
        // exchange ends by the limit, the stop flag or the agent's exit.
        if (!line.too_long) connection.receive(line.text);
      });
      if (status != process::LineReader::Status::more) {
        connection.close("the agent closed without answering");
        exchange.finish(std::unexpected(Failed{"the agent closed without answering"}));
      }
    }
  }
  // Closed here, while exchange still exists: the callbacks refer to it, and as the later local it
  // is destroyed before connection.
  connection.close("the exchange is over");
  child->kill();
  return *exchange.result();
}

}  // namespace corvane::bridge_acp
