// The life of one canvas connection on `/ws`: join the broadcast before
// anything else, then handle the client's messages one at a time while the
// broadcast flows to the client between them, until the client goes, a send
// fails, a handler ends it or the host stops. Also the hello and the greeting.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "canvas_session.hpp"
#include "corvane/async/detach.hpp"
#include "corvane/async/notify.hpp"
#include "corvane/file/descriptor.hpp"
#include "corvane/host/hub/file_watch.hpp"
#include "corvane/host/hub/first_run.hpp"
#include "corvane/host/hub/greeting.hpp"
#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"
#include "welcome_sender.hpp"

namespace corvane::host::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Gives what a catch-up held back to the system once it is sent, not only to
// the heap of the thread that built it: one trim at a time, at most four a
// second. Clients that fall behind together (a stream faster than they read)
// would otherwise trim once each, and every trim stops each thread of the
// host while the system takes the pages it gave back out of their views. A
// catch-up that ends while a trim waits is answered by that trim.
void trim_after_catch_up(Hub& hub) {
  static std::atomic<bool> queued = false;
  static std::atomic<std::chrono::steady_clock::rep> last = 0;
  if (queued.exchange(true)) return;
  hub.blocking.post([] {
    const auto since = std::chrono::steady_clock::duration(last.load());
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(since) + std::chrono::milliseconds(250));
    queued = false;
    ::malloc_trim(0);
    last = std::chrono::steady_clock::now().time_since_epoch().count();
  });
}

// The frames the reader hands to the session, one at a time: the reader reads
// the next frame only once the session has handled the last one. The reader,
// the stop and the connection's outlet tell the session through `wake`, so
// the session waits on that alone.
struct Inbox {
  std::optional<std::string> frame;  // a text frame waiting to be handled
  bool ended = false;                // the client closed or the connection failed
  bool stop = false;                 // the session is over: read no more
  bool done = false;                 // the reader has returned
  async::Notify wake;                // the session has something to do
  async::Notify next;                // the session is ready for the next frame
  async::Notify finished;            // the reader returned
};

// Runs on the connection's executor, as the session does, so the inbox needs no
// lock; ends before the session does.
asio::awaitable<void> read_frames(WebSocket& socket, Outlet& outlet, std::shared_ptr<Inbox> inbox) {
  beast::flat_buffer buffer;
  while (!inbox->stop) {
    buffer.clear();
    auto [failed, size] = co_await socket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    // Whatever the read answered on its way is written by now.
    outlet.read_done();
    if (failed) {
      inbox->ended = true;
      inbox->wake.notify();
      break;
    }
    // Binary frames are not part of the protocol; pings and closes never reach here.
    if (!socket.got_text()) continue;
    inbox->frame = beast::buffers_to_string(buffer.data());
    inbox->wake.notify();
    co_await inbox->next.wait();
  }
  inbox->done = true;
  inbox->finished.notify();
}

// Which side a wait looks at first when both are ready: even odds, so neither
// the client nor the broadcast can starve the other.
bool heads() {
  thread_local std::minstd_rand coin{std::random_device{}()};
  return (coin() & 1) == 0;
}

asio::awaitable<bool> hello(CanvasConnection& connection, const protocol::ClientMessage::Hello& message) {
  auto& hub = *connection.hub;
  if (!hub.config.accepts(message.token)) {
    co_return co_await refuse(connection, "invalid or missing token");
  }
  if (auto refusal = host_core::rules::version_refusal(message.protocol_version)) {
    if (co_await send(connection.socket, *refusal)) co_await close_refused(connection);
    co_return false;
  }
  // The first project, when the host serves none; its broadcasts reach no one here yet.
  co_await hub.first_run().mint();
  // What was published until now, the first run's messages included, is in
  // the welcome built next: taken here as an ungreeted connection takes it.
  connection.outlet.skip_published();
  auto& session = connection.session;
  session.greeted = true;
  session.cursor.sent_seq = message.after;
  session.cursor.sent_log = message.log;
  session.cursor.client_device = message.device;
  co_return co_await greet(connection);
}

// The loop of one connection; returns when it is over. Broadcasts go out
// through the connection's outlet on their own; the session holds them back
// while it handles a frame or greets, so that nothing else is written then.
asio::awaitable<void> client_session(CanvasConnection& connection, Inbox& inbox, Stopping& stopping) {
  auto& outlet = connection.outlet;
  const auto executor = co_await asio::this_coro::executor;
  // The host's stop, told the same way; cancelled when the session ends first.
  asio::cancellation_signal unwatch;
  async::Notify unwatched;
  auto watch_stop = [&]() -> asio::awaitable<void> {
    co_await stopping.wait();
    inbox.wake.notify();
  };
  asio::co_spawn(executor, watch_stop(), asio::bind_cancellation_slot(unwatch.slot(), [&](std::exception_ptr) {
    unwatched.notify();
  }));
  outlet.start(connection.socket);

  while (!stopping.requested() && !outlet.ended()) {
    const bool frame_ready = inbox.frame || inbox.ended;
    const bool lagged = outlet.lagged();
    if (!frame_ready && !lagged) {
      co_await inbox.wake.wait();
      continue;
    }
    if (frame_ready && (!lagged || heads())) {
      if (inbox.ended) break;
      auto text = std::exchange(inbox.frame, std::nullopt);
      co_await outlet.hold();
      connection.handling = true;
      auto decoded = json::from_text<protocol::ClientMessage>(*text, json::From::outside);
      bool keep = true;
      if (!decoded) {
        const auto undecodable = protocol::undecodable_message(decoded.error());
        keep = co_await send(connection.socket, undecodable);
      } else {
        keep = co_await handle_client_message(connection, std::move(*decoded));
      }
      connection.handling = false;
      if (!keep) break;
      outlet.release();
      inbox.next.notify();
      continue;
    }
    // More than the channel holds went by: a greeted client is brought up to
    // date from its cursor instead of the lost messages.
    outlet.take_lag();
    if (!connection.session.greeted) continue;
    co_await outlet.hold();
    if (!co_await greet(connection)) break;
    trim_after_catch_up(*connection.hub);
    outlet.release();
  }

  if (stopping.requested()) {
    co_await outlet.hold();
    auto [ignored] = co_await connection.socket.async_close(beast::websocket::close_code::going_away,
                                                             asio::as_tuple(asio::use_awaitable));
    (void)ignored;
  }
  // Ends the reader: a pending read fails once the connection is closed.
  inbox.stop = true;
  inbox.next.notify();
  beast::error_code ignored;
  beast::get_lowest_layer(connection.socket).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(connection.socket).socket().close(ignored);
  co_await outlet.finish();
  while (!inbox.done) co_await inbox.finished.wait();
  unwatch.emit(asio::cancellation_type::terminal);
  co_await unwatched.wait();
}

}  // namespace

asio::awaitable<bool> send_text(WebSocket& socket, std::string_view text) {
  socket.text(true);
  auto [failed, written] = co_await socket.async_write(asio::buffer(text.data(), text.size()),
                                                       asio::as_tuple(asio::use_awaitable));
  co_return !failed;
}

asio::awaitable<bool> send(WebSocket& socket, const protocol::ServerMessage& message) {
  const auto text = json::to_text(message);
  co_return co_await send_text(socket, text);
}

asio::awaitable<bool> greet(CanvasConnection& connection) {
  auto& hub = *connection.hub;
  auto& cursor = connection.session.cursor;
  auto& greeting = hub.greeting();
  // The changes it will hold are dropped as they come, not kept for the
  // client. The welcome is read while this computer's facts are gathered:
  // the look at the bridges goes to the pool first, and the reading may not
  // wait at all.
  using namespace asio::experimental::awaitable_operators;
  auto [facts, greeted] = co_await (greeting.look_around() &&
                                    greeting.read(cursor.sent_seq, cursor.sent_log, connection.outlet.expect_welcome()));
  // A look that took long (a bridge slow to answer) let more changes go by
  // after the reading than the connection keeps: the welcome is read again,
  // with the look done, rather than sent for the client to be greeted again.
  if (connection.outlet.lagged()) {
    greeted = co_await greeting.read(cursor.sent_seq, cursor.sent_log, connection.outlet.expect_welcome_again());
  }
  Greeting::tell(greeted, std::move(facts));
  cursor.advance(greeted.welcome);
  // The changes it holds are not sent again after it.
  connection.outlet.skip_told(greeted.told);
  // In one frame when the layer has nothing of its own to write meanwhile (a
  // hello's greeting: the pings behind the hello are read, and answered,
  // after it), else in frames through the layer, which answers between them.
  const auto framing = connection.handling ? Framing::one_frame : Framing::frames;
  {
    // Written from the records of the state it was read from, in pieces, and
    // held only until it is sent: a catch-up holds its text alone, once.
    const auto text = json::to_pieces(protocol::KeptGreeting(std::move(greeted.welcome)));
    if (!co_await send_pieces(connection.socket, hub.blocking, text, framing)) co_return false;
  }
  auto read_states = [](host_core::Host& host, host_core::Effects&) { return host.history_states(); };
  const auto states = co_await hub.settled(std::move(read_states));
  // A message each, written together as the welcome was: one write a
  // project took a thousand turns of the loop for as many projects.
  std::vector<std::string> texts;
  texts.reserve(states.size());
  for (const auto& state : states) texts.push_back(json::to_text(state));
  co_return co_await send_texts(connection.socket, texts, framing);
}

asio::awaitable<void> close_refused(CanvasConnection& connection) {
  auto [ignored] = co_await connection.socket.async_close(beast::websocket::close_code::policy_error,
                                                          asio::as_tuple(asio::use_awaitable));
  (void)ignored;
}

asio::awaitable<bool> refuse(CanvasConnection& connection, std::string sentence) {
  const protocol::ServerMessage refusal = protocol::ServerMessage::Error{std::move(sentence)};
  if (co_await send(connection.socket, refusal)) co_await close_refused(connection);
  co_return false;
}

asio::awaitable<bool> handle_hello(CanvasConnection& connection, const protocol::ClientMessage::Hello& message) {
  co_return co_await hello(connection, message);
}

namespace {

// One canvas connection, from the handshake until it is over, served on the
// executor this runs on, where `upgrade.stream` must live.
asio::awaitable<void> serve_canvas(std::shared_ptr<Hub> hub, std::shared_ptr<const CanvasParts> parts,
                                   std::shared_ptr<Fanout> fanout, Upgrade& upgrade) {
  const auto executor = co_await asio::this_coro::executor;
  CanvasSession session;
  auto inbox = std::make_shared<Inbox>();
  // Subscribed before anything is read or sent, so nothing published from now on is missed.
  Outlet outlet(*fanout, executor, session, inbox->wake);
  std::optional<WebSocket> accepted;
  try {
    accepted.emplace(co_await accept_websocket(upgrade));
  } catch (const boost::system::system_error&) {
    co_return;  // the switch failed: nothing started, nothing to tell
  }
  auto& socket = *accepted;
  // Each message goes out as soon as it is written, not held back to join
  // the next one while the client's acknowledgement of the last is pending.
  beast::error_code ignored;
  beast::get_lowest_layer(socket).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  // A canvas connection lasts until the client goes: the host sends no
  // keep-alive pings of its own, which the outlet could not order among the
  // frames it writes itself. It does see the answers to the client's.
  auto timeouts = beast::websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = beast::websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  socket.set_option(timeouts);
  // What the session writes goes out in the frames it is written in: a
  // message in one, as the outlet writes the broadcasts, and a welcome in
  // pieces in a few large ones. Cut into frames of the layer's write buffer
  // (4 KiB), a welcome of megabytes took thousands, and the layer walked all
  // of the welcome's pieces again for each.
  socket.auto_fragment(false);
  socket.control_callback([&outlet](beast::websocket::frame_type kind, beast::string_view) {
    if (kind != beast::websocket::frame_type::pong) outlet.control_read();
  });
  CanvasConnection connection{hub, *parts, socket, outlet, session, CONNECTIONS.fetch_add(1)};
  async::detach(executor, read_frames(socket, outlet, inbox));
  co_await client_session(connection, *inbox, *upgrade.request.stopping);
  hub->file_watch().files.release(connection.number);
}

// The connection of `upgrade` again, to be served by `loop`: a second
// descriptor of the same socket, registered with that loop alone. The
// server's own descriptor leaves the loop that accepted the connection, which
// would otherwise wake for every frame the client sends, and is kept as
// `upgrade.handed`: the server still shuts the socket down for both when it
// closes the connection. None when the second descriptor cannot be had.
std::optional<asio::ip::tcp::socket> served_on(Upgrade& upgrade, const asio::any_io_executor& loop) {
  auto& accepted = upgrade.stream.socket();
  boost::system::error_code ec;
  const auto local = accepted.local_endpoint(ec);
  if (ec) return std::nullopt;
  file::Descriptor descriptor(::fcntl(accepted.native_handle(), F_DUPFD_CLOEXEC, 0));
  if (!descriptor) return std::nullopt;
  asio::ip::tcp::socket socket(loop);
  socket.assign(local.protocol(), descriptor.get(), ec);
  if (ec) return std::nullopt;
  (void)descriptor.release();  // the socket owns it now
  // Nothing waits on the accepted socket while its route runs.
  const int first = accepted.release(ec);
  if (!ec) upgrade.handed.reset(first);
  return socket;
}

// The same on the loop of `socket`, which lives and goes there.
asio::awaitable<void> serve_canvas_on(std::shared_ptr<Hub> hub, std::shared_ptr<const CanvasParts> parts,
                                      std::shared_ptr<Fanout> fanout, asio::ip::tcp::socket socket,
                                      Upgrade& upgrade) {
  beast::tcp_stream stream(std::move(socket));
  Upgrade there{upgrade.request, std::move(upgrade.raw), stream, upgrade.buffered, upgrade.handed};
  co_await serve_canvas(std::move(hub), std::move(parts), std::move(fanout), there);
}

}  // namespace

void add_canvas_route(Routes& routes, std::shared_ptr<Hub> hub, CanvasParts parts) {
  auto& route = routes.get("/ws", nullptr);
  auto seating = std::make_shared<Seating>(std::move(parts.loops));
  auto shared_parts = std::make_shared<const CanvasParts>(std::move(parts));
  auto fanout = std::make_shared<Fanout>(hub, kBroadcastCapacity);
  route.upgrade = [hub = std::move(hub), shared_parts, fanout, seating](Upgrade& upgrade) -> asio::awaitable<void> {
    // Served where the seating puts it; this task waits meanwhile, holding
    // the request, the bytes read behind it and the server's connection.
    const auto seat = seating->take();
    const auto here = co_await asio::this_coro::executor;
    if (seat && seat.loop() != here) {
      if (auto socket = served_on(upgrade, seat.loop())) {
        co_await asio::co_spawn(seat.loop(),
                                serve_canvas_on(hub, shared_parts, fanout, std::move(*socket), upgrade),
                                asio::use_awaitable);
        co_return;
      }
    }
    co_await serve_canvas(hub, shared_parts, fanout, upgrade);
  };
}

}  // namespace corvane::host::server
