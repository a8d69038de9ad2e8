#include "corvane/app/device_code.hpp"

namespace corvane::app::device_flow {

std::chrono::seconds DeviceCode::expiry() const { return std::chrono::seconds(expires_in.value_or(1800)); }

std::chrono::seconds DeviceCode::poll_interval() const { return std::chrono::seconds(interval.value_or(5)); }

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
