/*
 * Finds the entry of a key table that a key or one of its aliases names, and lists a table's names
 * flat, each key before its aliases.
 */
#include "corvane/json/codec.hpp"

namespace corvane::json::detail {

std::size_t find_key(std::span<const KeyEntry> entries, std::string_view k) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const KeyEntry& e = entries[i];
    if (e.flattened) continue;
    if (e.key == k) return i;
    for (std::string_view a : e.aliases) {
      if (a == k) return i;
    }
  }
  // No match gives the table's size, which is not a valid index.
  return entries.size();
}

std::vector<std::string_view> accepted_names(std::span<const KeyEntry> words) {
  std::vector<std::string_view> out;
  for (const KeyEntry& w : words) {
    out.push_back(w.key);
    out.insert(out.end(), w.aliases.begin(), w.aliases.end());
  }
  return out;
}

}  // namespace corvane::json::detail
