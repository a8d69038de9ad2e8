// Cutting the section under a markdown heading (a file quote's anchor) out of
// a file, with the content hash of exactly that section. Pure functions on
// plain values, safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::file {

// What `resolve` cut out: the hash of the bytes it covers, and their text
// when the whole file is valid UTF-8.
struct Slice {
  std::string hash;
  std::optional<std::string> text;

  friend bool operator==(const Slice&, const Slice&) = default;
};

// No heading carries the anchor. `anchor` is the anchor as sought (trimmed);
// `headings` are the texts of all headings of the file in file order (empty
// when it has none or is not valid UTF-8).
struct AnchorNotFound {
  std::string anchor;
  std::vector<std::string> headings;

  // "no heading `{anchor}` — it has: A, B", or "... — the file has no headings".
  std::string message() const;

  friend bool operator==(const AnchorNotFound&, const AnchorNotFound&) = default;
};

// Without an anchor, or one that is only white space: the whole file.
// Otherwise the section from the first ATX heading whose text equals the
// trimmed anchor (byte for byte) up to the next heading of the same or a
// higher rank, or to the end. Headings inside fenced or indented code do not
// count. An anchor on bytes that are not valid UTF-8 is never found.
std::expected<Slice, AnchorNotFound> resolve(std::string_view bytes,
                                             std::optional<std::string_view> anchor);
// The same over bytes it may keep: a whole file's text is the bytes
// themselves, never a copy of them.
std::expected<Slice, AnchorNotFound> resolve(std::string&& bytes, std::optional<std::string_view> anchor);

}  // namespace corvane::file
