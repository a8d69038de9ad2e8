// Signing a person in to the cloud account by the device flow (RFC 8628) against the
// router, the cloud's account service: a device code is asked for, its user code shown,
// the browser opened where the person confirms it, and the router polled until it issues
// the access token (the account's bearer), the person declines, or the code expires.
//
// The flow reads and writes no window itself: it reports through a `Waiting`. It blocks the
// calling thread for as long as it runs; its callers run it on a thread of their own.
// `Router` is a plain value (its requests share nothing), safe on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "corvane/app/bearer.hpp"
#include "corvane/app/device_code.hpp"
#include "corvane/app/setup_contracts.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/async/threads.hpp"

namespace corvane::app::device_flow {

// What one poll found.
struct Poll {
  enum class Kind { pending, slow_down, issued, denied, expired, failed };
  Kind kind = Kind::pending;
  std::string text;  // issued: the access token; failed: why
  friend bool operator==(const Poll&, const Poll&) = default;
};

// The client of the router's device endpoints. Every request runs under `limit`, goes over
// https (plain http only to this computer, for tests) and has its certificate verified
// against the system's authorities.
class Router {
 public:
  static constexpr std::string_view kClientId = "corvane-desktop";
  static constexpr std::string_view kScope = "openid profile email";

  // `address` with every trailing "/" removed becomes the router's `base`.
  static Router at(std::string_view address, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // The address that names this router everywhere: the keychain item's account included.
  const std::string& base() const { return base_; }

  // A copy of this router whose exchanges end within a moment once `flag` is raised,
  // as unreachable. The flag must outlive the copy's calls.
  Router stopped_by(const std::atomic<bool>& flag) const;

  // POST "/device/code".
  std::expected<DeviceCode, SignInError> ask() const;
  // POST "/device/token" with the code's device code.
  std::expected<Poll, SignInError> poll(const DeviceCode& code) const;

 private:
  Router(std::string base, std::chrono::milliseconds limit) : base_(std::move(base)), limit_(limit) {}

  std::string base_;
  std::chrono::milliseconds limit_;
  const std::atomic<bool>* stop_ = nullptr;
};

// Whether to stop, asked before the start, after every pause and after an exchange that
// failed (a stopped one answers `Stopped`).
using Stop = std::function<bool()>;
// Returns when the program is to poll again.
using Pause = std::function<void(std::chrono::seconds)>;

// The whole sign-in: the bearer the router issued, or why there is none. `clock` tells the
// code's lifetime; `pause` waits between polls.
std::expected<bearer::Bearer, SignInError> sign_in_until(const Router& router, setup::Waiting& waiting,
                                                         const Stop& stop, const Pause& pause,
                                                         const async::Clock& clock);

// The same, stopped by `stop`: the exchange in flight ends at once, and so does a pause
// (each a wait on `clock`); the flow then ends as stopped. The one way the program signs in,
// from the menu and from a setup.
std::expected<bearer::Bearer, SignInError> sign_in(const Router& router, setup::Waiting& waiting,
                                                   const async::Stop& stop, const async::Clock& clock);

}  // namespace corvane::app::device_flow
