// Setup links: the address the cloud hands a person to start a setup on this computer,
// "corvane://setup?origin=<cloud address>&attempt=<attempt id>", judged and turned into
// the attempt id it names. Pure functions; safe on any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::app::launch {

// Why a link is not taken.
struct LinkRefused {
  enum class Kind { not_a_link, no_setup, other_cloud };

  Kind kind = Kind::not_a_link;
  std::string origin;  // other_cloud: the link's origin and the configured cloud address,
  std::string cloud;   // both without trailing "/"

  // "that is not a link Corvane opens", "that setup link names no setup",
  // "that setup link was made for {origin}, and this app signs in to {cloud}".
  std::string what() const;
  friend bool operator==(const LinkRefused&, const LinkRefused&) = default;
};

// Whether `text` is an attempt id: "sat_" and 32 lower-case hexadecimal digits.
bool is_attempt(std::string_view text);

// The attempt id a setup link names. `cloud` is the configured cloud address, when there is
// one: a link made for another cloud is refused, one that names no origin is taken.
std::expected<std::string, LinkRefused> read(std::string_view link, const std::optional<std::string>& cloud);

}  // namespace corvane::app::launch
