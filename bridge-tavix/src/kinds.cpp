/*
 * Looks up a runtime's id in a fixed table of the agent kinds tavix can start.
 */
#include "corvane/bridge_tavix/kinds.hpp"

#include <algorithm>
#include <array>

namespace corvane::bridge_tavix::kinds {
namespace {

constexpr std::array<std::string_view, 15> tavix_kinds{
    "claude", "codex", "opencode", "gemini", "cursor", "copilot", "amp",  "droid",
    "kimi",   "qwen",  "grok",     "hermes", "kilo",   "pi",      "omp",
};

}  // namespace

// The match is exact and case-sensitive. The view returned points into the static table, so it
// stays valid after `runtime` is gone.
std::optional<std::string_view> kind_for(const protocol::RuntimeId& runtime) {
  const auto found = std::ranges::find(tavix_kinds, std::string_view(runtime.text()));
  if (found == tavix_kinds.end()) return std::nullopt;
  return *found;
}

}  // namespace corvane::bridge_tavix::kinds
