/*
 * Trims ASCII white space from both ends by narrowing the view, so the result still points into
 * the caller's bytes.
 */
#include "text.hpp"

namespace corvane::plug::text {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace corvane::plug::text
