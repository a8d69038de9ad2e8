/*
 * Builds the host's configuration from command-line values, environment variables and defaults,
 * and answers questions about the result. `HostConfig::resolve` does the main work: it reads the
 * variables through small helpers that decide what counts as unset, hands addresses and time
 * limits to their parsers, and returns the first error it meets. Once the listener has its port,
 * `bound_to` brings the address and the derived URL up to date, so it must run before `link` is
 * shown when port 0 was asked for. Presented tokens are checked against the configured one by
 * digest, with the last secret's digest kept per thread.
 */
#include "corvane/host/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include <boost/asio/ip/address.hpp>
// SHA-256 through its own functions, which OpenSSL 3 lists as outdated: the
// generic digest interface looks the algorithm's provider up on every digest.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "corvane/log/log.hpp"

namespace corvane::host {
namespace {

// Decodes each sequence by hand and refuses stray continuation bytes, cut-off sequences, overlong
// forms, surrogates and points past 0x10FFFF. Empty text is valid.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, point = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop below, which reads `length - 1` bytes ahead without checking the
    // end.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // The smallest point each length may encode, indexed by length. The bytes C0 80 decode to
    // length 2 and point 0, which is below 0x80, so this overlong zero is refused.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// A text variable: unset when absent or not valid UTF-8.
std::optional<std::string> text_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// A path variable: set whenever present, even when empty.
std::optional<std::filesystem::path> path_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(value);
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool names_localhost(std::string_view host) {
  constexpr std::string_view name = "localhost";
  // The size test comes first because `std::equal` is given no end for `name`. Only the host's
  // side is lowered, so `name` has to stay in lower case.
  return host.size() == name.size() &&
         std::equal(host.begin(), host.end(), name.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// What a listen address may be, said after every address that is none.
constexpr std::string_view kAddressForms =
    "give an IPv4 address, [IPv6] or localhost, a colon and a port, such as 127.0.0.1:4517 (port 0 takes a free one)";

// Whether the text ends in a colon and a port of digits past 65535.
bool port_out_of_range(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view port = text.substr(colon + 1);
  if (port.empty() || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Leading zeros are dropped so that the length can be compared: `00070000` becomes `70000`, five
  // digits that sort after `65535`. A port of zeros only becomes empty and is in range; the `min`
  // turns "not found" into the end of the text.
  const std::string_view digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
  return digits.size() > 5 || (digits.size() == 5 && digits > "65535");
}

bool names_directory(const std::filesystem::path& path) {
  // With an error code the test does not throw; a path that is missing or cannot be examined is
  // simply no directory.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

// Splits the text into host and port, then lets Asio check the host. `[::1]:4517` gives address
// `::1`, port 4517 and `v6` set. Names other than localhost are not resolved and yield nothing.
std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  bool bracketed = false;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    bracketed = true;
  } else {
    // The last colon splits the text, so an IPv6 address without brackets leaves colons in the
    // host and fails the IPv4 parse below.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The one name a person types for this computer's loopback.
    if (names_localhost(host)) host = "127.0.0.1";
  }
  // Five digits make at most 99999, so the sum below cannot overflow. Leading zeros count towards
  // the five.
  if (port.empty() || port.size() > 5) return std::nullopt;
  std::uint32_t number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (number > 65535) return std::nullopt;
  boost::system::error_code ec;
  if (bracketed) {
    const auto address = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    // The address is stored as Asio writes it, not as it was typed, so different spellings of one
    // address compare and print alike.
    return SocketAddress{address.to_string(), static_cast<std::uint16_t>(number), true};
  }
  const auto address = boost::asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return SocketAddress{address.to_string(), static_cast<std::uint16_t>(number), false};
}

std::string SocketAddress::text() const {
  // Puts back the brackets that `parse` took off, so the result can be parsed again.
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

bool SocketAddress::loopback() const {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(address, ec);
  if (ec) return false;
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6()).is_loopback();
  }
  return parsed.is_loopback();
}

// Reads `name=seconds` items separated by commas. Names left out keep their defaults, a repeated
// name takes its last value, and empty text gives the defaults. One bad item refuses the whole
// list.
std::optional<ConnectionLimits> ConnectionLimits::parse(std::string_view text) {
  ConnectionLimits limits;
  for (bool more = !text.empty(); more;) {
    const auto comma = text.find(',');
    const auto item = text.substr(0, comma);
    // `more` is set before `text` is cut, so a trailing comma leads to one more round with an
    // empty item, which has no equals sign and is refused.
    more = comma != std::string_view::npos;
    text = more ? text.substr(comma + 1) : std::string_view();
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const auto name = item.substr(0, equals);
    const auto value = item.substr(equals + 1);
    double seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The whole value must be a number, so `30s` fails on its tail. `!(seconds > 0)` also turns
    // away NaN, and the upper bound of one day keeps the conversion to an integer below in range.
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || !(seconds > 0) ||
        seconds > 86'400) {
      return std::nullopt;
    }
    // Rounds to the nearest millisecond: 1.5 gives 1500, while 0.0004 gives 0 and is refused,
    // since a limit has to be at least one millisecond.
    const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5));
    if (limit.count() == 0) return std::nullopt;
    if (name == "idle") {
      limits.idle = limit;
    } else if (name == "header") {
      limits.header = limit;
    } else if (name == "body") {
      limits.body = limit;
    } else if (name == "send") {
      limits.send = limit;
    } else {
      return std::nullopt;
    }
  }
  return limits;
}

// Tries `CORVANE_HOME_DIR`, then `HOME`, then the user database. The first is taken whenever it is
// set, even when empty; the other two must not be empty.
ConfigResult<std::filesystem::path> home_dir() {
  if (auto home = path_var("CORVANE_HOME_DIR")) return *home;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    // `pw_dir` points into `buffer`, so the path has to copy it before the function returns.
    return std::filesystem::path(found->pw_dir);
  }
  return std::unexpected(ConfigError{"no home directory"});
}

ConfigResult<std::filesystem::path> default_spawn_root() {
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / ".corvane" / "canvases";
}

// An argument generally goes before its variable, and the variable before the default. The steps
// run in order and the first failure ends them, so no half-filled configuration is returned.
ConfigResult<HostConfig> HostConfig::resolve(std::optional<std::string> bind, std::optional<std::filesystem::path> data_dir,
                                             std::optional<std::string> token, std::optional<std::string> host_url,
                                             std::optional<std::filesystem::path> web_dir) {
  HostConfig config;

  std::optional<std::string> bind_from_env;
  // Read only when no argument was given, so that a set `bind_from_env` also tells the error below
  // which source to name.
  if (!bind) bind_from_env = text_var("CORVANE_BIND");
  const std::string bind_text = bind ? *bind : bind_from_env.value_or("127.0.0.1:" + std::to_string(kDefaultPort));
  auto address = SocketAddress::parse(bind_text);
  if (!address) {
    // Said with where the text came from, and what it may be.
    const std::string source = std::string(bind_from_env ? "CORVANE_BIND" : "--bind") + " `" + bind_text + "`";
    if (port_out_of_range(bind_text)) {
      return std::unexpected(ConfigError{source + " has a port out of range: a port is 0 to 65535 (0 takes a free one)"});
    }
    return std::unexpected(ConfigError{source + " is not a host:port address: " + std::string(kAddressForms)});
  }
  config.bind = *address;

  if (host_url) {
    config.host_url = *host_url;
  } else if (auto from_env = text_var("CORVANE_HOST_URL")) {
    config.host_url = *from_env;
  } else {
    // `bound_to` recognises a derived URL by this exact form, so the two must change together.
    config.host_url = "http://" + config.bind.text();
  }

  // An empty path would put the log and the blobs in whatever folder the
  // program happens to run in.
  const auto empty = [](std::string_view source) {
    return ConfigError{std::string(source) +
                       " is empty: give the folder that holds the event log and blobs, or leave it out for ~/.corvane"};
  };
  if (data_dir) {
    if (data_dir->empty()) return std::unexpected(empty("--data-dir"));
    config.data_dir = *data_dir;
  } else if (auto from_env = path_var("CORVANE_DATA_DIR")) {
    if (from_env->empty()) return std::unexpected(empty("CORVANE_DATA_DIR"));
    config.data_dir = *from_env;
  } else {
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    config.data_dir = *home / ".corvane";
  }

  // An argument, even an empty one, keeps the variable from being read. An empty token is stored
  // as none, and `accepts` then lets every request through.
  auto chosen_token = token ? token : text_var("CORVANE_TOKEN");
  if (chosen_token && !chosen_token->empty()) config.token = std::move(chosen_token);

  if (auto cloud = text_var("CORVANE_CLOUD_URL")) {
    auto trimmed = without_trailing_slashes(*cloud);
    if (!trimmed.empty()) config.cloud_url = std::move(trimmed);
  }
  if (auto cloud_token = text_var("CORVANE_CLOUD_TOKEN"); cloud_token && !cloud_token->empty()) {
    config.cloud_token = std::move(cloud_token);
  }

  // A folder that does not exist falls through to the variable, and then to no web folder at all,
  // without an error; `web_dir_refusal` is what reports it.
  if (web_dir && names_directory(*web_dir)) {
    config.web_dir = *web_dir;
  } else if (auto from_env = path_var("CORVANE_WEB_DIR"); from_env && names_directory(*from_env)) {
    config.web_dir = *from_env;
  }

  if (auto root = path_var("CORVANE_SPAWN_ROOT")) {
    config.spawn_root = *root;
  } else {
    auto root_default = default_spawn_root();
    if (!root_default) return std::unexpected(root_default.error());
    config.spawn_root = *root_default;
  }

  // Needed even when the data folder and the spawn root were both given, so a missing home
  // directory always fails here at the latest.
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  config.home = *home;

  if (path_var("CORVANE_SPAWN_COMMAND")) {
    log::target("corvane_host::config")
        .warn(
            "CORVANE_SPAWN_COMMAND is retired and ignored: sessions start through the bridge by the runtime's kind, "
            "chosen at spawn time");
  }

  // A list that does not parse stops the start rather than falling back to the default limits.
  if (auto timeouts = text_var("CORVANE_HTTP_TIMEOUTS")) {
    auto limits = ConnectionLimits::parse(*timeouts);
    if (!limits) {
      return std::unexpected(ConfigError{"CORVANE_HTTP_TIMEOUTS `" + *timeouts +
                                         "` is not a list like idle=60,header=30,body=30,send=30 (seconds)"});
    }
    config.limits = *limits;
  }

  // An unset variable, an empty one and one made of slashes only all end as the default registry.
  auto registry = without_trailing_slashes(text_var("CORVANE_MODULE_REGISTRY").value_or(""));
  config.module_registry = registry.empty() ? std::string(kDefaultModuleRegistry) : std::move(registry);
  return config;
}

void HostConfig::bound_to(std::uint16_t port) {
  if (bind.port == port) return;
  // Has to be worked out before `bind.port` changes, or the old URL would no longer match and
  // would keep the old port.
  const bool derived = host_url == "http://" + bind.text();
  bind.port = port;
  if (derived) host_url = "http://" + bind.text();
}

// Gives the reason to refuse a web folder that `resolve` would pass over silently. A usable
// argument settles it and the variable is not looked at; an empty variable counts as unset.
std::optional<ConfigError> web_dir_refusal(const std::optional<std::filesystem::path>& given) {
  if (given) {
    if (names_directory(*given)) return std::nullopt;
    return ConfigError{"--web-dir `" + given->string() + "` is not a directory"};
  }
  if (auto from_env = path_var("CORVANE_WEB_DIR"); from_env && !from_env->empty() && !names_directory(*from_env)) {
    return ConfigError{"CORVANE_WEB_DIR `" + from_env->string() + "` is not a directory"};
  }
  return std::nullopt;
}

std::string HostConfig::link() const {
  const auto base = without_trailing_slashes(host_url);
  if (!token) return base + "/";
  // The token goes in the fragment, which browsers do not send to the server with the request.
  return base + "/#token=" + *token;
}

bool HostConfig::accepts(std::optional<std::string_view> presented) const {
  if (!token) return true;
  // With a token configured, a request that presents none is refused before any comparison.
  return presented && same_secret(*presented, *token);
}

namespace {

// SHA-256 of the text, through the algorithm's own functions: the generic
// interface's dispatch cost more than digesting a token, and every agent
// request checks one.
void sha256_of(std::string_view text, unsigned char (&digest)[SHA256_DIGEST_LENGTH]) {
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, text.data(), text.size());
  SHA256_Final(digest, &context);
}

// The digest of the secret last compared on this thread, kept with the secret:
// the host compares every presented token with the same one.
struct KeptSecret {
  std::string secret;
  unsigned char digest[SHA256_DIGEST_LENGTH]{};
  // Tells a digest that was computed from the initial bytes, which belong to no secret.
  bool kept = false;
};

}  // namespace

// Compares two fixed-size digests instead of the texts. With an unchanged secret a call digests
// only what was presented; a changed secret replaces the kept one. The state is per thread, so no
// lock is needed.
bool same_secret(std::string_view presented, std::string_view secret) {
  // Digests of equal length make the comparison independent of both lengths.
  // Whether the kept digest serves depends on the secret alone, never on
  // what was presented.
  thread_local KeptSecret last;
  // The sizes must match before the bytes are compared, because `CRYPTO_memcmp` reads the same
  // count from both sides.
  if (!last.kept || last.secret.size() != secret.size() ||
      CRYPTO_memcmp(last.secret.data(), secret.data(), secret.size()) != 0) {
    last.secret.assign(secret);
    sha256_of(secret, last.digest);
    last.kept = true;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  sha256_of(presented, digest);
  return CRYPTO_memcmp(digest, last.digest, SHA256_DIGEST_LENGTH) == 0;
}

}  // namespace corvane::host
