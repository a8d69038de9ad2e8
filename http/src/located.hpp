// An address as libcurl parsed it, kept for the exchange, beside its origin:
// the check of an address and the request to it read the same parse.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "corvane/http/address.hpp"

namespace corvane::http {

struct ParsedDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using Parsed = std::unique_ptr<CURLU, ParsedDeleter>;

struct Located {
  Parsed url;
  Origin origin;
};

// `address` parsed on its own, or, with `base`, as a reference from `base`
// (a redirect's location). None for text that is not an absolute address
// libcurl can parse; libcurl must already be loaded.
std::optional<Located> locate(const std::string& address, CURLU* base = nullptr);

}  // namespace corvane::http
