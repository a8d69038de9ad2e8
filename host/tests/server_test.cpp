/*
 * Checks the decisions the server makes about a request and its answer: who may call, which Host
 * and Origin headers pass, how paths and queries decode, when a body is gzipped, and how the start
 * announcement and chained failures read. The tests call these functions directly, without a
 * running host. Many are tables walked by one loop, where a trace or a streamed value names the
 * failing row. Config and request builders supply the inputs, and no state passes from one test to
 * the next.
 */
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/host/failure.hpp"
#include "corvane/host/server/policy.hpp"
#include "corvane/host/server/routes.hpp"
#include "corvane/host/server/serve.hpp"

namespace corvane::host::server {
namespace {

// Host URL and bind default to the same loopback address. The parsed bind address is dereferenced
// unchecked, so a caller must pass a well-formed address and port.
HostConfig config_with(std::optional<std::string> token, std::string host_url = "http://127.0.0.1:4517",
                       std::string bind = "127.0.0.1:4517") {
  HostConfig config;
  config.bind = *SocketAddress::parse(bind);
  config.host_url = std::move(host_url);
  config.token = std::move(token);
  // The announcement test expects this address word for word.
  config.module_registry = "https://modules.example";
  return config;
}

// With no token configured, neither a wrong bearer value nor a malformed header leads to a
// refusal.
TEST(Authorize, WithoutATokenEverythingPasses) {
  const auto config = config_with(std::nullopt);
  EXPECT_TRUE(authorize(config, {}, std::nullopt));
  EXPECT_TRUE(authorize(config, {{"authorization", "Bearer wrong"}}, "wrong"));
  // The hex escape ends before the g, which is no hex digit, so the header is byte 1 followed by
  // the word.
  EXPECT_TRUE(authorize(config, {{"authorization", "\x01garbage"}}, std::nullopt));
}

TEST(Authorize, WithATokenOnlyTheExactBearerOrPresentedTokenPasses) {
  const auto config = config_with("s3cret");
  struct Case {
    // The whole Authorization value; nullopt sends no such header at all.
    std::optional<std::string> header;
    std::optional<std::string> presented;
    bool passes;
  };
  // Either way in is enough by itself, and both compare exactly. The scheme is case-sensitive, and
  // a second space after it counts as part of the token, so "Bearer  s3cret" carries " s3cret" and
  // fails.
  const std::vector<Case> cases = {
      {"Bearer s3cret", std::nullopt, true},
      {std::nullopt, "s3cret", true},
      {"Bearer wrong", "s3cret", true},  // a correct presented token wins over a wrong header
      {"bearer s3cret", std::nullopt, false},
      {"Bearer  s3cret", std::nullopt, false},
      {"s3cret", std::nullopt, false},
      {"Bearer s3cret ", std::nullopt, false},
      {"Bearer S3CRET", std::nullopt, false},
      {"Bearer s3cret\x7f", std::nullopt, false},
      {std::nullopt, "s3cret ", false},
      {std::nullopt, std::nullopt, false},
      {"bearer s3cret", "s3cret", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(no header)") + " / " + c.presented.value_or("(none)"));
    Headers headers;
    if (c.header) headers.emplace_back("authorization", *c.header);
    auto result = authorize(config, headers, c.presented);
    EXPECT_EQ(result.has_value(), c.passes);
    // A missing token and a wrong one get the same status and body, so the answer does not tell
    // the caller which it was.
    if (!result) {
      EXPECT_EQ(result.error(), ApiError::unauthorized());
      EXPECT_EQ(result.error().response().status, 401u);
      EXPECT_EQ(result.error().response().body, R"({"error":"invalid or missing token"})");
    }
  }
}

// An empty value is still a value: "Bearer " with its space yields "", while "Bearer" without it
// yields nothing. A tab is accepted inside the value, bytes outside ASCII are not.
TEST(Authorize, BearerValueRules) {
  EXPECT_EQ(bearer_value("Bearer "), "");
  EXPECT_EQ(bearer_value("Bearer a\tb"), "a\tb");
  EXPECT_FALSE(bearer_value("Bearer"));
  EXPECT_FALSE(bearer_value("Bearer \xc3\xa9"));
}

// The status is kept up to 999; 99 and 1000 lie just outside and turn into 500. Quotes in the
// message must come out escaped, or the body would not be JSON.
TEST(ApiErrorForm, StatusesOutsideTheRangeBecome500) {
  EXPECT_EQ(ApiError::of("no", 403).status, 403u);
  EXPECT_EQ(ApiError::of("no", 999).status, 999u);
  EXPECT_EQ(ApiError::of("no", 99).status, 500u);
  EXPECT_EQ(ApiError::of("no", 1000).status, 500u);
  const auto response = ApiError::of("a \"quoted\" sentence", 400).response();
  EXPECT_EQ(response.body, R"({"error":"a \"quoted\" sentence"})");
  EXPECT_EQ(response.header("content-type"), "application/json");
}

// Fills in just the two fields that the origin check is tested on; the rest of the request keeps
// its defaults.
Request request_with(std::string path, Headers headers) {
  Request request;
  request.path = std::move(path);
  request.headers = std::move(headers);
  return request;
}

TEST(OriginPolicy, HostAndOriginMustBeTheHostsOwn) {
  // The port given here is the one really bound, 4600, while the config still says 4517. The URL
  // has capitals and a trailing slash to show that both are normalised before headers are
  // compared.
  const auto origins = Origins::of(config_with(std::nullopt, "https://Canvas.Example/"), 4600);
  struct Case {
    std::string path;
    Headers headers;
    unsigned refused;  // 0: passes
  };
  const std::vector<Case> cases = {
      {"/healthz", {{"host", "127.0.0.1:4600"}}, 0},
      {"/healthz", {{"host", "LOCALHOST:4600"}}, 0},
      {"/healthz", {{"host", "[::1]:4600"}}, 0},
      {"/healthz", {{"host", "canvas.example"}}, 0},
      {"/healthz", {{"host", "canvas.example:443"}}, 0},
      {"/healthz", {{"host", "127.0.0.1:4517"}}, 421},  // the configured port, not the bound one
      {"/healthz", {{"host", "attacker.example:4600"}}, 421},
      {"/healthz", {}, 421},
      {"/v0/x", {{"host", "localhost:4600"}, {"origin", "http://localhost:4600"}}, 0},
      {"/v0/x", {{"host", "localhost:4600"}, {"origin", "https://canvas.example"}}, 0},
      {"/v0/x", {{"host", "localhost:4600"}, {"origin", "http://127.0.0.1:4600"}}, 0},
      {"/v0/x", {{"host", "localhost:4600"}, {"origin", "https://evil.example"}}, 403},
      {"/ws", {{"host", "localhost:4600"}, {"origin", "null"}}, 403},
      {"/ws", {{"host", "localhost:4600"}, {"origin", "http://localhost:4601"}}, 403},
      {"/v0/x", {{"host", "localhost:4600"}, {"sec-fetch-site", "cross-site"}}, 403},
      {"/v0/x", {{"host", "localhost:4600"}, {"sec-fetch-site", "same-origin"}}, 0},
      {"/v0/x", {{"host", "localhost:4600"}, {"sec-fetch-site", "none"}}, 0},
      {"/v0/x", {{"host", "localhost:4600"}, {"sec-fetch-site", "same-site"}}, 403},
      {"/v0/x", {{"host", "localhost:4600"}, {"sec-fetch-site", "Same-Site"}}, 403},
      {"/v0/x", {{"host", "localhost:4600"}, {"sec-fetch-site", "something-new"}}, 403},
      {"/ws", {{"host", "localhost:4600"}, {"sec-fetch-site", "same-site"}}, 403},
      {"/ws", {{"host", "localhost:4600"}, {"sec-fetch-site", "same-origin"}}, 0},
      {"/healthz", {{"host", "localhost:4600"}, {"sec-fetch-site", "same-site"}}, 0},
      {"/index.html", {{"host", "localhost:4600"}, {"sec-fetch-site", "cross-site"}}, 0},
  };
  for (const auto& c : cases) {
    // back() must not be called on an empty list, hence the check for the row without headers.
    SCOPED_TRACE(c.path + (c.headers.empty() ? "" : " " + c.headers.back().second));
    const auto refusal = check_origin(origins, request_with(c.path, c.headers));
    EXPECT_EQ(refusal ? refusal->status : 0u, c.refused);
  }
}

TEST(OriginPolicy, TheBindAddressNamesTheHost) {
  const auto origins = Origins::of(config_with("t", "http://0.0.0.0:4517", "0.0.0.0:4517"), 4517);
  EXPECT_TRUE(origins.host_ok("0.0.0.0:4517"));
  EXPECT_TRUE(origins.origin_ok("http://0.0.0.0:4517"));
  // Without a port the name does not match, since 4517 is not the default port of http.
  EXPECT_FALSE(origins.host_ok("0.0.0.0"));
}

TEST(StaticPaths, DecodedAndRefused) {
  struct Case {
    std::string path;
    // Nullopt means refused, whereas an empty string is a good answer: the root itself.
    std::optional<std::string> relative;
  };
  // Escapes are decoded before the path is judged, so %2e%2e is refused just like two plain dots.
  // Whole segments are compared, which lets "a..b" through. Empty and single-dot segments drop
  // out: "//a/./b/" becomes "a/b". A plus sign stays a plus.
  const std::vector<Case> cases = {
      {"/", ""},
      {"/index.html", "index.html"},
      {"/assets/app%20one.js", "assets/app one.js"},
      {"//a/./b/", "a/b"},
      {"/a+b", "a+b"},
      {"/../etc/passwd", std::nullopt},
      {"/a/%2e%2e/b", std::nullopt},
      {"/a/..", std::nullopt},
      {"/a%5c..%5cb", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/a%00.html", std::nullopt},
      {"/a%zz", std::nullopt},
      {"/a%2", std::nullopt},
      {"/a..b/c", "a..b/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto relative = static_path(c.path);
    // This must stop the test on a mismatch, because the comparison below dereferences the
    // expected value.
    ASSERT_EQ(relative.has_value(), c.relative.has_value());
    if (relative) {
      EXPECT_EQ(relative->string(), *c.relative);
    }
  }
}

// A repeated key keeps its last value, so x ends as 3, and a key without an equals sign maps to
// empty text. A broken escape refuses the query as a whole.
TEST(Queries, ReadOrRefused) {
  auto pairs = read_query("token=a%2Bb&x=1+2&x=3&flag&=v");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->at("token"), "a+b");
  EXPECT_EQ(pairs->at("x"), "3");
  EXPECT_EQ(pairs->at("flag"), "");
  EXPECT_FALSE(read_query("a=%g1"));
  EXPECT_TRUE(read_query("")->empty());
}

// A NUL would end a name where the system reads it: "%00" is refused in a
// query's keys and values as in path parameters; "%2500" is the text "%00".
TEST(Queries, NulRefused) {
  for (const char* query : {"path=/a.md%00.png", "folder=/tmp%00x&q=a", "pa%00th=/a.md", "q=%00"}) {
    EXPECT_FALSE(read_query(query)) << query;
  }
  // A second round of decoding would turn this into a NUL, so the value must be decoded just once.
  auto kept = read_query("path=/a%2500.md");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->at("path"), "/a%00.md");
}

TEST(Compression, WhenAndWhat) {
  struct Case {
    std::string accept;
    std::string type;
    std::size_t size;
    bool gzipped;
  };
  // The size limit sits between 31 and 32 bytes. A quality of 0 means the client declines gzip.
  // SVG is compressed although other images such as PNG are not, and the gRPC type must match
  // exactly, or grpc-web would be left out with it.
  const std::vector<Case> cases = {
      {"gzip", "application/json", 32, true},
      {"gzip", "application/json", 31, false},
      {"br, GZIP;q=0.5", "text/plain", 100, true},
      {"gzip;q=0", "text/plain", 100, false},
      {"deflate", "text/plain", 100, false},
      {"gzip", "image/png", 100, false},
      {"gzip", "image/svg+xml", 100, true},
      {"gzip", "text/event-stream", 100, false},
      {"gzip", "application/grpc", 100, false},
      {"gzip", "application/grpc-web", 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept + " " + c.type);
    EXPECT_EQ(should_compress(c.accept, c.type, c.size), c.gzipped);
  }
}

TEST(Compression, GzipReadsBack) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "line " + std::to_string(i) + "\n";
  const auto packed = gzip(text);
  // The gzip header takes 10 bytes and the trailer 8, so nothing shorter can be a whole stream.
  ASSERT_GE(packed.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
  z_stream stream{};
  // 15 is the largest window, and adding 16 makes zlib expect the gzip wrapper instead of its own.
  ASSERT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  // The spare 16 bytes let output that is slightly too long show up in the comparison.
  std::string out(text.size() + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // One call is enough, as the whole input and room for the output are at hand. Z_STREAM_END also
  // means that the checksum and length in the trailer agreed. A failure here does not leave the
  // test, so inflateEnd still runs.
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  EXPECT_EQ(out, text);
}

TEST(Announcement, FiveLines) {
  auto open = config_with(std::nullopt, "http://127.0.0.1:4517/");
  EXPECT_EQ(announcement(open, "mini"),
            "mini · serving on 127.0.0.1:4517 · packages from https://modules.example\n"
            "Plug another machine into this one: run `corvane plug` there with this line.\n"
            "http://127.0.0.1:4517/\n"
            "Add this workspace to a client that speaks MCP with this address:\n"
            "http://127.0.0.1:4517//mcp\n");
  // With a token, the plug line carries it in the URL fragment, while the MCP address is printed
  // without it.
  auto guarded = config_with("tok");
  EXPECT_EQ(announcement(guarded, ""),
            " · serving on 127.0.0.1:4517 · packages from https://modules.example\n"
            "Plug another machine into this one: run `corvane plug` there with this line.\n"
            "http://127.0.0.1:4517/#token=tok\n"
            "Add this workspace to a client that speaks MCP with this address:\n"
            "http://127.0.0.1:4517/mcp\n");
}

// The outer context goes in front, and the inner message joins the causes behind it, parted by
// colons.
TEST(Failures, ChainOfContexts) {
  const auto inner = Failure{"could not bind 127.0.0.1:4517", {"Address already in use"}};
  EXPECT_EQ(Failure::context("outer", inner).chain(), "outer: could not bind 127.0.0.1:4517: Address already in use");
}

}  // namespace
}  // namespace corvane::host::server
