// The agent API: what agent processes tell the host (runtime events, slash
// commands), the operations they apply, their questions and the long poll for
// the answer, their read of a project, their blobs, and the person's intents
// they claim and acknowledge.
//
// Every route begins the same way: the body read as its type by the server,
// the token check, then the door, whose guard counts the request in flight
// for the agent's session until the answer is known.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "answer_wait.hpp"
#include "api_kit.hpp"
#include "corvane/file/descriptor.hpp"
#include "corvane/file/read.hpp"
#include "corvane/folder/views.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/hub/blobs.hpp"
#include "corvane/host/hub/sessions.hpp"
#include "corvane/host/module_locks.hpp"
#include "corvane/host/server/hub_routes.hpp"
#include "corvane/host_core/agent_rules.hpp"

namespace corvane::host::server {

namespace asio = boost::asio;
using host_core::Effects;
using host_core::Host;
using protocol::AdapterHello;
using protocol::ObjectId;
using protocol::ProjectId;
using protocol::WorkspaceOp;
namespace rules = host_core::rules;

namespace {

// The most bytes a blob read from a path may hold, as for uploads.
constexpr std::size_t kBlobCap = 33'554'432;

// The token check and the door. The guard lives until the caller drops it.
asio::awaitable<std::expected<AtTheDoor, Response>> admit(const std::shared_ptr<Hub>& hub, const Request& request,
                                                          const AdapterHello& hello, bool asking) {
  if (auto allowed = authorize(hub->config, request.headers, hello.token); !allowed) {
    co_return std::unexpected(allowed.error().response());
  }
  co_return co_await AtTheDoor::arrive(hub, hello.session, asking);
}

// The project the request is about, as the host core chooses it under the
// host lock.
asio::awaitable<std::expected<ProjectId, Response>> project_of(Hub& hub, const AdapterHello& hello) {
  std::expected<ProjectId, host_core::Refusal> chosen;
  {
    auto host = co_await hub.lock_host();
    chosen = rules::project_for(*host, hello);
  }
  if (!chosen) co_return std::unexpected(kit::refused(chosen.error()));
  co_return std::move(*chosen);
}

// Admission and the route's work in one turn of the host lock: the token,
// then the door's arrival, `work(host, effects)`, and the door's leaving once
// the work answered, each settled with the work's change; the follow-up runs
// once the lock is released. Work that answers nothing keeps the door open in
// `door` for the caller's next turn. `work` must not wait.
template <class Work>
asio::awaitable<std::optional<Response>> at_the_door(const std::shared_ptr<Hub>& hub, const Request& request,
                                                     const AdapterHello& hello, std::optional<AtTheDoor>& door,
                                                     Work work) {
  if (auto allowed = authorize(hub->config, request.headers, hello.token); !allowed) {
    co_return allowed.error().response();
  }
  const auto executor = co_await asio::this_coro::executor;
  auto turn = [&](Host& host, Effects& effects) -> std::optional<Response> {
    door.emplace(AtTheDoor::arrive_holding(hub, host, effects, hello.session, false, executor));
    std::optional<Response> answer = work(host, effects);
    if (answer) door->leave_holding(host, effects);
    return answer;
  };
  co_return co_await hub->change(std::move(turn));
}

// The first operation of the batch that breaks a folder rule on the project's
// state as it stands: the phrase that names it.
std::optional<std::string> folder_act(const reducer::WorkspaceState& state, const std::vector<WorkspaceOp>& ops) {
  const auto is_folder = [&](const std::optional<ObjectId>& id) { return id && state.is_folder(*id); };
  for (const auto& op : ops) {
    std::optional<std::string> phrase = std::visit(
        [&](const auto& o) -> std::optional<std::string> {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, protocol::ops::CreateObject>) {
            if (o.placement && is_folder(o.placement->container)) return "a placement naming a folder as its container";
          } else if constexpr (std::is_same_v<O, protocol::ops::UpdateObject>) {
            if (state.is_folder(o.id)) return "update_object naming folder " + o.id.text();
          } else if constexpr (std::is_same_v<O, protocol::ops::PlaceObject>) {
            if (is_folder(o.container)) return "a placement naming a folder as its container";
            if (state.is_folder(o.object)) return "a placement seating folder " + o.object.text();
          } else if constexpr (std::is_same_v<O, protocol::ops::EndCanvasAppearance>) {
            if (state.is_folder(o.id)) return "end_canvas_appearance naming folder " + o.id.text();
          }
          return std::nullopt;
        },
        static_cast<const protocol::WorkspaceOpVariant&>(op));
    if (phrase) return phrase;
  }
  return std::nullopt;
}

// The first `answer_question` of the batch that closes a question another
// session (or a person) asked.
std::optional<ObjectId> anothers_question(const reducer::WorkspaceState& state, const std::vector<WorkspaceOp>& ops,
                                          const protocol::SessionId& session) {
  for (const auto& op : ops) {
    const auto* answer = std::get_if<protocol::ops::AnswerQuestion>(&static_cast<const protocol::WorkspaceOpVariant&>(op));
    if (answer == nullptr) continue;
    if (reducer::content_as<protocol::QuestionContent>(state.object(answer->id)) == nullptr) continue;
    if (host_core::host::asker_of(state.objects, answer->id) != session) return answer->id;
  }
  return std::nullopt;
}

asio::awaitable<Response> agent_event(std::shared_ptr<Hub> hub, Request& request, protocol::AgentEventRequest body) {
  auto door = co_await admit(hub, request, body.hello, false);
  if (!door) co_return std::move(door.error());
  const auto& hello = body.hello;
  // The hub also files a session that tells where it started into the projects
  // of that folder, and attaches it to the binding a start prepared the folder for.
  auto recorded = co_await hub->sessions().record_agent_event(hello.session, hello.runtime, hello.project, std::move(body.event),
                                                   std::move(body.batch), std::move(body.at));
  if (!recorded) co_return kit::refused(recorded.error());
  co_return kit::ok();
}

asio::awaitable<Response> agent_commands(std::shared_ptr<Hub> hub, Request& request,
                                         protocol::AgentCommandsRequest body) {
  auto door = co_await admit(hub, request, body.hello, false);
  if (!door) co_return std::move(door.error());
  co_await hub->sessions().set_commands(body.hello.session, body.hello.runtime.text(), std::move(body.commands));
  co_return kit::ok();
}

// The rules of an agent's batch that need the project's state, as it stands
// now: the project, then the folder rules, then the questions.
std::expected<ProjectId, Response> project_passing(Host& host, const AdapterHello& hello,
                                                   const std::vector<WorkspaceOp>& ops) {
  auto project = rules::project_for(host, hello);
  if (!project) return std::unexpected(kit::refused(project.error()));
  auto store = host.store(*project);
  if (!store) return std::unexpected(kit::refused(store.error()));
  const auto& state = (*store)->state();
  if (auto phrase = folder_act(state, ops)) return std::unexpected(kit::refused(rules::folder_refusal(*phrase)));
  if (auto question = anothers_question(state, ops, hello.session)) {
    return std::unexpected(kit::refused(rules::anothers_question_refusal(*question)));
  }
  return std::move(*project);
}

Response applied(const core::StoreResult<host_core::Outcome>& outcome) {
  if (!outcome) return kit::refused(outcome.error());
  return kit::ok();
}

// A batch with no module lock to resolve: the door, the checks and the apply
// in one call, committed with the batches queued beside it.
asio::awaitable<Response> grouped_ops(const std::shared_ptr<Hub>& hub, const Request& request,
                                      protocol::AgentOpsRequest body, std::optional<host_core::Refusal> forbidden,
                                      std::vector<WorkspaceOp> ops, protocol::Actor actor) {
  if (auto allowed = authorize(hub->config, request.headers, body.hello.token); !allowed) {
    co_return allowed.error().response();
  }
  const auto executor = co_await asio::this_coro::executor;
  auto call = [hub, executor, body = std::move(body), forbidden = std::move(forbidden), ops = std::move(ops),
               actor = std::move(actor)](Host& host, Effects& effects, LogHold& hold) -> Response {
    auto door = AtTheDoor::arrive_holding(hub, host, effects, body.hello.session, false, executor);
    auto answer = [&]() -> Response {
      if (forbidden) return kit::refused(*forbidden);
      auto passing = project_passing(host, body.hello, body.ops);
      if (!passing) return std::move(passing.error());
      const auto* store = *host.store(*passing);
      const bool global = std::ranges::any_of(ops, [&](const WorkspaceOp& op) { return store->scope_of(op) != *passing; });
      if (global) {
        hold.alone();
      } else {
        hold.enter(*passing);
      }
      auto outcome = host.apply_ops(*passing, actor, ops, body.batch, effects);
      if (!outcome) hold.refused_by(outcome.error());
      return applied(outcome);
    }();
    door.leave_holding(host, effects);
    return answer;
  };
  auto lost = [](const core::LogError& error) { return kit::refused(core::StoreError{core::StoreError::Log{error}}); };
  co_return co_await hub->grouped(std::move(call), std::move(lost));
}

asio::awaitable<Response> agent_ops(std::shared_ptr<Hub> hub, Request& request, protocol::AgentOpsRequest body) {
  // What needs no state is settled before the lock: the forbidden operations
  // (refused once the door counts the call), the compiled text, and whether
  // module locks must be resolved between the checks and the apply.
  const auto forbidden = rules::agent_ops_refusal(body.ops);
  std::vector<WorkspaceOp> ops;
  if (!forbidden) ops = rules::compile_text_documents(body.ops);
  const bool resolving = std::ranges::any_of(ops, carries_mini_app);
  const auto actor = rules::agent_actor(body.hello);
  if (!resolving) co_return co_await grouped_ops(hub, request, std::move(body), forbidden, std::move(ops), actor);

  // Module locks to resolve (so nothing was forbidden): one turn of the host
  // lock for the door and every check, the door kept open for the apply.
  std::optional<AtTheDoor> door;
  std::optional<ProjectId> project;
  auto checked = [&](Host& host, Effects&) -> std::optional<Response> {
    auto passing = project_passing(host, body.hello, body.ops);
    if (!passing) return std::move(passing.error());
    project = std::move(*passing);
    return std::nullopt;
  };
  auto answer = co_await at_the_door(hub, request, body.hello, door, std::move(checked));
  if (answer) co_return std::move(*answer);

  // Module locks are resolved outside the lock, for as long as the registry takes.
  auto locked = co_await hub->blobs().complete_mini_app_locks(std::move(ops));
  if (!locked) co_return ApiError::of(locked.error().message(), 422).response();
  auto apply = [&](Host& host, Effects& effects) {
    auto response = applied(host.apply_ops(*project, actor, *locked, body.batch, effects));
    door->leave_holding(host, effects);
    return response;
  };
  co_return co_await hub->change(std::move(apply));
}

asio::awaitable<Response> agent_ask(std::shared_ptr<Hub> hub, Request& request, protocol::AgentAskRequest body) {
  const std::vector<WorkspaceOp> ops{rules::question_op(body)};
  const auto actor = rules::agent_actor(body.hello);
  std::optional<AtTheDoor> door;
  auto ask = [&](Host& host, Effects& effects) -> std::optional<Response> {
    auto project = rules::project_for(host, body.hello);
    if (!project) return kit::refused(project.error());
    auto outcome = host.apply_ops(*project, actor, ops, std::nullopt, effects);
    if (!outcome) return kit::refused(outcome.error());
    return kit::answer(protocol::AgentAskAccepted{.object = body.object});
  };
  co_return *co_await at_the_door(hub, request, body.hello, door, std::move(ask));
}

asio::awaitable<Response> agent_ask_answer(std::shared_ptr<Hub> hub, Request& request) {
  auto query = kit::Query::read(request);
  if (!query) co_return std::move(query.error());
  auto timeout = query->unsigned_number("timeout_ms");
  if (!timeout) co_return std::move(timeout.error());
  const auto object = ObjectId(request.params.at("object"));
  std::optional<ProjectId> project;
  if (auto named = query->text("project")) project = ProjectId(*named);
  if (project) {
    if (auto refused = rules::project_id_refusal(*project)) co_return kit::refused(*refused);
  }
  if (auto allowed = authorize(hub->config, request.headers, query->text("token")); !allowed) {
    co_return allowed.error().response();
  }
  std::optional<protocol::SessionId> session;
  if (auto named = query->text("session")) session = protocol::SessionId(*named);
  const auto wait = std::chrono::milliseconds(std::min<std::uint64_t>(timeout->value_or(0), kLongestAnswerWait.count()));
  WaitEnds ends;
  if (request.stopping) ends.stopping = [stopping = request.stopping] { return stopping->wait(); };
  ends.leaving = [&request] { return request.client_leaves(); };
  // Made before it is awaited: g++ 12 destroys twice an aggregate (the ends)
  // that lives across a co_await.
  auto waiting = wait_for_answer(hub, object, std::move(project), std::move(session), wait, std::move(ends));
  auto answer = co_await std::move(waiting);
  if (!answer) co_return answer.error().response();
  co_return kit::answer(*answer);
}

asio::awaitable<Response> agent_read(std::shared_ptr<Hub> hub, Request& request, protocol::AgentReadRequest body) {
  std::optional<AtTheDoor> door;
  auto read = [&](Host& host, Effects&) -> std::optional<Response> {
    auto project = rules::project_for(host, body.hello);
    if (!project) return kit::refused(project.error());
    auto store = host.store(*project);
    if (!store) return kit::refused(store.error());
    return kit::answer((*store)->agent_read_view(body.detail));
  };
  co_return *co_await at_the_door(hub, request, body.hello, door, std::move(read));
}

// The whole of a regular file, read without following it into a pipe or a
// device, at most `kBlobCap` bytes. Runs on the blocking pool.
std::expected<std::string, Response> read_source(const std::string& path) {
  const auto unreadable = [&](int error) {
    return ApiError{400, path + ": " + std::generic_category().message(error)}.response();
  };
  const file::Descriptor opened(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!opened) return std::unexpected(unreadable(errno));
  const int fd = opened.get();
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) return std::unexpected(unreadable(errno));
  if (!S_ISREG(facts.st_mode)) return std::unexpected(ApiError{400, path + ": not a regular file"}.response());
  if (folder::kernel_file(fd)) {
    return std::unexpected(ApiError{400, path + ": one of the kernel's own files, which are never read"}.response());
  }
  std::expected<std::string, std::error_code> bytes = file::read_regular_file(opened, kBlobCap);
  if (bytes) return std::move(*bytes);
  // Over the cap, or grown past it while it was read.
  if (bytes.error() == std::errc::file_too_large) return std::unexpected(kit::refused(rules::over_cap()));
  return std::unexpected(unreadable(bytes.error().value()));
}

asio::awaitable<Response> agent_blob(std::shared_ptr<Hub> hub, Request& request, protocol::BlobUploadRequest body) {
  auto door = co_await admit(hub, request, body.hello, false);
  if (!door) co_return std::move(door.error());
  std::string bytes;
  if (auto* text = std::get_if<protocol::blob_source::Text>(&body.source)) {
    bytes = std::move(text->text);
  } else {
    const auto path = std::get<protocol::blob_source::Path>(body.source).path;
    auto job = [path] { return read_source(path); };
    auto read = co_await async::run_blocking(hub->blocking, "the file could not be read", std::move(job));
    if (!read) co_return ApiError{500, read.error().message}.response();
    if (!*read) co_return std::move(read->error());
    bytes = std::move(**read);
  }
  auto stored = co_await hub->blobs().put(std::move(body.media_type), bytes);
  if (!stored) co_return kit::unstored(stored.error());
  co_return kit::answer(*stored);
}

asio::awaitable<Response> intents_take(std::shared_ptr<Hub> hub, Request& request, protocol::IntentClaimRequest body) {
  auto door = co_await admit(hub, request, body.hello, false);
  if (!door) co_return std::move(door.error());
  auto project = co_await project_of(*hub, body.hello);
  if (!project) co_return std::move(project.error());
  const auto actor = rules::agent_actor(body.hello);
  auto claim = [&](Host& host, Effects&) { return host.claim_intents(*project, actor); };
  auto claimed = co_await hub->settled(std::move(claim));
  if (!claimed) co_return kit::refused(claimed.error());
  if (!*claimed) co_return Response::json(200, "null");
  for (const auto& intent : (*claimed)->intents) {
    hub->publish(protocol::ServerMessage::IntentUpdated{.project = *project, .intent = intent});
  }
  co_return kit::answer(**claimed);
}

asio::awaitable<Response> intents_ack(std::shared_ptr<Hub> hub, Request& request, protocol::IntentAckRequest body) {
  auto door = co_await admit(hub, request, body.hello, false);
  if (!door) co_return std::move(door.error());
  auto project = co_await project_of(*hub, body.hello);
  if (!project) co_return std::move(project.error());
  const auto actor = rules::agent_actor(body.hello);
  auto ack = [&](Host& host, Effects&) { return host.ack_claim(*project, actor, body.claim, body.intents); };
  auto acknowledged = co_await hub->settled(std::move(ack));
  if (!acknowledged) co_return kit::refused(acknowledged.error());
  for (const auto& intent : *acknowledged) {
    hub->publish(protocol::ServerMessage::IntentUpdated{.project = *project, .intent = intent});
  }
  const auto delivered = std::ranges::count_if(acknowledged->begin(), acknowledged->end(), [](const auto& intent) {
    return intent.status == protocol::IntentStatus::delivered;
  });
  co_return Response::json(200, "{\"delivered\":" + std::to_string(delivered) + "}");
}

// A typed JSON route whose handler also takes the hub.
template <class T>
void post_agent(Routes& routes, std::string pattern, const std::shared_ptr<Hub>& hub,
                asio::awaitable<Response> (*handler)(std::shared_ptr<Hub>, Request&, T)) {
  routes.post_json<T>(std::move(pattern), [hub, handler](Request& request, T body) -> asio::awaitable<Response> {
    if (body.hello.project) {
      if (auto refused = rules::project_id_refusal(*body.hello.project)) co_return kit::refused(*refused);
    }
    co_return co_await handler(hub, request, std::move(body));
  });
}

}  // namespace

void add_agent_routes(Routes& routes, std::shared_ptr<Hub> hub) {
  post_agent(routes, "/v0/agent/events", hub, &agent_event);
  post_agent(routes, "/v0/agent/commands", hub, &agent_commands);
  post_agent(routes, "/v0/agent/ops", hub, &agent_ops);
  post_agent(routes, "/v0/agent/ask", hub, &agent_ask);
  routes.get("/v0/agent/ask/{object}/answer", [hub](Request& request) -> asio::awaitable<Response> {
    co_return co_await agent_ask_answer(hub, request);
  }).token = Token::query;
  post_agent(routes, "/v0/agent/read", hub, &agent_read);
  post_agent(routes, "/v0/agent/blobs", hub, &agent_blob);
  post_agent(routes, "/v0/agent/intents/claim", hub, &intents_take);
  post_agent(routes, "/v0/agent/intents/ack", hub, &intents_ack);
}

}  // namespace corvane::host::server
