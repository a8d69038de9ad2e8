// The daemon's run, its reconnect loop and its sessions: one WebSocket to the
// host's plug endpoint at a time, dialled over TCP or TLS.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "corvane/async/blocking.hpp"
#include "corvane/async/channel.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/async/notify.hpp"
#include "corvane/folder/git.hpp"
#include "corvane/plug/answer.hpp"
#include "corvane/plug/daemon.hpp"
#include "daemon_log.hpp"
#include "text.hpp"

namespace corvane::plug::daemon {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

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

// A header value holds no control character but the tab.
bool header_value(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// One message from the host.
struct Heard {
  enum class Kind { text, other, ended };
  Kind kind = Kind::ended;
  std::string text;
};

// A connection to the host's plug endpoint: sends and pings from the
// session's loop, reads from its listener; one of each at a time.
class HostLine {
 public:
  virtual ~HostLine() = default;
  // Each gives the failure, or nothing.
  virtual asio::awaitable<beast::error_code> send(std::string_view text) = 0;
  virtual asio::awaitable<beast::error_code> ping() = 0;
  virtual asio::awaitable<Heard> hear() = 0;
  // Closes the connection where it stands, without a closing handshake.
  virtual void drop() = 0;
};

template <class Stream>
class SocketLine final : public HostLine {
 public:
  template <class... Args>
  explicit SocketLine(Args&&... args) : socket_(std::forward<Args>(args)...) {}

  websocket::stream<Stream>& socket() { return socket_; }

  // The WebSocket upgrade, with the bearer when there is one; the failure's
  // text, or nothing. A status the host turned the upgrade away with goes to
  // `declined`.
  asio::awaitable<std::optional<std::string>> upgrade(const Address& address, std::string authorization,
                                                      unsigned& declined) {
    socket_.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
      request.set(beast::http::field::user_agent, "corvane-plug");
      if (!authorization.empty()) request.set(beast::http::field::authorization, authorization);
    }));
    beast::get_lowest_layer(socket_).expires_never();
    socket_.set_option(websocket::stream_base::timeout{kDialTime, kSilence, true});
    socket_.read_message_max(kFrameLimit);
    websocket::response_type response;
    auto [failed] = co_await socket_.async_handshake(response, address.host_header, address.target, kAsTuple);
    if (failed == websocket::error::upgrade_declined) {
      declined = response.result_int();
      co_return "the host answered " + std::to_string(response.result_int()) + " " +
                std::string(response.reason());
    }
    if (failed) co_return failed.message();
    co_return std::nullopt;
  }

  asio::awaitable<beast::error_code> send(std::string_view text) override {
    socket_.text(true);
    auto [failed, written] = co_await socket_.async_write(asio::buffer(text.data(), text.size()), kAsTuple);
    co_return failed;
  }

  asio::awaitable<beast::error_code> ping() override {
    auto [failed] = co_await socket_.async_ping(websocket::ping_data{}, kAsTuple);
    co_return failed;
  }

  asio::awaitable<Heard> hear() override {
    buffer_.consume(buffer_.size());
    auto [failed, read] = co_await socket_.async_read(buffer_, kAsTuple);
    if (failed) co_return Heard{};
    if (!socket_.got_text()) co_return Heard{Heard::Kind::other, {}};
    co_return Heard{Heard::Kind::text, beast::buffers_to_string(buffer_.data())};
  }

  void drop() override {
    beast::error_code ignored;
    beast::get_lowest_layer(socket_).socket().close(ignored);
  }

 private:
  websocket::stream<Stream> socket_;
  beast::flat_buffer buffer_;
};

using PlainLine = SocketLine<beast::tcp_stream>;
using SecureLine = SocketLine<beast::ssl_stream<beast::tcp_stream>>;
using Dialled = std::expected<std::unique_ptr<HostLine>, PlugError>;

template <class Line>
asio::awaitable<Dialled> upgraded(std::unique_ptr<Line> line, const Address& address, std::string authorization,
                                  unsigned& declined) {
  if (auto failed = co_await line->upgrade(address, std::move(authorization), declined)) {
    co_return std::unexpected(folder_failure(std::move(*failed)));
  }
  co_return std::unique_ptr<HostLine>(std::move(line));
}

// Dials the host's plug endpoint: TCP to each address the name resolves to
// in turn, TLS for wss (the certificate checked against the system's
// authorities and the link's host name), then the upgrade; the status of an
// upgrade the host turned away goes to `declined`.
asio::awaitable<Dialled> dial(const Link& link, const Address& address, ssl::context& tls, unsigned& declined) {
  std::string authorization;
  if (link.token) {
    if (!header_value(*link.token)) co_return std::unexpected(PlugError{PlugError::Kind::link, "the token is not a header value"});
    authorization = "Bearer " + *link.token;
  }
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  beast::tcp_stream stream(executor);
  stream.expires_after(kDialTime);
  auto [unresolved, endpoints] = co_await resolver.async_resolve(address.host, address.port, kAsTuple);
  if (unresolved) co_return std::unexpected(folder_failure(unresolved.message()));
  auto [unconnected, endpoint] = co_await stream.async_connect(endpoints, kAsTuple);
  if (unconnected) co_return std::unexpected(folder_failure(unconnected.message()));
  if (!address.secure) {
    auto line = std::make_unique<PlainLine>(std::move(stream));
    co_return co_await upgraded(std::move(line), address, std::move(authorization), declined);
  }

  auto line = std::make_unique<SecureLine>(std::move(stream), tls);
  auto& secured = line->socket().next_layer();
  boost::system::error_code not_an_address;
  asio::ip::make_address(address.host, not_an_address);
  // The name goes along so that a host serving several names picks this one's certificate.
  if (not_an_address && SSL_set_tlsext_host_name(secured.native_handle(), address.host.c_str()) != 1) {
    co_return std::unexpected(folder_failure("the host's name cannot be sent to it"));
  }
  secured.set_verify_mode(ssl::verify_peer);
  secured.set_verify_callback(ssl::host_name_verification(address.host));
  auto [refused] = co_await secured.async_handshake(ssl::stream_base::client, kAsTuple);
  if (refused) co_return std::unexpected(folder_failure(refused.message()));
  co_return co_await upgraded(std::move(line), address, std::move(authorization), declined);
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
  ssl::context& tls;
  async::Clock& clock;
  async::BlockingPool* pool = nullptr;
  // Read at the start; replaced when a host names another.
  std::optional<protocol::MachineId> machine;
  // The status the host turned the last session's upgrade away with; 0 when
  // it did not.
  unsigned declined = 0;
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

// One session: dial, greet, then serve until the connection ends.
asio::awaitable<std::expected<void, PlugError>> plugged_in(Run& run) {
  run.declined = 0;
  Dialled dialled = co_await dial(run.link, run.address, run.tls, run.declined);
  if (!dialled) co_return std::unexpected(std::move(dialled.error()));
  HostLine& line = **dialled;

  std::optional<std::string> greeting = say(hello_of(run));
  if (!greeting) co_return std::unexpected(folder_failure("the greeting could not be written"));
  if (auto failed = co_await line.send(*greeting)) co_return std::unexpected(folder_failure(failed.message()));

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
      Heard heard = co_await line.hear();
      if (heard.kind == Heard::Kind::ended) break;
      if (heard.kind != Heard::Kind::text) continue;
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
  for (;;) {
    std::expected<void, PlugError> ended = co_await plugged_in(run);
    if (!ended && ended.error().kind == PlugError::Kind::refused) co_return ended.error();
    if (ended) {
      backoff.reset();
      told_token = false;
    } else {
      if (run.declined == 401 && !told_token) {
        tell_token_refused(run.link);
        told_token = true;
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

}  // namespace

std::expected<void, PlugError> run(Plug plug, std::string_view link_text) {
  auto link = read_link(link_text);
  if (!link) return std::unexpected(std::move(link.error()));
  std::optional<Address> address = address_of(*link);
  if (!address) return std::unexpected(PlugError{PlugError::Kind::link, link->base});
  std::error_code unresolved;
  const fs::path folder = fs::canonical(plug.folder, unresolved);
  if (unresolved) return std::unexpected(folder_failure(plug.folder.string() + ": " + unresolved.message()));

  std::optional<std::string> repository;
  if (auto root = folder::git::repository(folder); root && *root) repository = text::lossy_utf8((*root)->string());
  ssl::context tls(ssl::context::tls_client);
  boost::system::error_code no_authorities;
  tls.set_default_verify_paths(no_authorities);  // then nothing verifies, and wss fails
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
            .tls = tls,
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
  asio::signal_set stops(context);
  boost::system::error_code unheard;
  stops.add(SIGTERM, unheard);
  if (!unheard) stops.add(SIGINT, unheard);
  if (unheard) return std::unexpected(folder_failure("could not listen for a stop: " + unheard.message()));
  async::BlockingPool pool;
  state.pool = &pool;

  std::optional<PlugError> refused;
  asio::co_spawn(context, reconnect(state), [&](std::exception_ptr failure, PlugError error) {
    refused = failure ? folder_failure("the plug stopped unexpectedly") : std::move(error);
    context.stop();
  });
  bool stopped = false;
  stops.async_wait([&](const boost::system::error_code& failed, int) {
    if (failed) return;
    stopped = true;
    context.stop();
  });
  context.run();
  if (stopped || !refused) {
    sleeping(folder);
    return {};
  }
  return std::unexpected(std::move(*refused));
}

}  // namespace corvane::plug::daemon
