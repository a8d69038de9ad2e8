/*
 * Runs blocking HTTP exchanges on a libcurl easy handle driven through a multi handle, and follows
 * redirects itself. `perform` checks the request and its first origin, then loops over the hops:
 * it configures the handle, and `run` drives one transfer while the `Transfer` callbacks gather
 * headers and body. A callback ends a transfer early by storing a `Failure` in `ended` or by
 * setting `enough`; `perform` consults these before libcurl's code, because an aborted callback
 * shows up there as an error too. One deadline and one stop flag cover all hops.
 */
#include "corvane/http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include "corvane/http/address.hpp"
#include "corvane/http/curl_library.hpp"
#include "located.hpp"

namespace corvane::http {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = Failure::Kind;

// How often a running exchange looks at its stop flag and its deadline.
constexpr std::chrono::milliseconds kLook{100};
// The most header bytes one answer may bring.
constexpr std::size_t kHeaderBytes = 256 * 1024;

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

Failure failed(Kind kind, std::string text, int status = 0) { return Failure{kind, std::move(text), status}; }

// A limit as the sentences say it.
std::string spoken(std::chrono::milliseconds time) {
  const auto ms = time.count();
  // 1500 gives "1500 ms", 1000 gives "1 second" and 30000 gives "30 seconds".
  if (ms % 1000 != 0) return std::to_string(ms) + " ms";
  return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

long stall_seconds(const Limits& limits) {
  // Rounded up to whole seconds, the unit libcurl counts in: 1500 ms becomes 2. The floor of 1
  // matters because 0 would switch libcurl's stall check off.
  return std::max(1L, static_cast<long>((limits.stall.count() + 999) / 1000));
}

char lowered(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a header's name is `lower`, in any case.
bool named(const Header& header, std::string_view lower) {
  // Only the header's own name is folded, so `lower` must already be lower-case or nothing
  // matches.
  return std::ranges::equal(header.name, lower, [](char a, char b) { return lowered(a) == b; });
}

// The headers that `perform` drops when a redirect changes the origin.
bool credential(const Header& header) {
  return named(header, "authorization") || named(header, "cookie") || named(header, "proxy-authorization");
}

bool redirect_status(long status) {
  // Other 3xx codes, such as 300 and 304, are handed back as ordinary answers even when they carry
  // a location.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What libcurl says of a certificate, where it is already a lower-case
// phrase of its TLS library ("self-signed certificate", "certificate has
// expired", "no alternative certificate subject name matches ..."), in
// parentheses; else nothing.
std::string certificate_reason(const char* detail) {
  std::string_view text(detail);
  for (std::string_view prefix : {"SSL certificate problem: ", "SSL: "}) {
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  }
  // With the prefix gone, "SSL certificate problem: certificate has expired" ends as "
  // (certificate has expired)". An empty detail, or one that starts with anything but a lower-case
  // letter, adds nothing to the sentence.
  if (text.empty() || text.front() < 'a' || text.front() > 'z') return {};
  return " (" + std::string(text) + ")";
}

// libcurl's own short text of a code, begun in lower case unless it begins
// with a name ("SSL ...").
std::string code_text(CURLcode code) {
  std::string text = curl_easy_strerror(code);
  // The second letter decides: "Timeout was reached" is lowered at its start, while "SSL connect
  // error" stays as it is.
  if (text.size() > 1 && text[1] >= 'a' && text[1] <= 'z') text[0] = lowered(text[0]);
  return text;
}

// The sentence of a transfer that libcurl ended with `code`.
Failure from_code(CURLcode code, const char* detail, const Origin& at, bool connected, const Settings& settings,
                  int status) {
  const Limits& limits = settings.limits;
  const std::string port = " on port " + at.port;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return failed(Kind::unreachable, "the name " + at.host + " could not be resolved");
    case CURLE_COULDNT_CONNECT:
      return failed(Kind::unreachable, "no connection could be made to " + at.host + port);
    case CURLE_OPERATION_TIMEDOUT:
      // The whole-exchange limit is kept by `run` and never given to libcurl, so a timeout
      // reported here comes from the connect limit or the low-speed check. `connected` tells which
      // sentence fits.
      if (!connected) {
        return failed(Kind::unreachable,
                      "no connection could be made to " + at.host + port + " within " + spoken(limits.connect));
      }
      return failed(Kind::timed_out,
                    "the exchange stalled: fewer than " + std::to_string(limits.slowest_bytes) +
                        " bytes a second moved for " + spoken(std::chrono::seconds(stall_seconds(limits))),
                    status);
    case CURLE_SSL_CONNECT_ERROR:
      return failed(Kind::unreachable, "the TLS handshake with " + at.host + " failed");
    case CURLE_PEER_FAILED_VERIFICATION:
      return failed(Kind::unreachable, "the certificate of " + at.host + " could not be verified" +
                                           certificate_reason(detail));
    case CURLE_SSL_CACERT_BADFILE:
      return failed(Kind::not_allowed, "the certificate authorities to verify against could not be read");
    case CURLE_GOT_NOTHING:
      return failed(Kind::broken, at.host + " closed the connection without answering");
    case CURLE_SEND_ERROR:
      return failed(Kind::broken, "the request could not be sent whole to " + at.host, status);
    case CURLE_RECV_ERROR:
      return failed(Kind::broken, "the connection to " + at.host + " broke off", status);
    case CURLE_PARTIAL_FILE:
      return failed(Kind::broken, "the answer ended before the whole of its body came", status);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return failed(Kind::broken, at.host + " answered with something that is not HTTP as it should be", status);
    case CURLE_FILESIZE_EXCEEDED:
      // Comes from the size limit that `configure` sets for capped exchanges. `take_body` counts
      // the bytes as well and fails with the same sentence, which covers a body whose length was
      // not announced.
      return failed(Kind::too_long, "the answer is longer than " + std::to_string(limits.answer_bytes) + " bytes",
                    status);
    case CURLE_OUT_OF_MEMORY:
      return failed(Kind::broken, "the client ran out of memory", status);
    default:
      return failed(Kind::broken, "the exchange failed: " + code_text(code), status);
  }
}

// What one answer of an exchange gathers while it comes.
struct Transfer {
  // The pointers are borrowed and must stay valid while the transfer runs; a null `sink` means
  // that the body is kept in memory.
  CURL* easy = nullptr;
  const Request* request = nullptr;
  const Sink* sink = nullptr;
  std::size_t cap = 0;
  bool following = false;

  std::vector<Header> headers;
  std::size_t header_bytes = 0;
  std::string body;
  // Settled when the first piece of body arrives, as the answer's status is known by then, and not
  // changed afterwards.
  enum class Body { undecided, keep, sink } body_to = Body::undecided;
  // The answer has come as far as the caller wants it: the rest is not read.
  bool enough = false;
  // Why the transfer was ended from here.
  std::optional<Failure> ended;

  long status() const {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  bool stop_raised() const { return request->stop != nullptr && request->stop->load(); }

  std::optional<std::string_view> header(std::string_view name) const {
    for (const Header& each : headers) {
      if (each.name == name) return each.value;
    }
    return std::nullopt;
  }

  // libcurl's callbacks: nothing thrown here (an allocation) may unwind
  // through libcurl; it fails the exchange instead.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    try {
      return take_header(data, size, count, user);
    } catch (...) {
      static_cast<Transfer*>(user)->ended = failed(Kind::broken, "the client ran out of memory");
      // A count other than the one libcurl passed in makes it abort the transfer.
      return 0;
    }
  }
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    try {
      return take_body(data, size, count, user);
    } catch (...) {
      static_cast<Transfer*>(user)->ended = failed(Kind::broken, "the client ran out of memory");
      // The explicit error value is used because libcurl may call with zero bytes for an empty
      // body, where returning 0 would mean success.
      return CURL_WRITEFUNC_ERROR;
    }
  }

  static std::size_t take_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {  // a new answer begins (after an interim one)
      // Dropping what came before leaves only the last answer's headers for the caller, and gives
      // each answer its own budget of header bytes.
      self.headers.clear();
      self.header_bytes = 0;
      return bytes;
    }
    self.header_bytes += bytes;
    if (self.header_bytes > kHeaderBytes) {
      self.ended = failed(Kind::too_long, "the answer's headers are longer than " + std::to_string(kHeaderBytes) +
                                              " bytes", static_cast<int>(self.status()));
      return 0;
    }
    // The blank line ends a header block, so the status and all of this answer's headers are known
    // here, before any of its body.
    if (line == "\r\n" || line == "\n") {
      const long status = self.status();
      if (status < 200) return bytes;  // an interim answer; the real one follows
      // Its body is not wanted, or it is a redirect that will be followed.
      if (!self.request->read_body || (self.following && redirect_status(status) && self.header("location"))) {
        // Returning 0 makes libcurl report an error; `enough` is what lets `perform` take the
        // transfer as a success all the same.
        self.enough = true;
        return 0;
      }
      return bytes;
    }
    const auto colon = line.find(':');
    // A line without a colon, or with nothing before it, is skipped and does not fail the
    // exchange.
    if (colon == std::string_view::npos || colon == 0) return bytes;
    std::string name(line.substr(0, colon));
    std::ranges::transform(name, name.begin(), lowered);
    // Line ends are cut before the trailing blanks, which would otherwise be hidden behind them:
    // "Content-Type: text/html \r\n" is stored as "content-type" and "text/html".
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    self.headers.push_back(Header{std::move(name), std::string(value)});
    return bytes;
  }

  static std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    const auto status = static_cast<int>(self.status());
    // Looked at here as well as in `run`, because one call of curl_multi_perform can deliver
    // several pieces before `run` gets its next turn.
    if (self.stop_raised()) {
      self.ended = failed(Kind::stopped, "the exchange was stopped before it ended", status);
      return CURL_WRITEFUNC_ERROR;
    }
    if (self.body_to == Body::undecided) {
      // With a sink, a 200 goes to it piece by piece, while a 404 is gathered in `body` under the
      // cap, so the caller can still read the error text.
      self.body_to = self.sink != nullptr && status >= 200 && status <= 299 ? Body::sink : Body::keep;
    }
    if (self.body_to == Body::sink) {
      // libcurl is C: nothing the caller's sink throws may unwind through it.
      std::expected<void, std::string> taken;
      try {
        // The view points into libcurl's buffer and holds only during this call, so a sink must
        // copy what it wants to keep. It runs on the thread that called `stream`.
        taken = (*self.sink)(std::string_view(data, bytes));
      } catch (const std::exception& e) {
        taken = std::unexpected(std::string("the answer's body could not be taken: ") + e.what());
      } catch (...) {
        taken = std::unexpected(std::string("the answer's body could not be taken"));
      }
      if (!taken) {
        self.ended = failed(Kind::sink, std::move(taken.error()), status);
        return CURL_WRITEFUNC_ERROR;
      }
      return bytes;
    }
    // An answer that never stops coming is not kept without end.
    if (bytes > self.cap - self.body.size()) {
      // The subtraction in the test cannot wrap, since `body` never grows past the cap. With a cap
      // of 10 and 8 bytes held, a piece of 3 is refused and a piece of 2 still fits.
      self.ended = failed(Kind::too_long, "the answer is longer than " + std::to_string(self.cap) + " bytes", status);
      return CURL_WRITEFUNC_ERROR;
    }
    self.body.append(data, bytes);
    return bytes;
  }
};

// Refuses what may not be sent at all: a body where the method takes none,
// a header that is not one.
std::optional<Failure> refused_request(const Request& request) {
  if ((request.method == Method::get || request.method == Method::del) && !request.body.empty()) {
    return failed(Kind::not_allowed, "a get or delete request carries no body");
  }
  // Each header is later written as one "name: value" line, so a line break in either part would
  // begin another header. The name is tested first, which is why the second sentence can quote it;
  // the value is not quoted.
  for (const Header& header : request.headers) {
    if (!header_name(header.name)) return failed(Kind::not_allowed, "a header's name holds a character no name may");
    if (!header_safe(header.value)) {
      return failed(Kind::not_allowed,
                    "the value of the header " + header.name + " holds a line break or another control character");
    }
  }
  return std::nullopt;
}

// Whether the first address of an exchange may be asked.
std::optional<Failure> refused_origin(const Origin& origin, const Settings& settings) {
  // The comparisons count on `locate` having lower-cased the scheme. https passes for any host;
  // http needs both the setting and a loopback host.
  if (origin.scheme == "https") return std::nullopt;
  if (origin.scheme != "http") return failed(Kind::not_allowed, "the address is not an absolute http or https address");
  if (!settings.plain_http_on_loopback) return failed(Kind::not_allowed, "the address must use https");
  if (!is_loopback(origin.host)) {
    return failed(Kind::not_allowed, "the address must use https, as plain http goes only to this computer");
  }
  return std::nullopt;
}

// Whether a redirect from `from` to `to` may be followed.
std::optional<Failure> refused_redirect(const Origin& from, const Origin& to, const Settings& settings, int status) {
  if (settings.follow == Follow::same_origin && to != from) {
    return failed(Kind::not_allowed, "a redirect leads away from the address's origin", status);
  }
  // `plain_http_on_loopback` is not consulted here, so under `Follow::https` a redirect to plain
  // http is refused even when it stays on this computer.
  if (settings.follow == Follow::https && to.scheme != "https") {
    return failed(Kind::not_allowed, "a redirect leads to an address that does not use https", status);
  }
  return std::nullopt;
}

// One request of an exchange (the first, or one after a redirect).
struct Leg {
  // Starts as the caller's request and is changed by redirects. The headers are a copy because
  // some may be erased on the way; the body is only a view of the caller's bytes.
  Method method;
  std::string_view body;
  std::vector<Header> headers;
};

void configure(CURL* easy, CURLU* url, const Origin& origin, const Leg& leg, const curl_slist* headers,
               const Settings& settings, bool capped, Transfer& transfer, char* detail) {
  const Limits& limits = settings.limits;
  // The handle serves every hop, so options left from the last one, such as a custom "PUT" or a
  // post body, must be cleared before the next is set up.
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_CURLU, url);
  // Only the scheme that was just checked is allowed for this transfer.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, origin.scheme.c_str());
  // libcurl must not follow redirects by itself, or a hop would be asked before `refused_redirect`
  // has seen its address.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Straight to the server, whatever the environment names as a proxy.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (settings.authorities) {
    // Clearing the directory along with setting the file keeps the system's authorities from being
    // accepted beside the given ones.
    curl_easy_setopt(easy, CURLOPT_CAINFO, settings.authorities->c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  // Keeps libcurl from using signals for its timeouts; signals concern the whole process, and
  // exchanges may run on many threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // libcurl reads 0 as its own default limit, not as no time at all, so the least value passed is
  // 1 ms.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, limits.connect.count())));
  // A limit of 0 would turn the low-speed check off, hence at least 1 byte a second.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, limits.slowest_bytes));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall_seconds(limits));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  // A body announced longer than the cap is refused before it comes.
  if (capped) curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.answer_bytes));
  // An empty view may hold a null pointer, and with null post fields libcurl would take the body
  // from its read callback instead of sending none.
  const char* body = leg.body.empty() ? "" : leg.body.data();
  switch (leg.method) {
    case Method::get:
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      break;
    case Method::del:
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      // Replaces only the method's word; the request is otherwise built like a get, without a
      // body.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    case Method::post:
    case Method::put:
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      // With the size given, the body may contain zero bytes. libcurl does not copy post fields,
      // so the bytes must stay valid until the transfer ends.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(leg.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
      if (leg.method == Method::put) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
  }
}

// Runs one transfer to its end, looking at the stop flag and the deadline
// every 100 ms. libcurl's code, or none when the transfer was ended here
// (`transfer.ended` says why, or `out_of_time`).
std::optional<CURLcode> run(CURLM* multi, CURL* easy, Transfer& transfer, std::optional<Clock::time_point> deadline,
                            bool& out_of_time) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  std::optional<CURLcode> code;
  while (true) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_OUT_OF_MEMORY;
      break;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      // The result is copied out at once, because the message does not outlive the handle's
      // removal from the multi handle.
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) code = message->data.result;
    }
    // Tested before the stop flag and the deadline, so a transfer that has just finished keeps its
    // result even if either came due meanwhile.
    if (code || running == 0) break;
    if (transfer.stop_raised()) {
      transfer.ended = failed(Kind::stopped, "the exchange was stopped before it ended",
                              static_cast<int>(transfer.status()));
      break;
    }
    auto wait = kLook;
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) {
        out_of_time = true;
        break;
      }
      // Rounded up, since a remainder under 1 ms would otherwise become a wait of 0 and the loop
      // would spin. With 30.4 ms left the wait is 31 ms; with 250 ms left it is 100.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    }
    // Returns early when a socket has something to do, so the wait bounds only how late the stop
    // flag and the deadline are noticed.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  // Every way out of the loop passes here; the easy handle must be detached before the next hop
  // can add it again.
  curl_multi_remove_handle(multi, easy);
  // A callback that aborted has also left a curl error in `code`, which would hide the real
  // reason.
  if (transfer.ended || out_of_time) return std::nullopt;
  return code.value_or(CURLE_RECV_ERROR);
}

bool connected(CURL* easy, const Origin& origin) {
  curl_off_t connect = 0, handshake = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect);
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshake);
  // For https the TCP connection alone does not count: a server that accepts it but never finishes
  // the TLS handshake is reported as not connected.
  return connect > 0 && (origin.scheme != "https" || handshake > 0);
}

std::expected<Answer, Failure> perform(const Settings& settings, const Request& request, const Sink* sink) {
  // Must come before `locate`, which also calls libcurl: without the library every address would
  // look malformed and the real cause would be lost.
  if (auto library = curl_library::load(); !library) return std::unexpected(failed(Kind::not_allowed, library.error()));
  if (auto refused = refused_request(request)) return std::unexpected(std::move(*refused));
  auto here = locate(request.address);
  if (!here) return std::unexpected(failed(Kind::not_allowed, "the address is not an absolute http or https address"));
  if (auto refused = refused_origin(here->origin, settings)) return std::unexpected(std::move(*refused));

  static std::once_flag once;
  // Threads that make their first exchange together wait here until one of them has done the
  // global setup.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Both handles last for all hops of this call and no longer. Connections are cached in the multi
  // handle, so a hop may reuse one but another call cannot.
  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  const std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return std::unexpected(failed(Kind::not_allowed, "no HTTP client could be made"));

  std::optional<Clock::time_point> deadline;
  const auto started = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - started);
  // A limit too large to add to the clock without overflow, such as milliseconds::max(), is
  // treated as none. The deadline is set once, ahead of the loop, so redirects do not extend it.
  if (const auto& whole = settings.limits.whole; whole && *whole < room) {
    deadline = started + *whole;
  }
  Leg leg{request.method, request.body, request.headers};

  for (std::size_t redirects = 0;; ++redirects) {
    // Checked ahead of each hop, so a flag raised beforehand means that nothing more is sent.
    if (request.stop != nullptr && request.stop->load()) {
      return std::unexpected(failed(Kind::stopped, "the exchange was stopped before it ended"));
    }
    std::unique_ptr<curl_slist, ListDeleter> headers;
    bool listed = true;
    const auto add = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      // Appending to a list that is not empty returns the same head, so `reset` without `release`
      // would free the list that was just grown. On failure the old list is still owned and gets
      // freed.
      if (grown == nullptr) listed = false;
      else (void)headers.release(), headers.reset(grown);
    };
    for (const Header& header : leg.headers) add(header.name + ": " + header.value);
    add("expect:");  // the body goes at once, without waiting for a go-ahead
    if (!listed) return std::unexpected(failed(Kind::not_allowed, "no HTTP client could be made"));

    // Made anew for each hop, so headers and body bytes of a redirect cannot end up in the final
    // answer.
    Transfer transfer{.easy = easy.get(),
                      .request = &request,
                      .sink = sink,
                      .cap = settings.limits.answer_bytes,
                      .following = settings.follow != Follow::none};
    char detail[CURL_ERROR_SIZE];
    // libcurl may fail without writing a detail, and `from_code` reads this text either way.
    detail[0] = '\0';
    configure(easy.get(), here->url.get(), here->origin, leg, headers.get(), settings, sink == nullptr, transfer,
              detail);
    bool out_of_time = false;
    const auto code = run(multi.get(), easy.get(), transfer, deadline, out_of_time);
    const auto status = static_cast<int>(transfer.status());
    if (transfer.ended) return std::unexpected(std::move(*transfer.ended));
    if (out_of_time) {
      return std::unexpected(
          failed(Kind::timed_out, "the exchange took longer than " + spoken(*settings.limits.whole), status));
    }
    if (code && *code != CURLE_OK && !transfer.enough) {
      return std::unexpected(
          from_code(*code, detail, here->origin, connected(easy.get(), here->origin), settings, status));
    }

    const auto location = transfer.header("location");
    if (settings.follow == Follow::none || !redirect_status(status) || !location) {
      return Answer{status, std::move(transfer.headers), std::move(transfer.body)};
    }
    // The count is of redirects already followed: with a setting of 10 the eleventh fails, and
    // with 0 the first one does.
    if (redirects == settings.redirects) {
      return std::unexpected(failed(
          Kind::not_allowed, "the address redirected more than " + std::to_string(settings.redirects) + " times",
          status));
    }
    auto next = locate(std::string(*location), here->url.get());
    if (!next) return std::unexpected(failed(Kind::not_allowed, "a redirect names no address to follow", status));
    if (auto refused = refused_redirect(here->origin, next->origin, settings, status)) {
      return std::unexpected(std::move(*refused));
    }
    // Erased from the leg itself, so the credentials stay away even if a later hop returns to the
    // first origin.
    if (next->origin != here->origin) std::erase_if(leg.headers, credential);
    // As browsers do: a 303 is fetched, and so is a 301 or 302 to a post.
    if (status == 303 || ((status == 301 || status == 302) && leg.method == Method::post)) {
      // The content type goes with the body it described. Other cases repeat the method and body:
      // a put answered by 301 is sent again as a put, and 307 and 308 change nothing.
      leg.method = Method::get;
      leg.body = {};
      std::erase_if(leg.headers, [](const Header& header) { return named(header, "content-type"); });
    }
    here = std::move(next);
  }
}

}  // namespace

std::optional<std::string_view> Answer::header(std::string_view name) const {
  for (const Header& each : headers) {
    // Names were lower-cased on arrival and are compared exactly, so "Location" finds nothing. The
    // view points into this `Answer` and must not outlive it.
    if (each.name == name) return each.value;
  }
  return std::nullopt;
}

std::expected<Answer, Failure> Client::exchange(const Request& request) const {
  // Without a sink, `perform` also has libcurl enforce the size cap.
  return perform(settings_, request, nullptr);
}

std::expected<Answer, Failure> Client::stream(const Request& request, const Sink& sink) const {
  // The sink is borrowed for this call only, which ends after its last use.
  return perform(settings_, request, &sink);
}

}  // namespace corvane::http
