// Blobs by content hash: uploaded as a request's raw body (at most 32 MiB,
// its media type the content-type header) and downloaded whole under the
// media type the requester names.
//
// The host keeps no media type with a blob, so a download would run an
// uploaded page or script on the host's own origin if served as named. Every
// download therefore carries "x-content-type-options: nosniff", and the
// active types (HTML, SVG, XML, JavaScript) are served inside a sandbox that
// lets their scripts run in an origin of their own.
#include "api_kit.hpp"
#include "corvane/async/blocking.hpp"
#include "corvane/core/blobs.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/hub/blobs.hpp"
#include "corvane/host/server/hub_routes.hpp"

namespace corvane::host::server {

namespace asio = boost::asio;
namespace rules = host_core::rules;

namespace {

constexpr std::size_t kUploadCap = 33'554'432;

// Visible ASCII and tabs only; anything else counts as no header at all.
std::optional<std::string_view> plain_header(const Request& request, std::string_view name) {
  auto value = request.header(name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return value;
}

// The declared length: decimal digits, optionally after one "+"; none when
// absent or not such a number.
std::optional<std::uint64_t> declared_length(const Request& request) {
  auto value = plain_header(request, "content-length");
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (length > (UINT64_MAX - digit) / 10) return std::nullopt;
    length = length * 10 + digit;
  }
  return length;
}

// The checks that come before the body: the query, the token, the media
// type and the declared length.
std::optional<Response> before_upload(const Hub& hub, const Request& request) {
  auto query = kit::Query::read(request);
  if (!query) return std::move(query.error());
  if (auto allowed = authorize(hub.config, request.headers, query->text("token")); !allowed) {
    return allowed.error().response();
  }
  if (auto type = rules::declared_media_type(plain_header(request, "content-type")); !type) {
    return kit::refused(type.error());
  }
  if (auto length = declared_length(request); length && *length > kUploadCap) return kit::refused(rules::over_cap());
  return std::nullopt;
}

asio::awaitable<Response> client_blob(std::shared_ptr<Hub> hub, Request& request) {
  // Checked again: the same request passed `before_upload` a moment ago.
  auto type = rules::declared_media_type(plain_header(request, "content-type"));
  if (!type) co_return kit::refused(type.error());
  const std::string_view bytes = request.body;
  auto stored = co_await hub->blobs().put(std::move(*type), bytes);
  if (!stored) co_return kit::unstored(stored.error());
  co_return kit::answer(*stored);
}

// Media types whose documents run scripts or pull in other documents when a
// browser opens them.
bool active(std::string_view type) {
  std::string lower(type);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "text/html" || lower == "application/xhtml+xml" || lower == "image/svg+xml" ||
         lower == "text/xml" || lower == "application/xml" || lower.ends_with("+xml") ||
         lower == "text/javascript" || lower == "application/javascript" || lower == "application/x-javascript" ||
         lower == "text/ecmascript" || lower == "application/ecmascript" || lower == "text/xsl";
}

asio::awaitable<Response> blob(std::shared_ptr<Hub> hub, Request& request) {
  auto query = kit::Query::read(request);
  if (!query) co_return std::move(query.error());
  if (auto allowed = authorize(hub->config, request.headers, query->text("token")); !allowed) {
    co_return allowed.error().response();
  }
  const auto& hash = request.params.at("hash");
  if (!rules::blob_hash_ok(hash)) co_return ApiError{400, "not a blob hash"}.response();
  // The directory is made and the file opened and measured on the blocking
  // pool; the server sends its bytes from the file to the connection.
  auto open = [data_dir = hub->config.data_dir, hash]() -> std::shared_ptr<const BodyFile> {
    auto directory = Blobs::directory_in(data_dir);
    if (!directory) return nullptr;
    // A name that is not exactly 64 lowercase hexadecimal characters has no file.
    const auto path = core::DirectoryBlobs(std::move(*directory)).path_for(hash);
    if (!path) return nullptr;
    return BodyFile::open(*path);
  };
  auto opened = co_await async::run_blocking(hub->blocking, "the blob was not opened", std::move(open));
  if (!opened) co_return ApiError{500, opened.error().message}.response();
  auto file = std::move(*opened);
  if (!file) co_return ApiError{404, "no such blob"}.response();

  const auto type = rules::safe_media_type(query->text("media_type"));
  Response response{.status = 200, .headers = {}, .body = {}, .file = std::move(file)};
  response.set_header("content-type", type);
  response.set_header("cache-control", "public, max-age=31536000, immutable");
  response.set_header("x-content-type-options", "nosniff");
  if (active(type)) response.set_header("content-security-policy", "sandbox allow-scripts");
  co_return response;
}

}  // namespace

void add_blob_routes(Routes& routes, std::shared_ptr<Hub> hub) {
  auto& upload = routes.post(
      "/v0/blobs", [hub](Request& request) -> asio::awaitable<Response> { co_return co_await client_blob(hub, request); },
      Body::raw);
  upload.body_limit = kUploadCap;
  upload.before_body = [hub](const Request& request) { return before_upload(*hub, request); };
  upload.too_large = [] { return kit::refused(rules::over_cap()); };
  routes.get("/v0/blobs/{hash}", [hub](Request& request) -> asio::awaitable<Response> {
    co_return co_await blob(hub, request);
  }).token = Token::query;
}

}  // namespace corvane::host::server
