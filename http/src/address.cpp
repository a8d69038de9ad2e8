/*
 * Reads addresses through libcurl's URL parser and tests or encodes text for requests. `locate`
 * yields the parsed handle together with its lower-cased origin; `origin_of` loads libcurl first
 * and keeps only the origin. Characters are classed by explicit ASCII ranges, so the locale plays
 * no part.
 */
#include "corvane/http/address.hpp"

#include <algorithm>

#include "corvane/http/curl_library.hpp"
#include "located.hpp"

namespace corvane::http {
namespace {

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  // libcurl allocated the text, so it is copied first and then given back with libcurl's own
  // function.
  curl_free(text);
  return value;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool token_character(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<Located> locate(const std::string& address, CURLU* base) {
  // Setting a relative address on a copy of the base resolves it there and leaves the base
  // unchanged; with no base it fails to parse.
  Parsed url(base != nullptr ? curl_url_dup(base) : curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  std::ranges::transform(*scheme, scheme->begin(), lower);
  std::ranges::transform(*host, host->begin(), lower);
  return Located{std::move(url), Origin{*scheme, *host, *port}};
}

std::optional<Origin> origin_of(const std::string& address) {
  if (!curl_library::load()) return std::nullopt;
  auto located = locate(address);
  if (!located) return std::nullopt;
  return std::move(located->origin);
}

bool header_name(std::string_view name) { return !name.empty() && std::ranges::all_of(name, token_character); }

std::string path_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, so that the shift gives a valid index: byte 0xC3 becomes "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xf]);
    }
  }
  return out;
}

}  // namespace corvane::http
