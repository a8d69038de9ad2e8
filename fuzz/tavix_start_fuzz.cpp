// Fuzz target: tavix's side of a session's start, as the bridge meets it from
// connecting to the watch's events. A stand-in for tavix on a Unix socket
// answers every connection with the next line of the text: the bridge probes
// tavix, starts a session (in a pane it names, in a listed workspace's new
// tab or in a new workspace, with the agent's retries), lists the sessions,
// and subscribes to the event stream, whose answer and events are the lines
// left. The first byte says what the start request names (bit 0 a pane, bit
// 1 a workspace). Whatever tavix says, each step ends with a value or a
// `BridgeError` whose sentence is UTF-8, within a bounded number of
// connections; what the host is told (the start, the sessions, the events)
// is written as texts that read back the same.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/bridge_tavix/bridge.hpp"
#include "corvane/bridge_tavix/client.hpp"
#include "corvane/bridge_tavix/watch.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/json/json.hpp"
#include "corvane/json/parse.hpp"
#include "corvane/protocol/bridge.hpp"
#include "round_trip.hpp"
#include "run_folder.hpp"

namespace {

namespace tavix = corvane::bridge_tavix;
namespace json = corvane::json;
namespace protocol = corvane::protocol;
using corvane::fuzz::report;
using corvane::fuzz::round_trip;

// The most connections one start sequence may make: the probe, an agent's
// start in the named pane with its name retries, the workspace list, a tab
// or a workspace and its tab's rename, the agent's start with its retries,
// the list, the subscription.
constexpr int most_connections = 1 + 20 + 1 + 2 + 20 + 1 + 1;

// tavix as the text has it: every connection reads its request line and gets
// the next line of the text; a subscription gets every line left. A
// connection with no line left is closed unanswered.
class Stand {
 public:
  Stand() : folder_("corvane-tavix-fuzz-") {
    socket_ = folder_.path() / "tavix.sock";
    std::filesystem::remove(socket_);
    listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::strncpy(where.sun_path, socket_.c_str(), sizeof where.sun_path - 1);
    if (listening_ < 0 || ::bind(listening_, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(listening_, 16) != 0) {
      std::abort();
    }
    std::thread([this] { serve(); }).detach();
  }

  const std::filesystem::path& socket() const { return socket_; }

  void script(std::deque<std::string> lines) {
    std::scoped_lock lock(mutex_);
    lines_ = std::move(lines);
    connections_ = 0;
    requests_.clear();
  }
  int connections() {
    std::scoped_lock lock(mutex_);
    return connections_;
  }
  // The request lines of this text's connections, without their "\n".
  std::vector<std::string> requests() {
    std::scoped_lock lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      const int peer = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      answer(peer);
      ::close(peer);
    }
  }

  void answer(int peer) {
    std::string request;
    char buffer[4096];
    while (request.find('\n') == std::string::npos) {
      pollfd readable{.fd = peer, .events = POLLIN, .revents = 0};
      if (::poll(&readable, 1, 5000) <= 0) return;
      const ssize_t got = ::read(peer, buffer, sizeof buffer);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    std::string reply;
    {
      std::scoped_lock lock(mutex_);
      ++connections_;
      requests_.push_back(request.substr(0, request.find('\n')));
      const bool subscription = request.find("\"events.subscribe\"") != std::string::npos;
      while (!lines_.empty()) {
        reply += lines_.front() + "\n";
        lines_.pop_front();
        if (!subscription) break;
      }
    }
    for (std::size_t at = 0; at < reply.size();) {
      const ssize_t sent = ::send(peer, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
      if (sent <= 0) return;
      at += static_cast<std::size_t>(sent);
    }
  }

  corvane::fuzz::RunFolder folder_;  // holds the socket
  std::filesystem::path socket_;
  int listening_ = -1;
  std::mutex mutex_;
  std::deque<std::string> lines_;  // guarded by mutex_
  int connections_ = 0;            // guarded by mutex_
  std::vector<std::string> requests_;  // guarded by mutex_
};

// A request as the bridge writes it: one compact object of "id", "method"
// and "params" in this order, an agent's name of at most 32 characters.
void check_request(std::string_view input, const std::string& line) {
  const auto value = json::parse(line);
  if (!value || !value->is_object() || line.find('\n') != std::string::npos) {
    report("request", "a request is not one JSON object on one line", input, line, "");
  }
  const auto& members = value->as_object();
  std::vector<std::string_view> keys;
  for (const auto& [key, member] : members) keys.push_back(key);
  const auto* method = value->find("method");
  const auto* id = value->find("id");
  const auto* params = value->find("params");
  if (keys != std::vector<std::string_view>{"id", "method", "params"} || method == nullptr || !method->is_string() ||
      id == nullptr || !id->is_string() || params == nullptr || !params->is_object()) {
    report("request", "a request is not written as tavix reads it", input, line, "");
  }
  const bool watch = method->as_string() == "events.subscribe";
  if (id->as_string() != (watch ? "corvane-watch" : "corvane")) report("request", "a request's id", input, line, "");
  if (const auto* name = params->find("name"); name != nullptr && name->is_string()) {
    std::size_t characters = 0;
    for (const char c : name->as_string()) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (characters > 32) report("request", "an agent's name longer than tavix takes", input, line, "");
  }
}

// The watch ends at its first pause: after one subscription, whatever became
// of it.
class OnePass final : public tavix::Pacer {
 public:
  void pause(std::chrono::milliseconds) override {
    if (auto watch = watch_.lock()) watch->stop();
  }
  void wake() override {}
  void follow(const std::shared_ptr<tavix::Watch>& watch) { watch_ = watch; }

 private:
  std::weak_ptr<tavix::Watch> watch_;
};

template <class T>
void told(const char* kind, const T& value) {
  round_trip<T>(kind, json::to_text(value));
}

void refused(const char* kind, std::string_view input, const protocol::BridgeError& error) {
  if (!corvane::file::unicode_text::is_valid_utf8(error.message())) {
    report(kind, "a refusal's sentence is not UTF-8", input, error.message(), "");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Stand stand;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.empty()) return 0;
  const auto names = static_cast<unsigned char>(text.front());
  std::deque<std::string> lines;
  for (std::string_view rest = text.substr(1); !rest.empty();) {
    const std::size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  stand.script(std::move(lines));

  auto pacer = std::make_shared<OnePass>();
  tavix::TavixBridge bridge(tavix::TavixParts{.client = tavix::Client(stand.socket()),
                                              .busy_patience = std::chrono::milliseconds(0),
                                              .busy_step = std::chrono::milliseconds(0),
                                              .pacer = pacer,
                                              .status = [] { return std::optional<std::string>("claude: installed\n"); }});
  if (auto probed = bridge.probe(); !probed) refused("probe", text, probed.error());

  protocol::StartRequest request{.runtime = protocol::RuntimeId("claude"),
                                 .project = protocol::ProjectId("prj_fuzz2345"),
                                 .directory = "/work/project",
                                 .env = {{"CORVANE_PROJECT", "prj_fuzz2345"}},
                                 .workspace = std::nullopt,
                                 .workspace_label = "project",
                                 .label = "canvas",
                                 .name = "a name longer than thirty-two characters",
                                 .handle = std::nullopt};
  if ((names & 1) != 0) request.handle = protocol::SessionHandle("w:1:pane:1");
  if ((names & 2) != 0) request.workspace = "w:1";
  std::vector<protocol::SessionHandle> watched;
  if (auto started = bridge.start(request)) {
    told("started", *started);
    watched.push_back(started->handle);
  } else {
    refused("start", text, started.error());
  }
  if (auto sessions = bridge.sessions()) {
    for (const auto& session : *sessions) {
      told("bridge session", session);
      watched.push_back(session.handle);
    }
  } else {
    refused("sessions", text, sessions.error());
  }

  auto watch = std::make_shared<tavix::Watch>(pacer);
  pacer->follow(watch);
  watch->watch_sessions(watched);
  (void)watch->take_changed();
  tavix::run_watch(tavix::Client(stand.socket()), watch,
                   [](protocol::BridgeEvent event) { told("bridge event", event); });
  for (const std::string& request : stand.requests()) check_request(text, request);
  if (stand.connections() > most_connections) {
    report("start sequence", "more connections than a start makes", text, std::to_string(stand.connections()), "");
  }
  return 0;
}
