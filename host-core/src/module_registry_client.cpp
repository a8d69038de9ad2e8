#include "corvane/host_core/module_registry_client.hpp"

#include <algorithm>
#include <optional>

#include "corvane/file/unicode_text.hpp"
#include "corvane/host_core/http_client.hpp"

namespace corvane::host_core::modules {
namespace {

using http::is_loopback;
using http::origin_of;

// What one request gathers while it runs.
struct Exchange {
  CURL* easy = nullptr;
  std::size_t limit = 0;
  std::string body;
  bool too_long = false;
  std::optional<std::string> canonical_path;

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Exchange*>(user);
    const std::size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(self.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300) return bytes;  // the body of a redirect or a refusal is not kept
    if (self.body.size() + bytes > self.limit) {
      self.too_long = true;
      return CURL_WRITEFUNC_ERROR;
    }
    self.body.append(data, bytes);
    return bytes;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Exchange*>(user);
    const std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) self.canonical_path.reset();  // a new answer begins
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;
    std::string name(line.substr(0, colon));
    std::ranges::transform(name, name.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; });
    if (name != "x-esm-path" || self.canonical_path) return bytes;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    const bool visible = std::ranges::all_of(value, [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return c == '\t' || (byte >= 32 && byte <= 126);
    });
    if (visible) self.canonical_path = std::string(value);
    return bytes;
  }
};

std::string unreachable(std::string_view why) { return "the registry could not be reached (" + std::string(why) + ")"; }
std::string unreadable(std::string_view why) {
  return "the registry's answer could not be read (" + std::string(why) + ")";
}

}  // namespace

ModuleRegistryClient::ModuleRegistryClient(std::string_view base, RegistryLimits limits) : limits_(limits) {
  while (base.ends_with('/')) base.remove_suffix(1);
  base_ = std::string(base);
}

std::expected<RegistryAnswer, std::string> ModuleRegistryClient::fetch(const std::string& url) {
  if (auto library = ::corvane::http::curl_library::load(); !library) return std::unexpected(unreachable(library.error()));
  const auto home = origin_of(base_);
  if (!home) return std::unexpected(unreachable("the registry's address is not an absolute http or https address"));
  if (home->scheme != "https" && !(home->scheme == "http" && is_loopback(home->host))) {
    return std::unexpected(unreachable("the registry's address must use https"));
  }
  if (!url.starts_with(base_ + "/") || origin_of(url) != home) {
    return std::unexpected(unreachable("the address is not on the registry"));
  }

  const http::Easy easy = http::new_easy();
  if (!easy) return std::unexpected(unreachable("no HTTP client could be made"));
  const auto deadline = std::chrono::steady_clock::now() + limits_.time;
  std::string address = url;
  char error_text[CURL_ERROR_SIZE];

  for (std::size_t redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected("the registry did not answer in time");

    Exchange exchange{easy.get(), limits_.body_bytes, {}, false, {}};
    CURL* e = easy.get();
    curl_easy_reset(e);
    error_text[0] = '\0';
    curl_easy_setopt(e, CURLOPT_URL, address.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, home->scheme.c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.body_bytes));

    const CURLcode code = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OPERATION_TIMEDOUT) return std::unexpected("the registry did not answer in time");
    if (exchange.too_long || code == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(unreadable("the body is longer than " + std::to_string(limits_.body_bytes) + " bytes"));
    }
    if (code != CURLE_OK) {
      const std::string why = http::failure_text(code, error_text);
      // Once an answer has begun, a failure is one of reading it.
      return std::unexpected(status >= 200 && status < 300 ? unreadable(why) : unreachable(why));
    }
    if (status == 404) return std::unexpected("the registry answered 404 (not found)");
    if (status >= 400) return std::unexpected("the registry answered " + std::to_string(status));

    if (status >= 300) {
      char* location = nullptr;
      curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr) {
        return std::unexpected(unreachable("the registry answered " + std::to_string(status) + " without a Location"));
      }
      if (redirects == limits_.redirects) {
        return std::unexpected(unreachable("more than " + std::to_string(limits_.redirects) + " redirects"));
      }
      std::string next(location);
      if (origin_of(next) != home) return std::unexpected(unreachable("a redirect leaves the registry"));
      address = std::move(next);
      continue;
    }

    if (!file::unicode_text::is_valid_utf8(exchange.body)) return std::unexpected(unreadable("the body is not UTF-8"));
    return RegistryAnswer{std::move(exchange.canonical_path), std::move(exchange.body)};
  }
}

}  // namespace corvane::host_core::modules
