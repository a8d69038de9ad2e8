/*
 * Finds which variant a tagged value names. find_tag fetches the tag's node from an object, and
 * resolve_tag turns a tag node into an index into `words`, or an error.
 */
#include "corvane/json/tagged.hpp"

#include <string>

namespace corvane::json::detail {

Result<std::size_t> resolve_tag(Node tag, ReadContext ctx, bool positional,
                                std::span<const KeyEntry> words) {
  if (tag.is_string()) {
    const std::size_t found = find_key(words, tag.as_string());
    if (found < words.size()) return found;
    return std::unexpected(error::unknown_variant(tag.as_string(), accepted_names(words)));
  }
  const bool is_index = tag.kind() == Value::Kind::unsigned_integer ||
                        (tag.kind() == Value::Kind::integer && tag.as_int64() >= 0);
  // A number counts as an index only when both flags hold; otherwise it ends as invalid_type
  // below. With three words, 2 is accepted and 3 gives invalid_integer.
  if (is_index && positional && ctx.buffered) {
    const std::uint64_t n = tag.kind() == Value::Kind::integer
                                ? static_cast<std::uint64_t>(tag.as_int64())
                                : tag.as_uint64();
    if (n < words.size()) return static_cast<std::size_t>(n);
    return std::unexpected(
        error::invalid_integer(n, "variant index 0 <= i < " + std::to_string(words.size())));
  }
  return std::unexpected(error::invalid_type(tag, "variant identifier"));
}

Result<Node> find_tag(ObjectNode object, std::string_view tag, const SkipKey& skip) {
  std::optional<Node> found;
  for (const auto [k, v] : object) {
    if (k != tag || skip(k)) continue;
    // The scan runs on past the first match so that a repeated tag is caught; skipped keys never
    // count.
    if (found) return std::unexpected(error::duplicate_field(tag));
    found = v;
  }
  if (!found) return std::unexpected(error::missing_field(tag));
  return *found;
}

}  // namespace corvane::json::detail
