/*
 * Turns the setup's errors, claims and outcomes into text for logs and messages. The functions
 * nest: a connected `Outcome` prints its `Claimed`, which prints its session through
 * `protocol::debug`, and free text goes through `debug_quoted`.
 */
#include "corvane/app/setup_types.hpp"

namespace corvane::app::setup {

namespace {

using protocol::debug_quoted;

std::string debug_surface(Surface surface) { return surface == Surface::browser ? "Browser" : "Desktop"; }

}  // namespace

std::string AttemptError::debug() const {
  switch (kind) {
    case Kind::not_found: return "NotFound";
    case Kind::guest: return "Guest";
    case Kind::other_computer: return "OtherComputer";
    case Kind::expired: return "Expired";
    // Only this kind and `Refused` print `text`; the others are told by name alone.
    case Kind::unreachable: return "Unreachable(" + debug_quoted(text) + ")";
    case Kind::refused: return "Refused(" + debug_quoted(text) + ")";
  }
  return "Refused(" + debug_quoted(text) + ")";
}

std::string debug(const Claimed& claimed) {
  return "Claimed { runtime: " + debug_quoted(claimed.runtime) + ", project: " + debug_quoted(claimed.project) +
         ", canvas: " + debug_quoted(claimed.canvas) + ", binding: " + debug_quoted(claimed.binding) +
         ", surface: " + debug_surface(claimed.surface) + ", session: " +
         (claimed.session ? "Some(" + protocol::debug(*claimed.session) + ")" : std::string("None")) + " }";
}

std::string debug(const Outcome& outcome) {
  if (const auto* connected = std::get_if<outcome::Connected>(&outcome)) {
    return "Connected(" + debug(connected->claimed) + ", " + protocol::debug(connected->session) + ")";
  }
  if (const auto* unavailable = std::get_if<outcome::Unavailable>(&outcome)) {
    return "Unavailable(" + debug_quoted(unavailable->message) + ")";
  }
  // The alternative left once the other two are ruled out. A new kind of outcome needs its own
  // test above, or it would print as this one.
  return "Paused";
}

}  // namespace corvane::app::setup
