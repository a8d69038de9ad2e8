/*
 * Reads the small parts of a transcript that paging relies on: a cursor's byte offset, a line's
 * JSON, a string member and a timestamp, each giving nullopt when it cannot be had.
 */
#include "corvane/mcp_tools/transcript_lines.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "corvane/file/unicode_text.hpp"
#include "corvane/json/parse.hpp"

namespace corvane::mcp_tools::transcript_lines {

std::optional<std::uint64_t> cursor_offset(std::string_view cursor) {
  if (cursor.starts_with('+')) cursor.remove_prefix(1);
  // Checking the digits first also refuses a second sign, so "+42" gives 42 but "++42" and "+"
  // give nothing.
  if (cursor.empty() || !std::ranges::all_of(cursor, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t offset = 0;
  const auto [end, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), offset);
  // Digits alone can still overflow: 18446744073709551616 is one past the largest offset and is
  // refused, not clamped.
  if (ec != std::errc() || end != cursor.data() + cursor.size()) return std::nullopt;
  return offset;
}

std::optional<json::Node> parsed_line(std::string_view bytes, json::Document& doc, std::string& repaired) {
  if (auto node = json::parse(bytes, doc)) return *node;
  // Valid UTF-8 that failed to parse is broken JSON, which a repair of the bytes would not change.
  if (file::unicode_text::is_valid_utf8(bytes)) return std::nullopt;
  repaired = file::unicode_text::lossy_utf8(bytes);
  if (auto node = json::parse(repaired, doc)) return *node;
  return std::nullopt;
}

std::optional<std::string_view> string_member(json::Node object, std::string_view key) {
  const auto member = object.find(key);
  if (!member || !member->is_string()) return std::nullopt;
  return member->as_string();
}

std::optional<protocol::Timestamp> stamp_of(json::Node line) {
  const auto stamp = string_member(line, "timestamp");
  if (!stamp || stamp->empty()) return std::nullopt;
  return protocol::Timestamp(std::string(*stamp));
}

}  // namespace corvane::mcp_tools::transcript_lines
