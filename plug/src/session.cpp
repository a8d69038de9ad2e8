// The daemon's run, its reconnect loop and its sessions: one WebSocket to the
// host's plug endpoint at a time, dialled over TCP or TLS.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/async/blocking.hpp"
#include "corvane/async/channel.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/async/notify.hpp"
#include "corvane/folder/git.hpp"
#include "corvane/plug/answer.hpp"
#include "corvane/plug/daemon.hpp"
#include "corvane/websocket/client.hpp"
#include "daemon_log.hpp"
#include "text.hpp"

namespace corvane::plug::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

// From the first look-up of the host's name until the upgrade is answered.
constexpr std::chrono::seconds kDialTime{30};
// A host from which nothing came for this long, not even the answer to a
// ping, is taken for gone and dialled again. The WebSocket layer pings it
// after half this time without a word, besides the session's own pings,
// which stop while an ask is being answered: a host that merely has nothing
// to ask, or waits on a long answer, stays connected.
constexpr std::chrono::seconds kSilence{60};
constexpr std::chrono::seconds kPingPeriod{20};
// What the host sent that the serving loop has not taken yet: the listener
// reads no further once this many messages or bytes wait. The host keeps a
// handful of asks in flight; one that floods asks, or keeps asking while it
// reads none of the answers, leaves the rest in its own socket rather than
// in this computer's memory.
constexpr std::size_t kUnreadMessages = 64;
constexpr std::size_t kUnreadBytes = kFrameLimit;
// How long a stop waits for the host to answer the closing handshake before
// the run ends anyway, its socket shut.
constexpr std::chrono::seconds kClosingTime{2};

PlugError folder_failure(std::string text) { return PlugError{PlugError::Kind::folder, std::move(text)}; }

// What the host sends is shown on this computer's terminal: no control
// character of it reaches the terminal.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

using HostLine = websocket::Connection;
using Dialled = std::expected<std::unique_ptr<HostLine>, PlugError>;

// Dials the host's plug endpoint through the WebSocket kit, with the bearer
// when the link carries one; the status of an upgrade the host turned away
// goes to `declined`.
asio::awaitable<Dialled> dial(const Link& link, const Address& address, unsigned& declined) {
  websocket::Request request{.address = address,
                             .user_agent = "corvane-plug",
                             .dial_time = kDialTime,
                             .silence = kSilence,
                             .read_limit = kFrameLimit};
  if (link.token) {
    if (!websocket::header_value(*link.token)) {
      co_return std::unexpected(PlugError{PlugError::Kind::link, "the token is not a header value"});
    }
    request.headers.emplace_back("authorization", "Bearer " + *link.token);
  }
  auto dialled = co_await websocket::dial(request);
  if (!dialled) {
    declined = dialled.error().declined;
    co_return std::unexpected(folder_failure(std::move(dialled.error().text)));
  }
  co_return std::move(*dialled);
}

// What a run settles once and lends to each of its sessions.
struct Run {
  const Plug& plug;
  Link link;
  Address address;
  fs::path folder;  // canonical
  std::string name;
  std::optional<std::string> repository;
  std::optional<std::string> remote;
  std::optional<std::string> branch;
  std::string key;
  std::shared_ptr<const Lending> lending;
  async::Clock& clock;
  async::BlockingPool* pool = nullptr;
  // Read at the start; replaced when a host names another.
  std::optional<protocol::MachineId> machine;
  // The status the host turned the last session's upgrade away with; 0 when
  // it did not.
  unsigned declined = 0;
  // Whether the last session's dial got through to the host.
  bool reached = false;
  // The session's connection while it stands, for a stop to close.
  HostLine* line = nullptr;
  // A stop came: no session starts after the current one ends.
  bool stopping = false;
  // A stop's closing handshake is under way on `line`, which stands until
  // it ends; `closed` tells its end.
  bool closing = false;
  async::Notify closed;
};

// What the session's loop takes, one at a time in arrival order: a frame to
// send, a message of the host, the ping's tick, or the end of the host's
// stream.
struct HostText {
  std::string text;
};

// The host's messages between the listener and the serving loop. Both run
// on the session's one thread.
struct Unread {
  std::size_t messages = 0;
  std::size_t bytes = 0;
  async::Notify taken;

  bool full() const { return messages >= kUnreadMessages || bytes >= kUnreadBytes; }
  void add(const HostText& heard) {
    ++messages;
    bytes += heard.text.size();
  }
  void take(const HostText& heard) {
    --messages;
    bytes -= heard.text.size();
    taken.notify();
  }
};
struct Tick {};
struct HostGone {};
using Event = std::variant<FromMachine, HostText, Tick, HostGone>;

FromMachine::Hello hello_of(const Run& run) {
  FromMachine::Hello hello;
  hello.machine = run.machine;
  hello.name = run.name;
  hello.folder = text::lossy_utf8(run.folder.string());
  hello.repository = run.repository;
  hello.remote = run.remote;
  hello.branch = run.branch;
  hello.project = run.plug.project;
  for (const auto& bridge : run.plug.bridges) {
    hello.bridges.push_back(PlugBridge{std::string(bridge->name()), bridge->address(), bridge->owns_terminals()});
  }
  return hello;
}

void print_projects(const std::vector<PlugProject>& projects) {
  if (projects.empty()) return;
  std::cout << "this folder is in no project this host serves. Its projects are:\n";
  for (const PlugProject& project : projects) {
    std::cout << "  " << printable(project.id.text()) << "  " << printable(project.name);
    if (project.folder) std::cout << "  " << printable(*project.folder);
    std::cout << "\n";
  }
  std::cout << "run `corvane plug <link> --project <id>` to say which.\n" << std::flush;
}

asio::awaitable<MachineAnswer> answer(Run& run, Watching& watching, MachineAsk ask) {
  if (quick(ask)) co_return answer_quick(*run.lending, watching, ask);
  auto work = [lending = run.lending, ask] { return answer_blocking(*lending, ask); };
  auto answered = co_await async::run_blocking(*run.pool, "the answer did not finish", std::move(work));
  if (!answered) co_return fallback(ask);
  co_return std::move(*answered);
}

// The host named this machine: kept when it is new to this run.
asio::awaitable<std::expected<void, PlugError>> adopt(Run& run, const ToMachine::Plugged& plugged) {
  if (run.machine != plugged.machine) {
    auto keep = [directory = run.plug.identity_dir, key = run.key, machine = plugged.machine] {
      return keep_identity(directory, key, machine);
    };
    auto kept = co_await async::run_blocking(*run.pool, "the identity could not be kept", std::move(keep));
    if (!kept) co_return std::unexpected(PlugError{PlugError::Kind::storage, kept.error().message});
    if (!*kept) co_return std::unexpected(kept->error());
    run.machine = plugged.machine;
  }
  std::cout << "plugged in as " << printable(plugged.machine.text()) << " · " << printable(plugged.project.text())
            << "\n"
            << std::flush;
  co_return std::expected<void, PlugError>{};
}

// Serves the host until its stream ends or a send fails (success), it
// refuses the folder, or the identity it names cannot be kept.
asio::awaitable<std::expected<void, PlugError>> serve_host(Run& run, HostLine& line, async::Receiver<Event>& inbox,
                                                            const async::Sender<Event>& outbox, Watching& watching,
                                                            Unread& unread) {
  for (;;) {
    std::optional<Event> event = co_await inbox.receive();
    if (!event || std::holds_alternative<HostGone>(*event)) co_return std::expected<void, PlugError>{};
    if (std::holds_alternative<Tick>(*event)) {
      if (co_await line.ping()) co_return std::expected<void, PlugError>{};
      continue;
    }
    if (auto* frame = std::get_if<FromMachine>(&*event)) {
      std::optional<std::string> text;
      if (auto* answered = std::get_if<FromMachine::Answer>(frame)) {
        text = answer_text(answered->ask, std::move(answered->answer));
      } else {
        text = say(*frame);
      }
      if (!text) continue;
      if (co_await line.send(*text)) co_return std::expected<void, PlugError>{};
      continue;
    }
    const HostText& heard = std::get<HostText>(*event);
    unread.take(heard);
    auto said = read_to_machine(heard.text);
    if (!said) continue;
    if (auto* plugged = std::get_if<ToMachine::Plugged>(&*said)) {
      if (auto adopted = co_await adopt(run, *plugged); !adopted) co_return adopted;
    } else if (auto* refused = std::get_if<ToMachine::Refused>(&*said)) {
      print_projects(refused->projects);
      co_return std::unexpected(PlugError{PlugError::Kind::refused, printable(refused->message)});
    } else if (auto* asked = std::get_if<ToMachine::Ask>(&*said)) {
      MachineAnswer answered = co_await answer(run, watching, std::move(asked->of));
      outbox.send(FromMachine{FromMachine::Answer{asked->ask, std::move(answered)}});
    }
  }
}

// Greets the host, then serves it until the connection ends.
asio::awaitable<std::expected<void, PlugError>> converse(Run& run, HostLine& line) {
  std::optional<std::string> greeting = say(hello_of(run));
  if (!greeting) co_return std::unexpected(folder_failure("the greeting could not be written"));
  if (auto failed = co_await line.send(*greeting)) co_return std::unexpected(folder_failure(std::move(*failed)));

  auto [outbox, inbox] = async::make_channel<Event>();
  Watching watching;
  auto changed = [outbox](std::vector<fs::path> paths) {
    FromMachine::Changed frame;
    frame.paths.reserve(paths.size());
    for (const fs::path& path : paths) frame.paths.push_back(text::lossy_utf8(path.string()));
    outbox.send(FromMachine{std::move(frame)});
  };
  if (auto made = run.plug.watcher(std::move(changed))) watching.watcher = std::move(*made);
  for (std::size_t number = 0; number < run.plug.bridges.size(); ++number) {
    run.plug.bridges[number]->watch([outbox, number](protocol::BridgeEvent event) {
      outbox.send(FromMachine{FromMachine::Reported{number, std::move(event)}});
    });
  }

  std::expected<void, PlugError> ended;
  Unread unread;
  auto serve = [&]() -> asio::awaitable<void> {
    ended = co_await serve_host(run, line, inbox, outbox, watching, unread);
    line.drop();
  };
  auto listen = [&]() -> asio::awaitable<void> {
    for (;;) {
      websocket::Heard heard = co_await line.hear();
      using Kind = websocket::Heard::Kind;
      if (heard.kind == Kind::closed || heard.kind == Kind::failed) break;
      if (heard.kind != Kind::text) continue;
      HostText text{std::move(heard.text)};
      unread.add(text);
      outbox.send(std::move(text));
      while (unread.full()) co_await unread.taken.wait();
    }
    outbox.send(HostGone{});
  };
  auto tick = [&]() -> asio::awaitable<void> {
    for (;;) {
      co_await run.clock.sleep(kPingPeriod);
      outbox.send(Tick{});
    }
  };
  // Only the serving loop ends the session; the listener and the ticker are
  // then cancelled (the dropped connection ends the listener's read).
  auto serving = serve();
  auto listening = listen();
  auto ticking = tick();
  co_await (std::move(serving) || (std::move(listening) && std::move(ticking)));
  co_return ended;
}

// One session: dial, greet, then serve until the connection ends. While the
// connection stands a stop may close it (`close_for_stop`); the connection
// is let go of only once that close has ended.
asio::awaitable<std::expected<void, PlugError>> plugged_in(Run& run) {
  run.declined = 0;
  run.reached = false;
  Dialled dialled = co_await dial(run.link, run.address, run.declined);
  if (!dialled) co_return std::unexpected(std::move(dialled.error()));
  run.reached = true;
  struct Standing {
    Run& run;
    ~Standing() { run.line = nullptr; }
  } standing{run};
  run.line = dialled->get();
  std::expected<void, PlugError> ended = co_await converse(run, **dialled);
  while (run.closing) co_await run.closed.wait();
  co_return ended;
}

// The closing handshake a stop asks for, on the session's connection: the
// host hears the close, and the session's listener then hears the host's
// answer (or the socket's end) and ends the session.
asio::awaitable<void> close_for_stop(Run& run) {
  co_await run.line->close();
  run.closing = false;
  run.closed.notify();
}

// Said once, at the default filter, while the host keeps turning the link's
// token away: otherwise such a plug looks like one that works.
void tell_token_refused(const Link& link) {
  if (link.token) {
    daemon_log().warn(
        "the host refuses the token of this link; dialling again until it takes it (the link the host prints "
        "carries the token it takes)");
  } else {
    daemon_log().warn(
        "the host asks for a token and this link carries none; dialling again until it takes one (the link the "
        "host prints carries it)");
  }
}

asio::awaitable<PlugError> reconnect(Run& run) {
  Backoff backoff;
  bool told_token = false;
  // Said once, at the default filter, until a session gets through: a plug
  // whose host is not there would otherwise say nothing after "plugging".
  bool told_unreached = false;
  for (;;) {
    std::expected<void, PlugError> ended = co_await plugged_in(run);
    if (run.stopping) co_return PlugError{};
    if (!ended && ended.error().kind == PlugError::Kind::refused) co_return ended.error();
    if (run.reached) told_unreached = false;
    if (ended) {
      backoff.reset();
      told_token = false;
    } else {
      if (run.declined == 401 && !told_token) {
        tell_token_refused(run.link);
        told_token = true;
      }
      if (!run.reached && run.declined == 0 && ended.error().kind == PlugError::Kind::folder && !told_unreached) {
        daemon_log().warn("the host cannot be reached; dialling again until it answers err={}",
                          ended.error().message());
        told_unreached = true;
      }
      daemon_log().debug("the plug dropped; dialling again err={}", ended.error().message());
    }
    co_await run.clock.sleep(backoff.next());
  }
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return text::lossy_utf8(name);
}

std::optional<std::string> lossy(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return text::lossy_utf8(*text);
}


// The run of both forms: with `stop` none, the termination and interrupt
// signals end it; otherwise only `stop` does.
std::expected<void, PlugError> run_until(Plug plug, std::string_view link_text, Stop* stop) {
  auto link = read_link(link_text);
  if (!link) return std::unexpected(std::move(link.error()));
  std::optional<Address> address = address_of(*link);
  if (!address) return std::unexpected(PlugError{PlugError::Kind::link, link->base});
  std::error_code unresolved;
  const fs::path folder = fs::canonical(plug.folder, unresolved);
  if (unresolved) return std::unexpected(folder_failure(plug.folder.string() + ": " + unresolved.message()));

  std::optional<std::string> repository;
  if (auto root = folder::git::repository(folder); root && *root) repository = text::lossy_utf8((*root)->string());
  async::SteadyClock clock;
  Run state{.plug = plug,
            .link = *link,
            .address = *address,
            .folder = folder,
            .name = host_name(),
            .repository = repository,
            .remote = lossy(folder::git::remote(folder)),
            .branch = lossy(folder::git::branch(folder)),
            .key = identity_key(*link, folder),
            .lending = std::make_shared<const Lending>(Lending{folder, *link, plug.bridges, plug.before_start}),
            .clock = clock};
  state.machine = read_identity(plug.identity_dir, state.key);

  std::cout << state.name << " · plugging " << text::lossy_utf8(folder.string()) << " into " << link->base << "\n"
            << std::flush;
  if (exposes_token(*link)) {
    daemon_log().warn(
        "the token goes to {} unencrypted: anyone on the way can read it and act as this computer; give the host's "
        "https address",
        address->host);
  }

  // The context goes after every state its tasks refer to, and the pool after
  // the context: the pool waits for work still running, which answers into
  // the context, and then the context drops whatever task still stands.
  asio::io_context context(1);
  bool stopped = false;
  // A stop closes the session's connection with the closing handshake, for
  // at most kClosingTime, and the run ends with the session; with no
  // connection standing (dialling, or waiting to dial again) it ends at once.
  asio::steady_timer closing_time(context);
  const auto stop_run = [&] {
    if (stopped) return;
    stopped = true;
    state.stopping = true;
    if (state.line == nullptr) {
      context.stop();
      return;
    }
    state.closing = true;
    asio::co_spawn(context, close_for_stop(state), asio::detached);
    closing_time.expires_after(kClosingTime);
    closing_time.async_wait([&](const boost::system::error_code& failed) {
      if (!failed) context.stop();
    });
  };
  asio::signal_set stops(context);
  if (stop == nullptr) {
    boost::system::error_code unheard;
    stops.add(SIGTERM, unheard);
    if (!unheard) stops.add(SIGINT, unheard);
    if (unheard) return std::unexpected(folder_failure("could not listen for a stop: " + unheard.message()));
    stops.async_wait([&](const boost::system::error_code& failed, int) {
      if (!failed) stop_run();
    });
  } else if (!stop->hook([&] { asio::post(context, stop_run); })) {
    sleeping(folder);
    return {};
  }
  // The hook goes before the context does, so that a late stop posts nothing into a dropped one.
  struct Unhook {
    Stop* stop;
    ~Unhook() {
      if (stop != nullptr) stop->unhook();
    }
  } unhook{stop};
  async::BlockingPool pool;
  state.pool = &pool;

  std::optional<PlugError> refused;
  asio::co_spawn(context, reconnect(state), [&](std::exception_ptr failure, PlugError error) {
    refused = failure ? folder_failure("the plug stopped unexpectedly") : std::move(error);
    context.stop();
  });
  context.run();
  // A session the run left standing (its host never answered the close) has
  // its socket shut here: the host sees the connection end even though the
  // session's tasks are dropped with the context rather than ended.
  if (state.line != nullptr) state.line->drop();
  if (stopped || !refused) {
    sleeping(folder);
    return {};
  }
  return std::unexpected(std::move(*refused));
}

}  // namespace

std::expected<void, PlugError> run(Plug plug, std::string_view link) { return run_until(std::move(plug), link, nullptr); }

std::expected<void, PlugError> run(Plug plug, std::string_view link, Stop& stop) {
  return run_until(std::move(plug), link, &stop);
}

void Stop::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  if (hook_) hook_();
}

bool Stop::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool Stop::hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  hook_ = std::move(hook);
  return true;
}

void Stop::unhook() {
  std::lock_guard lock(mutex_);
  hook_ = nullptr;
}

}  // namespace corvane::plug::daemon
