// One request to the router or the cloud host, made as this program makes every one: under
// one time limit for the whole exchange, over https (plain http only to this computer, for
// tests) with the certificate verified against the system's authorities, no redirect
// followed, and a small cap on the answer, which is only ever a short JSON text.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "corvane/http/client.hpp"

namespace corvane::app::cloud_request {

// An answer of any status. When its body broke off or ran past the cap, `body` is empty and
// `unread` says why.
struct Heard {
  http::Answer answer;
  std::optional<std::string> unread;
};

// The answer, or the transport's explanation of why there was none.
std::expected<Heard, std::string> exchange(const http::Request& request, std::chrono::milliseconds limit);

}  // namespace corvane::app::cloud_request
