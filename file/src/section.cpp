/*
 * Finds the part of a text that a heading names and returns it with its hash. `resolve` takes the
 * whole input when no anchor is given; otherwise `headings_of` scans line by line, keeping track
 * of code fences, and `heading_on` judges the lines outside them. The section runs from the
 * matching heading's line up to the next heading of the same or a smaller level number. When
 * nothing matches, the error carries the headings that were found, and its message lists them.
 */
#include "corvane/file/section.hpp"

#include <algorithm>

#include "corvane/file/content_hash.hpp"
#include "corvane/file/unicode_text.hpp"

namespace corvane::file {
namespace {

using unicode_text::leading_white_space;
using unicode_text::trim_white_space;

// `text` is a view into the scanned bytes, so a heading must not outlive them; `resolve` copies
// what it returns.
struct Heading {
  std::string_view text;
  int level = 0;
  std::size_t offset = 0;  // where the heading's line starts
};

// The code fence state: open while `run` (the opening run's length) is not 0.
struct Fence {
  char marker = 0;
  std::size_t run = 0;

  bool is_open() const { return run != 0; }
};

// Compared with a count of bytes, not columns: a tab counts 1, a no-break space 2.
constexpr std::size_t kMaxIndent = 3;
constexpr std::size_t kMinFenceRun = 3;
constexpr std::size_t kMaxLevel = 6;

std::size_t run_of(std::string_view line, char c) {
  const std::size_t end = line.find_first_not_of(c);
  return end == std::string_view::npos ? line.size() : end;
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// The heading on one line (leading white space already removed), if any.
std::optional<Heading> heading_on(std::string_view line, std::size_t offset) {
  const std::size_t level = run_of(line, '#');
  if (level < 1 || level > kMaxLevel) {
    return std::nullopt;
  }
  // "#tag" is no heading. A lone "#" gets past this test and is turned down below as empty.
  if (level < line.size() && !is_space_or_tab(line[level])) {
    return std::nullopt;
  }
  std::string_view text = trim_white_space(line.substr(level));
  // A closing run of "#" counts only when a space or tab sets it apart.
  const std::size_t closing = text.find_last_not_of('#');
  // For "Title ##", `closing` is 5, the space, and the text is cut to "Title". For "C#" it is 0,
  // the "C", so the "#" stays.
  if (closing != std::string_view::npos && closing + 1 < text.size() && is_space_or_tab(text[closing])) {
    text = trim_white_space(text.substr(0, closing + 1));
  }
  if (run_of(text, '#') == text.size()) {
    return std::nullopt;  // empty, or nothing but "#"
  }
  return Heading{text, static_cast<int>(level), offset};
}

std::vector<Heading> headings_of(std::string_view text) {
  std::vector<Heading> headings;
  Fence fence;
  std::size_t start = 0;
  while (true) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
      line.remove_suffix(1);
    }
    const std::size_t indent = leading_white_space(line);
    // Inside a fence the indent has no limit, so a deeply indented run can still close it.
    // Outside, a line indented further neither opens a fence nor counts as a heading.
    if (fence.is_open() || indent <= kMaxIndent) {
      line.remove_prefix(indent);
      const char first = line.empty() ? '\0' : line.front();
      const std::size_t run = (first == '~' || first == '`') ? run_of(line, first) : 0;
      // After an opening run of four, a run of three is content: closing takes the same marker and
      // at least the opening length.
      if (run >= kMinFenceRun) {
        if (!fence.is_open()) {
          fence = Fence{first, run};
        } else if (first == fence.marker && run >= fence.run) {
          fence = Fence{};
        }
      } else if (!fence.is_open()) {
        if (auto heading = heading_on(line, start)) {
          headings.push_back(*heading);
        }
      }
    }
    // The test comes after the line is handled, so a last line without a newline is still read.
    if (newline == std::string_view::npos) {
      break;
    }
    start = newline + 1;
  }
  return headings;
}

}  // namespace

std::string AnchorNotFound::message() const {
  std::string text = "no heading `" + anchor + "` \u2014 ";
  if (headings.empty()) {
    return text + "the file has no headings";
  }
  text += "it has: ";
  for (std::size_t i = 0; i < headings.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += headings[i];
  }
  return text;
}

std::expected<Slice, AnchorNotFound> resolve(std::string_view bytes,
                                             std::optional<std::string_view> anchor) {
  const bool is_text = unicode_text::is_valid_utf8(bytes);
  const std::string_view sought = anchor ? trim_white_space(*anchor) : std::string_view();
  if (sought.empty()) {
    return Slice{hash(bytes), is_text ? std::optional<std::string>(bytes) : std::nullopt};
  }
  // Nothing is scanned here, so the error lists no headings.
  if (!is_text) {
    return std::unexpected(AnchorNotFound{std::string(sought), {}});
  }
  const std::vector<Heading> headings = headings_of(bytes);
  // The match is exact and case-sensitive, and the first of several equal headings wins.
  const auto found = std::find_if(headings.begin(), headings.end(),
                                  [&](const Heading& heading) { return heading.text == sought; });
  if (found == headings.end()) {
    AnchorNotFound failure{std::string(sought), {}};
    for (const Heading& heading : headings) {
      failure.headings.emplace_back(heading.text);
    }
    return std::unexpected(std::move(failure));
  }
  // With "## A", "### B", "## C", the section of A includes B (3 > 2) and ends where C's line
  // starts.
  const auto next = std::find_if(std::next(found), headings.end(),
                                 [&](const Heading& heading) { return heading.level <= found->level; });
  const std::size_t end = next == headings.end() ? bytes.size() : next->offset;
  const std::string_view section = bytes.substr(found->offset, end - found->offset);
  return Slice{hash(section), std::string(section)};
}

std::expected<Slice, AnchorNotFound> resolve(std::string&& bytes, std::optional<std::string_view> anchor) {
  if (anchor && !trim_white_space(*anchor).empty()) return resolve(std::string_view(bytes), anchor);
  // The hash has to be taken before the bytes are moved into the slice. Moving spares a copy of
  // the whole input.
  Slice whole{hash(bytes), std::nullopt};
  if (unicode_text::is_valid_utf8(bytes)) whole.text = std::move(bytes);
  return whole;
}

}  // namespace corvane::file
