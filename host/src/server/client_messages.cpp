// Every message a canvas client sends, turned into calls on the hub and the
// host core. What changes reaches every client through the broadcast; the
// sender alone hears a refusal, an error or an acknowledgement where one is due.
#include <algorithm>
#include <cctype>
#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "canvas_session.hpp"
#include "corvane/async/blocking.hpp"
#include "corvane/host/hub/file_watch.hpp"
#include "corvane/host/hub/live_mode.hpp"
#include "corvane/host/hub/moves.hpp"
#include "corvane/host/hub/projects.hpp"
#include "corvane/host/hub/starts.hpp"
#include "corvane/host/hub/transcripts.hpp"
#include "corvane/log/log.hpp"
#include "server_log.hpp"

namespace corvane::host::server {
namespace {

namespace asio = boost::asio;
using protocol::ClientMessage;
using protocol::ServerMessage;

asio::awaitable<bool> error_reply(CanvasConnection& connection, std::string message) {
  const ServerMessage error = ServerMessage::Error{std::move(message)};
  co_return co_await send(connection.socket, error);
}

// The reply to a batch the client sent: a refusal, an acknowledgement when the
// client would otherwise hear nothing of a batch it named, or nothing when the
// broadcast carries it. False when the reply could not be sent.
asio::awaitable<bool> batch_reply(CanvasConnection& connection, const protocol::ProjectId& project,
                                  const std::optional<protocol::BatchId>& named,
                                  const core::StoreResult<host_core::Outcome>& result) {
  const auto& cursor = connection.session.cursor;
  std::optional<ServerMessage> reply;
  if (!result) {
    reply = host_core::rules::refusal(named, result.error());
  } else if (const auto* again = std::get_if<host_core::Outcome::AlreadyApplied>(&result->result)) {
    reply = host_core::rules::delivered(project, again->batch, cursor);
  } else if (const auto& applied = std::get<host_core::Outcome::Applied>(result->result); !applied.changed && named) {
    reply = host_core::rules::delivered(project, applied.batch, cursor);
  }
  if (!reply) co_return true;
  co_return co_await send(connection.socket, *reply);
}

// Each answer to a question in the batch becomes an intent for the
// conversation that asked it. Failures are logged; the sender hears nothing.
// Called in the same turn of the host lock as the batch: whoever waits for an
// answer finds its intent queued as soon as the answer shows.
void queue_answers(host_core::Host& host, const protocol::ProjectId& project, const protocol::Actor& actor,
                   const std::vector<protocol::WorkspaceOp>& ops, host_core::Effects& effects) {
  for (auto& answer : host_core::rules::answer_intents(ops)) {
    std::optional<protocol::ObjectId> canvas;
    std::optional<protocol::BindingId> binding;
    if (auto conversation = host.conversation_of(project, answer.question)) {
      canvas = std::move(conversation->first);
      binding = std::move(conversation->second);
    }
    const std::vector<protocol::ObjectKind> wanted;
    const std::vector<protocol::WorkspaceOp> no_ops;
    auto queued = host.queue_intent(project, actor, std::move(canvas), std::move(binding), answer.references, wanted,
                                    std::move(answer.payload), no_ops, std::nullopt, effects);
    if (!queued) logger().warn("could not queue answer intent err={}", queued.error().message());
  }
}

// Undo, redo, a turn's revert or a restore: the change reaches everyone
// through the broadcast; only a failure is told to the sender.
template <class Call>
asio::awaitable<bool> compensate(CanvasConnection& connection, Call call) {
  auto done = co_await connection.hub->change(std::move(call));
  if (!done) co_return co_await error_reply(connection, done.error().message());
  co_return true;
}

asio::awaitable<bool> dismiss_suggestion(CanvasConnection& connection, const std::string& repository) {
  auto& hub = *connection.hub;
  const auto actor = connection.session.cursor.actor();
  host_core::Effects effects;
  std::optional<std::string> failure;
  {
    auto host = co_await hub.lock_host();
    auto logged = host->dismiss_suggestion(actor, repository, effects);
    hub.settle(*host, effects);
    if (!logged) {
      failure = logged.error().message();
    } else if (!*logged) {
      // No project yet: the data directory's own log keeps the dismissal.
      auto trimmed = repository;
      const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
      trimmed.erase(trimmed.begin(), std::find_if_not(trimmed.begin(), trimmed.end(), blank));
      trimmed.erase(std::find_if_not(trimmed.rbegin(), trimmed.rend(), blank).base(), trimmed.end());
      // Written on the blocking pool with the host lock still held, so that
      // a greeting, which reads this log under it, holds every dismissal told
      // before its welcome.
      auto dismiss = [data_dir = hub.config.data_dir, actor, trimmed] {
        return core::Store::dismiss_suggestion_in(data_dir, actor, trimmed);
      };
      auto every = co_await async::run_blocking(hub.blocking, "the dismissal was not recorded", std::move(dismiss));
      if (!every) {
        failure = every.error().message;
      } else if (!*every) {
        failure = every->error().message();
      } else {
        hub.publish(ServerMessage::SuggestionsDismissed{std::move(**every)});
      }
      effects = {};
    }
  }
  if (failure) co_return co_await error_reply(connection, std::move(*failure));
  co_await hub.follow_through(std::move(effects));
  co_return true;
}

// A project for a folder of this computer, made by a person of the web
// client; what it changes reaches everyone through the broadcast.
asio::awaitable<bool> create_project(CanvasConnection& connection, const ClientMessage::CreateProject& asked) {
  auto& hub = *connection.hub;
  if (connection.parts.create_project) {
    auto made = co_await connection.parts.create_project(hub, asked);
    if (!made) co_return co_await error_reply(connection, std::move(made.error()));
    co_return true;
  }
  auto made = co_await hub.projects().create(asked.name, asked.folder, asked.repo);
  if (!made) co_return co_await error_reply(connection, made.error().message());
  co_return true;
}

// The refusal of the first project id the message names (its project, and
// the project a canvas moves into) that no caller may name.
std::optional<host_core::Refusal> named_project_refusal(const ClientMessage& message) {
  const auto refusal = [](const auto& asked) -> std::optional<host_core::Refusal> {
    if constexpr (requires { { asked.project } -> std::convertible_to<const protocol::ProjectId&>; }) {
      if (auto refused = host_core::rules::project_id_refusal(asked.project)) return refused;
    }
    if constexpr (requires { { asked.into } -> std::convertible_to<const protocol::ProjectId&>; }) {
      if (auto refused = host_core::rules::project_id_refusal(asked.into)) return refused;
    }
    return std::nullopt;
  };
  return std::visit(refusal, static_cast<const ClientMessage::variant&>(message));
}

}  // namespace

asio::awaitable<bool> handle_client_message(CanvasConnection& connection, ClientMessage message) {
  auto& hub = *connection.hub;
  auto& session = connection.session;
  if (const auto* hello = std::get_if<ClientMessage::Hello>(&message)) {
    co_return co_await handle_hello(connection, *hello);
  }
  // Before an accepted hello a host with a token handles nothing else.
  if (!session.greeted && hub.config.token) co_return co_await refuse(connection, "invalid or missing token");
  const auto actor = session.cursor.actor();
  if (auto refused = named_project_refusal(message)) co_return co_await error_reply(connection, refused->message);

  if (auto* asked = std::get_if<ClientMessage::ApplyOps>(&message)) {
    auto apply = [&](host_core::Host& host, host_core::Effects& effects) {
      auto result = host.apply_ops(asked->project, actor, asked->ops, asked->batch, effects);
      // A batch recorded before queued its answers then.
      if (result && std::holds_alternative<host_core::Outcome::Applied>(result->result)) {
        queue_answers(host, asked->project, actor, asked->ops, effects);
      }
      return result;
    };
    auto result = co_await hub.change(std::move(apply));
    co_return co_await batch_reply(connection, asked->project, asked->batch, result);
  }
  if (auto* asked = std::get_if<ClientMessage::SubmitIntent>(&message)) {
    auto result = co_await hub.queue_intent(asked->project, actor, asked->canvas, asked->binding, asked->references,
                                            asked->wanted, std::move(asked->payload), asked->ops, asked->batch);
    co_return co_await batch_reply(connection, asked->project, asked->batch, result);
  }
  if (auto* asked = std::get_if<ClientMessage::MoveCanvas>(&message)) {
    auto move = [&](host_core::Host& host, host_core::Effects& effects) {
      return host.move_canvas(asked->project, asked->canvas, asked->into, asked->container, asked->before,
                              asked->placement, actor, asked->batch, effects);
    };
    auto result = co_await hub.change(std::move(move));
    co_return co_await batch_reply(connection, asked->into, asked->batch, result);
  }
  if (auto* asked = std::get_if<ClientMessage::Undo>(&message)) {
    auto undo = [&](host_core::Host& host, host_core::Effects& effects) {
      return host.undo(asked->project, actor, effects);
    };
    co_return co_await compensate(connection, std::move(undo));
  }
  if (auto* asked = std::get_if<ClientMessage::Redo>(&message)) {
    auto redo = [&](host_core::Host& host, host_core::Effects& effects) {
      return host.redo(asked->project, actor, effects);
    };
    co_return co_await compensate(connection, std::move(redo));
  }
  if (auto* asked = std::get_if<ClientMessage::RevertTurn>(&message)) {
    auto revert = [&](host_core::Host& host, host_core::Effects& effects) {
      return host.revert_turn(asked->project, actor, asked->session, effects);
    };
    co_return co_await compensate(connection, std::move(revert));
  }
  if (auto* asked = std::get_if<ClientMessage::Restore>(&message)) {
    auto restore = [&](host_core::Host& host, host_core::Effects& effects) {
      return host.restore(asked->project, actor, asked->object, asked->as_of, effects);
    };
    co_return co_await compensate(connection, std::move(restore));
  }
  if (auto* asked = std::get_if<ClientMessage::DismissSuggestion>(&message)) {
    co_return co_await dismiss_suggestion(connection, asked->repo);
  }
  if (auto* asked = std::get_if<ClientMessage::SetLiveMode>(&message)) {
    hub.live_mode().set(asked->enabled);
    co_return true;
  }
  if (auto* asked = std::get_if<ClientMessage::WatchDirectories>(&message)) {
    hub.file_watch().watch_directories(connection.number, asked->machine, asked->paths);
    co_return true;
  }
  if (auto* asked = std::get_if<ClientMessage::FetchTranscript>(&message)) {
    const auto transcript = co_await hub.transcripts().page(asked->project, asked->session, asked->before);
    co_return co_await send(connection.socket, transcript);
  }
  if (auto* asked = std::get_if<ClientMessage::CreateProject>(&message)) {
    co_return co_await create_project(connection, *asked);
  }
  if (auto* asked = std::get_if<ClientMessage::SpawnSession>(&message)) {
    // The message's machine is not used: sessions start on this computer's bridges.
    auto started = co_await hub.starts().spawn_session(asked->project, asked->canvas, asked->binding, asked->bridge,
                                              asked->runtime);
    if (!started) co_return co_await error_reply(connection, started.error().message());
    co_return true;
  }
  if (auto* asked = std::get_if<ClientMessage::MoveProjectToHost>(&message)) {
    // The move runs on this connection's task; the person hears only a failure's
    // outermost sentence, and sees a success in the project's published changes.
    auto moved = co_await hub.moves().move_to_host(asked->project, asked->into, actor);
    if (!moved) co_return co_await error_reply(connection, std::move(moved.error().message));
    co_return true;
  }
  // ping
  const ServerMessage pong = ServerMessage::Pong{};
  co_return co_await send(connection.socket, pong);
}

}  // namespace corvane::host::server
