#include "corvane/host_core/module_registry_client.hpp"

#include <algorithm>
#include <optional>

#include "corvane/file/unicode_text.hpp"
#include "corvane/http/address.hpp"
#include "corvane/http/client.hpp"

namespace corvane::host_core::modules {
namespace {

std::string unreachable(std::string_view why) { return "the registry could not be reached (" + std::string(why) + ")"; }
std::string unreadable(std::string_view why) {
  return "the registry's answer could not be read (" + std::string(why) + ")";
}

// The first "x-esm-path" that holds only visible ASCII and tabs.
std::optional<std::string> esm_path(const http::Answer& answer) {
  for (const auto& header : answer.headers) {
    if (header.name != "x-esm-path") continue;
    const bool visible = std::ranges::all_of(header.value, [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return c == '\t' || (byte >= 32 && byte <= 126);
    });
    if (visible) return header.value;
  }
  return std::nullopt;
}

}  // namespace

ModuleRegistryClient::ModuleRegistryClient(std::string_view base, RegistryLimits limits) : limits_(limits) {
  while (base.ends_with('/')) base.remove_suffix(1);
  base_ = std::string(base);
}

std::expected<RegistryAnswer, std::string> ModuleRegistryClient::fetch(const std::string& url) {
  // Whether the address is the registry's is asked of the same parser the
  // request goes by; an address that is none at all is the kit's to refuse.
  const auto home = http::origin_of(base_);
  if (!url.starts_with(base_ + "/") || (home && http::origin_of(url) != home)) {
    return std::unexpected(unreachable("the address is not on the registry"));
  }
  const http::Client client(http::Settings{
      .limits = {.whole = limits_.time, .answer_bytes = limits_.body_bytes},
      .plain_http_on_loopback = true,
      .follow = http::Follow::same_origin,
      .redirects = limits_.redirects,
  });
  auto answer = client.exchange(http::Request{.address = url});
  if (!answer) {
    const http::Failure& failure = answer.error();
    switch (failure.kind) {
      case http::Failure::Kind::timed_out:
        return std::unexpected("the registry did not answer in time");
      case http::Failure::Kind::too_long:
        return std::unexpected(unreadable(failure.text));
      default:
        // Once a successful answer has begun, a failure is one of reading it.
        if (failure.status >= 200 && failure.status <= 299) return std::unexpected(unreadable(failure.text));
        return std::unexpected(unreachable(failure.text));
    }
  }
  if (answer->status == 404) return std::unexpected("the registry answered 404 (not found)");
  if (!answer->success()) return std::unexpected("the registry answered " + std::to_string(answer->status));
  if (!file::unicode_text::is_valid_utf8(answer->body)) return std::unexpected(unreadable("the body is not UTF-8"));
  return RegistryAnswer{esm_path(*answer), std::move(answer->body)};
}

}  // namespace corvane::host_core::modules
