#include "corvane/host/server/plug_endpoint.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "corvane/async/channel.hpp"
#include "corvane/async/detach.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/hub/bridges.hpp"
#include "corvane/host/hub/file_watch.hpp"
#include "corvane/host/hub/machines.hpp"
#include "corvane/host/machine/pending_asks.hpp"
#include "corvane/host/machine/plugged.hpp"
#include "corvane/host/server/upgrade.hpp"
#include "corvane/log/log.hpp"

namespace corvane::host::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using machine::Asked;
using plug::FromMachine;
using plug::ToMachine;

spdlog::logger& plug_log() { return log::target("corvane_host::server"); }

// What the relay loop handles, one at a time and in arrival order: an ask of
// the hub, a text frame of the plug, or the end of the connection.
struct FrameText {
  std::string text;
};
struct SocketEnded {};
using Event = std::variant<Asked, FrameText, SocketEnded>;

// Only the session writes to its socket, one frame at a time.
asio::awaitable<bool> send(WebSocket& socket, const ToMachine& frame) {
  const std::string text = plug::write_frame(frame);
  socket.text(true);
  auto [failed, written] = co_await socket.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  co_return !failed;
}

asio::awaitable<void> close(WebSocket& socket, beast::websocket::close_code code) {
  co_await socket.async_close(code, asio::as_tuple(asio::use_awaitable));
}

// The next text frame; none once the connection ended. Other frames are skipped.
asio::awaitable<std::optional<std::string>> next_text(WebSocket& socket, beast::flat_buffer& buffer) {
  for (;;) {
    buffer.consume(buffer.size());
    auto [failed, read] = co_await socket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (failed) co_return std::nullopt;
    if (socket.got_text()) co_return beast::buffers_to_string(buffer.data());
  }
}

// The plug's first hello; what came before it is ignored. There is no time
// limit; none when the connection ended first.
asio::awaitable<std::optional<FromMachine::Hello>> await_hello(WebSocket& socket) {
  beast::flat_buffer buffer;
  while (auto text = co_await next_text(socket, buffer)) {
    auto frame = plug::read_from_machine(*text);
    if (!frame) continue;
    if (auto* hello = std::get_if<FromMachine::Hello>(&*frame)) co_return std::move(*hello);
  }
  co_return std::nullopt;
}

// Hands every text frame to the relay, then the connection's end.
asio::awaitable<void> read_frames(WebSocket& socket, async::Sender<Event> events) {
  beast::flat_buffer buffer;
  while (auto text = co_await next_text(socket, buffer)) events.send(FrameText{std::move(*text)});
  events.send(SocketEnded{});
}

// One live plug session: numbers the hub's asks, sends them, and routes the
// answers back; hands the plug's changes and bridge events to the hub.
class Relay {
 public:
  Relay(std::shared_ptr<Hub> hub, std::shared_ptr<machine::PluggedMachine> machine, WebSocket& socket)
      : hub_(std::move(hub)), machine_(std::move(machine)), socket_(socket) {}

  // Returns when the connection ended or a send failed.
  asio::awaitable<void> run(async::Receiver<Event>& events) {
    while (auto event = co_await events.receive()) {
      if (auto* asked = std::get_if<Asked>(&*event)) {
        if (!co_await send_ask(std::move(*asked))) co_return;
      } else if (auto* frame = std::get_if<FrameText>(&*event)) {
        take(frame->text);
      } else {
        co_return;
      }
    }
  }

  // Asks still waiting for their answers get none.
  void drop_pending() { pending_.clear(); }

 private:
  asio::awaitable<bool> send_ask(Asked asked) {
    const std::uint64_t number = pending_.add(std::move(asked.reply));
    ToMachine frame = ToMachine::Ask{number, std::move(asked.ask)};  // named: see async/blocking.hpp on g++ 12
    co_return co_await send(socket_, frame);
  }

  void take(const std::string& text) {
    machine_->asker()->heard();
    auto frame = plug::read_from_machine(text);
    if (!frame) return;
    std::visit([this](auto& said) { take(said); }, *frame);
  }

  void take(FromMachine::Hello&) {}

  // Late, repeated and unknown answers are dropped.
  void take(FromMachine::Answer& answer) { pending_.answer(answer.ask, std::move(answer.answer)); }

  void take(FromMachine::Changed& changed) {
    // A short task of its own, so the relay goes on reading answers while
    // the machine's cards are read again.
    async::detach(socket_.get_executor(), see_changes(hub_, machine_->id(), std::move(changed.paths)));
  }

  static asio::awaitable<void> see_changes(std::shared_ptr<Hub> hub, protocol::MachineId machine,
                                           std::vector<std::string> paths) {
    std::vector<std::filesystem::path> changed(paths.begin(), paths.end());
    co_await hub->file_watch().changes_seen(std::move(machine), std::move(changed));
  }

  void take(FromMachine::Reported& reported) {
    if (reported.bridge >= machine_->bridges().size()) {
      plug_log().debug("a plug reported an event of a bridge it did not announce machine={} bridge={}",
                       machine_->id().text(), reported.bridge);
      return;
    }
    hub_->bridges().events.send(BridgeReport{BridgeKey{machine_->id(), reported.bridge}, std::move(reported.event)});
  }

  const std::shared_ptr<Hub> hub_;
  const std::shared_ptr<machine::PluggedMachine> machine_;
  WebSocket& socket_;
  machine::PendingAsks pending_;
};

// Runs one plug session to its end. When the host stops (`stopping`, set by
// the server), the connection is closed as going away and the machine withdrawn.
// What follows an admission beside the relay: every plugged machine, the new
// one included, hears which directories to watch, and the new machine's
// bridges are asked for their sessions.
asio::awaitable<void> admitted_in_full(std::shared_ptr<Hub> hub) {
  hub->file_watch().files.records_changed();
  co_await hub->bridges().refresh_sessions();
}

asio::awaitable<void> plugged_machine(std::shared_ptr<Hub> hub, WebSocket& socket,
                                      std::shared_ptr<Stopping> stopping) {
  auto hello = co_await await_hello(socket);
  if (!hello) co_return;

  auto admitted = co_await hub->machines().plug_in(*hello);
  if (!admitted) {
    ToMachine refused = ToMachine::Refused{admitted.error().message, admitted.error().projects};
    if (co_await send(socket, refused)) co_await close(socket, beast::websocket::close_code::normal);
    co_return;
  }
  const auto [id, project] = *admitted;
  ToMachine plugged = ToMachine::Plugged{id, project};
  if (!co_await send(socket, plugged)) co_return;

  // Going live.
  auto [events, inbox] = async::make_channel<Event>();
  auto post = [events](Asked asked) { return events.send(std::move(asked)); };
  auto asker = std::make_shared<machine::Asker>(std::move(post), hub->clock, id);
  machine::PluggedFacts facts{id, hello->name, hello->folder, hello->repository, hello->remote, hello->branch, project};
  auto machine = std::make_shared<machine::PluggedMachine>(std::move(facts), asker, hello->bridges);
  const auto executor = co_await asio::this_coro::executor;
  async::detach(executor, asker->keep_time());
  hub->machines().hold(machine);
  co_await hub->machines().note_reachable(id);
  co_await hub->machines().publish(project, id);
  // Not waited for: the refresh asks this machine's bridges for their
  // sessions, and the relay below carries those asks.
  async::detach(executor, admitted_in_full(hub));
  plug_log().info("a machine plugged in machine={} project={}", id.text(), project.text());

  Relay relay(hub, machine, socket);
  {
    auto reading = read_frames(socket, events);
    // A failed send ends the relay; closing the connection then ends the reading.
    auto relaying = [&]() -> asio::awaitable<void> {
      co_await relay.run(inbox);
      beast::get_lowest_layer(socket).close();
    };
    auto relayed = relaying();
    // The close frame goes out while the reading still waits, which then ends.
    auto going_away = [&]() -> asio::awaitable<void> {
      co_await stopping->wait();
      co_await close(socket, beast::websocket::close_code::going_away);
    };
    auto stop = going_away();
    co_await ((std::move(reading) && std::move(relayed)) || std::move(stop));
  }

  // Withdrawal. A session that plugged in again under this id keeps it, and
  // clients keep seeing that one.
  if (hub->machines().release(machine)) {
    co_await hub->machines().note_gone(id);
    co_await hub->machines().publish(project, id);
  }
  hub->file_watch().files.records_changed();
  // Asks of this machine end unanswered before the refresh: a refresh still
  // waiting on one of them would otherwise hold this one up for its whole
  // answer time.
  relay.drop_pending();
  asker->close();
  co_await hub->bridges().refresh_sessions();
  plug_log().info("a machine's plug closed machine={} project={}", id.text(), project.text());
}

}  // namespace

void add_plug_endpoint(Routes& routes, std::shared_ptr<Hub> hub) {
  auto& route = routes.get("/v0/machines/plug", nullptr);
  route.token = Token::query;
  route.upgrade = [hub](Upgrade& upgrade) -> asio::awaitable<void> {
    // The query read as every route reads it: a token named twice is
    // refused, never the last of the two taken.
    if (auto refusal = token_refusal(hub->config, upgrade.request, Token::query)) {
      co_await refuse_upgrade(upgrade, std::move(*refusal));
      co_return;
    }
    std::optional<WebSocket> socket;
    try {
      socket.emplace(co_await accept_websocket(upgrade));
    } catch (const std::exception&) {
      co_return;  // a failed upgrade ends silently
    }
    // A plug writes no frame longer than this: the largest view it sends fits.
    socket->read_message_max(plug::kFrameLimit);
    co_await plugged_machine(hub, *socket, upgrade.request.stopping);
  };
}

}  // namespace corvane::host::server
