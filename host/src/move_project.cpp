#include "corvane/host/move_project.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "corvane/core/log.hpp"
#include "corvane/host_core/http_client.hpp"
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

template <>
struct corvane::json::Record<corvane::host::move_project::Departure> {
  using T = corvane::host::move_project::Departure;
  static constexpr std::string_view name = "Departure";
  static constexpr auto members = Table{required("into", &T::into)};
};

namespace corvane::host::move_project {
namespace {

namespace http = host_core::http;

constexpr std::string_view kJson = "application/json; charset=utf-8";
// The cause of an exchange given up because this host stops.
constexpr std::string_view kStopping = "this host is stopping";
// Sent for a blob whose media type cannot stand in a header.
constexpr std::string_view kAnyBytes = "application/octet-stream";

struct ListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// Whether the text can be a header value as it is: no control characters,
// so nothing in it can end the header and start another.
bool header_safe(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
  });
}

// The project id as one path segment: every byte outside the unreserved
// characters percent-encoded, so no id can reach another path.
std::string segment(CURL* easy, const protocol::ProjectId& project) {
  const std::string& text = project.text();
  char* escaped = curl_easy_escape(easy, text.data(), static_cast<int>(text.size()));
  std::string out = escaped != nullptr ? escaped : "";
  curl_free(escaped);
  return out;
}

struct Request {
  bool post = false;
  // Filled with the escaped project id where it holds "{}".
  std::string path;
  std::optional<protocol::ProjectId> project;
  std::optional<std::string> content_type;
  std::string_view body;
  // Whether the answer's body is wanted; when not, the exchange ends once
  // the status is known.
  bool read_body = true;
};

struct Answer {
  long status = 0;
  std::string body;
  // Why the body could not be read whole, when it could not.
  std::optional<std::string> broken;
};

struct Exchange {
  bool keep;
  std::size_t cap;
  std::string body;
  bool over = false;

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Exchange*>(user);
    if (!self.keep) return CURL_WRITEFUNC_ERROR;
    const std::size_t bytes = size * count;
    // A far host that never stops talking is not buffered without end.
    if (bytes > self.cap - self.body.size()) {
      self.over = true;
      return CURL_WRITEFUNC_ERROR;
    }
    self.body.append(data, bytes);
    return bytes;
  }
};

// Asked by the client about once a second while an exchange runs: a nonzero
// answer ends it.
int on_progress(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// One exchange with the far host: the answer once a status arrived, else the
// cause of getting none. Requests that may not be sent fail here, before any
// connection is made.
std::expected<Answer, std::string> exchange(const FarHost& far, const Request& request) {
  if (auto library = ::corvane::http::curl_library::load(); !library) return std::unexpected(std::move(library.error()));
  const auto home = http::origin_of(far.base());
  if (!home || (home->scheme != "http" && home->scheme != "https")) {
    return std::unexpected("the far host's address is not an absolute http or https address");
  }
  if (far.token()) {
    if (home->scheme == "http" && !http::is_loopback(home->host)) {
      return std::unexpected("a token is sent over plain http only to this computer; the far host's address must use https");
    }
    if (!header_safe(*far.token())) return std::unexpected("the token cannot be sent in a header");
  }

  const http::Easy easy = http::new_easy();
  if (!easy) return std::unexpected("no HTTP client could be made");
  CURL* e = easy.get();

  std::string path = request.path;
  if (request.project) {
    if (const auto at = path.find("{}"); at != std::string::npos) path.replace(at, 2, segment(e, *request.project));
  }
  const std::string address = far.base() + path;

  std::unique_ptr<curl_slist, ListDeleter> headers;
  const auto add = [&headers](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(headers.get(), line.c_str())) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  if (far.token()) add("authorization: Bearer " + *far.token());
  if (request.content_type) add("content-type: " + *request.content_type);
  add("expect:");  // the body goes at once, without waiting for a go-ahead

  const auto& limits = far.limits();
  char detail[CURL_ERROR_SIZE];
  detail[0] = '\0';
  Exchange answer{.keep = request.read_body, .cap = limits.answer_bytes, .body = {}};
  curl_easy_setopt(e, CURLOPT_URL, address.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, home->scheme.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // This computer is reached directly, never through a proxy that would see
  // a plain-http token.
  if (http::is_loopback(home->host)) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, limits.slowest_bytes);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(limits.stall.count())));
  curl_easy_setopt(e, CURLOPT_TIMEOUT, std::max(1L, static_cast<long>(limits.whole.count())));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
  if (request.post) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }

  if (const auto& flag = far.abandoned_flag()) {
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, flag.get());
  }
  if (far.abandoned()) return std::unexpected(std::string(kStopping));

  const CURLcode code = curl_easy_perform(e);
  if (code == CURLE_ABORTED_BY_CALLBACK && far.abandoned()) return std::unexpected(std::string(kStopping));
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0) return std::unexpected(http::failure_text(code, detail));
  Answer out{status, std::move(answer.body), std::nullopt};
  if (answer.over) {
    out.broken = "the answer is longer than " + std::to_string(limits.answer_bytes) + " bytes";
  } else if (code != CURLE_OK && request.read_body) {
    out.broken = http::failure_text(code, detail);
  }
  return out;
}

bool success(long status) { return status >= 200 && status <= 299; }

// The message of a refusal: the "error" text of a JSON object, else the body.
std::string refusal_message(const std::string& body) {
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
  if (!success(answer->status)) return std::unexpected(Failure{refused(answer->status, refusal_message(body)), {}});
  if (answer->broken) return std::unexpected(Failure{unreadable(*answer->broken), {}});
  auto read = json::from_text<T>(body);
  if (!read) return std::unexpected(Failure{unreadable(read.error().message), {}});
  return std::move(*read);
}

// Adds the blobs one content names, in their order, to `out`.
void blobs_of(const protocol::ObjectContent& content, std::vector<protocol::BlobRef>& out) {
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
  base_ = std::string(base);
}

std::string unreachable_for_blob(std::string_view hash) {
  return "the far host could not be reached for blob " + std::string(hash);
}

std::string refused(long status, std::string_view message) {
  return "the far host refused it (" + std::to_string(status) + "): " + std::string(message);
}

std::string refused_blob(std::string_view hash, long status) {
  return "the far host refused blob " + std::string(hash) + " (" + std::to_string(status) + ")";
}

std::string unreadable(std::string_view why) { return "the far host's answer could not be read: " + std::string(why); }

std::expected<void, Failure> ask_to_depart(const FarHost& far, const protocol::ProjectId& project,
                                           const protocol::Place& into) {
  const std::string body = json::to_text(Departure{into}, json::Style::pretty);
  auto answer = ask<json::Value>(far, Request{.post = true,
                                              .path = "/v0/projects/{}/depart",
                                              .project = project,
                                              .content_type = std::string(kJson),
                                              .body = body});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

std::expected<protocol::CarriedBatches, Failure> ask_run(const FarHost& far, const protocol::ProjectId& project,
                                                         std::uint64_t after) {
  auto page = ask<protocol::CarriedBatches>(
      far, Request{.path = "/v0/projects/{}/batches?after=" + std::to_string(after) +
                           "&limit=" + std::to_string(kPageSize),
                   .project = project});
  if (!page) return page;
  // Blob names from afar become file names here later; only true names pass.
  for (const auto& blob : blobs_named(page->batches)) {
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
  return ask<protocol::ProjectArrived>(far, Request{.post = true,
                                                    .path = "/v0/projects/{}/arrive",
                                                    .project = project,
                                                    .content_type = std::string(kJson),
                                                    .body = body});
}

std::expected<void, Failure> send_blob(const FarHost& far, const protocol::BlobRef& blob, std::string_view bytes) {
  const bool typed = !blob.media_type.empty() && header_safe(blob.media_type);
  auto answer = exchange(far, Request{.post = true,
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
  if (templates.empty()) return std::nullopt;
  protocol::CarriedBatch carried{batch, {}};
  carried.events.reserve(templates.size());
  for (const auto& made : templates) {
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
  const auto at = protocol::Timestamp::now();
  const auto mover = protocol::Actor::human("move");
  protocol::CarriedBatch carried{batch, {}};
  const auto add = [&](protocol::WorkspaceOp op) {
    carried.events.push_back(protocol::CarriedEvent{
        .at = at, .actor = mover, .payload = protocol::EventPayload::Op{std::move(op), batch, std::nullopt}});
  };
  if (machine) add(*machine);
  add(protocol::ops::MoveProjectIntoHost{project, from});
  return carried;
}

std::vector<protocol::BlobRef> blobs_named(const std::vector<protocol::CarriedBatch>& batches) {
  std::vector<protocol::BlobRef> named;
  for (const auto& batch : batches) {
    for (const auto& event : batch.events) {
      const auto* op = std::get_if<protocol::EventPayload::Op>(&event.payload);
      if (op == nullptr) continue;
      if (const auto* create = std::get_if<protocol::ops::CreateObject>(&op->op)) blobs_of(create->content, named);
      if (const auto* update = std::get_if<protocol::ops::UpdateObject>(&op->op)) blobs_of(update->content, named);
    }
  }
  std::set<std::string> seen;
  std::vector<protocol::BlobRef> distinct;
  for (auto& blob : named) {
    if (seen.insert(blob.hash).second) distinct.push_back(std::move(blob));
  }
  return distinct;
}

}  // namespace corvane::host::move_project
