// The one way this system makes an outgoing HTTP request: a blocking exchange
// over libcurl (loaded at the first exchange, curl_library.hpp), set up the
// same for every caller. An answer of any status comes back as an `Answer`;
// only an exchange that gave no whole answer is a `Failure`, whose text is a
// complete lower-case sentence that never holds a header's value or the
// address's path and query.
//
// Every exchange: https, or plain http only to this computer where the
// caller allows it; certificates and host names verified against the
// system's authorities (or the caller's); no proxy, whatever the
// environment says; a limit on making the connection, on a stall and on the
// whole exchange; an answer body kept in memory only up to a cap, or handed
// to a sink piece by piece; redirects followed only where the caller asks,
// and then only to the same origin or only over https; a fresh connection.
//
// `Client` is a plain value holding its settings; its calls share nothing,
// so one client may serve any number of threads. Each call blocks its thread
// until the exchange ends (keep it off asynchronous workers).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::http {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

enum class Method { get, post, put, del };

struct Request {
  Method method = Method::get;
  // An absolute http or https address.
  std::string address;
  // Sent as given; a name must be a token and a value `header_safe`
  // (address.hpp). The kit adds no header of its own but the ones HTTP
  // needs (host, content-length), and never asks for a go-ahead before the
  // body.
  std::vector<Header> headers;
  // Sent with post and put, as it is; must outlive the call. A get or a del
  // with a body is not sent.
  std::string_view body;
  // When false, the exchange ends as soon as the answer's status and headers
  // have come; its body is not waited for.
  bool read_body = true;
  // When it is raised the exchange ends within about 100 ms, as `stopped`.
  // Must outlive the call.
  const std::atomic<bool>* stop = nullptr;
};

struct Answer {
  int status = 0;
  // The final answer's headers in the order they came, names lower-cased,
  // values without the blanks around them.
  std::vector<Header> headers;
  // The body; empty where it went to a sink or was not read.
  std::string body;

  bool success() const { return status >= 200 && status <= 299; }
  // The value of the first header named `name` (lower-case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Failure {
  enum class Kind {
    not_allowed,  // not sent: the address, a header, a redirect, or libcurl missing
    unreachable,  // no connection: the name, a refusal, TLS, the connect limit
    timed_out,    // connected, but the stall or the whole-exchange limit ran out
    too_long,     // the answer's body is longer than the cap
    broken,       // the connection broke off, or what came was not HTTP
    stopped,      // the request's stop flag was raised
    sink,         // the sink refused the body; `text` is its own
  };
  Kind kind;
  std::string text;
  // The status of the answer that had begun to come, or 0.
  int status = 0;
  friend bool operator==(const Failure&, const Failure&) = default;
};

struct Limits {
  // Until the connection is made, TLS included.
  std::chrono::milliseconds connect{10'000};
  // An exchange that moves fewer than `slowest_bytes` a second for this
  // long, waiting for the answer included, ends (counted in whole seconds,
  // at least one).
  std::chrono::milliseconds stall{30'000};
  long slowest_bytes = 100;
  // The whole exchange, redirects included, however steadily it moves; none
  // for an exchange that may take as long as it keeps moving (a download).
  std::optional<std::chrono::milliseconds> whole = std::chrono::milliseconds{300'000};
  // The longest body kept in memory.
  std::size_t answer_bytes = 16 * 1024 * 1024;
};

// Which redirects are followed (at most `Settings::redirects`), each one's
// address checked before it is asked; an answer that redirects elsewhere
// fails as not allowed. Unfollowed, a redirect is an answer like any other.
enum class Follow {
  none,
  same_origin,  // to the same scheme, host and port only
  https,        // to any https address; credentials and cookies are dropped
                // when the origin changes
};

struct Settings {
  Limits limits;
  // Allows plain http besides https, only to a loopback host (is_loopback).
  bool plain_http_on_loopback = false;
  Follow follow = Follow::none;
  std::size_t redirects = 10;
  // A file of PEM certificates to verify against instead of the system's
  // authorities (a test's own authority).
  std::optional<std::filesystem::path> authorities;
};

// Takes the body of a successful answer piece by piece as it comes; an
// error ends the exchange as `sink` with that text.
using Sink = std::function<std::expected<void, std::string>(std::string_view bytes)>;

class Client {
 public:
  explicit Client(Settings settings = {}) : settings_(std::move(settings)) {}

  const Settings& settings() const { return settings_; }

  // One exchange, its answer's body kept in memory.
  std::expected<Answer, Failure> exchange(const Request& request) const;

  // One exchange whose body, when the answer is a success (2xx), goes to
  // `sink` and is not capped; the body of any other answer is kept in
  // memory under the cap, as `exchange` keeps it. A redirect's body goes
  // nowhere.
  std::expected<Answer, Failure> stream(const Request& request, const Sink& sink) const;

 private:
  Settings settings_;
};

}  // namespace corvane::http
