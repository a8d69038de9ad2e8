/*
 * Speaks HTTP to another host to move a project, and builds the batches that travel with it.
 * `ask_to_depart`, `ask_run` and `send_run` go through `ask`, which turns an answer into a typed
 * value or a `Failure`; `send_blob` uses `exchange` directly, as the status is all it needs.
 * `FarHost` supplies the address, token, limits and stop flag to these exchanges. Nothing is kept
 * between calls, and putting the steps of a move in order is left to the caller.
 */
#include "corvane/host/move_project.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "corvane/core/log.hpp"
#include "corvane/http/address.hpp"
#include "corvane/http/client.hpp"
#include "corvane/json/json.hpp"
#include "corvane/protocol/time.hpp"

namespace corvane::host::move_project {
namespace {

// The body of a depart request.
struct Departure {
  protocol::Place into;
};

}  // namespace
}  // namespace corvane::host::move_project

// A specialization has to stand in a namespace that encloses `json::Record`, so the namespaces
// above are closed for it and opened again below. It must come before the first use of `Departure`
// as JSON.
template <>
struct corvane::json::Record<corvane::host::move_project::Departure> {
  using T = corvane::host::move_project::Departure;
  static constexpr std::string_view name = "Departure";
  static constexpr auto members = Table{required("into", &T::into)};
};

namespace corvane::host::move_project {
namespace {

constexpr std::string_view kJson = "application/json; charset=utf-8";
// The cause of an exchange given up because this host stops.
constexpr std::string_view kStopping = "this host is stopping";
// Sent for a blob whose media type cannot stand in a header.
constexpr std::string_view kAnyBytes = "application/octet-stream";

// What one call asks of the far host; `exchange` adds the base address and the token.
struct Request {
  http::Method method = http::Method::get;
  // Filled with the escaped project id where it holds "{}".
  std::string path;
  // Left empty for a path that concerns no project, such as the one blobs are posted to.
  std::optional<protocol::ProjectId> project;
  std::optional<std::string> content_type;
  // A view, so the text must stay alive until the exchange is over; the callers that build JSON
  // keep it in a local for that long.
  std::string_view body;
  // Whether the answer's body is wanted; when not, the exchange ends once
  // the status is known.
  bool read_body = true;
};

// Holds whatever status the far host gave, a refusal included; judging it is left to the callers.
struct Answer {
  long status = 0;
  std::string body;
  // Why the body could not be read whole, when it could not.
  std::optional<std::string> broken;
};

// One exchange with the far host: the answer once a status arrived, else the
// cause of getting none. Requests that may not be sent fail here, before any
// connection is made.
std::expected<Answer, std::string> exchange(const FarHost& far, const Request& request) {
  // The token's own sentence, which never holds it.
  if (far.token() && !http::header_safe(*far.token())) return std::unexpected("the token cannot be sent in a header");
  std::string path = request.path;
  if (request.project) {
    // The id is escaped so that it stays a single segment of the path. The first "{}" is the one
    // filled.
    if (const auto at = path.find("{}"); at != std::string::npos) {
      path.replace(at, 2, http::path_segment(request.project->text()));
    }
  }
  // The stop flag goes in as a raw pointer, which stays good because `far` holds the flag for the
  // length of the call. Through it an exchange under way can be given up.
  http::Request sent{.method = request.method,
                     .address = far.base() + path,
                     .body = request.body,
                     .read_body = request.read_body,
                     .stop = far.abandoned_flag().get()};
  if (far.token()) sent.headers.push_back({"authorization", "Bearer " + *far.token()});
  if (request.content_type) sent.headers.push_back({"content-type", *request.content_type});

  // A token goes over plain http only to this computer, as the kit sends
  // plain http nowhere else.
  const http::Client client(http::Settings{.limits = far.limits(), .plain_http_on_loopback = true});
  auto answer = client.exchange(sent);
  if (!answer) {
    const http::Failure& failure = answer.error();
    // Asked before the status, because a stop can come after the status has arrived and still does
    // not count as an answer.
    if (failure.kind == http::Failure::Kind::stopped) return std::unexpected(std::string(kStopping));
    // Status 0 means that none arrived, so there is no answer to judge. With any other status the
    // answer had begun and its body broke off; it is passed on with the cause in `broken`, so that
    // the caller can still tell a refusal.
    if (failure.status == 0) return std::unexpected(failure.text);
    return Answer{failure.status, {}, failure.text};
  }
  return Answer{answer->status, std::move(answer->body), std::nullopt};
}

bool success(long status) { return status >= 200 && status <= 299; }

// The message of a refusal: the "error" text of a JSON object, else the body.
std::string refusal_message(const std::string& body) {
  // A body of {"error": "gone"} gives `gone`. One whose "error" is a number, or that is not JSON
  // at all, comes back whole, and an empty body gives an empty message.
  if (auto value = json::parse(body); value) {
    if (const json::Value* error = value->find("error"); error != nullptr && error->is_string()) {
      return error->as_string();
    }
  }
  return body;
}

// A JSON exchange of depart, batches or arrive, read as `T`.
template <class T>
std::expected<T, Failure> ask(const FarHost& far, Request request) {
  auto answer = exchange(far, request);
  if (!answer) return std::unexpected(Failure{std::string(kUnreachable), {answer.error()}});
  // A body that broke off counts as none.
  const std::string body = answer->broken ? std::string() : std::move(answer->body);
  // The status is judged before the broken body, so a refusal stays a refusal even when its
  // message was cut off: a 403 that broke off reads as refused (403) with nothing after the colon.
  // A success that broke off is reported as unreadable instead.
  if (!success(answer->status)) return std::unexpected(Failure{refused(answer->status, refusal_message(body)), {}});
  if (answer->broken) return std::unexpected(Failure{unreadable(*answer->broken), {}});
  auto read = json::from_text<T>(body);
  if (!read) return std::unexpected(Failure{unreadable(read.error().message), {}});
  return std::move(*read);
}

// Adds the blobs one content names, in their order, to `out`.
void blobs_of(const protocol::ObjectContent& content, std::vector<protocol::BlobRef>& out) {
  // A mini app names its document, its earlier documents and the modules of both. A kind of
  // content that is not handled here adds nothing, so `blobs_named` would leave its blobs out.
  // Repeats are kept, as `blobs_named` drops them.
  if (const auto* image = content.get_if<protocol::ImageContent>()) {
    out.push_back(image->blob);
  } else if (const auto* attachment = content.get_if<protocol::AttachmentContent>()) {
    out.push_back(attachment->blob);
  } else if (const auto* app = content.get_if<protocol::MiniAppContent>()) {
    out.push_back(app->blob);
    out.insert(out.end(), app->history.begin(), app->history.end());
    for (const auto& module : app->modules) out.push_back(module.blob);
    for (const auto& modules : app->history_modules) {
      for (const auto& module : modules) out.push_back(module.blob);
    }
  }
}

}  // namespace

FarHost::FarHost(std::string_view base, std::optional<std::string> token, FarHostLimits limits, Abandoned abandoned)
    : token_(std::move(token)), limits_(limits), abandoned_(std::move(abandoned)) {
  while (base.ends_with('/')) base.remove_suffix(1);
  // Stored without trailing slashes because the request paths begin with one and are appended
  // directly; a base that ends in two slashes loses both.
  base_ = std::string(base);
}

std::string unreachable_for_blob(std::string_view hash) {
  return "the far host could not be reached for blob " + std::string(hash);
}

std::string refused(long status, std::string_view message) {
  return "the far host refused it (" + std::to_string(status) + "): " + std::string(message);
}

// Gives the status without a message, since `send_blob` does not have the answer's body read.
std::string refused_blob(std::string_view hash, long status) {
  return "the far host refused blob " + std::string(hash) + " (" + std::to_string(status) + ")";
}

std::string unreadable(std::string_view why) { return "the far host's answer could not be read: " + std::string(why); }

std::expected<void, Failure> ask_to_depart(const FarHost& far, const protocol::ProjectId& project,
                                           const protocol::Place& into) {
  const std::string body = json::to_text(Departure{into}, json::Style::pretty);
  // Read as any JSON value: the answer has to be JSON, but what it says is not looked at. A
  // success with an empty body therefore fails as unreadable.
  auto answer = ask<json::Value>(far, Request{.method = http::Method::post,
                                              .path = "/v0/projects/{}/depart",
                                              .project = project,
                                              .content_type = std::string(kJson),
                                              .body = body});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

std::expected<protocol::CarriedBatches, Failure> ask_run(const FarHost& far, const protocol::ProjectId& project,
                                                         std::uint64_t after) {
  // Fetches a single page of at most `kPageSize`; going on with the next `after` is up to the
  // caller.
  auto page = ask<protocol::CarriedBatches>(
      far, Request{.path = "/v0/projects/{}/batches?after=" + std::to_string(after) +
                           "&limit=" + std::to_string(kPageSize),
                   .project = project});
  if (!page) return page;
  // Blob names from afar become file names here later; only true names pass.
  for (const auto& blob : blobs_named(page->batches)) {
    // One false name refuses the whole page, so none of its batches reach the caller.
    if (!core::is_blob_name(blob.hash)) {
      return std::unexpected(
          Failure{unreadable("a blob is named by a text that is not 64 lowercase hexadecimal characters"), {}});
    }
  }
  return page;
}

std::expected<protocol::ProjectArrived, Failure> send_run(const FarHost& far, const protocol::ProjectId& project,
                                                          const protocol::ProjectArrival& arrival) {
  const std::string body = arrival.body();
  return ask<protocol::ProjectArrived>(far, Request{.method = http::Method::post,
                                                    .path = "/v0/projects/{}/arrive",
                                                    .project = project,
                                                    .content_type = std::string(kJson),
                                                    .body = body});
}

std::expected<void, Failure> send_blob(const FarHost& far, const protocol::BlobRef& blob, std::string_view bytes) {
  // An empty type, or one that cannot stand in a header, gives way to `kAnyBytes`, so the bytes
  // are still sent.
  const bool typed = !blob.media_type.empty() && http::header_safe(blob.media_type);
  // The hash is not part of the request, which carries the bytes and their type; it serves to name
  // the blob in the failures below.
  auto answer = exchange(far, Request{.method = http::Method::post,
                                      .path = "/v0/blobs",
                                      .content_type = std::string(typed ? std::string_view(blob.media_type) : kAnyBytes),
                                      .body = bytes,
                                      .read_body = false});
  if (!answer) return std::unexpected(Failure{unreachable_for_blob(blob.hash), {answer.error()}});
  if (!success(answer->status)) return std::unexpected(Failure{refused_blob(blob.hash, answer->status), {}});
  return {};
}

protocol::ProjectOrigin origin(protocol::LogId log, protocol::Place place) {
  return protocol::ProjectOrigin{std::move(log), std::move(place)};
}

std::optional<protocol::CarriedBatch> the_templates(const protocol::BatchId& batch,
                                                    const std::vector<protocol::WorkspaceObject>& templates) {
  // No templates means no batch at all, rather than a batch without events.
  if (templates.empty()) return std::nullopt;
  protocol::CarriedBatch carried{batch, {}};
  carried.events.reserve(templates.size());
  for (const auto& made : templates) {
    // The object is created without a placement. Its event takes the time of the template's last
    // update and the actor from its provenance, not those of the move, while the events share one
    // batch id.
    protocol::ops::CreateObject create{
        .id = made.id, .label = made.label, .content = made.content, .fill = made.fill, .placement = std::nullopt};
    carried.events.push_back(protocol::CarriedEvent{
        .at = made.updated_at,
        .actor = made.provenance.actor,
        .payload = protocol::EventPayload::Op{protocol::WorkspaceOp(std::move(create)), batch, std::nullopt},
    });
  }
  return carried;
}

protocol::CarriedBatch the_arrival(const protocol::BatchId& batch, const protocol::ProjectId& project,
                                   const protocol::ProjectOrigin& from, const std::optional<MachineRecord>& machine) {
  // Taken once, so that the events of the arrival carry the same time.
  const auto at = protocol::Timestamp::now();
  const auto mover = protocol::Actor::human("move");
  protocol::CarriedBatch carried{batch, {}};
  const auto add = [&](protocol::WorkspaceOp op) {
    carried.events.push_back(protocol::CarriedEvent{
        .at = at, .actor = mover, .payload = protocol::EventPayload::Op{std::move(op), batch, std::nullopt}});
  };
  // The machine's record goes in front of the move, so that whoever applies the batch in order has
  // the machine before the project arrives.
  if (machine) add(*machine);
  add(protocol::ops::MoveProjectIntoHost{project, from});
  return carried;
}

std::vector<protocol::BlobRef> blobs_named(const std::vector<protocol::CarriedBatch>& batches) {
  std::vector<protocol::BlobRef> named;
  for (const auto& batch : batches) {
    for (const auto& event : batch.events) {
      // Payloads that are not operations are passed over, and of the operations those that create
      // or update an object are searched.
      const auto* op = std::get_if<protocol::EventPayload::Op>(&event.payload);
      if (op == nullptr) continue;
      if (const auto* create = std::get_if<protocol::ops::CreateObject>(&op->op)) blobs_of(create->content, named);
      if (const auto* update = std::get_if<protocol::ops::UpdateObject>(&op->op)) blobs_of(update->content, named);
    }
  }
  std::set<std::string> seen;
  std::vector<protocol::BlobRef> distinct;
  for (auto& blob : named) {
    // The first mention of a hash is kept, with the media type it came with, and the order stays
    // that of first mention: a, b, a gives a, b. The set takes its own copy of the hash before the
    // reference is moved away.
    if (seen.insert(blob.hash).second) distinct.push_back(std::move(blob));
  }
  return distinct;
}

}  // namespace corvane::host::move_project
