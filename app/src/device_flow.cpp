/*
 * Signs a person in by the device-code exchange: it asks a router for a code, shows it, opens a
 * browser on the confirmation page, then polls until the router's word, the code's lifetime or a
 * stop ends the wait. `sign_in` ties a stop and a clock to `sign_in_until`, which holds the loop.
 * `Router::ask` and `Router::poll` each make one exchange through `post` and read its JSON with
 * the records declared here. The code must come first, since every poll sends its device code
 * back.
 */
#include "corvane/app/device_flow.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "corvane/http/address.hpp"
#include "corvane/http/client.hpp"
#include "corvane/json/json.hpp"
#include "cloud_request.hpp"

namespace corvane::app::device_flow {

namespace {

// The bodies the router is sent and answers with, read by member name.
struct CodeAsk {
  std::string client_id;
  std::string scope;
};
struct TokenAsk {
  std::string grant_type;
  std::string device_code;
  std::string client_id;
};
struct Granted {
  std::string access_token;
};
// When a refusal's body does not read as this, `ask` and `poll` fall back on naming the HTTP
// status.
struct RouterError {
  std::string error;
  std::optional<std::string> error_description;
};

}  // namespace
}  // namespace corvane::app::device_flow

namespace corvane::json {
// A specialization has to stand in a namespace that encloses its template, so the flow's own
// namespace is closed before these tables and opened again after them.
template <>
struct Record<app::device_flow::CodeAsk> {
  using T = app::device_flow::CodeAsk;
  static constexpr std::string_view name = "CodeAsk";
  static constexpr auto members = Table{required("client_id", &T::client_id), required("scope", &T::scope)};
};
template <>
struct Record<app::device_flow::TokenAsk> {
  using T = app::device_flow::TokenAsk;
  static constexpr std::string_view name = "TokenAsk";
  static constexpr auto members = Table{required("grant_type", &T::grant_type),
                                        required("device_code", &T::device_code),
                                        required("client_id", &T::client_id)};
};
template <>
struct Record<app::device_flow::Granted> {
  using T = app::device_flow::Granted;
  static constexpr std::string_view name = "Granted";
  static constexpr auto members = Table{required("access_token", &T::access_token)};
};
template <>
struct Record<app::device_flow::RouterError> {
  using T = app::device_flow::RouterError;
  static constexpr std::string_view name = "RouterError";
  static constexpr auto members =
      Table{required("error", &T::error), optional("error_description", &T::error_description)};
};
}  // namespace corvane::json

namespace corvane::app::device_flow {

namespace {

constexpr std::string_view kGrantType = "urn:ietf:params:oauth:grant-type:device_code";
// The request holds only a pointer to `stop`, so the flag must stay alive until the exchange
// returns.
std::expected<cloud_request::Heard, std::string> post(const std::string& address, const std::string& body,
                                                       std::chrono::milliseconds limit,
                                                       const std::atomic<bool>* stop) {
  http::Request request;
  request.stop = stop;
  request.method = http::Method::post;
  request.address = address;
  request.headers = {{"content-type", "application/json"}, {"accept", "application/json"}};
  request.body = body;
  return cloud_request::exchange(request, limit);
}

// Whether a browser may be sent to `address`: an http or https address with a host.
bool web_address(const std::string& address) {
  const auto origin = http::origin_of(address);
  return origin && (origin->scheme == "http" || origin->scheme == "https") && !origin->host.empty();
}

}  // namespace

// The request paths begin with a slash, so those at the end of the address go first: "host//"
// becomes "host", and `ask` then posts to "host/device/code".
Router Router::at(std::string_view address, std::chrono::milliseconds limit) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return Router(std::string(address), limit);
}

// Works on a copy, so the router it is called on keeps its own flag. The copy stores the address
// of `flag`, which must outlive it.
Router Router::stopped_by(const std::atomic<bool>& flag) const {
  Router stopped = *this;
  stopped.stop_ = &flag;
  return stopped;
}

// The order of the checks matters: a body that broke off is empty, so `unread` is looked at before
// any parsing, or the person would be told of bad JSON instead of the real cause.
std::expected<DeviceCode, SignInError> Router::ask() const {
  const auto heard = post(base_ + "/device/code",
                          json::to_text(CodeAsk{std::string(kClientId), std::string(kScope)}), limit_, stop_);
  if (!heard) return std::unexpected(SignInError::unreachable(base_, heard.error()));
  if (heard->unread) return std::unexpected(SignInError::failed("the router's answer was unreadable: " + *heard->unread));
  const auto& answer = heard->answer;
  if (answer.success()) {
    auto code = json::from_text<DeviceCode>(answer.body);
    if (!code) return std::unexpected(SignInError::failed("the router's code was not one: " + code.error().located()));
    return std::move(*code);
  }
  auto refused = json::from_text<RouterError>(answer.body);
  if (!refused) {
    return std::unexpected(SignInError::failed("the router answered " + std::to_string(answer.status) +
                                               " when asked for a code"));
  }
  // The router's own sentence is preferred to its bare error word, which is only quoted when no
  // description came.
  if (refused->error_description) return std::unexpected(SignInError::failed(*refused->error_description));
  return std::unexpected(SignInError::failed("the router refused the code: " + refused->error));
}

// A refusal is a value here, not an error as in `ask`: `SignInError` means that no readable answer
// came, and the kind of the `Poll` tells the loop whether to go on. Its text is the token when
// issued, the explanation when failed, and empty otherwise.
std::expected<Poll, SignInError> Router::poll(const DeviceCode& code) const {
  const auto heard = post(base_ + "/device/token",
                          json::to_text(TokenAsk{std::string(kGrantType), code.device_code, std::string(kClientId)}),
                          limit_, stop_);
  if (!heard) return std::unexpected(SignInError::unreachable(base_, heard.error()));
  if (heard->unread) return std::unexpected(SignInError::failed("the router's answer was unreadable: " + *heard->unread));
  const auto& answer = heard->answer;
  if (answer.success()) {
    auto granted = json::from_text<Granted>(answer.body);
    // An empty token is refused like a missing one; otherwise the loop would end as a successful
    // sign-in with nothing to send.
    if (!granted || granted->access_token.empty()) {
      return Poll{Poll::Kind::failed, "the router granted a token it did not send"};
    }
    // The token goes into headers as it is, and into the keychain.
    if (!http::header_safe(granted->access_token)) {
      return Poll{Poll::Kind::failed, "the router granted a token that is not a header value"};
    }
    return Poll{Poll::Kind::issued, std::move(granted->access_token)};
  }
  auto refused = json::from_text<RouterError>(answer.body);
  if (!refused) return Poll{Poll::Kind::failed, "the router answered " + std::to_string(answer.status)};
  const std::string& word = refused->error;
  // The known words are matched before the description is looked at, so a pending answer that also
  // carries a description still keeps the loop going. The HTTP status plays no part once the body
  // reads as an error.
  if (word == "authorization_pending") return Poll{Poll::Kind::pending, {}};
  if (word == "slow_down") return Poll{Poll::Kind::slow_down, {}};
  if (word == "access_denied") return Poll{Poll::Kind::denied, {}};
  if (word == "expired_token") return Poll{Poll::Kind::expired, {}};
  if (refused->error_description) return Poll{Poll::Kind::failed, *refused->error_description};
  return Poll{Poll::Kind::failed, "the router said " + word};
}

// `stop` is looked at before the first request, after a failed one and after each pause. It is not
// looked at after a successful poll, so a token issued just as the stop is raised is still
// returned.
std::expected<bearer::Bearer, SignInError> sign_in_until(const Router& router, setup::Waiting& waiting,
                                                         const Stop& stop, const Pause& pause,
                                                         const async::Clock& clock) {
  if (stop()) return std::unexpected(SignInError::stopped());
  auto code = router.ask();
  // A raised stop can itself break off the request, so a failure is reported as stopped when the
  // stop is up, not as an unreachable router.
  if (!code && stop()) return std::unexpected(SignInError::stopped());
  if (!code) return std::unexpected(std::move(code.error()));
  const std::string& confirm_at =
      code->verification_uri_complete ? *code->verification_uri_complete : code->verification_uri;
  // The browser opens only web pages: a router's address of another scheme could name a
  // program or a file on this computer.
  if (!web_address(confirm_at)) {
    return std::unexpected(SignInError::failed("the router's confirmation page is not an http or https address"));
  }
  // The code is shown before the browser is asked for, so the person has it whether or not a page
  // opens.
  waiting.show(*code);
  waiting.open_browser(confirm_at);
  auto interval = code->poll_interval();
  // The lifetime is counted from here, after the answer has arrived, so this deadline can fall a
  // little later than the router's; its "expired_token" ends the loop in that case.
  const auto deadline = clock.now() + code->expiry();
  for (;;) {
    // The first poll waits too, as nobody has had time to confirm yet. The stop is checked next
    // because the pause may have been cut short by it. With a 5 s pause and a 12 s lifetime, polls
    // go out at about 5 and 10 s, and the wake at 15 s ends as expired.
    pause(interval);
    if (stop()) return std::unexpected(SignInError::stopped());
    if (clock.now() > deadline) return std::unexpected(SignInError::expired());
    auto polled = router.poll(*code);
    if (!polled && stop()) return std::unexpected(SignInError::stopped());
    if (!polled) return std::unexpected(std::move(polled.error()));
    switch (polled->kind) {
      case Poll::Kind::pending: break;
      // The longer interval holds for the rest of the sign-in and grows with each such answer,
      // from 5 s to 10 s to 15 s, up to the cap.
      case Poll::Kind::slow_down: interval = std::min(interval + std::chrono::seconds(5), kLongestInterval); break;
      case Poll::Kind::issued: return bearer::Bearer(std::move(polled->text));
      case Poll::Kind::denied: return std::unexpected(SignInError::declined());
      case Poll::Kind::expired: return std::unexpected(SignInError::expired());
      case Poll::Kind::failed: return std::unexpected(SignInError::failed(std::move(polled->text)));
    }
  }
}

// One stop reaches the three places where time is spent: its flag goes to the requests, its waker
// to the pauses, and `raised` to the loop's checks. The lambdas capture by reference, which holds
// because `sign_in_until` returns before they go.
std::expected<bearer::Bearer, SignInError> sign_in(const Router& router, setup::Waiting& waiting,
                                                   const async::Stop& stop, const async::Clock& clock) {
  return sign_in_until(
      router.stopped_by(stop.flag()), waiting, [&stop] { return stop.raised(); },
      [&](std::chrono::seconds pause) { clock.wait_for(pause, stop.waker()); }, clock);
}

}  // namespace corvane::app::device_flow
