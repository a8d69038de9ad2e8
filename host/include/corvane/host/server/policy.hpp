// The one origin policy of the whole server, applied to every request before
// it is routed: the `Host` header must name this host (else 421), a present
// `Origin` must be the host's own (else 403), and a request the browser marks
// with a `Sec-Fetch-Site` other than "same-origin" or "none" never reaches
// `/v0/`, `/ws` or `/mcp` (403). Requests without `Origin` or `Sec-Fetch-Site` (the
// command line, plugs, agents) pass the origin check.
//
// Also the reading of paths and query strings, which the server does before
// any handler runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/host/config.hpp"
#include "corvane/host/server/routes.hpp"

namespace corvane::host::server {

// What the host accepts as its own, in lower case.
struct Origins {
  std::vector<std::string> hosts;    // authorities a Host header may name
  std::vector<std::string> origins;  // "scheme://authority" an Origin header may name

  // The loopback names with the bound port, the bind address with the bound port,
  // and the host URL's authority.
  static Origins of(const HostConfig& config, std::uint16_t bound_port);
  bool host_ok(std::string_view host) const;
  bool origin_ok(std::string_view origin) const;
};

// Nothing when the request may go on; otherwise the refusal to answer.
std::optional<Response> check_origin(const Origins& origins, const Request& request);

// Percent-decodes `text`; nothing when an escape is broken or is "%00". With
// `plus_is_space`, "+" reads as a space (query strings). Every path parameter,
// query key and value and static path is decoded here, so none holds a NUL.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

// The pairs of a query string in their order, decoded as a form's fields are
// ("+" a space, then percent escapes); nothing when one cannot be read.
std::optional<std::vector<std::pair<std::string, std::string>>> query_pairs(std::string_view query);

// The decoded pairs of a query string, the last of a repeated key winning;
// nothing when one cannot be read.
std::optional<std::map<std::string, std::string>> read_query(std::string_view query);

// The relative path a request for a static file names, percent-decoded; nothing
// when it holds a broken escape, NUL, a backslash or a ".." segment.
std::optional<std::filesystem::path> static_path(std::string_view encoded_path);

// The content type of a file by its extension; "application/octet-stream" when unknown.
std::string_view content_type_of(const std::filesystem::path& file);

// Whether a response of `content_type` with `size` bytes is gzipped for a request
// that sent `accept_encoding`.
bool should_compress(std::string_view accept_encoding, std::string_view content_type, std::size_t size);

// The gzip form of `data`.
std::string gzip(std::string_view data);

}  // namespace corvane::host::server
