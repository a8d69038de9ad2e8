// `HostConfig`: the resolved configuration of one running host — where it
// listens, how clients reach it, where its data lives, the access token that
// guards it, the web client's files, where canvas-started sessions work, and
// the module registry and cloud host it uses. Resolved once at start (explicit
// values, then `CORVANE_*` variables, then defaults) and never changed after.
//
// The token is a secret: nothing here writes it to a log or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::host {

// The default port of a host.
inline constexpr std::uint16_t kDefaultPort = 4517;
// Where mini-app imports are fetched from unless `CORVANE_MODULE_REGISTRY` says otherwise.
inline constexpr std::string_view kDefaultModuleRegistry = "https://esm.sh";

// An IPv4 or IPv6 address with a port.
struct SocketAddress {
  std::string address;  // the address in its standard text form, without brackets
  std::uint16_t port = 0;
  bool v6 = false;

  // Parses "a.b.c.d:port", "[v6]:port" or "localhost:port" (as 127.0.0.1);
  // nothing for any other text.
  static std::optional<SocketAddress> parse(std::string_view text);
  // "a.b.c.d:port" or "[v6]:port".
  std::string text() const;
  // Whether the address is in 127.0.0.0/8 or is ::1 (or an IPv4-mapped loopback).
  bool loopback() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// How long an HTTP connection may keep the host waiting before it is closed.
// The limits of a request bound the whole of what they time, however often
// a byte comes; only the send limit is on progress.
struct ConnectionLimits {
  // The bytes a second a body earns beyond `body`: a body that keeps this
  // rate on average after its first `body` is never cut off.
  static constexpr std::uint64_t kLeastBodyRate = 64 * 1024;

  // Between requests, for the first byte of the next one.
  std::chrono::milliseconds idle{60'000};
  // From a request's first byte until its header is whole.
  std::chrono::milliseconds header{30'000};
  // From the end of a header until its body is whole, and a second more for
  // every `kLeastBodyRate` bytes of the body that have come.
  std::chrono::milliseconds body{30'000};
  // Without the client taking a byte of an answer.
  std::chrono::milliseconds send{30'000};

  // "idle=60,header=30,body=30,send=30", in seconds (fractions allowed), any
  // of them in any order; nothing for any other text.
  static std::optional<ConnectionLimits> parse(std::string_view text);
  friend bool operator==(const ConnectionLimits&, const ConnectionLimits&) = default;
};

// A failed resolution, as one sentence.
struct ConfigError {
  std::string message;
  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

template <class T>
using ConfigResult = std::expected<T, ConfigError>;

struct HostConfig {
  SocketAddress bind;
  std::string host_url;  // as given; not normalised
  std::filesystem::path data_dir;
  std::optional<std::string> token;  // never empty
  std::optional<std::string> cloud_url;  // never empty, no trailing "/"
  std::optional<std::string> cloud_token;  // never empty
  std::optional<std::filesystem::path> web_dir;  // a directory when resolved
  std::filesystem::path spawn_root;
  std::filesystem::path home;
  std::string module_registry;  // never empty, no trailing "/"
  ConnectionLimits limits;  // `CORVANE_HTTP_TIMEOUTS`, else the defaults

  // Each value, when given, wins over its environment variable.
  static ConfigResult<HostConfig> resolve(std::optional<std::string> bind = std::nullopt,
                                          std::optional<std::filesystem::path> data_dir = std::nullopt,
                                          std::optional<std::string> token = std::nullopt,
                                          std::optional<std::string> host_url = std::nullopt,
                                          std::optional<std::filesystem::path> web_dir = std::nullopt);

  // Once the listener is bound: a bind port of 0 becomes the port the system
  // gave, and so does the host URL when it was made from the bind address.
  void bound_to(std::uint16_t port);

  // The plug link: the host URL without trailing "/", then "/" or "/#token=" and the token.
  std::string link() const;

  // Whether a client presenting `presented` may proceed: always without a token,
  // otherwise only with the exact token (compared in constant time).
  bool accepts(std::optional<std::string_view> presented) const;
};

// Why `corvane serve` must not start with the web directory it was given:
// `given` (the option) or a non-empty `CORVANE_WEB_DIR` that is not a
// directory. A mistyped folder is said at once, rather than found later as
// a host that serves no client. (The configuration itself goes on without
// a web directory, as the desktop program wants.)
std::optional<ConfigError> web_dir_refusal(const std::optional<std::filesystem::path>& given);

// `CORVANE_HOME_DIR` when present, else the user's home directory; "no home directory"
// when there is none. Read afresh on every call.
ConfigResult<std::filesystem::path> home_dir();

// `home_dir()/.corvane/canvases`.
ConfigResult<std::filesystem::path> default_spawn_root();

// Equality of a presented value and a secret, in time that depends on neither's
// content nor length. Each thread keeps the digest of the secret it last
// compared, so `secret` is the host's own, never what a client sent.
bool same_secret(std::string_view presented, std::string_view secret);

}  // namespace corvane::host
