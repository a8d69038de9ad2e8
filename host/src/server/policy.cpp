/*
 * Decides which requests the host answers, and turns paths, queries and bodies into forms the
 * server can use. Origins::of gathers the accepted Host and Origin values for a bound port, and
 * check_origin holds a request against them, giving a refusal or nothing. Percent decoding lies
 * beneath both the query readers and static_path, which pass a failed decode on as an empty
 * optional. should_compress and gzip are separate steps: gzip packs whatever it is given and does
 * not ask whether the client takes it.
 */
#include "corvane/host/server/policy.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include <boost/url/parse.hpp>

namespace corvane::host::server {
namespace {

// Taking each character as unsigned char matters: std::tolower is undefined for the negative
// values a plain char can hold.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void add_unique(std::vector<std::string>& list, std::string item) {
  if (std::ranges::find(list, item) == list.end()) list.push_back(std::move(item));
}

// Gives -1 for a character that is no hex digit, which percent_decode tests for before it combines
// two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Origins Origins::of(const HostConfig& config, std::uint16_t bound_port) {
  Origins origins;
  const auto port = std::to_string(bound_port);
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    add_unique(origins.hosts, std::string(name) + ":" + port);
    add_unique(origins.origins, "http://" + std::string(name) + ":" + port);
  }
  // The configured address is listed with the port really bound, so the entry holds even where the
  // configured port differs.
  SocketAddress bound = config.bind;
  bound.port = bound_port;
  add_unique(origins.hosts, lower(bound.text()));
  add_unique(origins.origins, "http://" + lower(bound.text()));

  // A host_url that does not parse, or has no authority, adds nothing; the local names and the
  // bound address still count.
  if (auto url = boost::urls::parse_uri(config.host_url); url && url->has_authority()) {
    const auto scheme = lower(url->scheme());
    const auto host = lower(url->encoded_host());
    const std::string fallback_port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
    const std::string url_port = url->has_port() ? std::string(url->port()) : fallback_port;
    if (!host.empty()) {
      if (!url_port.empty()) add_unique(origins.hosts, host + ":" + url_port);
      // Browsers leave a scheme's default port out of Host and Origin, so the forms without a port
      // are accepted just when the port is the default.
      if (url_port == fallback_port) {
        add_unique(origins.hosts, host);
        add_unique(origins.origins, scheme + "://" + host);
      } else {
        add_unique(origins.origins, scheme + "://" + host + ":" + url_port);
      }
    }
  }
  return origins;
}

bool Origins::host_ok(std::string_view host) const { return std::ranges::find(hosts, lower(host)) != hosts.end(); }

bool Origins::origin_ok(std::string_view origin) const {
  return std::ranges::find(origins, lower(origin)) != origins.end();
}

// An empty result lets the request go on. The checks run in order: repeated fields (400), the Host
// (421), the Origin (403), then the fetch site (403) on the paths named below.
std::optional<Response> check_origin(const Origins& origins, const Request& request) {
  // Only the first of a repeated field would be looked at below, while a
  // proxy or a framework behind it may take another: a request naming two
  // hosts, two origins or two sites is refused whole.
  for (std::string_view name : {"host", "origin", "sec-fetch-site"}) {
    if (std::ranges::count(request.headers, name, &Headers::value_type::first) > 1) {
      return Response::text(400, "a request may name only one " + std::string(name) + "\n");
    }
  }
  const auto host = request.header("host");
  // A missing Host is refused like an unknown one.
  if (!host || !origins.host_ok(*host)) {
    return Response::text(421, "this host does not answer to that name\n");
  }
  // A missing Origin passes, since plain navigation and clients other than browsers often send
  // none.
  if (const auto origin = request.header("origin"); origin && !origins.origin_ok(*origin)) {
    return Response::text(403, "requests from other sites are refused\n");
  }
  // A browser marks what it sends: only the host's own pages ("same-origin")
  // and what a person typed or bookmarked ("none") reach the interface and
  // the canvas socket. A page of another port of this computer is
  // "same-site", and sends no Origin with a plain image or link. The MCP
  // endpoint is held to the same rule: its tools reach this computer's files.
  if (request.path.starts_with("/v0/") || request.path == "/ws" || request.path == "/mcp" ||
      request.path.starts_with("/mcp/")) {
    if (const auto site = request.header("sec-fetch-site")) {
      const auto value = lower(*site);
      if (value != "same-origin" && value != "none") {
        return Response::text(403, "requests from other sites are refused\n");
      }
    }
  }
  return std::nullopt;
}

// Decodes in one pass, so "%2541" becomes "%41" and is not decoded again. A cut-off or malformed
// escape fails the whole text instead of being kept as it stands.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" has size 3 and passes with i = 0, while "%4"
      // has size 2 and fails.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      // No name a request gives (a path, an id, a query's key or value)
      // holds a NUL: the system would read it as the name's end.
      if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Keeps order and duplicates: "a=1&&b&a=x+y" gives (a, 1), (b, empty) and (a, "x y"). One part
// that cannot be decoded fails the whole query.
std::optional<std::vector<std::pair<std::string, std::string>>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    // Splitting comes before decoding, so an encoded "%26" or "%3D" stays inside its key or value.
    // Only the first '=' splits: "a=b=c" gives the value "b=c".
    const auto eq = part.find('=');
    auto key = percent_decode(part.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

std::optional<std::map<std::string, std::string>> read_query(std::string_view query) {
  auto pairs = query_pairs(query);
  if (!pairs) return std::nullopt;
  std::map<std::string, std::string> out;
  // The last of a repeated key wins: "a=1&a=2" leaves a as "2". Callers that must notice repeats
  // need query_pairs.
  for (auto& [key, value] : *pairs) out.insert_or_assign(std::move(key), std::move(value));
  return out;
}

// Builds a relative path from a request path: "/a//./b" gives "a/b", and "/" gives an empty path.
// Decoding first means "%2e%2e" is seen as ".." and "%2F" splits segments like a plain slash.
std::optional<std::filesystem::path> static_path(std::string_view encoded_path) {
  auto decoded = percent_decode(encoded_path);
  if (!decoded) return std::nullopt;
  // percent_decode refuses an encoded NUL but copies a raw one, so it is looked for here. A
  // backslash separates directories on Windows, where a segment holding one could climb past the
  // ".." test below.
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) return std::nullopt;
  std::filesystem::path relative;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment == "..") return std::nullopt;
    if (segment.empty() || segment == ".") continue;
    relative /= std::string(segment);
  }
  return relative;
}

std::string_view content_type_of(const std::filesystem::path& file) {
  // Keep the count equal to the rows. A larger count would add empty rows, and a file without an
  // extension would match one and get an empty type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  }};
  // Only the last extension counts, in any case: "app.min.JS" is looked up as ".js".
  const auto extension = lower(file.extension().string());
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

// Very small bodies, gRPC other than gRPC-web, event streams and images other than SVG are left as
// they are. After that the first gzip entry in the client's list decides.
bool should_compress(std::string_view accept_encoding, std::string_view content_type, std::size_t size) {
  if (size < 32) return false;
  const auto type = lower(content_type);
  if (type.starts_with("application/grpc") && !type.starts_with("application/grpc-web")) return false;
  if (type.starts_with("text/event-stream")) return false;
  if (type.starts_with("image/") && !type.starts_with("image/svg+xml")) return false;
  // Accept-Encoding: a list of codings, each with an optional weight; q=0 refuses.
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto semi = item.find(';');
    auto coding = item.substr(0, semi);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    // Other codings are passed over, "*" included, so a list that does not name gzip gives false.
    if (lower(coding) != "gzip") continue;
    if (semi == std::string_view::npos) return true;
    auto weight = lower(item.substr(semi + 1));
    // With blanks removed, "gzip; q = 0.5" is read as "q=0.5". A parameter that is not a weight
    // leaves gzip accepted.
    std::erase_if(weight, [](char c) { return c == ' ' || c == '\t'; });
    if (!weight.starts_with("q=")) return true;
    try {
      // "q=0.5" gives true and "q=0" false; std::stod throws on a weight that is no number, which
      // counts as a refusal.
      return std::stod(weight.substr(2)) > 0;
    } catch (const std::exception&) {
      return false;
    }
  }
  return false;
}

std::string gzip(std::string_view data) {
  // The zeroed fields make zlib use its own allocator.
  z_stream stream{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("could not start gzip");
  }
  // deflateBound gives the most the output can need, so a single deflate call with Z_FINISH can
  // complete without a loop.
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  // The buffer is cut to the bytes written, and the stream is freed before the result is tested,
  // so a throw does not leak zlib's state.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("could not gzip");
  return out;
}

}  // namespace corvane::host::server
