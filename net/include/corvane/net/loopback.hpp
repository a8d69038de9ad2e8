// Whether a host names this computer, the one rule of every client that
// allows plain text only to loopback. A free function without state; safe on
// any thread.
#pragma once

#include <string_view>

namespace corvane::net {

// "localhost" (in any letter case), "::1" bare or in brackets (in any
// spelling IPv6 allows), an IPv4 address in 127.0.0.0/8 written as four
// decimal parts, and the IPv4-mapped IPv6 forms of those. Not a name under
// ".localhost": a resolver may send it elsewhere. Not a zone, a port, nor
// white space around the host.
bool is_loopback(std::string_view host);

}  // namespace corvane::net
