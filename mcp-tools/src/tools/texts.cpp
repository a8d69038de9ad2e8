/*
 * Fills the `{}` holes of a message pattern from left to right, one value for each hole.
 */
#include "corvane/mcp_tools/tools/texts.hpp"

namespace corvane::mcp_tools::tools::texts {

std::string filled(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(pattern.size() + 64);
  auto next = values.begin();
  for (std::size_t at = 0; at < pattern.size();) {
    const std::size_t hole = pattern.find("{}", at);
    // Spare values are dropped, and holes beyond the last value stay in the text as `{}`.
    if (hole == std::string_view::npos || next == values.end()) {
      out.append(pattern.substr(at));
      break;
    }
    out.append(pattern.substr(at, hole - at));
    out.append(*next++);
    // The search resumes in the pattern, so a `{}` inside a value is not filled.
    at = hole + 2;
  }
  return out;
}

}  // namespace corvane::mcp_tools::tools::texts
