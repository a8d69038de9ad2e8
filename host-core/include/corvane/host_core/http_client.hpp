// What the host's HTTP clients (the module registry's, the far host's, the
// toolchain's download) share over libcurl: the library started once per
// process, easy handles that clean up after themselves, the origin of an
// absolute address and the loopback test that decides where plain http is
// allowed. libcurl is loaded at its first use (corvane/http/curl_library.hpp): a
// client calls `curl_library::load()` before anything else, for the sentence to
// give when it cannot be.
//
// Free functions without state; safe on any thread. Include it only where
// libcurl is called.
#pragma once

#include <curl/curl.h>

#include "corvane/http/curl_library.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::host_core::http {

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// A fresh easy handle, libcurl's global set-up done first (once per
// process); null when libcurl could not make one.
Easy new_easy();

// Scheme, host and port of an absolute address, the host lower-cased and an
// IPv6 host in brackets; the port is the scheme's default when none is given.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// None for text that is not an absolute address libcurl can parse.
std::optional<Origin> origin_of(const std::string& address);

// Whether a host (as `Origin` holds it) names this computer: "localhost",
// "[::1]" or a dotted IPv4 address in 127.0.0.0/8.
bool is_loopback(std::string_view host);

// The text of a failed transfer: libcurl's detailed message when it wrote one
// into `detail`, else the code's own.
std::string failure_text(CURLcode code, const char* detail);

}  // namespace corvane::host_core::http
