// The life of one canvas connection on `/ws`: subscribe to the hub's broadcast
// before anything else, then take, one at a time, either the client's next
// message or the next broadcast, until the client goes, a send fails, a
// handler ends it or the host stops. Also the hello and the greeting.
#include <array>
#include <cstddef>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "canvas_session.hpp"
#include "corvane/async/detach.hpp"
#include "corvane/async/notify.hpp"
#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"

namespace corvane::host::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The frames the reader hands to the session, one at a time: the reader reads
// the next frame only once the session has handled the last one. The reader
// tells the session by poking its broadcast subscription, so the session waits
// on that alone: nothing is ever cancelled on the way of a broadcast.
struct Inbox {
  std::optional<std::string> frame;  // a text frame waiting to be handled
  bool ended = false;                // the client closed or the connection failed
  bool stop = false;                 // the session is over: read no more
  bool done = false;                 // the reader has returned
  async::Notify next;                // the session is ready for the next frame
  async::Notify finished;            // the reader returned
};

// Runs on the connection's strand, as the session does, so the inbox needs no lock.
asio::awaitable<void> read_frames(WebSocket& socket, std::shared_ptr<Inbox> inbox,
                                  async::Subscription<Published>& receiver) {
  beast::flat_buffer buffer;
  while (!inbox->stop) {
    buffer.clear();
    auto [failed, size] = co_await socket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (failed) {
      inbox->ended = true;
      receiver.poke();
      break;
    }
    // Binary frames are not part of the protocol; pings and closes never reach here.
    if (!socket.got_text()) continue;
    inbox->frame = beast::buffers_to_string(buffer.data());
    receiver.poke();
    co_await inbox->next.wait();
  }
  inbox->done = true;
  inbox->finished.notify();
}

// Room for the operations of the one write a connection has in flight, so that
// forwarding a message allocates nothing: a write's socket operation carries
// the whole chain of the WebSocket write within it and is too large for the
// runtime's own per-thread reuse. A connection writes one message at a time,
// and the operations of one write live one after another; anything that does
// not fit takes the heap.
class WriteMemory {
 public:
  void* allocate(std::size_t size, std::size_t align) {
    if (align <= alignof(std::max_align_t)) {
      for (auto& block : blocks_) {
        if (!block.used && size <= sizeof block.bytes) {
          block.used = true;
          return block.bytes;
        }
      }
    }
    return ::operator new(size, std::align_val_t{align});
  }
  void deallocate(void* pointer, std::size_t align) {
    for (auto& block : blocks_) {
      if (pointer == block.bytes) {
        block.used = false;
        return;
      }
    }
    ::operator delete(pointer, std::align_val_t{align});
  }

 private:
  struct Block {
    alignas(std::max_align_t) std::byte bytes[2048];
    bool used = false;
  };
  std::array<Block, 2> blocks_;
};

template <class T>
struct WriteAllocator {
  using value_type = T;
  WriteMemory* memory;
  explicit WriteAllocator(WriteMemory& memory_) : memory(&memory_) {}
  template <class U>
  WriteAllocator(const WriteAllocator<U>& other) : memory(other.memory) {}
  T* allocate(std::size_t n) { return static_cast<T*>(memory->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* pointer, std::size_t) { memory->deallocate(pointer, alignof(T)); }
  template <class U>
  bool operator==(const WriteAllocator<U>& other) const { return memory == other.memory; }
};

// Forwards one broadcast message's shared text; false when the connection failed.
asio::awaitable<bool> forward(WebSocket& socket, WriteMemory& memory, std::string_view text) {
  socket.text(true);
  auto [failed, written] = co_await socket.async_write(
      asio::buffer(text.data(), text.size()),
      asio::bind_allocator(WriteAllocator<void>(memory), asio::as_tuple(asio::use_awaitable)));
  co_return !failed;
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
    const protocol::ServerMessage refusal = protocol::ServerMessage::Error{"invalid or missing token"};
    co_await send(connection.socket, refusal);
    co_return false;
  }
  if (auto refusal = host_core::routes::version_refusal(message.protocol_version)) {
    co_await send(connection.socket, *refusal);
    co_return false;
  }
  // The first project, when the host serves none; its broadcasts reach no one here yet.
  co_await hub.mint_first_run();
  // What was published until now, the first run's messages included, is in
  // the welcome built next: taken here as an ungreeted connection takes it.
  try {
    while (connection.receiver.try_receive()) {
    }
  } catch (const boost::system::system_error&) {
    // The channel closed: the loop sees it next.
  }
  auto& session = connection.session;
  session.greeted = true;
  session.cursor.sent_seq = message.after;
  session.cursor.sent_log = message.log;
  session.cursor.client_device = message.device;
  co_return co_await greet(connection);
}

// The loop of one connection; returns when it is over.
asio::awaitable<void> client_session(CanvasConnection& connection, Stopping& stopping) {
  auto& receiver = connection.receiver;
  auto inbox = std::make_shared<Inbox>();
  WriteMemory memory;
  const auto executor = co_await asio::this_coro::executor;
  async::detach(executor, read_frames(connection.socket, inbox, receiver));
  // The host's stop, told the same way; cancelled when the session ends first.
  asio::cancellation_signal unwatch;
  async::Notify unwatched;
  auto watch_stop = [&]() -> asio::awaitable<void> {
    co_await stopping.wait();
    receiver.poke();
  };
  asio::co_spawn(executor, watch_stop(), asio::bind_cancellation_slot(unwatch.slot(), [&](std::exception_ptr) {
    unwatched.notify();
  }));

  while (!stopping.requested()) {
    const bool frame_ready = inbox->frame || inbox->ended;
    const bool broadcast_ready = receiver.ready();
    if (!frame_ready && !broadcast_ready) {
      co_await receiver.wait_ready();
      continue;
    }
    if (frame_ready && (!broadcast_ready || heads())) {
      if (inbox->ended) break;
      auto text = std::exchange(inbox->frame, std::nullopt);
      auto decoded = json::from_text<protocol::ClientMessage>(*text);
      bool keep = true;
      if (!decoded) {
        const auto undecodable = protocol::undecodable_message(decoded.error());
        keep = co_await send(connection.socket, undecodable);
      } else {
        keep = co_await handle_client_message(connection, std::move(*decoded));
      }
      if (!keep) break;
      inbox->next.notify();
      continue;
    }
    async::Received<Published> received;
    try {
      received = *receiver.try_receive();
    } catch (const boost::system::system_error&) {
      break;  // the hub is gone
    }
    if (!received) {
      // More than the channel holds went by: a greeted client is brought up to
      // date from its cursor instead of the lost messages.
      if (connection.session.greeted && !co_await greet(connection)) break;
      continue;
    }
    if (!connection.session.greeted) continue;
    const auto& published = **received;
    connection.session.cursor.advance(published.message());
    if (!co_await forward(connection.socket, memory, published.text())) break;
  }

  if (stopping.requested()) {
    auto [ignored] = co_await connection.socket.async_close(beast::websocket::close_code::going_away,
                                                             asio::as_tuple(asio::use_awaitable));
    (void)ignored;
  }
  // Ends the reader: a pending read fails once the connection is closed.
  inbox->stop = true;
  inbox->next.notify();
  beast::error_code ignored;
  beast::get_lowest_layer(connection.socket).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(connection.socket).socket().close(ignored);
  while (!inbox->done) co_await inbox->finished.wait();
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
  auto welcome = co_await greeting(hub, cursor.sent_seq, cursor.sent_log);
  cursor.advance(welcome);
  if (!co_await send(connection.socket, welcome)) co_return false;
  std::vector<protocol::ServerMessage> states;
  {
    auto host = co_await hub.lock_host();
    states = host->history_states();
  }
  for (const auto& state : states) {
    if (!co_await send(connection.socket, state)) co_return false;
  }
  co_return true;
}

asio::awaitable<protocol::ServerMessage> greeting(Hub& hub, std::optional<std::int64_t> after,
                                                  std::optional<protocol::LogId> log) {
  // Each probe runs on the blocking pool, one after another, outside the host lock.
  host_core::ShellFacts facts;
  facts.spawn_available = co_await hub.spawn_available();
  if (!hub.own_bridges.empty()) facts.bridge = std::string(hub.own_bridges.front()->name());
  facts.bridges = co_await hub.bridges();
  facts.runtimes = hub.startable_runtimes();
  facts.spawn_runtimes = hub.spawn_runtimes();
  facts.live_mode = hub.live_mode_on();
  facts.signed_in = hub.config.cloud_token.has_value();
  auto host = co_await hub.lock_host();
  co_return host->greeting(after, log, std::move(facts), [&hub] { return hub.dismissed_off_the_log(); });
}

asio::awaitable<bool> handle_hello(CanvasConnection& connection, const protocol::ClientMessage::Hello& message) {
  co_return co_await hello(connection, message);
}

void add_canvas_route(Routes& routes, std::shared_ptr<Hub> hub, CanvasParts parts) {
  auto& route = routes.get("/ws", nullptr);
  auto shared_parts = std::make_shared<const CanvasParts>(std::move(parts));
  route.upgrade = [hub = std::move(hub), shared_parts](Upgrade& upgrade) -> asio::awaitable<void> {
    // Subscribed before anything is read or sent, so nothing published from now on is missed.
    auto receiver = hub->messages.subscribe();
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
    CanvasConnection connection{hub, *shared_parts, socket, receiver, {}, CONNECTIONS.fetch_add(1)};
    co_await client_session(connection, *upgrade.request.stopping);
    hub->files.release(connection.number);
  };
}

}  // namespace corvane::host::server
