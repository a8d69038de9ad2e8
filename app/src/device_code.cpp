#include "corvane/app/device_code.hpp"

#include <algorithm>

namespace corvane::app::device_flow {

// The router's seconds are clamped while they are still its unsigned number:
// made into a duration first, the largest of them would turn negative.
std::chrono::seconds DeviceCode::expiry() const {
  const std::uint64_t longest = kLongestExpiry.count();
  return std::chrono::seconds(std::min(expires_in.value_or(1800), longest));
}

std::chrono::seconds DeviceCode::poll_interval() const {
  const std::uint64_t shortest = kShortestInterval.count();
  const std::uint64_t longest = kLongestInterval.count();
  return std::chrono::seconds(std::clamp(interval.value_or(5), shortest, longest));
}

std::string SignInError::what() const {
  switch (kind) {
    case Kind::unreachable: return "could not reach " + address + ": " + text;
    case Kind::failed: return text;
    case Kind::declined: return "the sign-in was declined";
    case Kind::expired: return "the code expired before it was confirmed";
    case Kind::stopped: return "the sign-in was stopped before it finished";
  }
  return text;
}

}  // namespace corvane::app::device_flow
