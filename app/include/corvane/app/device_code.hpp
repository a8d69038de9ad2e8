// What the device-flow sign-in hands its callers: the code the router issued, and why a
// sign-in ended without a bearer. Plain values; safe to share across threads.
//
// `DeviceCode` reads the router's answer by member name (others are ignored). Its device
// code is what the program polls with: it is never put into a text this program makes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "corvane/json/json.hpp"

namespace corvane::app::device_flow {

// The pause between two polls is kept within these, whatever the router says:
// never a poll without a pause, never a pause that outlasts a code.
inline constexpr std::chrono::seconds kShortestInterval{1};
inline constexpr std::chrono::seconds kLongestInterval{3600};
// A code is taken to live at most this long: a deadline of any longer life
// could pass the clock's range.
inline constexpr std::chrono::seconds kLongestExpiry{86400};

struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::optional<std::uint64_t> expires_in;  // seconds
  std::optional<std::uint64_t> interval;    // seconds

  // How long the code lives: "expires_in", 1800 s when absent, at most
  // `kLongestExpiry`.
  std::chrono::seconds expiry() const;
  // The pause between two polls: "interval", 5 s when absent, kept within
  // `kShortestInterval` and `kLongestInterval`.
  std::chrono::seconds poll_interval() const;

  friend bool operator==(const DeviceCode&, const DeviceCode&) = default;
};

struct SignInError {
  enum class Kind {
    unreachable,  // the router could not be reached: `address`, `text` the transport's explanation
    failed,       // `text` says why
    declined,
    expired,
    stopped,
  };

  Kind kind = Kind::failed;
  std::string address;
  std::string text;

  static SignInError unreachable(std::string address, std::string explanation) {
    return {Kind::unreachable, std::move(address), std::move(explanation)};
  }
  static SignInError failed(std::string text) { return {Kind::failed, {}, std::move(text)}; }
  static SignInError declined() { return {Kind::declined, {}, {}}; }
  static SignInError expired() { return {Kind::expired, {}, {}}; }
  static SignInError stopped() { return {Kind::stopped, {}, {}}; }

  // "could not reach {address}: {text}", the text itself, "the sign-in was declined",
  // "the code expired before it was confirmed", "the sign-in was stopped before it finished".
  std::string what() const;
  friend bool operator==(const SignInError&, const SignInError&) = default;
};

}  // namespace corvane::app::device_flow

template <>
struct corvane::json::Record<corvane::app::device_flow::DeviceCode> {
  using T = corvane::app::device_flow::DeviceCode;
  static constexpr std::string_view name = "DeviceCode";
  static constexpr auto members = Table{
      required("device_code", &T::device_code),
      required("user_code", &T::user_code),
      required("verification_uri", &T::verification_uri),
      optional("verification_uri_complete", &T::verification_uri_complete),
      optional("expires_in", &T::expires_in),
      optional("interval", &T::interval),
  };
};
