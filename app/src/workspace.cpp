/*
 * Talks to the cloud over a websocket: it connects, sends a hello with the bearer and waits for
 * the welcome, which brings the project snapshots and the sessions. greeted hands that over with
 * the open connection, destination closes the line and works out from the lists where a claimed
 * canvas stands, and say sends one message and waits for its outcome. All three begin with greet
 * and run on a strand through on_a_strand. Addresses and outside texts put into errors go through
 * cloud::redacted first.
 */
#include "corvane/app/workspace.hpp"

#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/file/unicode_text.hpp"
#include "corvane/json/json.hpp"

namespace corvane::app::workspace {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using protocol::ServerMessage;

// An exchange reads and races timers on its connection: it runs on a strand
// of its own, whatever runtime the caller brought.
template <class T>
asio::awaitable<T> on_a_strand(asio::awaitable<T> work) {
  // An awaitable does not begin until it is awaited or spawned, so the whole of `work` runs on the
  // new strand. use_awaitable brings its result, or its exception, back to the caller's own
  // executor.
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(executor), std::move(work), asio::use_awaitable);
}

// The next message, or none when the clock reached `end` first (the read is
// then cancelled, and the connection is of no further use).
asio::awaitable<std::optional<websocket::Heard>> hear_until(websocket::Connection& line, async::Clock& clock,
                                                            async::Clock::TimePoint end) {
  const auto left = end - clock.now();
  // With the time already used up no read is begun, so a message that may be waiting is not looked
  // at either.
  if (left <= async::Clock::Duration::zero()) co_return std::nullopt;
  // Whichever finishes first cancels the other. Index 0 is the read and index 1 the pause, in the
  // order they are written here.
  auto raced = co_await (line.hear() || clock.sleep(left));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(raced));
}

// The server message a frame holds, when it holds one; binary frames are
// read as text too.
std::optional<ServerMessage> message_of(const websocket::Heard& heard) {
  // Text that is not valid UTF-8 and JSON that is no server message both give none, which the
  // callers pass over instead of ending the exchange.
  if (!file::unicode_text::is_valid_utf8(heard.text)) return std::nullopt;
  auto read = json::from_text<ServerMessage>(heard.text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

bool is_message(const websocket::Heard& heard) {
  return heard.kind == websocket::Heard::Kind::text || heard.kind == websocket::Heard::Kind::binary;
}

// The address and the bearer are taken by value because the coroutine outlives the expression that
// made it. The clock is held by reference, so it must live until the exchange is done.
asio::awaitable<std::expected<Greeting, CloudError>> greet(std::string address, bearer::Bearer bearer,
                                                          async::Clock& clock) {
  // The cause can repeat what was sent, so it is redacted as well as the address.
  const auto unreachable = [&](std::string cause) {
    return std::unexpected(CloudError::unreachable(cloud::redacted(address, bearer), cloud::redacted(cause, bearer)));
  };
  auto request = cloud::handshake(address, bearer);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto dialled = co_await websocket::dial(*request);
  if (!dialled) co_return unreachable(std::move(dialled.error().text));
  Greeting greeting{.connection = std::move(*dialled)};
  auto& line = *greeting.connection;

  protocol::ClientMessage hello{protocol::client::Hello{.protocol_version = "0", .token = bearer.text()}};
  if (auto failed = co_await line.send(json::to_text(hello))) co_return unreachable(std::move(*failed));
  // One end for the whole wait, set before the loop: messages that are passed over do not lengthen
  // it. With a bound of 10 s, a stray message at 9 s leaves 1 s for the welcome.
  const auto end = clock.now() + cloud::kGreetingBound;
  for (;;) {
    auto heard = co_await hear_until(line, clock, end);
    if (!heard) {
      // The read was cancelled midway, so the line is dropped and not closed in good order.
      line.drop();
      co_return unreachable("it sent no greeting within " + std::to_string(cloud::kGreetingBound.count()) + " s");
    }
    if (heard->kind == websocket::Heard::Kind::closed) {
      // The cloud did answer the dial, so this is a failure and not an unreachable address.
      co_return std::unexpected(CloudError::failed(cloud::redacted(address, bearer) + " closed without a greeting"));
    }
    if (heard->kind == websocket::Heard::Kind::failed) {
      // The cloud was reached: what it sent is what failed.
      if (heard->too_large) {
        co_return std::unexpected(CloudError::failed("the cloud sent a message larger than " +
                                                     std::to_string(cloud::kMessageLimit / (1024 * 1024)) + " MiB"));
      }
      co_return unreachable(std::move(heard->text));
    }
    auto said = message_of(*heard);
    // Unreadable frames, and below it server messages that are neither a welcome nor an error,
    // lead back to waiting for the same end.
    if (!said) continue;
    if (auto* welcome = std::get_if<protocol::server::Welcome>(&*said)) {
      greeting.snapshots = std::move(welcome->snapshots);
      greeting.sessions = std::move(welcome->sessions);
      co_return greeting;
    }
    if (auto* error = std::get_if<protocol::server::Error>(&*said)) {
      line.drop();
      co_return std::unexpected(CloudError::failed(cloud::redacted(error->message, bearer)));
    }
  }
}

asio::awaitable<std::expected<setup::Destination, CloudError>> find(std::string address, bearer::Bearer bearer,
                                                                   setup::Claimed claimed, async::Clock& clock) {
  auto greeting = co_await greet(address, bearer, clock);
  if (!greeting) co_return std::unexpected(std::move(greeting.error()));
  // The greeting already holds all that is needed, so the line is closed before the lists are
  // searched.
  co_await greeting->connection->close();

  const auto& snapshots = greeting->snapshots;
  auto snapshot = std::ranges::find_if(snapshots, [&](const auto& each) { return each.project.text() == claimed.project; });
  // A project that has moved elsewhere counts as gone, the same as one that is not listed.
  if (snapshot == snapshots.end() || snapshot->moved_to) co_return setup::destination::Gone{};
  const bool canvas_found =
      std::ranges::any_of(snapshot->objects, [&](const auto& object) { return object.id.text() == claimed.canvas; });
  // Two layers of optional: the outer one is empty when no binding matches, the inner one when the
  // binding has no session. Both the binding and the canvas must match the claim; a binding now on
  // another canvas does not count.
  BindingSession binding;
  for (const auto& each : snapshot->bindings) {
    if (each.id.text() == claimed.binding && each.canvas.text() == claimed.canvas) {
      binding = each.session;
      break;
    }
  }
  // A session counts as connected when either the greeting's list or the snapshot's says so; the
  // set takes care of one named in both.
  std::set<protocol::SessionId> connected;
  for (const auto& session : greeting->sessions) {
    if (session.connected) connected.insert(session.id);
  }
  for (const auto& session : snapshot->sessions) {
    if (session.connected) connected.insert(session.id);
  }
  co_return read_destination(canvas_found, binding, connected);
}

// An empty Said stands for more than success: the message was applied, the time ran out, or the
// line closed or failed. Only a refusal or an error from the server brings a text. A failure
// before or during the send is a CloudError instead.
asio::awaitable<std::expected<Said, CloudError>> tell(std::string address, bearer::Bearer bearer,
                                                     protocol::ClientMessage message, protocol::ProjectId project,
                                                     std::chrono::milliseconds wait, async::Clock& clock) {
  auto greeting = co_await greet(address, bearer, clock);
  if (!greeting) co_return std::unexpected(std::move(greeting.error()));
  auto& line = *greeting->connection;
  // Nothing below uses the lists, so their memory is given back before the wait.
  greeting->snapshots.clear();
  greeting->sessions.clear();
  if (auto failed = co_await line.send(json::to_text(message))) {
    co_return std::unexpected(
        CloudError::unreachable(cloud::redacted(address, bearer), cloud::redacted(*failed, bearer)));
  }
  // The wait is counted from the finished send, so the time spent on dialling and greeting does
  // not shorten it.
  const auto end = clock.now() + wait;
  for (;;) {
    auto heard = co_await hear_until(line, clock, end);
    if (!heard) {
      line.drop();
      co_return Said{};
    }
    if (!is_message(*heard)) co_return Said{};
    auto said = message_of(*heard);
    if (!said) continue;
    // An applied message for another project is not the answer to this one, so the loop goes on
    // waiting.
    if (auto* applied = std::get_if<protocol::server::Applied>(&*said); applied && applied->project == project) break;
    if (auto* refused = std::get_if<protocol::server::Refused>(&*said)) {
      co_await line.close();
      co_return Said{cloud::redacted(refused->message, bearer)};
    }
    if (auto* error = std::get_if<protocol::server::Error>(&*said)) {
      co_await line.close();
      co_return Said{cloud::redacted(error->message, bearer)};
    }
  }
  co_await line.close();
  co_return Said{};
}

}  // namespace

asio::awaitable<std::expected<Greeting, CloudError>> greeted(std::string address, bearer::Bearer bearer,
                                                            async::Clock& clock) {
  // The arguments move into the coroutine, and nothing is dialled until the caller awaits the
  // result.
  return on_a_strand(greet(std::move(address), std::move(bearer), clock));
}

setup::Destination read_destination(bool canvas_found, const BindingSession& binding,
                                    const std::set<protocol::SessionId>& connected) {
  if (!canvas_found) return setup::destination::Gone{};
  setup::destination::Found found{.live = std::nullopt, .bound = binding.has_value()};
  // A binding without a session, or whose session is not connected, gives bound without live. With
  // session "a" bound and only "b" connected, the canvas is bound and nobody is live on it.
  if (binding && *binding && connected.contains(**binding)) found.live = **binding;
  return found;
}

asio::awaitable<std::expected<setup::Destination, CloudError>> destination(std::string address,
                                                                          bearer::Bearer bearer,
                                                                          setup::Claimed claimed,
                                                                          async::Clock& clock) {
  return on_a_strand(find(std::move(address), std::move(bearer), std::move(claimed), clock));
}

asio::awaitable<std::expected<Said, CloudError>> say(std::string address, bearer::Bearer bearer,
                                                    protocol::ClientMessage message, protocol::ProjectId project,
                                                    std::chrono::milliseconds wait, async::Clock& clock) {
  return on_a_strand(tell(std::move(address), std::move(bearer), std::move(message), std::move(project), wait, clock));
}

}  // namespace corvane::app::workspace
