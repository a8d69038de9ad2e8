// What the kit and its callers decide from an address before anything is
// sent: its origin (read by libcurl's own parser, so that what is checked is
// what would be reached), whether a host names this computer, whether a text
// may stand in a header, and a text made into one path segment.
//
// Free functions without state; safe on any thread. `origin_of` loads
// libcurl when it is first called.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/net/header.hpp"
#include "corvane/net/loopback.hpp"

namespace corvane::http {

// Scheme, host and port of an absolute address, the scheme and host
// lower-cased and an IPv6 host in brackets; the port is the scheme's default
// when none is given.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// None for text that is not an absolute address libcurl can parse, and while
// libcurl cannot be loaded.
std::optional<Origin> origin_of(const std::string& address);

// Whether a host (as `Origin` holds it) names this computer: the one rule
// of the network kit (corvane/net/loopback.hpp).
using net::is_loopback;

// Whether the text can be a header's value as it is (corvane/net/header.hpp).
inline bool header_safe(std::string_view value) { return net::header_value(value); }

// Whether the text is a header's name: one or more of the characters HTTP
// allows in a token.
bool header_name(std::string_view name);

// The text as one path segment: every byte outside the unreserved characters
// (letters, digits, "-", ".", "_", "~") percent-encoded, so that no text can
// reach another path.
std::string path_segment(std::string_view text);

}  // namespace corvane::http
