/*
 * Turns the block after an opening "---" line into key and value pairs, in file order. The text is
 * cut into lines; an unindented line with a colon opens an entry, and the indented or blank lines
 * after it are gathered and folded into its value. A lookup walks the pairs from the end, so the
 * last of a repeated key wins.
 */
#include "corvane/file/front_matter.hpp"

#include <algorithm>

#include "corvane/file/unicode_text.hpp"

namespace corvane::file {

namespace {

namespace text = unicode_text;

bool is_blank_line(std::string_view line) { return text::trim_white_space(line).empty(); }

bool is_indented(std::string_view line) { return line.starts_with(' ') || line.starts_with('\t'); }

bool is_fence(std::string_view line) { return text::trim_end_white_space(line) == "---"; }

std::string joined_with(const std::vector<std::string_view>& lines, std::string_view separator, bool skip_empty) {
  std::string out;
  bool first = true;
  for (const std::string_view line : lines) {
    if (skip_empty && line.empty()) continue;
    if (!first) out += separator;
    out += line;
    first = false;
  }
  return out;
}

// A key's value from its raw text (after the colon, trimmed) and its
// continuation lines (trimmed, empty ones at the end dropped).
std::string value_of(std::string_view raw, const std::vector<std::string_view>& continuation) {
  // Whatever follows the "|" on its line is ignored. Inner empty lines survive as line breaks, but
  // the lines come already trimmed, so relative indentation is gone.
  if (raw.starts_with('|')) return std::string(text::trim_white_space(joined_with(continuation, "\n", false)));
  if (raw.empty() || raw.starts_with('>')) {
    return std::string(text::trim_white_space(joined_with(continuation, " ", true)));
  }
  // The size check keeps a lone quote from counting as both ends; escapes inside the quotes stay
  // as written.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    raw = raw.substr(1, raw.size() - 2);
  }
  std::string value(raw);
  for (const std::string_view line : continuation) {
    if (line.empty()) continue;
    value += ' ';
    value += line;
  }
  return value;
}

}  // namespace

std::vector<FrontMatterEntry> front_matter(std::string_view content) {
  std::vector<std::string_view> lines;
  // The inclusive bound gives empty content one empty line; with no line feed left, `at` becomes
  // size + 1 and the loop ends.
  for (std::size_t at = 0; at <= content.size();) {
    const std::size_t newline = std::min(content.find('\n', at), content.size());
    std::string_view line = content.substr(at, newline - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = newline + 1;
  }
  std::vector<FrontMatterEntry> entries;
  if (lines.empty() || !is_fence(lines.front())) return entries;
  // Without a closing fence the block runs to the end of the content.
  const auto block_end = std::find_if(lines.begin() + 1, lines.end(), is_fence);
  const std::vector<std::string_view> block(lines.begin() + 1, block_end);

  std::size_t i = 0;
  while (i < block.size()) {
    const std::string_view line = block[i++];
    if (is_blank_line(line) || is_indented(line) || line.starts_with('#')) continue;
    // Only the first colon splits: "a: b: c" gives the key "a" and the raw value "b: c".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = text::trim_white_space(line.substr(0, colon));
    const std::string_view raw = text::trim_white_space(line.substr(colon + 1));
    std::vector<std::string_view> continuation;
    while (i < block.size() && (is_indented(block[i]) || is_blank_line(block[i]))) {
      continuation.push_back(text::trim_white_space(block[i++]));
    }
    while (!continuation.empty() && continuation.back().empty()) continuation.pop_back();
    entries.emplace_back(std::string(key), value_of(raw, continuation));
  }
  return entries;
}

// The pointer leads into `entries` and holds only while that vector lives unchanged; null when the
// key is absent.
const std::string* front_matter_value(const std::vector<FrontMatterEntry>& entries, std::string_view key) {
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (entry->first == key) return &entry->second;
  }
  return nullptr;
}

}  // namespace corvane::file
